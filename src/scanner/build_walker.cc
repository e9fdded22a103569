// build_walker.cc: build_walker, from the surface's WalkerArgs to the tables of one width,
// and the trie checks (check_trie, node_depths) that construction and the tests share.
#include "scanner/build_walker.h"

#include <string>
#include <utility>

#include "base/little_endian.h"
#include "base/term_set.h"
#include "scanner/lazy_payload.h"
#include "scanner/lazy_scanner.h"

namespace tolm {

void check_trie(std::span<const TrieNode> nodes, const char* what) {
  // One branch-free pass (this runs over the whole vocabulary at every construction): a size
  // of 0 wraps in size - 1 and fails the same test as a subtree reaching past the end. A
  // walk visits nodes in index order and jumps by whole sizes, so this is what it needs to
  // always advance and never leave the array.
  const std::uint64_t n = nodes.size();
  bool bad = false;
  for (std::uint64_t i = 0; i < n; ++i) bad |= node_size(nodes[i]) - 1 >= n - i;
  if (!bad) return;
  for (std::uint64_t i = 0; i < n; ++i) {
    const std::uint64_t size = node_size(nodes[i]);
    std::string at = std::string(what) + " node " + std::to_string(i);
    if (size == 0) throw_value(at + " has subtree size 0");
    if (size > n - i) throw_value(at + " subtree reaches past the end of the trie");
  }
}

std::vector<std::uint8_t> node_depths(std::span<const TrieNode> nodes, const char* what) {
  // In pre-order a node's depth is the previous node's plus one, less the number of subtrees
  // that end right before it. Counting where subtrees end is one scatter and the depths one
  // prefix pass, with no stack and no data-dependent branch (a stack walk costs a branch miss
  // per node: 2.3 ms on a 421k-node trie). The count is right as long as every subtree so far
  // nested in its parent's, which is checked at every depth, so the first overrun is reported
  // before any depth can go wrong.
  const std::uint64_t n = nodes.size();
  std::vector<std::uint8_t> depth(n);
  std::vector<std::uint32_t> ending(n + 1, 0);
  for (std::uint64_t i = 0; i < n; ++i) ++ending[i + node_size(nodes[i])];  // sizes checked
  // end_at[d]: end of the last subtree opened at depth d, so a node's parent end is end_at[d-1].
  // Grows past kMaxNodeDepth entries only for a trie that deep.
  std::vector<std::uint64_t> end_at(kMaxNodeDepth, n);
  std::uint64_t d = 0;
  bool deep = false;
  for (std::uint64_t i = 0; i < n; ++i) {
    d = d + 1 - ending[i] - (i == 0);  // the first node is at depth 0; nesting keeps d >= 0
    const std::uint64_t end = i + node_size(nodes[i]);
    if (d >= kMaxNodeDepth) [[unlikely]] {
      deep = true;  // past what one byte per node holds; the nesting test still runs
      if (d >= end_at.size()) end_at.resize(d + 1, n);
    }
    if (d > 0 && end > end_at[d - 1]) [[unlikely]]
      throw_value(std::string(what) + " node " + std::to_string(i) +
                  " subtree reaches past its parent's end");
    end_at[d] = end;
    depth[i] = static_cast<std::uint8_t>(d);
  }
  if (deep) depth.clear();
  return depth;
}

namespace {

std::uint64_t bitmap_bytes(const std::vector<std::uint64_t>& bitmap,
                           std::vector<std::uint8_t>* out) {
  for (unsigned b = 0; b < 256; ++b)
    if ((bitmap[b >> 6] >> (b & 63)) & 1) out->push_back(static_cast<std::uint8_t>(b));
  return out->size();
}

SliceTables build_slices(const WalkerArgs::Slices& s) {
  if (s.bitmap.size() != 4) throw_value("slice class bitmap must be 4 u64 words (256 bits)");
  SliceTables t;
  bitmap_bytes(s.bitmap, &t.class_bytes);
  auto raw = std::span(reinterpret_cast<const unsigned char*>(s.ids.data()), s.ids.size());
  std::vector<std::int32_t> ids = ci_from_bytes(raw);
  t.ids.reserve(ids.size());
  for (std::int32_t id : ids) {
    auto u = static_cast<std::uint32_t>(id);
    if (!t.ids.empty() && u <= t.ids.back())
      throw_value("slice ids must be strictly ascending (sorted-merge contract)");
    t.ids.push_back(u);
  }
  if (s.rest.size() % 8 != 0)
    throw_value("rest-trie byte buffer length must be a multiple of 8 (u64-le nodes)");
  t.rest_nodes =
      decode_u64s(std::span(reinterpret_cast<const unsigned char*>(s.rest.data()), s.rest.size()));
  return t;
}

template <int W>
std::vector<TermSet<W>> rows_to_sets(const std::vector<std::vector<std::uint64_t>>& rows) {
  std::vector<TermSet<W>> v;
  v.reserve(rows.size());
  for (const auto& r : rows) v.push_back(TermSet<W>::from_words(r));
  return v;
}

// Dense tables a walk can index without leaving them.
template <int W>
void check_dense(const DenseScanner<W>& d, std::int32_t dfa_start) {
  if (d.trans.size() % 256 != 0)
    throw_value("trans must hold 256 entries per DFA state, got " + std::to_string(d.trans.size()) +
                " entries");
  const std::uint64_t n_states = d.trans.size() / 256;
  for (std::size_t i = 0; i < d.trans.size(); ++i) {
    const std::int32_t t = d.trans[i];
    if (t != -1 && (t < 0 || static_cast<std::uint64_t>(t) >= n_states))
      throw_value("trans entry " + std::to_string(i) + " targets " + std::to_string(t) +
                  ", which is not one of the " + std::to_string(n_states) + " DFA states");
  }
  auto check_len = [&](std::size_t len, const char* name) {
    if (len < n_states)
      throw_value(std::string(name) + " has " + std::to_string(len) + " entries for " +
                  std::to_string(n_states) + " DFA states");
  };
  check_len(d.accept.size(), "accept");
  check_len(d.accepts_all.size(), "accepts_all");
  check_len(d.live.size(), "live");
  // A scanner without states is accepted: every step from it fails as an internal failure.
  if (n_states > 0 && (dfa_start < 0 || static_cast<std::uint64_t>(dfa_start) >= n_states))
    throw_value("dfa_start " + std::to_string(dfa_start) + " is not one of the " +
                std::to_string(n_states) + " DFA states");
}

template <int W>
std::unique_ptr<WalkerTables<W>> build_walker_tables(WalkerArgs& a,
                                                     std::optional<SliceTables> slices,
                                                     std::optional<LazyPayload> payload) {
  auto t = std::make_unique<WalkerTables<W>>();
  if (a.lexicon) {
    for (const auto& [term, set] : a.lexicon->lexicon) {
      if (term >= 64u * W)
        throw_value("lexicon terminal " + std::to_string(term) + " does not fit the " +
                    std::to_string(64 * W) + "-terminal kernel width");
      t->lexicon_terms.set(term);
    }
  }
  t->nodes = decode_u64s(a.nodes);
  check_trie(t->nodes, "trie");
  t->node_depth = node_depths(t->nodes, "trie");
  if (slices) {
    check_trie(slices->rest_nodes, "rest-trie");
    slices->rest_depth = node_depths(slices->rest_nodes, "rest-trie");
  }
  if (payload) {
    t->lazy = std::make_unique<LazyScanner<W>>(std::move(*payload));
  } else {
    t->dense.trans = decode_i32s(a.trans);
    t->dense.accept = decode_i32s(a.accept);
    t->dense.accepts_all = rows_to_sets<W>(a.accepts_all);
    t->dense.live = rows_to_sets<W>(a.live);
    check_dense(t->dense, a.dfa_start);
  }
  t->slices = std::move(slices);
  t->aliases = std::move(a.aliases);
  t->ignored_mask = TermSet<W>::from_words(a.ignored_mask);
  t->literal_mask = TermSet<W>::from_words(a.literal_mask);
  t->lexicon = std::move(a.lexicon);
  t->dfa_start = a.dfa_start;
  return t;
}

}  // namespace

WalkerKernel build_walker(WalkerArgs&& a) {
  std::optional<SliceTables> slices;
  if (a.slices) slices = build_slices(*a.slices);
  std::optional<LazyPayload> payload;
  if (a.lazy) {
    payload = parse_lazy_payload(a.lazy->gclass_of, a.lazy->blobs, a.lazy->cmap, a.n_terminals);
    if (a.trans.size() >= 4 || a.accept.size() >= 4 || !a.accepts_all.empty() || !a.live.empty())
      throw_value("lazy_scanner excludes dense trans/accept/accepts_all/live");
    if (slices) throw_value("lazy_scanner excludes slice tables");
    if (a.dfa_start != 0) throw_value("lazy_scanner requires dfa_start == 0");
  }
  const std::uint64_t w = kernel_width(a.n_terminals);
  WalkerKernel k{.tables = {}, .width = w};
  switch (w) {
    case 1: k.tables = build_walker_tables<1>(a, std::move(slices), std::move(payload)); break;
    case 2: k.tables = build_walker_tables<2>(a, std::move(slices), std::move(payload)); break;
    case 4: k.tables = build_walker_tables<4>(a, std::move(slices), std::move(payload)); break;
    default: k.tables = build_walker_tables<8>(a, std::move(slices), std::move(payload)); break;
  }
  return k;
}

}  // namespace tolm

// Fuzzes parse_lazy_payload, then walks what parses: a walker built on the payload walks a
// small trie, steps follow the input's bytes, and the product is explored.
//
// Every input must parse or throw a ValueError, and construction must refuse exactly what the
// parser refuses. A payload that parses must never make the scanner fail but at its own
// limits (the intern cap, which these inputs are far too short to reach). Every step must
// agree with a model that steps the parsed components by the payload's own class maps (so the
// parser's class renumbering is checked too): the same death, the same candidate and live
// sets, and one scanner id per model state. The walks must come out as those of a walker on
// the dense tables of the explored product.
//
// Framing (fuzz_reader.h: missing bytes read as 0):
//   byte     n_terminals (0 to 255)
//   the lazy payload framing of fuzz_walk.h
//   ignored_mask, literal_mask: a word-count byte (0 to 4) and the words
//   byte     step count, then that many bytes, stepped from state 0 (back to 0 where the
//            scanner dies)
//   byte     token count (0 to 63); per token a length byte (1 to 8) and its bytes; a token's
//            id is its index (a repeated one keeps the first)
//   walks, at most 3 while input is left: a remainder length byte (0 to 15) and its bytes,
//   then a mask (a word-count byte, 0 to 4, and the words)
// tests/fuzz/make_corpus.py writes seeds of this framing from the test kit's JSON payloads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "fuzz_reader.h"
#include "fuzz_walk.h"
#include "scanner/build_walker.h"
#include "scanner/lazy_payload.h"
#include "scanner/lazy_scanner.h"
#include "walk/walk_auto.h"

namespace {

using namespace tolm;
using fuzz::Outcome;
using fuzz::Walk;

// A product state as the payload spells it: each live component, ascending, with its dense
// state (one word) or its NFA state set.
using ModelState = std::vector<std::pair<std::uint32_t, std::vector<std::uint64_t>>>;

struct Model {
  const LazyPayload& parsed;      // its components (class maps renumbered: not used)
  const WalkerArgs::Lazy& given;  // the class maps as given

  ModelState start() const {
    ModelState m;
    for (std::uint32_t c = 0; c < parsed.components.size(); ++c)
      m.emplace_back(c,
                     parsed.start_sets[c] ? *parsed.start_sets[c] : std::vector<std::uint64_t>{0});
    return m;
  }

  ModelState step(const ModelState& m, std::uint8_t b) const {
    ModelState out;
    const std::uint16_t g = given.gclass_of[b];
    for (const auto& [c, st] : m) {
      const std::uint32_t cc = given.cmap[c][g];
      const Component& comp = parsed.components[c];
      if (const auto* d = std::get_if<Component::Dense>(&comp.kind)) {
        const std::int32_t t = d->trans[st[0] * d->n_classes + cc];
        if (t != -1) out.emplace_back(c, std::vector<std::uint64_t>{static_cast<std::uint64_t>(t)});
        continue;
      }
      const auto& n = std::get<Component::Nfa>(comp.kind);
      std::vector<std::uint64_t> set(n.n_words, 0);
      bool any = false;
      for (std::uint64_t q = 0; q < 64 * std::uint64_t{n.n_words}; ++q) {
        if (!((st[q / 64] >> (q % 64)) & 1)) continue;
        const std::uint64_t row = q * n.n_classes + cc;
        for (std::uint32_t k = n.edge_offsets[row]; k < n.edge_offsets[row + 1]; ++k) {
          set[n.dests[k] / 64] |= std::uint64_t{1} << (n.dests[k] % 64);
          any = true;
        }
      }
      if (any) out.emplace_back(c, std::move(set));
    }
    return out;
  }

  template <int W>
  void flags(const ModelState& m, TermSet<W>& cand, TermSet<W>& live) const {
    for (const auto& [c, st] : m) {
      bool acc, liv = false;
      const Component& comp = parsed.components[c];
      if (const auto* d = std::get_if<Component::Dense>(&comp.kind)) {
        acc = d->accept[st[0]];
        liv = d->live[st[0]];
      } else {
        const auto& n = std::get<Component::Nfa>(comp.kind);
        acc = (st[n.final_state / 64] >> (n.final_state % 64)) & 1;
        for (std::size_t w = 0; w < st.size(); ++w) liv |= (st[w] & n.live_set[w]) != 0;
      }
      if (acc) cand.set(c);
      if (liv) live.set(c);
    }
  }
};

template <int W>
void check_steps(LazyScanner<W>& ls, const Model& model, const std::string& bytes) {
  std::map<ModelState, std::int32_t> id_of;
  std::map<std::int32_t, ModelState> state_of;
  auto agree = [&](std::int32_t id, const ModelState& m) {
    if (id_of.emplace(m, id).first->second != id) std::abort();
    if (state_of.emplace(id, m).first->second != m) std::abort();
    TermSet<W> cand, live;
    model.flags(m, cand, live);
    if (ls.cand(id) != cand || ls.live(id) != live || ls.accepting(id) != !cand.empty())
      std::abort();
  };
  const ModelState start = model.start();
  ModelState m = start;
  std::int32_t s = 0;
  agree(0, m);
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    ModelState next = model.step(m, b);
    const std::int32_t t = ls.step(s, b);
    if (next.empty() != (t == -1)) std::abort();
    if (t == -1) {
      s = 0;
      m = start;
      continue;
    }
    agree(t, next);
    s = t;
    m = std::move(next);
  }
}

// Pre-order node words of a sorted token map.
std::string trie_bytes(const std::map<std::string, std::uint32_t>& tokens) {
  std::vector<TrieNode> out;
  std::vector<std::size_t> open;  // node index of each depth on the current path
  std::string path;
  auto close_to = [&](std::size_t depth) {
    for (; open.size() > depth; open.pop_back())
      out[open.back()] |= TrieNode(out.size() - open.back()) << 32;
  };
  for (const auto& [bytes, id] : tokens) {
    std::size_t common = 0;
    while (common < path.size() && common < bytes.size() && path[common] == bytes[common]) ++common;
    close_to(common);
    path = bytes;
    for (std::size_t k = common; k < bytes.size(); ++k) {
      open.push_back(out.size());
      out.push_back(static_cast<std::uint8_t>(bytes[k]));
    }
    out[open.back()] |= TrieNode(id + 1) << 8;
  }
  close_to(0);
  std::string b;
  for (TrieNode n : out)
    for (int k = 0; k < 8; ++k) b.push_back(static_cast<char>(n >> (8 * k)));
  return b;
}

template <int W>
void check_walker(WalkerTables<W>& t, const WalkerArgs& args, const Model& model,
                  const std::string& steps, const std::vector<Walk>& walks) {
  // First the walks, which meet uncomputed transitions.
  std::vector<std::optional<Outcome>> first;
  for (const Walk& w : walks) {
    const TermSet<W> mask = TermSet<W>::from_words(w.mask);
    first.push_back(fuzz::outcome_of([&] { return walk_auto(t, w.remainder, mask); }));
    if (!first.back()) return;  // a lazy scanner limit
  }
  std::optional<fuzz::DenseTables> dense;
  try {
    check_steps(*t.lazy, model, steps);
    dense = fuzz::explore_dense(*t.lazy, 256);
  } catch (const InternalFailure& e) {
    if (!fuzz::is_lazy_limit(e)) throw;
    return;
  }
  if (!dense) return;
  // Again, its transitions all computed now, and the walker on the dense tables.
  fuzz::check_rewalk(t, walks, first);
  const auto to_dense = [&](WalkerArgs& b) { return dense->point(b), true; };
  if (!fuzz::check_twin<W>(args, to_dense, walks, first, 1)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{data, size};
  WalkerArgs args;
  args.n_terminals = r.next();
  args.lazy = fuzz::read_lazy(r);
  args.ignored_mask = r.words(4);
  args.literal_mask = r.words(4);
  const std::string steps = r.take(r.next());
  std::map<std::string, std::uint32_t> tokens;
  for (std::uint32_t i = 0, n = r.next() % 64; i < n; ++i)
    tokens.emplace(r.take(1 + r.next() % 8), i);
  tokens.erase("");  // where the input ran out
  const std::string nodes = trie_bytes(tokens);
  args.nodes = fuzz::view(nodes);
  std::vector<Walk> walks;
  while (r.more() && walks.size() < 3) {
    Walk w;
    w.remainder = r.take(r.next() % 16);
    w.mask = r.words(4);
    walks.push_back(std::move(w));
  }

  const WalkerArgs::Lazy& given = *args.lazy;
  LazyPayload parsed;
  std::string refused;
  try {
    parsed = parse_lazy_payload(given.gclass_of, given.blobs, given.cmap, args.n_terminals);
  } catch (const KernelError& e) {
    if (e.kind != ErrorKind::kValue) std::abort();
    refused = e.text;
  }
  WalkerKernel k;
  try {
    k = build_walker(WalkerArgs(args));
  } catch (const KernelError& e) {
    if (e.kind != ErrorKind::kValue || e.text != refused) std::abort();
    return 0;  // refused with a ValueError: fine
  }
  if (!refused.empty()) std::abort();
  // Anything thrown from here on but a lazy scanner limit (an InternalFailure above all)
  // escapes and is reported as a crash.
  const Model model{parsed, given};
  std::visit([&](auto& t) { check_walker(*t, args, model, steps, walks); }, k.tables);
  return 0;
}

// Fuzzes walker construction from a trie node buffer and scanner tables (dense, or a lazy
// scanner payload; with an optional lexicon, aliases and slice tables), then walks from
// fuzzed remainders and masks: whatever construction accepts must walk without an internal
// failure, and the walk's ways of running must agree: with and without the node depth
// table, cut into chunks and merged, through walk_auto, through the sliced walk of slice
// tables derived from the trie, and (lazy) against the dense tables of the explored product.
// Its groups must come back unchanged through the v7 blob.
//
// Framing (fuzz_reader.h: missing bytes read as 0):
//   u8   flags: bit 0 a lexicon follows the masks, bit 1 aliases follow it, bit 2 slice
//        tables follow them, bit 3 those are read raw (else derived from the trie), bit 4 a
//        lazy scanner payload follows, bit 5 the dense tables are compact
//   u16  n_terminals, modulo 600 (past 512 is refused by the width rule)
//   u32 + bytes  nodes (a length, then that many bytes)
//   dense tables, raw: trans and accept (each a u32 length and its bytes); a u16
//        accepts_all row count (modulo 1024), each a word-count byte (0 to 9) and the words;
//        live rows likewise; a u32 dfa_start (as i32)
//   dense tables, compact: a state count byte, a class count byte (1 to 64), 256 class
//        bytes (each modulo the class count), per state and class a target byte (modulo
//        states + 1, minus 1: 0 is dead), then per state an accept byte (odd: accepting) and
//        its accepts_all and live rows (words(9) each); then a dfa_start byte
//   ignored_mask, literal_mask: a word-count byte (0 to 9) and the words
//   lexicon: an entry count byte (0 to 3); per entry a u16 terminal (modulo 600), a lexeme
//            count byte (0 to 3), per lexeme a length byte (0 to 15) and its bytes
//   aliases: an entry count byte (0 to 3); per entry a u32 key, an id count byte (0 to 3)
//            and u32 ids
//   slice tables, raw: the class bitmap (a word-count byte, 0 to 4, and the words), the ids
//            and the rest trie (each a u32 length and its bytes)
//   slice tables, derived: the class bitmap as 4 u64 words; the ids are the alias-expanded
//            ids of the trie's tokens spelled with class bytes only, the rest trie the trie
//            with those tokens' id fields cleared (the contract the sliced walk relies on)
//   lazy payload: the framing of fuzz_walk.h
//   walks, at most 4 while input is left: a remainder length byte and its bytes, then a
//   mask (a word-count byte, 0 to 9, and the words)
// A lazy payload with dense tables or slice tables, or a dfa_start other than 0, is refused.
// tests/fuzz/make_corpus.py writes seeds of this framing from the test kit's JSON lexer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "fuzz_reader.h"
#include "fuzz_walk.h"
#include "scanner/build_walker.h"
#include "walk/v7_blob.h"
#include "walk/walk_auto.h"
#include "walk/walk_sequential.h"

namespace {

using namespace tolm;
using fuzz::Outcome;
using fuzz::Walk;

struct Input {
  std::uint8_t flags = 0;
  std::string nodes, trans, accept;         // the bytes the args' views point into
  std::vector<std::uint64_t> class_bitmap;  // derived slice tables
  std::vector<Walk> walks;
  WalkerArgs args;
};

void read_compact(fuzz::Reader& r, Input& in) {
  WalkerArgs& a = in.args;
  const unsigned n_states = r.next();
  const unsigned n_classes = 1 + r.next() % 64;
  std::uint8_t class_of[256];
  for (auto& c : class_of) c = static_cast<std::uint8_t>(r.next() % n_classes);
  std::vector<std::int32_t> rows(std::size_t{n_states} * n_classes);
  for (auto& t : rows) t = static_cast<std::int32_t>(r.next() % (n_states + 1)) - 1;
  std::vector<std::int32_t> trans(256 * std::size_t{n_states}), accept;
  for (std::size_t i = 0; i < trans.size(); ++i)
    trans[i] = rows[i / 256 * n_classes + class_of[i % 256]];
  for (unsigned s = 0; s < n_states; ++s) {
    accept.push_back(r.next() & 1 ? 0 : -1);
    a.accepts_all.push_back(r.words(9));
    a.live.push_back(r.words(9));
  }
  a.dfa_start = r.next();
  in.trans = fuzz::le(trans);
  in.accept = fuzz::le(accept);
}

void read_input(fuzz::Reader& r, Input& in) {
  WalkerArgs& a = in.args;
  in.flags = r.next();
  a.n_terminals = r.u16() % 600;
  in.nodes = r.bytes32();
  if (in.flags & 32) {
    read_compact(r, in);
  } else {
    in.trans = r.bytes32();
    in.accept = r.bytes32();
    for (auto* rows : {&a.accepts_all, &a.live}) {
      rows->resize(r.u16() % 1024);
      for (auto& row : *rows) row = r.words(9);
    }
    a.dfa_start = static_cast<std::int32_t>(r.u32());
  }
  a.nodes = fuzz::view(in.nodes);
  a.trans = fuzz::view(in.trans);
  a.accept = fuzz::view(in.accept);
  a.ignored_mask = r.words(9);
  a.literal_mask = r.words(9);
  if (in.flags & 1) {
    Lexicon lex;
    for (int e = r.next() % 4; e > 0; --e) {
      const std::uint32_t term = r.u16() % 600;
      std::vector<Bytes> lexemes(r.next() % 4);
      for (auto& l : lexemes) l = r.take(r.next() % 16);
      lex.insert(term, lexemes);
    }
    a.lexicon = std::move(lex);
  }
  if (in.flags & 2) {
    for (int e = r.next() % 4; e > 0; --e) {
      const std::uint32_t key = r.u32();
      std::vector<std::uint32_t> ids(r.next() % 4);
      for (auto& id : ids) id = r.u32();
      a.aliases.insert_or_assign(key, std::move(ids));
    }
  }
  if (in.flags & 4) {
    if (in.flags & 8) {
      WalkerArgs::Slices s;
      s.bitmap = r.words(4);
      s.ids = r.bytes32();
      s.rest = r.bytes32();
      a.slices = std::move(s);
    } else {
      in.class_bitmap.resize(4);
      for (auto& w : in.class_bitmap) w = r.u64();
    }
  }
  if (in.flags & 16) a.lazy = fuzz::read_lazy(r);
  while (r.more() && in.walks.size() < 4) {
    Walk w;
    w.remainder = r.take(r.next());
    w.mask = r.words(9);
    in.walks.push_back(std::move(w));
  }
}

// The walks' outcomes, checked against each other; an entry is nullopt where the walker
// cannot walk at all. Empty when a lazy scanner limit poisoned the walker.
template <int W>
std::vector<std::optional<Outcome>> check_walks(WalkerTables<W>& t,
                                                const std::vector<Walk>& walks) {
  // A dense scanner without states is accepted at construction; every step from it is an
  // internal failure (build_walker.h), so such a walker cannot walk at all.
  const bool stateless = !t.lazy && t.dense.trans.empty();
  std::vector<std::optional<Outcome>> out;
  for (const Walk& w : walks) {
    const TermSet<W> mask = TermSet<W>::from_words(w.mask);
    try {
      const ScanResult scan = scan_remainder(t, w.remainder);
      const WalkResult plain = walk_scanned(t, t.nodes, w.remainder, scan, mask, t.node_depth);
      if (walk_scanned(t, t.nodes, w.remainder, scan, mask, {}) != plain) std::abort();
      for (std::size_t i = 1; i < plain.ci.size(); ++i)
        if (plain.ci[i - 1] > plain.ci[i]) std::abort();
      const TermSet<W> admissible = mask | t.ignored_mask;
      for (std::uint64_t workers : {1, 3}) {
        std::vector<ChunkResult> chunks;
        for (NodeRange r : plan_chunks(t.nodes, 1, workers))
          chunks.push_back(walk_chunk(t, r, w.remainder, mask, admissible, scan));
        if (merge_chunk_results(std::move(chunks)) != plain) std::abort();
      }
      // Slice tables read raw need not keep the sliced walk's contract; a walk that falls
      // back to the whole trie must still be the plain one.
      const std::uint64_t fallbacks = t.fallback_walks.load(), sliced = t.sliced_walks.load();
      const WalkResult automatic = walk_auto(t, w.remainder, mask);
      if (t.slices && t.fallback_walks.load() + t.sliced_walks.load() != fallbacks + sliced + 1)
        std::abort();
      if ((!t.slices || t.fallback_walks.load() != fallbacks) && automatic != plain) std::abort();
      const Bytes blob = write_v7_blob(W, plain.groups);
      if (parse_v7_blob(fuzz::view(blob), W) != plain.groups) std::abort();
      out.push_back(Outcome{plain, {}});
    } catch (const KernelError& e) {
      if (e.kind != ErrorKind::kValue) std::abort();  // a remainder the scanner dies on
      out.push_back(Outcome{std::nullopt, e.text});
    } catch (const InternalFailure& e) {
      if (fuzz::is_lazy_limit(e)) return {};
      if (!stateless) std::abort();
      out.push_back(std::nullopt);
    }
  }
  return out;
}

// Slice tables that keep the sliced walk's contract for t's trie: the sliced walker must walk
// as the plain one, whether the proof holds or not, and again from the proof cache.
template <int W>
bool derive_slices(const WalkerTables<W>& t, const std::vector<std::uint64_t>& bitmap,
                   WalkerArgs& b) {
  if (b.lazy) return false;
  std::vector<TrieNode> rest = t.nodes;
  std::vector<std::uint32_t> ids;
  std::vector<std::pair<std::uint64_t, bool>> open;  // subtree end, path all class bytes
  for (std::uint64_t i = 0; i < rest.size(); ++i) {
    while (!open.empty() && i >= open.back().first) open.pop_back();
    const std::uint8_t byte = node_byte(rest[i]);
    const bool in_class = (bitmap[byte >> 6] >> (byte & 63)) & 1;
    const bool all = in_class && (open.empty() || open.back().second);
    if (const std::uint32_t field = node_token_field(rest[i]); field != 0 && all) {
      auto it = t.aliases.find(field - 1);
      if (it == t.aliases.end()) {
        ids.push_back(field - 1);
      } else {
        ids.insert(ids.end(), it->second.begin(), it->second.end());
      }
      rest[i] &= ~(TrieNode{0xFFFFFF} << 8);
    }
    open.emplace_back(i + node_size(rest[i]), all);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<std::int32_t> signed_ids(ids.begin(), ids.end());
  WalkerArgs::Slices s;
  s.bitmap = bitmap;
  s.ids = fuzz::le(signed_ids);
  for (TrieNode n : rest)
    for (int k = 0; k < 8; ++k) s.rest.push_back(static_cast<char>(n >> (8 * k)));
  b.slices = std::move(s);
  return true;
}

template <int W>
void check_walker(WalkerTables<W>& t, const Input& in) {
  const std::vector<std::optional<Outcome>> plain = check_walks(t, in.walks);
  if (plain.empty()) return;
  // A stateless scanner fails the slice proof's first query as it fails every step (only a
  // walk of an empty trie gets through without one).
  if (!in.class_bitmap.empty() && !(!t.lazy && t.dense.trans.empty())) {
    // Refused where alias expansion repeats a slice id.
    fuzz::check_twin<W>(
        in.args, [&](WalkerArgs& b) { return derive_slices(t, in.class_bitmap, b); }, in.walks,
        plain, 2);
  }
  if (t.lazy) {
    std::optional<fuzz::DenseTables> dense;
    try {
      dense = fuzz::explore_dense(*t.lazy, 256);
    } catch (const InternalFailure& e) {
      if (!fuzz::is_lazy_limit(e)) throw;
      return;
    }
    if (!dense) return;
    // The lazy walker again, its transitions all computed now, and the dense twin.
    fuzz::check_rewalk(t, in.walks, plain);
    const auto to_dense = [&](WalkerArgs& b) { return dense->point(b), true; };
    if (!fuzz::check_twin<W>(in.args, to_dense, in.walks, plain, 1)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{data, size};
  Input in;
  read_input(r, in);
  WalkerKernel k;
  try {
    k = build_walker(WalkerArgs(in.args));
  } catch (const KernelError& e) {
    if (e.kind != ErrorKind::kValue) std::abort();
    return 0;  // refused with a ValueError: fine
  }
  // An internal failure in construction escapes and is reported as a crash.
  std::visit([&](auto& t) { check_walker(*t, in); }, k.tables);
  return 0;
}

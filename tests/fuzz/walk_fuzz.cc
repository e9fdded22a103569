// Fuzzes walker construction from a trie node buffer and dense scanner tables (with an
// optional lexicon and aliases), then walks from fuzzed remainders and masks: whatever
// construction accepts must walk without an internal failure, and the walk's three ways of
// running must agree: with and without the node depth table, cut into chunks and merged,
// and through walk_auto. Its groups must come back unchanged through the v7 blob.
//
// Framing (fuzz_reader.h: missing bytes read as 0):
//   u8   flags: bit 0 a lexicon follows the masks, bit 1 aliases follow it
//   u16  n_terminals, modulo 600 (past 512 is refused by the width rule)
//   u32 + bytes  nodes, trans, accept (each a length, then that many bytes)
//   u16  accepts_all row count (modulo 1024), each a word-count byte (0 to 9) and the words
//   u16  live row count, likewise
//   u32  dfa_start (as i32)
//   ignored_mask, literal_mask: a word-count byte (0 to 9) and the words
//   lexicon: an entry count byte (0 to 3); per entry a u16 terminal (modulo 600), a lexeme
//            count byte (0 to 3), per lexeme a length byte (0 to 15) and its bytes
//   aliases: an entry count byte (0 to 3); per entry a u32 key, an id count byte (0 to 3)
//            and u32 ids
//   walks, at most 4 while input is left: a remainder length byte and its bytes, then a
//   mask (a word-count byte, 0 to 9, and the words)
// tests/fuzz/make_corpus.py writes seeds of this framing from the test kit's JSON lexer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "fuzz_reader.h"
#include "scanner/build_walker.h"
#include "walk/v7_blob.h"
#include "walk/walk_auto.h"
#include "walk/walk_sequential.h"

namespace {

using namespace tolm;

struct Walk {
  std::string remainder;
  std::vector<std::uint64_t> mask;
};

template <int W>
void check_walks(WalkerTables<W>& t, const std::vector<Walk>& walks) {
  // A scanner without states is accepted at construction; every step from it is an
  // internal failure (build_walker.h), so such a walker cannot walk at all.
  const bool stateless = t.dense.trans.empty();
  for (const Walk& w : walks) {
    const TermSet<W> mask = TermSet<W>::from_words(w.mask);
    try {
      const ScanResult scan = scan_remainder(t, w.remainder);
      const WalkResult plain =
          walk_scanned(t, t.nodes, w.remainder, scan, mask, t.node_depth);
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
      if (walk_auto(t, w.remainder, mask) != plain) std::abort();
      const Bytes blob = write_v7_blob(W, plain.groups);
      if (parse_v7_blob(fuzz::view(blob), W) != plain.groups) std::abort();
    } catch (const KernelError& e) {
      if (e.kind != ErrorKind::kValue) std::abort();  // a remainder the scanner dies on
    } catch (const InternalFailure&) {
      if (!stateless) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader r{data, size};
  const std::uint8_t flags = r.next();
  WalkerArgs a;
  a.n_terminals = r.u16() % 600;
  const std::string nodes = r.bytes32(), trans = r.bytes32(), accept = r.bytes32();
  a.nodes = fuzz::view(nodes);
  a.trans = fuzz::view(trans);
  a.accept = fuzz::view(accept);
  for (auto* rows : {&a.accepts_all, &a.live}) {
    rows->resize(r.u16() % 1024);
    for (auto& row : *rows) row = r.words(9);
  }
  a.dfa_start = static_cast<std::int32_t>(r.u32());
  a.ignored_mask = r.words(9);
  a.literal_mask = r.words(9);
  if (flags & 1) {
    Lexicon lex;
    for (int e = r.next() % 4; e > 0; --e) {
      const std::uint32_t term = r.u16() % 600;
      std::vector<Bytes> lexemes(r.next() % 4);
      for (auto& l : lexemes) l = r.take(r.next() % 16);
      lex.insert(term, lexemes);
    }
    a.lexicon = std::move(lex);
  }
  if (flags & 2) {
    for (int e = r.next() % 4; e > 0; --e) {
      const std::uint32_t key = r.u32();
      std::vector<std::uint32_t> ids(r.next() % 4);
      for (auto& id : ids) id = r.u32();
      a.aliases.insert_or_assign(key, std::move(ids));
    }
  }
  std::vector<Walk> walks;
  while (r.more() && walks.size() < 4) {
    Walk w;
    w.remainder = r.take(r.next());
    w.mask = r.words(9);
    walks.push_back(std::move(w));
  }

  WalkerKernel k;
  try {
    k = build_walker(std::move(a));
  } catch (const KernelError& e) {
    if (e.kind != ErrorKind::kValue) std::abort();
    return 0;  // refused with a ValueError: fine
  }
  // An internal failure in construction escapes and is reported as a crash.
  std::visit([&](auto& t) { check_walks(*t, walks); }, k.tables);
  return 0;
}

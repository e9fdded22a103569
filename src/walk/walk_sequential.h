// walk_sequential.h: the depth-first walk of the vocabulary trie through the scanner, whole
// (walk_sequential) or one range of top-level subtrees at a time (walk_chunk, for the pool).
//
// For every token the walk scans remainder + token bytes, cuts the text into lexemes by maximal
// munch with backtracking, and sorts the token into one of three classes:
//   ci       fits whatever the parser does next; its (alias-expanded) ids go into `ci`
//   CD       depends on the parser configuration after its first terminal; it joins the
//            CdGroup of its group key (walk_result.h)
//   dropped  cannot fit; nothing below it in the trie is walked either
// Both entry points run one and the same node loop, so a chunked walk merged in range order
// equals the sequential walk byte for byte.
//
// Owner: every walk owns its working storage and returns its result whole; it reads the
// walker and writes nothing shared. Takes no lock of its own; on a lazily scanned walker a
// step that meets an uncomputed transition takes the lazy scanner's mutex.
// Failures: a remainder the scanner dies on is the caller's bad input, a ValueError raised
// before any node is visited ("remainder dies in the lexer at byte {i}", i the offset of the
// byte the lexer cannot take). A scanner table too short for a state, a subtree size of 0 or
// a range past the trie are InternalFailure (never UB), as are the lazy scanner's own
// (intern cap, poisoned mutex); the walk then returns nothing.
#ifndef TOLM_WALK_WALK_SEQUENTIAL_H_
#define TOLM_WALK_WALK_SEQUENTIAL_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/term_set.h"
#include "scanner/lexicon.h"
#include "scanner/walker_tables.h"
#include "walk/walk_result.h"

namespace tolm {

// A half-open range [lo, hi) of node indices of the walker's `nodes`. plan_chunks only makes
// ranges that start at a top-level node and hold whole top-level subtrees.
struct NodeRange {
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  friend bool operator==(const NodeRange&, const NodeRange&) = default;
};

// A group made within one range, with its group key kept for the merge.
struct KeyedGroup {
  Bytes key;
  CdGroup group;
};

// The result of one range: ci ids in walk order (not sorted), groups in order of first
// appearance of their keys within the range.
struct ChunkResult {
  std::vector<std::uint32_t> ci;
  std::vector<KeyedGroup> groups;
};

// scan_remainder: steps the scanner from dfa_start over `remainder`, noting the last accepting
// position. A byte on which the scanner dies is refused with the ValueError above, so the
// dead state is never queried.
template <int W>
ScanResult scan_remainder(const WalkerTables<W>& t, std::string_view remainder);

// walk_sequential: the walk of `nodes` (the walker's `nodes` or the slice tables' rest trie)
// from `remainder` under allowed terminals `a_mask`. `ci` comes back sorted ascending.
// Cost: about one scanner step, one live-set test and one frame copy per visited node; a
// pruned node skips its whole subtree at once. `depth` is the node depth table of `nodes`
// when there is one (faster; the result is the same without it).
template <int W>
WalkResult walk_sequential(const WalkerTables<W>& t, std::span<const TrieNode> nodes,
                           std::string_view remainder, const TermSet<W>& a_mask,
                           std::span<const std::uint8_t> depth = {});

// walk_scanned: walk_sequential from `scan`, the ScanResult of `remainder` computed by the
// caller (walk_auto scans once for the slice proof, the parallel plan and the walk).
template <int W>
WalkResult walk_scanned(const WalkerTables<W>& t, std::span<const TrieNode> nodes,
                        std::string_view remainder, const ScanResult& scan,
                        const TermSet<W>& a_mask, std::span<const std::uint8_t> depth = {});

// walk_chunk: the same walk over t.nodes[range.lo, range.hi), starting from `scan` (the
// remainder's ScanResult, computed once for all chunks) with admissible = a_mask | ignored.
// `range` must start at a top-level node; a range past the trie is an internal failure.
template <int W>
ChunkResult walk_chunk(const WalkerTables<W>& t, NodeRange range, std::string_view remainder,
                       const TermSet<W>& a_mask, const TermSet<W>& admissible,
                       const ScanResult& scan);

// plan_chunks: cuts `nodes` into ranges of whole top-level subtrees, consecutive and covering
// [0, n). Each range but the last holds at least max(par_min / 8, n / (8 * workers)) nodes (at
// least 1), aiming at 8 ranges per worker; a subtree reaching past n ends the last range at n.
std::vector<NodeRange> plan_chunks(std::span<const TrieNode> nodes, std::uint64_t par_min,
                                   std::uint64_t workers);

// sort_ids: sorts ascending as unsigned values (a radix sort from 1024 ids on), duplicates
// kept.
void sort_ids(std::span<std::uint32_t> ids);

// merge_chunk_results: joins chunk results given in range order into the sequential walk's
// result: ci concatenated then sorted, groups merged by key (a later chunk's members append to
// the first chunk's group; its events, segments and tail are dropped). Consumes `chunks`.
// Width-free: chunk results carry masks as word vectors.
WalkResult merge_chunk_results(std::vector<ChunkResult>&& chunks);

#define TOLM_WALK_SEQUENTIAL_ROUTINES(P, W)                                            \
  P ScanResult scan_remainder<W>(const WalkerTables<W>&, std::string_view);            \
  P WalkResult walk_sequential<W>(const WalkerTables<W>&, std::span<const TrieNode>,   \
                                  std::string_view, const TermSet<W>&,                 \
                                  std::span<const std::uint8_t>);                      \
  P WalkResult walk_scanned<W>(const WalkerTables<W>&, std::span<const TrieNode>,      \
                               std::string_view, const ScanResult&, const TermSet<W>&, \
                               std::span<const std::uint8_t>);                         \
  P ChunkResult walk_chunk<W>(const WalkerTables<W>&, NodeRange, std::string_view,     \
                              const TermSet<W>&, const TermSet<W>&, const ScanResult&);
TOLM_DECLARE_WIDTHS(TOLM_WALK_SEQUENTIAL_ROUTINES)

}  // namespace tolm

#endif  // TOLM_WALK_WALK_SEQUENTIAL_H_

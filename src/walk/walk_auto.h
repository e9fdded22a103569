// walk_auto.h: walk_auto, the walk driver behind RustWalker.walk and walk_payload.
//
// One call returns the WalkResult of the whole vocabulary, computed one of three ways:
//   sliced      the walker has slice tables and the slice proof holds for the remainder's
//               scanner state and a_mask: the slice ids are taken as ci unwalked and only
//               the rest trie is walked (always sequentially)
//   parallel    settings.threads >= 2, at least settings.par_min node words, a walk pool
//               to be had and at least 2 chunks: walk_chunk on the pool, merged here
//   sequential  otherwise
// All three give the same result for the same inputs, given the slice tables' contract (the
// slice ids are exactly the alias-expanded ids of the tokens spelled with class bytes only,
// and the rest trie holds every other token).
//
// Locks, never nested: proof_cache.mu (only for the lookup and for the clear-and-insert,
// never during the proof or a walk), the lazy scanner's mutex (inside steps), the walk pool
// cache mutex (inside walk_pool). The counters are atomics. Runs without the interpreter lock
// and touches no Python object, on the calling thread and, for a parallel walk, on workers.
#ifndef TOLM_WALK_WALK_AUTO_H_
#define TOLM_WALK_WALK_AUTO_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/term_set.h"
#include "scanner/walker_tables.h"
#include "walk/walk_result.h"
#include "walk/walk_settings.h"

namespace tolm {

// A slice proof visits at most this many distinct scanner states; reaching one more fails it.
inline constexpr std::size_t kProofMaxStates = 64;

// walk_auto: the walk of t's vocabulary from `remainder` under `a_mask`.
// Changes in t only what walks may change: on a walker with slice tables, at most one
// proof-cache entry (the cache is emptied whole first when it holds kProofCacheClearAt
// entries) and exactly one of sliced_walks / fallback_walks, incremented once the proof's
// outcome is known and before the walk proper; lazily built scanner states.
// `settings` are the caller's reading of TOLM_WALK_THREADS, TOLM_WALK_PAR_MIN and
// TOLM_WALK_NICE for this walk (the defaults: sequential); the last only counts if the walk
// builds a pool. Reads no environment.
// Failures are the walks' (walk_sequential.h); a failed chunk is rethrown here once every
// chunk has finished, and the pool handle is let go of on every path.
template <int W>
WalkResult walk_auto(WalkerTables<W>& t, std::string_view remainder, const TermSet<W>& a_mask,
                     const WalkSettings& settings = {});

// slice_proof: whether from scanner state x no string of slice class bytes can close or kill
// the pending lexeme, leave `admissible` or make a terminal with a lexicon entry live.
// Breadth-first over the states the class bytes reach from x, testing each state's live set
// as it is taken from the worklist; fails on a dead step or a 65th distinct state. t must
// have slice tables. Takes no lock (but a lazy step may take the scanner's).
template <int W>
bool slice_proof(const WalkerTables<W>& t, std::int32_t x, const TermSet<W>& admissible);

// merge_slice_ids: the ascending merge of two ascending id lists; on equal ids the rest id
// comes first and both are kept. Slice ids enter unchanged (no alias expansion).
std::vector<std::uint32_t> merge_slice_ids(const std::vector<std::uint32_t>& rest_ci,
                                           const std::vector<std::uint32_t>& slice_ids);

#define TOLM_WALK_AUTO_ROUTINES(P, W)                                              \
  P WalkResult walk_auto<W>(WalkerTables<W>&, std::string_view, const TermSet<W>&, \
                            const WalkSettings&);                                  \
  P bool slice_proof<W>(const WalkerTables<W>&, std::int32_t, const TermSet<W>&);
TOLM_DECLARE_WIDTHS(TOLM_WALK_AUTO_ROUTINES)

}  // namespace tolm

#endif  // TOLM_WALK_WALK_AUTO_H_

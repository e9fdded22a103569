// interning.h: hash-consing of parser stacks into Memos nodes.
//
//   kidx = intern[(parent, state)]   or, when absent, a new node at the end of `nodes`
//
// A chain s0 .. sn (root first) is interned by folding intern_node over it from parent -1; the
// last kidx names the whole chain. Interning reads no table: a state at or above the LALR state
// count is interned like any other, and only marked `foreign` (per node, inherited from the
// parent) so that the queries can refuse such a node without walking its chain.
//
// Each node also remembers the child last reached from it (Memos.child_hint). Callers tend to
// intern the same paths again (a session's chain, a warm intern_chain, an advance over a
// known move), and then a state costs one compare instead of a keyed hash lookup; a miss, or a
// path that turns elsewhere, looks `intern` up as before and moves the hint.
//
// Every routine here but reset_interning is called with the memos mutex held (Caller holds
// memos.mu).
#ifndef TOLM_VERDICTS_INTERNING_H_
#define TOLM_VERDICTS_INTERNING_H_

#include <cstdint>
#include <span>

#include "base/guarded.h"
#include "base/locks.h"
#include "verdicts/memos.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

// A kidx is a u32, so there are at most 2^32 nodes (kidx 0 .. 4294967295). A node past that
// would share the kidx, and with it the memos, of an older node.
inline constexpr std::uint64_t kNodeLimit = std::uint64_t{1} << 32;
inline constexpr const char* kNodeLimitText =
    "too many interned nodes: a kidx past 4294967295 does not fit 32 bits; call reset_interning";

// The node of `state` on top of `parent`, created if new (its allowed cell unknown, its eos
// byte kEosUnknown, its foreign flag from the state and the parent).
// Precondition: -1 <= parent < len(nodes). Caller holds memos.mu.
// Refuses (ValueError kNodeLimitText) a new node once there are kNodeLimit nodes; the Memos are
// then exactly as before the call. Cost: one compare when the parent's hint names the state,
// else one keyed hash lookup, and one insert when new.
template <int W>
std::uint32_t intern_node(Memos<W>& m, const VerdictTables<W>& t, std::int64_t parent,
                          std::uint32_t state);

// intern_node with another node limit (at most kNodeLimit), so tests can reach the refusal.
template <int W>
std::uint32_t intern_node_limited(Memos<W>& m, const VerdictTables<W>& t, std::int64_t parent,
                                  std::uint32_t state, std::uint64_t node_limit);

// The kidx of a non-empty chain, root first; every new (parent, state) pair on the way becomes
// a node. Caller holds memos.mu. A node-limit refusal leaves the nodes interned before it.
template <int W>
std::uint32_t intern_chain(Memos<W>& m, const VerdictTables<W>& t,
                           std::span<const std::uint32_t> chain);

// reset_interning: replaces the whole Memos by an empty one (every map with a new random key)
// whose gen is one more. Takes memos.mu. The new record is made before the mutex is taken and
// the old one freed after it is released, so neither costs time under the lock. The tables and
// the entry store are not touched.
template <int W>
void reset_interning(Guarded<Memos<W>, PoisonMutex>& memos);

#define TOLM_INTERNING_ROUTINES(P, W)                                                              \
  P std::uint32_t intern_node<W>(Memos<W>&, const VerdictTables<W>&, std::int64_t, std::uint32_t); \
  P std::uint32_t intern_node_limited<W>(Memos<W>&, const VerdictTables<W>&, std::int64_t,         \
                                         std::uint32_t, std::uint64_t);                            \
  P std::uint32_t intern_chain<W>(Memos<W>&, const VerdictTables<W>&,                              \
                                  std::span<const std::uint32_t>);                                 \
  P void reset_interning<W>(Guarded<Memos<W>, PoisonMutex>&);
TOLM_DECLARE_WIDTHS(TOLM_INTERNING_ROUTINES)

}  // namespace tolm

#endif  // TOLM_VERDICTS_INTERNING_H_

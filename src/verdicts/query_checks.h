// query_checks.h: the refusals of the parser queries, and their texts.
//
// Chains (root-first state lists) are checked before any lock: "empty stack", then a state at
// or above the LALR state count (the tables have no row for it). A kidx is checked under the
// memos mutex, where the node count is known: "unknown kidx", then a node whose chain holds
// such a state (its `foreign` flag). A refusal thrown inside the memos section unlocks it
// cleanly (guarded.h), so it reaches Python after the release with nothing computed.
#ifndef TOLM_VERDICTS_QUERY_CHECKS_H_
#define TOLM_VERDICTS_QUERY_CHECKS_H_

#include <cstdint>
#include <span>

#include "base/errors.h"
#include "verdicts/memos.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

inline constexpr const char* kEmptyStackText = "empty stack";
inline constexpr const char* kUnknownKidxText = "unknown kidx";
inline constexpr const char* kUnknownParentText = "unknown parent kidx";

// "stack state {state} is not below n_states {n_states}"
[[noreturn]] void refuse_stack_state(std::uint32_t state, std::uint64_t n_states);
// "kidx {kidx} names a chain with a state not below n_states {n_states}"
[[noreturn]] void refuse_foreign_node(std::uint32_t kidx, std::uint64_t n_states);
// "terminal {t} is not below n_terminals {n_terminals}"
[[noreturn]] void refuse_terminal(std::uint32_t t, std::uint64_t n_terminals);

// "empty stack" for an empty chain. No lock held.
inline void check_nonempty(std::span<const std::uint32_t> chain) {
  if (chain.empty()) throw_value(kEmptyStackText);
}

// Every state of the chain below n_states (the first one that is not is named). No lock held.
inline void check_chain_states(std::span<const std::uint32_t> chain, std::uint64_t n_states) {
  for (std::uint32_t s : chain)
    if (s >= n_states) refuse_stack_state(s, n_states);
}

// The chain of a query that interns it: "empty stack", then the states. No lock held.
template <int W>
void check_query_chain(const VerdictTables<W>& t, std::span<const std::uint32_t> chain) {
  check_nonempty(chain);
  check_chain_states(chain, t.n_states);
}

// A node a query may run at: "unknown kidx", then a foreign chain. Caller holds memos.mu.
template <int W>
void check_query_node(const Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx) {
  if (kidx >= m.nodes.size()) throw_value(kUnknownKidxText);
  if (m.foreign[kidx]) refuse_foreign_node(kidx, t.n_states);
}

// A terminal an advance may read the action row at. Caller holds memos.mu (it runs after
// check_query_node, so the kidx refusals come first).
template <int W>
void check_terminal(const VerdictTables<W>& t, std::uint32_t term) {
  if (term >= t.n_terminals) refuse_terminal(term, t.n_terminals);
}

// The parent of intern_child: -1 (a root) or an interned node. Caller holds memos.mu.
template <int W>
void check_parent(const Memos<W>& m, std::int64_t parent) {
  if (parent < -1 || parent >= static_cast<std::int64_t>(m.nodes.size()))
    throw_value(kUnknownParentText);
}

}  // namespace tolm

#endif  // TOLM_VERDICTS_QUERY_CHECKS_H_

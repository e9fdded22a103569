// query_checks.cc: the texts of the parser queries' refusals that carry numbers.
#include "verdicts/query_checks.h"

#include <string>

#include "base/errors.h"

namespace tolm {

// Builds the refusal text with both numbers in decimal, so state 9 against n_states 7 reads "stack
// state 9 is not below n_states 7". check_chain_states calls it for the first such state of the
// chain.
void refuse_stack_state(std::uint32_t state, std::uint64_t n_states) {
  throw_value("stack state " + std::to_string(state) + " is not below n_states " +
              std::to_string(n_states));
}

// check_query_node calls this under memos.mu, after the kidx is known to be below the node count.
// The text names the kidx and not a state, because the node carries only its `foreign` flag.
void refuse_foreign_node(std::uint32_t kidx, std::uint64_t n_states) {
  throw_value("kidx " + std::to_string(kidx) + " names a chain with a state not below n_states " +
              std::to_string(n_states));
}

// check_terminal calls this after the kidx refusals.
void refuse_terminal(std::uint32_t t, std::uint64_t n_terminals) {
  throw_value("terminal " + std::to_string(t) + " is not below n_terminals " +
              std::to_string(n_terminals));
}

}  // namespace tolm

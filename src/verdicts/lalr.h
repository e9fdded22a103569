// lalr.h: the LALR automaton run from an interned node: which terminals can come next, may the
// input end here, and the move over one terminal.
//
//   while action(top, t) is REDUCE (lhs, n): pop n states, push goto(top, lhs)
//   then SHIFT or ACCEPT: t is viable; anything else (or the reduction cap): it is not
//
// terminal_viable runs that loop on a scratch stack above the node's chain and interns nothing,
// so asking never grows the node tree; allowed_terminals and the end-of-input test memoize its
// answers per node (Memos.allowed, Memos.eos). lalr_advance runs the same loop but interns the
// node of every goto and of the shift, so the caller can go on from the node reached with
// memoized queries, and reports how the chain changed (pops, frames). Both apply the same
// reductions, failures and cap, so for every node and terminal lalr_advance gives a result
// exactly when terminal_viable answers true.
//
// Preconditions of every routine here, which the surface establishes with query_checks.h: kidx
// is an interned node whose chain holds only states below n_states (not `foreign`), and a
// terminal argument is below n_terminals. Construction refused tables whose SHIFT targets, goto
// entries, REDUCE arguments or production heads leave their tables (check_verdict_limits), so
// every read below stays in range. Caller holds memos.mu for all of them.
#ifndef TOLM_VERDICTS_LALR_H_
#define TOLM_VERDICTS_LALR_H_

#include <cstdint>
#include <optional>
#include <vector>

#include "base/term_set.h"
#include "verdicts/memos.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

// Reductions after which a terminal counts as not viable: a shift or accept reached after at
// most 9,999 reductions counts, once the 10,000th has been applied it does not. This is what
// stops a cycle of unit reductions.
inline constexpr std::uint32_t kMaxReduceSteps = 10'000;

// Whether t is shifted or accepted from node kidx after the reductions it calls for. Reads the
// chain below kidx through parent links, writes nothing. Allocates only its scratch stack,
// and nothing before the first goto.
template <int W>
bool terminal_viable(const Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx,
                     std::uint32_t term);

// The viable terminals of node kidx, end_id never among them; computed once per node and then
// read from Memos.allowed. ERROR entries are skipped with one table read.
template <int W>
TermSet<W> allowed_terminals(Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx);

// Whether the input may end at node kidx (end_id viable there); false without a table read
// when there are no terminals. Computed once per node and then read from Memos.eos.
template <int W>
bool end_of_input_ok(Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx);

// One state pushed by an advance, with the symbol that pushed it: the production's lhs for a
// goto, the terminal for the shift.
struct AdvanceFrame {
  std::uint32_t state;
  std::uint32_t sym;
  friend bool operator==(const AdvanceFrame&, const AdvanceFrame&) = default;
};

// The move over one terminal: the new chain is the starting chain without its top `pops`
// states, then the states of `frames` (bottom to top); `kidx` is its node.
struct AdvanceResult {
  std::uint32_t kidx = 0;
  std::uint32_t pops = 0;            // states of the starting chain removed
  std::vector<AdvanceFrame> frames;  // allocated on the first push only
};

// Reduces as t calls for, then shifts t (or, for ACCEPT, stops after the reductions); none when
// t is not viable. Interns the node of every goto and of the shift through intern_node; nodes
// of an advance that then fails stay interned. Neither reads nor writes Memos.advance. May
// throw the node-limit ValueError of intern_node (the Memos stay consistent).
template <int W>
std::optional<AdvanceResult> lalr_advance(Memos<W>& m, const VerdictTables<W>& t,
                                          std::uint32_t kidx, std::uint32_t term);

// The node lalr_advance(kidx, t) reaches, or -1 when it gives none, through Memos.advance: a
// hit is one lookup; a miss advances (keeping no frames) and stores the answer.
template <int W>
std::int64_t advance_memoized(Memos<W>& m, const VerdictTables<W>& t, std::uint32_t kidx,
                              std::uint32_t term);

#define TOLM_LALR_ROUTINES(P, W)                                                        \
  P bool terminal_viable<W>(const Memos<W>&, const VerdictTables<W>&, std::uint32_t,    \
                            std::uint32_t);                                             \
  P TermSet<W> allowed_terminals<W>(Memos<W>&, const VerdictTables<W>&, std::uint32_t); \
  P bool end_of_input_ok<W>(Memos<W>&, const VerdictTables<W>&, std::uint32_t);         \
  P std::optional<AdvanceResult> lalr_advance<W>(Memos<W>&, const VerdictTables<W>&,    \
                                                 std::uint32_t, std::uint32_t);         \
  P std::int64_t advance_memoized<W>(Memos<W>&, const VerdictTables<W>&, std::uint32_t, \
                                     std::uint32_t);
TOLM_DECLARE_WIDTHS(TOLM_LALR_ROUTINES)

}  // namespace tolm

#endif  // TOLM_VERDICTS_LALR_H_

// verdict_tables.h: VerdictTables<W>, the LALR tables and the session scanner of one verdicts
// object, with the entry store and the memos beside them.
//
// The Python side builds one RustVerdicts per grammar from its LALR tables (actions, gotos,
// productions), a copy of the scanner DFA's transition and live tables (the session scanner),
// the ignored and literal masks and an optional lexicon. The tables are immutable from
// construction on and read without a lock; queries index them by a multiplication and an
// addition: action entry s * n_terminals + t, goto entry s * n_nts + (A - n_terminals).
//
// Construction refuses tables a query could index out of range through (state numbers, reduce
// arguments, production heads, end_id; see check_verdict_limits), so no query fails while it
// holds one of the object's locks. The session scanner is not refused here (a caller may build
// an object whose sessions are never used): it keeps its own consistency check, and the upload
// of its accept part refuses an unsound one (session_scanner.h).
//
// Locks of these tables, outer to inner (the object's session locks come before both:
// sessions/verdicts_object.h):
//   memos            PoisonMutex        Memos: nodes, memo tables, gen
//   entry store      PoisonSharedMutex  entries; shared for lookups
// memos is taken before the entry store's read lock, never the other way round; a handle check
// takes and releases the read lock before memos is taken, and registration never holds memos.
#ifndef TOLM_VERDICTS_VERDICT_TABLES_H_
#define TOLM_VERDICTS_VERDICT_TABLES_H_

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/guarded.h"
#include "base/locks.h"
#include "base/term_set.h"
#include "scanner/lexicon.h"
#include "verdicts/entry_store.h"
#include "verdicts/memos.h"
#include "verdicts/session_scanner.h"

namespace tolm {

// Values of `action_kind`. Every other byte acts as ERROR in every query.
enum class ActionKind : std::uint8_t { ERROR = 0, SHIFT = 1, REDUCE = 2, ACCEPT = 3 };

struct Production {
  std::uint32_t lhs;      // the nonterminal's symbol id, n_terminals <= lhs < n_terminals + n_nts
  std::uint32_t rhs_len;  // states a reduction pops
};

template <int W>
struct VerdictTables {
  static constexpr int kWidth = W;

  // Immutable after construction.
  std::vector<std::uint8_t> action_kind;  // ActionKind per (state, terminal)
  std::vector<std::int32_t> action_arg;   // SHIFT: target state; REDUCE: production index
  std::vector<std::int32_t> gotos;        // per (state, nonterminal); negative: no goto
  std::vector<Production> prods;
  SessionScanner<W> scanner;  // the sessions' lexer; its accept part comes later
  std::uint64_t n_terminals = 0;
  std::uint64_t n_nts = 0;
  std::uint64_t n_states = 0;  // kept for the call-time state checks only
  TermSet<W> ignored_mask;
  TermSet<W> literal_mask;
  std::optional<Lexicon> lexicon;  // absent when built without one
  std::uint32_t end_id = 0;

  // Mutable containers, each behind its own lock (order at the top of this file).
  Guarded<EntryStore<W>, PoisonSharedMutex> entry_store;
  Guarded<Memos<W>, PoisonMutex> memos;

  // The action entry of (state, t); both below their table sizes.
  std::size_t action_at(std::uint32_t state, std::uint32_t t) const {
    return static_cast<std::size_t>(state) * n_terminals + t;
  }
};

// The converted constructor arguments (the lexicon apart: it is converted after the shape
// checks, by the surface, because its errors come between them and the width check).
struct VerdictArgs {
  std::span<const unsigned char> action_kind, action_arg, gotos, trans;  // borrowed bytes
  std::uint64_t n_states = 0, n_terminals = 0, n_nts = 0;
  std::vector<Production> prods;
  std::uint32_t end_id = 0;
  std::vector<std::uint64_t> ignored_mask, literal_mask;
  std::vector<std::vector<std::uint64_t>> live;
  std::int32_t dfa_start = 0;
};

// The decoded word tables, after the two shape checks.
struct DecodedVerdicts {
  std::vector<std::uint8_t> action_kind;
  std::vector<std::int32_t> action_arg, gotos, trans;
};

// Construction steps before the lexicon: decodes the byte tables (a trailing part word of
// action_arg, goto and trans ignored) and checks the shapes with exact products:
// "action table shape mismatch", then "goto table shape mismatch".
DecodedVerdicts decode_verdict_tables(const VerdictArgs& a);

// Refuses (ValueError) tables a query could index out of range through: a SHIFT target or a
// goto entry at or above n_states, a REDUCE argument at or above len(prods), the head of a
// reduced production outside the nonterminals, end_id at or above n_terminals (when there are
// terminals). Runs after the width check.
void check_verdict_limits(const VerdictArgs& a, const DecodedVerdicts& d);

// Fills a new object's tables of width W; `t` is freshly constructed (empty containers).
template <int W>
void build_verdict_tables(VerdictTables<W>& t, VerdictArgs&& a, DecodedVerdicts&& d,
                          std::optional<Lexicon>&& lexicon);

#define TOLM_VERDICT_TABLES_ROUTINES(P, W)                                            \
  P void build_verdict_tables<W>(VerdictTables<W>&, VerdictArgs&&, DecodedVerdicts&&, \
                                 std::optional<Lexicon> &&);
TOLM_DECLARE_WIDTHS(TOLM_VERDICT_TABLES_ROUTINES)

}  // namespace tolm

#endif  // TOLM_VERDICTS_VERDICT_TABLES_H_

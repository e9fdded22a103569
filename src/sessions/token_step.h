// token_step.h: one emitted token through the session's lexer and parser.
//
//   text = remainder + bytes(token); cut it into lexemes (the last kept open); give each a
//   terminal; shift the ones that are not ignored; the open lexeme must stay viable
//
// The step reads the configuration (kidx, remainder) and the status only, never the chain: it
// counts how many of the chain's states the moves pop (`chain_pops`) and which states they
// push, and the caller applies that to its chain. The token's bytes are appended to the
// remainder in place and cut off again on a rejection; nothing else is written back until
// every test has passed, so a rejected token leaves the caller's state as it was (the memo
// entries and nodes the step made stay: interning, Memos.allowed, and through the status
// derivation Memos.eos, Memos.advance and Memos.status_memo). The step itself calls
// lalr_advance for every shifted lexeme, since it needs each move's frames; only the status
// derivation uses the advance memo.
//
// Caller holds the memos mutex and the session tables' read lock (and, in every caller, the
// session store mutex). The session tables are set and the session scanner is sound.
#ifndef TOLM_SESSIONS_TOKEN_STEP_H_
#define TOLM_SESSIONS_TOKEN_STEP_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "sessions/session_records.h"
#include "verdicts/memos.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

// What one accepted token changes. For the end-of-sequence id (`eos`) only the status does.
// Otherwise the new chain is the old one without its top `chain_pops` states, then `pushed`;
// chain_pops is below the old chain's length (lalr_advance refuses to pop a chain's root).
// The new remainder is text[pending ..] of the text the step extended: pending is 0 when no
// lexeme closed (the token only extended the remainder).
struct StepOutcome {
  bool eos = false;
  std::size_t pending = 0;
  std::uint32_t chain_pops = 0;
  boost::container::small_vector<std::uint32_t, 8> pushed;
  std::uint32_t kidx = 0;
  std::uint8_t status = ACTIVE;
  RemainderMemo memo;  // of the new remainder
};

// session_validate's scratch state: the configuration it steps through and what it knows of
// its remainder (whose bytes it borrows from the session until a lexeme closes).
struct StepState {
  std::uint32_t kidx = 0;
  std::uint32_t eos_id = 0;
  std::uint8_t status = ACTIVE;
  RemainderMemo memo;
};

// The end-of-sequence id and a token are compared as integers: equal only for
// 0 <= token < 2^32.
inline bool is_eos(std::int64_t token, std::uint32_t eos_id) {
  return token == static_cast<std::int64_t>(eos_id);
}

// The step from configuration (kidx, remainder) with `status` and the session's eos_id.
// `text` holds the remainder and `memo` what its holder knows of it. The token's bytes are
// appended to `text` in place and only they are scanned (the scan resumes from memo.scan), so
// inside an open lexeme the step costs the token, not the lexeme.
//   Accepted: true; `text` is the remainder followed by the token's bytes (the end-of-sequence
//   id leaves it as it was) and `out` says what changed.
//   Rejected: false; `text` is cut back to the remainder, also when an error unwinds.
//   COMPLETE: only eos_id, changing nothing. eos_id: accepted from ACCEPTING or GRAMMAR_END
//   (COMPLETE), rejected from ACTIVE; its bytes are never read. Other tokens: rejected when
//   their bytes are empty, a lexeme has no accepting prefix, a lexeme gets no terminal, a
//   terminal cannot be shifted, or the open lexeme is not viable at the node reached; else the
//   status is derived for the new configuration (ACTIVE or ACCEPTING: it is never empty).
template <int W>
bool step_token(const VerdictTables<W>& t, Memos<W>& m, const SessionTables<W>& st, Bytes& text,
                std::uint32_t kidx, std::uint32_t eos_id, std::uint8_t status, std::int64_t token,
                const RemainderMemo& memo, StepOutcome& out);

// Whether pending bytes can still become an admissible lexeme at node kidx: false when the
// scanner dies on them, else lexeme_viable of them in the state reached, with mask
// allowed_terminals(kidx) | ignored_mask (an ignored terminal passes whatever the parser
// allows, the others only when the lexicon's prefixes admit the bytes).
template <int W>
bool remainder_viable(const VerdictTables<W>& t, Memos<W>& m, std::uint32_t kidx,
                      std::string_view bytes);

#define TOLM_TOKEN_STEP_ROUTINES(P, W)                                                      \
  P bool step_token<W>(const VerdictTables<W>&, Memos<W>&, const SessionTables<W>&, Bytes&, \
                       std::uint32_t, std::uint32_t, std::uint8_t, std::int64_t,            \
                       const RemainderMemo&, StepOutcome&);                                 \
  P bool remainder_viable<W>(const VerdictTables<W>&, Memos<W>&, std::uint32_t, std::string_view);
TOLM_DECLARE_WIDTHS(TOLM_TOKEN_STEP_ROUTINES)

}  // namespace tolm

#endif  // TOLM_SESSIONS_TOKEN_STEP_H_

// token_step.h: one emitted token through the session's lexer and parser.
//
//   text = remainder + bytes(token); cut it into lexemes (the last kept open); give each a
//   terminal; shift the ones that are not ignored; the open lexeme must stay viable
//
// The step reads the configuration (kidx, remainder) and the status only, never the chain: it
// counts how many of the chain's states the moves pop (`chain_pops`) and which states they
// push, and the caller applies that to its chain. Nothing is written back until every test has
// passed, so a rejected token leaves the caller's state as it was (the memo entries and nodes
// the step made stay: interning, Memos.allowed, and through the status derivation Memos.eos,
// Memos.advance and Memos.status_memo). The step itself calls lalr_advance for every shifted
// lexeme, since it needs each move's frames; only the status derivation uses the advance memo.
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

// A scratch copy of a session's parser and lexer state (session_validate steps one through a
// whole token sequence). Invariant: kidx is the node of chain.
struct StepState {
  std::vector<std::uint32_t> chain;
  Bytes remainder;
  std::uint32_t kidx = 0;
  std::uint32_t eos_id = 0;
  std::uint8_t status = ACTIVE;
};

// What one accepted token changes. For the end-of-sequence id (`eos`) only the status does.
// Otherwise the new chain is the old one without its top `chain_pops` states, then `pushed`;
// chain_pops is below the old chain's length (lalr_advance refuses to pop a chain's root).
struct StepOutcome {
  bool eos = false;
  bool extends = false;  // no lexeme closed: `remainder` is the old remainder plus the bytes
  std::uint32_t chain_pops = 0;
  boost::container::small_vector<std::uint32_t, 8> pushed;
  Bytes remainder;
  std::uint32_t kidx = 0;
  std::uint8_t status = ACTIVE;
  RemainderScan scan;         // of `remainder`
  RemainderHash status_hash;  // the status memo's hash state of `remainder`
};

// The end-of-sequence id and a token are compared as integers: equal only for
// 0 <= token < 2^32.
inline bool is_eos(std::int64_t token, std::uint32_t eos_id) {
  return token == static_cast<std::int64_t>(eos_id);
}

// The step from configuration (kidx, remainder) with `status` and the session's eos_id: true
// and `out` filled when the token is accepted, false when it is rejected (`out` then holds
// nothing meaningful). `out`'s buffers are reused.
//   COMPLETE: only eos_id, changing nothing. eos_id: accepted from ACCEPTING or GRAMMAR_END
//   (COMPLETE), rejected from ACTIVE; its bytes are never read. Other tokens: rejected when
//   their bytes are empty, a lexeme has no accepting prefix, a lexeme gets no terminal, a
//   terminal cannot be shifted, or the open lexeme is not viable at the node reached; else the
//   status is derived for the new configuration (ACTIVE or ACCEPTING: it is never empty).
// `memo`, when given and known, is what the session keeps of `remainder` (its scan and the
// status memo's hash state): the step resumes from it rather than lexing and hashing the
// remainder again, so a token inside a long open lexeme costs its own bytes. The outcome is
// the same without it; `out.scan` and `out.status_hash` are the new remainder's either way.
template <int W>
bool step_token(const VerdictTables<W>& t, Memos<W>& m, const SessionTables<W>& st,
                std::string_view remainder, std::uint32_t kidx, std::uint32_t eos_id,
                std::uint8_t status, std::int64_t token, StepOutcome& out,
                const RemainderMemo* memo = nullptr);

// step_token on a StepState, committing into it when the token is accepted.
template <int W>
bool accept_token(const VerdictTables<W>& t, Memos<W>& m, const SessionTables<W>& st,
                  StepState& step, std::int64_t token, StepOutcome& scratch);

// Whether pending bytes can still become an admissible lexeme at node kidx: false when the
// scanner dies on them, else lexeme_viable of them in the state reached, with mask
// allowed_terminals(kidx) | ignored_mask (an ignored terminal passes whatever the parser
// allows, the others only when the lexicon's prefixes admit the bytes).
template <int W>
bool remainder_viable(const VerdictTables<W>& t, Memos<W>& m, std::uint32_t kidx,
                      std::string_view bytes);

#define TOLM_TOKEN_STEP_EXTERN(W)                                                           \
  extern template bool step_token<W>(const VerdictTables<W>&, Memos<W>&,                    \
                                     const SessionTables<W>&, std::string_view,             \
                                     std::uint32_t, std::uint32_t, std::uint8_t,            \
                                     std::int64_t, StepOutcome&, const RemainderMemo*);     \
  extern template bool accept_token<W>(const VerdictTables<W>&, Memos<W>&,                  \
                                       const SessionTables<W>&, StepState&, std::int64_t,   \
                                       StepOutcome&);                                       \
  extern template bool remainder_viable<W>(const VerdictTables<W>&, Memos<W>&,              \
                                           std::uint32_t, std::string_view);
TOLM_TOKEN_STEP_EXTERN(1)
TOLM_TOKEN_STEP_EXTERN(2)
TOLM_TOKEN_STEP_EXTERN(4)
TOLM_TOKEN_STEP_EXTERN(8)
#undef TOLM_TOKEN_STEP_EXTERN

}  // namespace tolm

#endif  // TOLM_SESSIONS_TOKEN_STEP_H_

// status.h: derive_status, whether a session may end at a configuration (kidx, remainder).
//
//   close the remainder into lexemes as if the input ended there, move the parser over them,
//   then ask whether end of input can be accepted
//
// ACTIVE: it may not; ACCEPTING: the end-of-sequence token is allowed; GRAMMAR_END: it is
// allowed and no terminal is (only with an empty remainder). Every way the remainder cannot be
// closed or the parser cannot move gives ACTIVE; every outcome is memoized per configuration in
// Memos.status_memo, which is emptied whole at its limits (config_map.h). COMPLETE is never
// derived: only accepting the end-of-sequence id enters it.
//
// The memo keys hold the configuration only, not the session tables: a status derived before a
// second set_dfa_accept is still returned for its key until the memo is emptied.
#ifndef TOLM_SESSIONS_STATUS_H_
#define TOLM_SESSIONS_STATUS_H_

#include <cstdint>
#include <string_view>

#include "sessions/session_records.h"
#include "verdicts/memos.h"
#include "verdicts/verdict_tables.h"

namespace tolm {

// The status of (kidx, remainder). Preconditions: kidx is a node of a chain of states below
// n_states (every session node is); the session tables are set and the session scanner sound.
// Caller holds the memos mutex and the session tables' read lock. Moves go through
// Memos.advance and the end-of-input test through Memos.eos; a memo hit touches neither.
// May throw the node-limit ValueError of interning (the Memos stay consistent).
// `scan`, when given, is the scanner's run over `remainder` (the lexing resumes after it), and
// `cursor` the holder's status-memo cursor (config_map.h: the hash resumes from it, and the
// key's bytes go on in its run); both only save work, the answer is the same without them.
template <int W>
SessionStatus derive_status(const VerdictTables<W>& t, Memos<W>& m, const SessionTables<W>& st,
                            std::uint32_t kidx, std::string_view remainder,
                            const RemainderScan* scan = nullptr, KeyCursor* cursor = nullptr);

#define TOLM_STATUS_ROUTINES(P, W)                                                              \
  P SessionStatus derive_status<W>(const VerdictTables<W>&, Memos<W>&, const SessionTables<W>&, \
                                   std::uint32_t, std::string_view, const RemainderScan*,       \
                                   KeyCursor*);
TOLM_DECLARE_WIDTHS(TOLM_STATUS_ROUTINES)

}  // namespace tolm

#endif  // TOLM_SESSIONS_STATUS_H_

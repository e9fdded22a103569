// undo_log.h: rewinding a session over its undo log.
//
//   for the newest k = min(n, len(log)) entries: drop `pushed` states, append `suffix`,
//   restore remainder, status, prev_token and n_generated
//
// Each entry was written by session_accept from the values its token replaced, so undoing
// entries newest first walks the session back through exactly the states it passed, down to
// what session_new made. Only the session store mutex is taken: no parser or lexer work is
// redone, and the node cache is only marked stale (kidx = -1), to be re-interned once by the
// next method that needs it. An undone entry is discarded; there is no redo.
#ifndef TOLM_SESSIONS_UNDO_LOG_H_
#define TOLM_SESSIONS_UNDO_LOG_H_

#include <cstdint>

#include "base/guarded.h"
#include "base/locks.h"
#include "sessions/session_records.h"

namespace tolm {

// session_reset's n: the whole log.
inline constexpr std::uint64_t kWholeLog = ~std::uint64_t{0};

// Undoes the newest min(n, len(log)) entries of session sid; with none undone (n = 0, or an
// empty log) nothing changes, the cached node included. "unknown session" first. Takes the
// session store mutex alone, for the whole rewind.
void rollback_log(Guarded<SessionStore, PoisonMutex>& store, std::uint64_t sid, std::uint64_t n);

}  // namespace tolm

#endif  // TOLM_SESSIONS_UNDO_LOG_H_

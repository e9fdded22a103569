// bindings.h: binding a session's configuration to a registered entry, filling the bound
// entry's row into the scheduler's buffer, and dropping every binding.
//
//   Memos.bindings[(kidx, remainder)] = handle      (last write wins)
//   session_fill: row of (handle, kidx) -> the caller's buffer, or -1 when unbound
//
// Keys are configurations, not sessions: every session at the same (kidx, remainder) shares
// one binding, also one opened after it, and a session rolled back to a bound configuration
// finds it again (interning is hash-consing, so the same chain gives the same kidx until
// reset_interning, which drops every binding with the rest of the Memos). The map is emptied
// whole at 1,000,000 entries or at its key-byte budget (config_map.h), and by clear_bindings,
// which also frees the key bytes.
#ifndef TOLM_SESSIONS_BINDINGS_H_
#define TOLM_SESSIONS_BINDINGS_H_

#include <cstdint>

#include "sessions/verdicts_object.h"
#include "verdicts/rows.h"

namespace tolm {

// session_bind: "unknown entry handle" (the whole 64-bit handle checked, taking and releasing
// the entry store's read lock) before "unknown session"; then, under the session store and
// memos mutexes, binds the session's current configuration to the handle's low 32 bits and
// counts `binds`.
template <int W>
void session_bind(VerdictsObject<W>& obj, std::uint64_t sid, std::uint64_t handle);

// session_fill: under the session store and memos mutexes, looks the session's current
// configuration up. Unbound: counts `fills_miss`, returns -1, leaves the buffer untouched.
// Bound to h: writes the row of (h, kidx) through `sink` (fill_row: a warm row is one lookup
// and one copy), with the end-of-sequence bit of the session's eos_id while it is ACCEPTING or
// GRAMMAR_END (none while ACTIVE or COMPLETE), counts `fills_hit` and returns h. A write that
// fails (a read-only buffer) is rethrown with no counter moved. The handle is not checked
// again: it passed check_handle when it was bound, and entries are never removed.
template <int W>
std::int64_t session_fill(VerdictsObject<W>& obj, std::uint64_t sid, const RowSink& sink);

// clear_bindings: empties Memos.bindings under the memos mutex alone; `binds` stays.
template <int W>
void clear_bindings(VerdictsObject<W>& obj);

#define TOLM_BINDINGS_ROUTINES(P, W)                                                 \
  P void session_bind<W>(VerdictsObject<W>&, std::uint64_t, std::uint64_t);          \
  P std::int64_t session_fill<W>(VerdictsObject<W>&, std::uint64_t, const RowSink&); \
  P void clear_bindings<W>(VerdictsObject<W>&);
TOLM_DECLARE_WIDTHS(TOLM_BINDINGS_ROUTINES)

}  // namespace tolm

#endif  // TOLM_SESSIONS_BINDINGS_H_

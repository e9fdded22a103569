// session_store.h: opening, finding and closing sessions, and the current-node rule.
//
//   kidx = session.kidx   while session.kidx >= 0 and session.kidx_gen == Memos.gen
//          intern(chain)  otherwise, stored back into the session
//
// A session keeps its chain of LALR states and caches the chain's interned node. The cache
// goes stale in two ways only: an undo sets kidx to -1 (undo_log.h), and reset_interning
// replaces the Memos and bumps gen; the next method that needs the node interns the chain
// again, once. So a steady session interns only at creation.
//
// Locks, outer to inner (the orders of verdicts_object.h): session_new takes the session tables
// (read), the session store, then memos; the per-session methods take the session store, then
// memos (with_session), and session_accept / session_validate the session tables (read)
// inside that. Refusals decided under a lock are thrown inside its section and reach Python
// after the release (guarded.h). All of this runs with the interpreter lock held.
#ifndef TOLM_SESSIONS_SESSION_STORE_H_
#define TOLM_SESSIONS_SESSION_STORE_H_

#include <cstdint>
#include <span>
#include <utility>

#include "base/errors.h"
#include "sessions/session_records.h"
#include "sessions/verdicts_object.h"
#include "verdicts/interning.h"

namespace tolm {

inline constexpr const char* kUnknownSessionText = "unknown session";
inline constexpr const char* kTablesNotSetText =
    "session tables not set (set_token_bytes / set_dfa_accept first)";

// The session's current node (the rule above). Caller holds the session store mutex and the
// memos mutex. May intern (and throw the node-limit ValueError of interning).
template <int W>
std::uint32_t session_kidx(Session& s, Memos<W>& m, const VerdictTables<W>& t) {
  if (s.kidx >= 0 && s.kidx_gen == m.gen) return static_cast<std::uint32_t>(s.kidx);
  const std::uint32_t k = intern_chain(m, t, s.chain);
  s.kidx = k;
  s.kidx_gen = m.gen;
  return k;
}

// The bindings key of the session at node k, through the session's own cursor: the hash
// resumes from its last state and the session's run is found for identity compares, so a
// remainder that grew by a token costs the token's bytes. Caller holds the session store mutex
// and the memos mutex.
template <int W>
ConfigProbe bindings_key(Session& s, Memos<W>& m, std::uint32_t k) {
  return m.bindings.probe(k, s.remainder, s.memo.bindings);
}

// The session of sid, or ValueError "unknown session". Caller holds the session store mutex.
inline Session& find_session(SessionStore& store, std::uint64_t sid) {
  auto it = store.sessions.find(sid);
  if (it == store.sessions.end()) throw_value(kUnknownSessionText);
  return it->second;
}

// Runs f(session, memos, kidx, store) with the session store mutex and then the memos mutex
// held; kidx is the session's current node. "unknown session" before memos is taken.
template <int W, class F>
decltype(auto) with_session(VerdictsObject<W>& obj, std::uint64_t sid, F&& f) {
  return obj.session_store.run([&](SessionStore& store) -> decltype(auto) {
    Session& s = find_session(store, sid);
    return obj.tables.memos.run([&](Memos<W>& m) -> decltype(auto) {
      const std::uint32_t k = session_kidx(s, m, obj.tables);
      return f(s, m, k, store);
    });
  });
}

// session_new: "empty stack", then a state at or above n_states, both before any lock; then
// under the session tables' read lock "session tables not set (set_token_bytes /
// set_dfa_accept first)"; then the session store and memos: the chain is interned, the status
// derived for (its node, empty remainder), and the session stored under next_sid. Returns the
// sid. A refusal consumes no id and interns nothing.
template <int W>
std::uint64_t session_new(VerdictsObject<W>& obj, std::span<const std::uint32_t> chain,
                          std::uint32_t eos_id);

// session_free: removes the session (its chain, remainder and log); true when there was one.
// Takes the session store mutex alone. Bindings and memos of its configurations stay.
bool session_free(Guarded<SessionStore, PoisonMutex>& store, std::uint64_t sid);

// The counters of session_stats, read under one hold of the session store mutex, and the
// number of bindings under the memos mutex inside it.
struct SessionStats {
  std::uint64_t fills_hit, fills_miss, accepts, rejects, binds, sessions, bindings;
};
template <int W>
SessionStats session_stats(VerdictsObject<W>& obj) {
  return obj.session_store.run([&](SessionStore& s) {
    SessionStats r{s.fills_hit, s.fills_miss, s.accepts, s.rejects, s.binds, s.sessions.size(), 0};
    r.bindings = obj.tables.memos.run([](Memos<W>& m) { return m.bindings.size(); });
    return r;
  });
}

#define TOLM_SESSION_STORE_ROUTINES(P, W) \
  P std::uint64_t session_new<W>(VerdictsObject<W>&, std::span<const std::uint32_t>, std::uint32_t);
TOLM_DECLARE_WIDTHS(TOLM_SESSION_STORE_ROUTINES)

}  // namespace tolm

#endif  // TOLM_SESSIONS_SESSION_STORE_H_

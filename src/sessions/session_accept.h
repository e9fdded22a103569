// session_accept.h: moving a session by one emitted token, and measuring how many of a
// proposed sequence it would take.
//
// Both run the token step (token_step.h) under the session store mutex, the memos mutex and
// the session tables' read lock, taken in that order. session_accept commits an accepted step
// into the session and appends its undo record (the chain's states past the common prefix, the
// old remainder or only its length, prev_token, n_generated, status); session_validate steps a
// scratch copy and commits nothing, moving no counter.
#ifndef TOLM_SESSIONS_SESSION_ACCEPT_H_
#define TOLM_SESSIONS_SESSION_ACCEPT_H_

#include <cstdint>
#include <span>

#include "sessions/verdicts_object.h"

namespace tolm {

// session_accept results: 0 rejected, else OK | COMPLETE (the status is now COMPLETE) |
// UNBOUND (no binding for the new configuration): 0, 1, 3, 5 or 7.
inline constexpr std::uint32_t kAcceptOk = 1;
inline constexpr std::uint32_t kAcceptComplete = 2;
inline constexpr std::uint32_t kAcceptUnbound = 4;

// "unknown session" first. A rejection counts in `rejects` and changes nothing else (but the
// node cache and the memos); an accept counts in `accepts`.
template <int W>
std::uint32_t session_accept(VerdictsObject<W>& obj, std::uint64_t sid, std::int64_t token);

// The number of leading tokens accepted one after the other; the first rejection stops the
// count. "unknown session" also for an empty sequence.
template <int W>
std::uint64_t session_validate(VerdictsObject<W>& obj, std::uint64_t sid,
                               std::span<const std::int64_t> tokens);

#define TOLM_SESSION_ACCEPT_ROUTINES(P, W)                                            \
  P std::uint32_t session_accept<W>(VerdictsObject<W>&, std::uint64_t, std::int64_t); \
  P std::uint64_t session_validate<W>(VerdictsObject<W>&, std::uint64_t,              \
                                      std::span<const std::int64_t>);
TOLM_DECLARE_WIDTHS(TOLM_SESSION_ACCEPT_ROUTINES)

}  // namespace tolm

#endif  // TOLM_SESSIONS_SESSION_ACCEPT_H_

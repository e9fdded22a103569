// session_accept.cc: session_accept and session_validate (contracts in session_accept.h).
#include "sessions/session_accept.h"

#include <cstring>
#include <utility>

#include "sessions/session_store.h"
#include "sessions/token_step.h"

namespace tolm {
namespace {

bool begins_with(const Bytes& s, const Bytes& prefix) {
  return s.size() >= prefix.size() && std::memcmp(s.data(), prefix.data(), prefix.size()) == 0;
}

// Moves an accepted step into the session and logs what it replaced.
void commit(Session& s, StepOutcome& out, std::int64_t token, std::uint64_t gen) {
  LogEntry e;
  e.prev_token = s.prev_token;
  e.n_generated = s.n_generated;
  e.status = s.status;
  if (out.eos) {
    // The chain and remainder stay: an empty suffix, nothing pushed, the remainder by length.
    e.remainder_len = s.remainder.size();
    s.spare = std::move(out.remainder);  // untouched by the step
  } else {
    // The new chain is chain[0 .. base) + pushed, so the common prefix is at least base long;
    // comparing from there finds the same prefix as comparing from the root.
    const std::size_t base = s.chain.size() - out.chain_pops;
    std::size_t j = 0;
    while (j < out.chain_pops && j < out.pushed.size() && s.chain[base + j] == out.pushed[j]) ++j;
    e.suffix.assign(s.chain.begin() + static_cast<std::ptrdiff_t>(base + j), s.chain.end());
    e.pushed = static_cast<std::uint32_t>(out.pushed.size() - j);
    s.chain.resize(base + j);
    s.chain.insert(s.chain.end(), out.pushed.begin() + static_cast<std::ptrdiff_t>(j),
                   out.pushed.end());
    if (out.extends || begins_with(out.remainder, s.remainder)) {
      e.remainder_len = s.remainder.size();
      s.spare = std::move(s.remainder);  // its buffer holds the next step's text
    } else {
      e.remainder = std::move(s.remainder);
    }
    // The new remainder's scan and status hash came with the step; the bindings hash state
    // carries on only where the remainder grew.
    s.memo.scan = out.scan;
    s.memo.status_hash = out.status_hash;
    if (!s.memo.known || !out.extends) s.memo.bindings_hash = RemainderHash{};
    s.memo.known = true;
    s.remainder = std::move(out.remainder);
    s.kidx = out.kidx;
    s.kidx_gen = gen;
    ++s.n_generated;  // not the end-of-sequence id (out.eos would be set)
  }
  s.prev_token = token;
  s.status = out.status;
  s.log.push_back(std::move(e));
}

}  // namespace

template <int W>
std::uint32_t session_accept(VerdictsObject<W>& obj, std::uint64_t sid, std::int64_t token) {
  return with_session(obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore& store) {
    return obj.session_tables.run_shared([&](const SessionTables<W>& st) -> std::uint32_t {
      StepOutcome out;
      out.remainder = std::move(s.spare);  // the text is built in the spare buffer
      if (!step_token(obj.tables, m, st, s.remainder, k, s.eos_id, s.status, token, out,
                      &s.memo)) {
        s.spare = std::move(out.remainder);
        ++store.rejects;
        return 0;
      }
      commit(s, out, token, m.gen);
      ++store.accepts;
      std::uint32_t result = kAcceptOk;
      if (s.status == COMPLETE) result |= kAcceptComplete;
      if (m.bindings.find(bindings_key(s, m, static_cast<std::uint32_t>(s.kidx))) ==
          m.bindings.end())
        result |= kAcceptUnbound;
      return result;
    });
  });
}

template <int W>
std::uint64_t session_validate(VerdictsObject<W>& obj, std::uint64_t sid,
                               std::span<const std::int64_t> tokens) {
  return with_session(obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore&) {
    return obj.session_tables.run_shared([&](const SessionTables<W>& st) {
      StepState step{s.chain, s.remainder, k, s.eos_id, s.status};
      StepOutcome scratch;
      std::uint64_t count = 0;
      for (std::int64_t token : tokens) {
        if (!accept_token(obj.tables, m, st, step, token, scratch)) break;
        ++count;
      }
      return count;
    });
  });
}

#define TOLM_SESSION_ACCEPT_INSTANTIATE(W)                                                  \
  template std::uint32_t session_accept<W>(VerdictsObject<W>&, std::uint64_t, std::int64_t); \
  template std::uint64_t session_validate<W>(VerdictsObject<W>&, std::uint64_t,             \
                                             std::span<const std::int64_t>);
TOLM_SESSION_ACCEPT_INSTANTIATE(1)
TOLM_SESSION_ACCEPT_INSTANTIATE(2)
TOLM_SESSION_ACCEPT_INSTANTIATE(4)
TOLM_SESSION_ACCEPT_INSTANTIATE(8)
#undef TOLM_SESSION_ACCEPT_INSTANTIATE

}  // namespace tolm

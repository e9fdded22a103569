// session_store.cc: session_new and session_free (contracts in session_store.h).
#include "sessions/session_store.h"

#include <vector>

#include "sessions/status.h"
#include "verdicts/query_checks.h"

namespace tolm {

template <int W>
std::uint64_t session_new(VerdictsObject<W>& obj, std::span<const std::uint32_t> chain,
                          std::uint32_t eos_id) {
  const VerdictTables<W>& t = obj.tables;
  // Before any lock: the status derivation reads the LALR tables at every state of the chain.
  check_query_chain(t, chain);
  std::vector<std::uint32_t> owned(chain.begin(), chain.end());
  return obj.session_tables.run_shared([&](const SessionTables<W>& st) {
    if (!st.is_set()) throw_value(kTablesNotSetText);
    return obj.session_store.run([&](SessionStore& store) {
      return obj.tables.memos.run([&](Memos<W>& m) {
        const std::uint32_t k = intern_chain(m, t, owned);
        const SessionStatus status = derive_status(t, m, st, k, {});
        const std::uint64_t sid = store.next_sid++;
        Session s;
        s.chain = std::move(owned);
        s.kidx = k;
        s.kidx_gen = m.gen;
        s.eos_id = eos_id;
        s.status = status;
        store.sessions.emplace(sid, std::move(s));
        return sid;
      });
    });
  });
}

bool session_free(Guarded<SessionStore, PoisonMutex>& store, std::uint64_t sid) {
  Session gone;
  const bool found = store.run([&](SessionStore& s) {
    auto it = s.sessions.find(sid);
    if (it == s.sessions.end()) return false;
    gone = std::move(it->second);
    s.sessions.erase(it);
    return true;
  });
  return found;  // `gone` (chain, remainder, log) is freed here, after the release
}

TOLM_INSTANTIATE_WIDTHS(TOLM_SESSION_STORE_ROUTINES)

}  // namespace tolm

// bindings.cc: session_bind, session_fill and clear_bindings (contracts in bindings.h).
#include "sessions/bindings.h"

#include "sessions/session_store.h"
#include "verdicts/vgroups.h"

namespace tolm {

template <int W>
void session_bind(VerdictsObject<W>& obj, std::uint64_t sid, std::uint64_t handle) {
  check_handle(obj.tables, handle);
  with_session(obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore& store) {
    // The key is the configuration, not the session, so a later bind from any session at the same
    // (kidx, remainder) replaces this handle; only its low 32 bits are stored.
    m.bindings.put(bindings_key(s, m, k), static_cast<std::uint32_t>(handle));
    ++store.binds;
  });
}

template <int W>
std::int64_t session_fill(VerdictsObject<W>& obj, std::uint64_t sid, const RowSink& sink) {
  return with_session(
      obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore& store) -> std::int64_t {
        // Null when this configuration was never bound, or when the map has been emptied since.
        const std::uint32_t* bound = m.bindings.find(bindings_key(s, m, k));
        if (bound == nullptr) {
          ++store.fills_miss;
          return -1;
        }
        const std::uint32_t handle = *bound;
        // Only ACCEPTING and GRAMMAR_END pass eos_id; -1 leaves the end-of-sequence bit out of the
        // row.
        const bool may_end = s.status == ACCEPTING || s.status == GRAMMAR_END;
        fill_row(m, obj.tables, handle, k, may_end ? std::int64_t{s.eos_id} : -1, sink);
        ++store.fills_hit;  // only after a successful write
        return handle;
      });
}

template <int W>
void clear_bindings(VerdictsObject<W>& obj) {
  // Takes no session store lock, so the binds counter is left as it is.
  obj.tables.memos.run([](Memos<W>& m) { m.bindings.clear(); });
}

TOLM_INSTANTIATE_WIDTHS(TOLM_BINDINGS_ROUTINES)

}  // namespace tolm

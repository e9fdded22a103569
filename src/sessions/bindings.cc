// bindings.cc: session_bind and clear_bindings (contracts in bindings.h).
#include "sessions/bindings.h"

#include "sessions/config_maps.h"
#include "sessions/session_store.h"
#include "verdicts/vgroups.h"

namespace tolm {

template <int W>
void session_bind(VerdictsObject<W>& obj, std::uint64_t sid, std::uint64_t handle) {
  check_handle(obj.tables, handle);
  with_session(obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore& store) {
    insert_config(m.bindings, m.bindings_key_bytes, ConfigView{k, s.remainder},
                  static_cast<std::uint32_t>(handle), kBindingsLimit);
    ++store.binds;
  });
}

template <int W>
void clear_bindings(VerdictsObject<W>& obj) {
  obj.tables.memos.run([](Memos<W>& m) { empty_config_map(m.bindings, m.bindings_key_bytes); });
}

#define TOLM_BINDINGS_INSTANTIATE(W)                                                        \
  template void session_bind<W>(VerdictsObject<W>&, std::uint64_t, std::uint64_t);         \
  template void clear_bindings<W>(VerdictsObject<W>&);
TOLM_BINDINGS_INSTANTIATE(1)
TOLM_BINDINGS_INSTANTIATE(2)
TOLM_BINDINGS_INSTANTIATE(4)
TOLM_BINDINGS_INSTANTIATE(8)
#undef TOLM_BINDINGS_INSTANTIATE

}  // namespace tolm

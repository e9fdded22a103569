// verdicts_passes.cc: RustVerdicts methods: cd_pass, cd_pass_at, hit_pass and fill_bits.
//
// The per-step warm path of the scheduler. Each method converts its arguments (fill_bits
// also takes the `out` view, before any kernel lock), checks the handle (the entry store's
// read lock, taken and released), then holds the memos mutex for the rest: the node check,
// the pass or the fill, and for the bytes results the result object itself, so that a warm
// answer is copied once, from the memo into the new bytes. A bytes object is not tracked by
// the garbage collector, so making one under the mutex cannot run finalizers that call back
// into this object; its allocation failing raises MemoryError without poisoning the mutex.
// Refusals decided under the mutex ("unknown kidx", a chain outside the tables) are thrown
// inside the section, which unlocks it cleanly, and reach Python after the release. The
// `out` view is released after the mutex, by its destructor, on every path.
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/signatures.h"
#include "surface/u32_buffer.h"
#include "surface/verdicts_methods.h"
#include "verdicts/cd_pass.h"
#include "verdicts/interning.h"
#include "verdicts/query_checks.h"
#include "verdicts/rows.h"
#include "verdicts/vgroups.h"

namespace tolm::py {
namespace {

template <class Obj>
using MemosOf = Memos<std::remove_reference_t<Obj>::kWidth>;

// A bytes result made under a kernel lock: a failed allocation leaves its MemoryError pending
// (PyErrSet unlocks the section cleanly) instead of counting as an internal failure.
Ref bytes_under_lock(std::string_view b) {
  return Ref::checked(PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size())));
}

// Runs f(memos, tables) for entry `handle` at node `kidx`: the handle check (the entry store's
// read lock, taken and released), then under the memos mutex "unknown kidx" and the
// foreign-chain refusal, then f.
template <class F>
decltype(auto) at_entry_node(PyObject* self, std::uint64_t handle, std::uint32_t kidx, F&& f) {
  return with_verdicts(self, [&](auto& obj) -> decltype(auto) {
    const auto& t = obj.tables;
    check_handle(t, handle);
    return obj.tables.memos.run([&](MemosOf<decltype(obj)>& m) -> decltype(auto) {
      check_query_node(m, t, kidx);
      return f(m, t);
    });
  });
}

PyObject* cd_pass_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kCdPass>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg<"handle">(s, to_u64);
    const std::vector<std::uint32_t> stack = arg<"stack">(s, u32_list);
    check_nonempty(stack);
    return with_verdicts(self,
                         [&](auto& obj) {
                           const auto& t = obj.tables;
                           check_handle(t, handle);
                           // Before anything is interned: the tables have no row for such a state.
                           check_chain_states(stack, t.n_states);
                           return obj.tables.memos.run([&](MemosOf<decltype(obj)>& m) {
                             const std::uint32_t k = intern_chain(m, t, stack);
                             return bytes_under_lock(cd_passing_view(m, t, handle, k));
                           });
                         })
        .release();
  });
}

PyObject* cd_pass_at_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kCdPassAt>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg<"handle">(s, to_u64);
    const std::uint32_t kidx = arg<"kidx">(s, to_u32);
    return at_entry_node(self, handle, kidx,
                         [&](auto& m, const auto& t) {
                           return bytes_under_lock(cd_passing_view(m, t, handle, kidx));
                         })
        .release();
  });
}

PyObject* hit_pass_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kHitPass>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg<"handle">(s, to_u64);
    const std::uint32_t kidx = arg<"kidx">(s, to_u32);
    const std::int64_t eos_id = arg<"eos_id">(s, to_i64);
    return at_entry_node(self, handle, kidx,
                         [&](auto& m, const auto& t) {
                           return bytes_under_lock(hit_pass_bytes(m, t, handle, kidx, eos_id));
                         })
        .release();
  });
}

PyObject* fill_bits_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kFillBits>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg<"handle">(s, to_u64);
    const std::uint32_t kidx = arg<"kidx">(s, to_u32);
    const std::int64_t eos_id = arg<"eos_id">(s, to_i64);
    const BufferView out(slot<"out">(s));  // its errors are raised as they are, without the name
    at_entry_node(self, handle, kidx, [&](auto& m, const auto& t) {
      fill_row(m, t, handle, kidx, eos_id, out.sink());
    });
    return Ref::borrow(Py_None).release();
  });
}

}  // namespace

void add_pass_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(method_def<kCdPass>(
      cd_pass_method,
      "The ids of an entry's context-dependent tokens that fit at a parser configuration, as\n"
      "little-endian int32 bytes in group order (an id of two passing groups comes twice);\n"
      "interns the chain.\n"
      "handle: an entry handle from register(), register_bytes() or register_blob().\n"
      "stack: the LALR state ids, root first, as for intern_chain()."));
  methods.push_back(method_def<kCdPassAt>(
      cd_pass_at_method,
      "As cd_pass(), at an interned node: the entry's context-dependent ids that fit there,\n"
      "as little-endian int32 bytes.\n"
      "handle: an entry handle from one of the register methods.\n"
      "kidx: the node, from intern_chain() or session_state()."));
  methods.push_back(method_def<kHitPass>(
      hit_pass_method,
      "The whole allowed set of an entry at a node as one id list, for callers that build\n"
      "their own mask: the entry's ci bytes as registered, then its passing context-dependent\n"
      "ids at kidx, then eos_id; little-endian int32 bytes, an id possibly repeated.\n"
      "handle: an entry handle.\n"
      "kidx: the interned node.\n"
      "eos_id: the end-of-sequence id to append, or -1 for none; it is appended as given, so\n"
      "  pass it only where eos_ok_at(kidx) holds."));
  methods.push_back(method_def<kFillBits>(
      fill_bits_method,
      "Writes the packed row of an entry at a node into out: token i is allowed when bit i & 31\n"
      "of item i >> 5 is set (the entry's ci ids, its passing context-dependent ids, eos_id).\n"
      "Every item of out is overwritten; ids beyond it are dropped. Returns None.\n"
      "handle: an entry handle.\n"
      "kidx: the interned node.\n"
      "eos_id: an id whose bit is set too (the end-of-sequence id where eos_ok_at(kidx)), or -1.\n"
      "out: a writable buffer of native uint32 items, ceil(V / 32) of them: a numpy uint32 row\n"
      "  (bitmask[b], strided too), array('I'), or a torch int32 row as "
      "t.numpy().view(np.uint32)."));
}

}  // namespace tolm::py

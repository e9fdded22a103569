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
#include "surface/u32_buffer.h"
#include "surface/verdicts_methods.h"
#include "verdicts/cd_pass.h"
#include "verdicts/interning.h"
#include "verdicts/query_checks.h"
#include "verdicts/rows.h"
#include "verdicts/vgroups.h"

namespace tolm::py {
namespace {

const Signature kCdPass{"RustVerdicts.cd_pass()", {"handle", "stack"}, 2};
const Signature kCdPassAt{"RustVerdicts.cd_pass_at()", {"handle", "kidx"}, 2};
const Signature kHitPass{"RustVerdicts.hit_pass()", {"handle", "kidx", "eos_id"}, 3};
const Signature kFillBits{"RustVerdicts.fill_bits()", {"handle", "kidx", "eos_id", "out"}, 4};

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
    PyObject* s[2] = {};
    match_fastcall(kCdPass, args, nargs, kwnames, s);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg("handle", [&] { return to_u64(s[0]); });
    const std::vector<std::uint32_t> stack = arg("stack", [&] { return u32_list(s[1]); });
    check_nonempty(stack);
    return with_verdicts(self, [&](auto& obj) {
      const auto& t = obj.tables;
      check_handle(t, handle);
      // Before anything is interned: the tables have no row for such a state.
      check_chain_states(stack, t.n_states);
      return obj.tables.memos.run([&](MemosOf<decltype(obj)>& m) {
        const std::uint32_t k = intern_chain(m, t, stack);
        return bytes_under_lock(cd_passing_view(m, t, handle, k));
      });
    }).release();
  });
}

PyObject* cd_pass_at_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    PyObject* s[2] = {};
    match_fastcall(kCdPassAt, args, nargs, kwnames, s);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg("handle", [&] { return to_u64(s[0]); });
    const std::uint32_t kidx = arg("kidx", [&] { return to_u32(s[1]); });
    return at_entry_node(self, handle, kidx, [&](auto& m, const auto& t) {
             return bytes_under_lock(cd_passing_view(m, t, handle, kidx));
           }).release();
  });
}

PyObject* hit_pass_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    PyObject* s[3] = {};
    match_fastcall(kHitPass, args, nargs, kwnames, s);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg("handle", [&] { return to_u64(s[0]); });
    const std::uint32_t kidx = arg("kidx", [&] { return to_u32(s[1]); });
    const std::int64_t eos_id = arg("eos_id", [&] { return to_i64(s[2]); });
    return at_entry_node(self, handle, kidx, [&](auto& m, const auto& t) {
             return bytes_under_lock(hit_pass_bytes(m, t, handle, kidx, eos_id));
           }).release();
  });
}

PyObject* fill_bits_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    PyObject* s[4] = {};
    match_fastcall(kFillBits, args, nargs, kwnames, s);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t handle = arg("handle", [&] { return to_u64(s[0]); });
    const std::uint32_t kidx = arg("kidx", [&] { return to_u32(s[1]); });
    const std::int64_t eos_id = arg("eos_id", [&] { return to_i64(s[2]); });
    const BufferView out(s[3]);  // its errors are raised as they are, without the name
    at_entry_node(self, handle, kidx, [&](auto& m, const auto& t) {
      fill_row(m, t, handle, kidx, eos_id, out.sink());
    });
    return Ref::borrow(Py_None).release();
  });
}

template <class F>
PyCFunction fastcall(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

}  // namespace

void add_pass_methods(std::vector<PyMethodDef>& methods) {
  constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
  methods.push_back({"cd_pass", fastcall(cd_pass_method), kFast,
                     "cd_pass($self, handle, stack)\n--\n\n"
                     "The ids of entry handle's CD groups that pass at the chain of LALR\n"
                     "states (root first), in group order, as i32 little-endian bytes;\n"
                     "interns the chain."});
  methods.push_back({"cd_pass_at", fastcall(cd_pass_at_method), kFast,
                     "cd_pass_at($self, handle, kidx)\n--\n\n"
                     "As cd_pass(), at the interned node kidx."});
  methods.push_back({"hit_pass", fastcall(hit_pass_method), kFast,
                     "hit_pass($self, handle, kidx, eos_id)\n--\n\n"
                     "The whole warm answer as i32 little-endian bytes: the entry's ci ids as\n"
                     "registered, its cd-passing ids at node kidx, then eos_id when it is\n"
                     "not negative."});
  methods.push_back({"fill_bits", fastcall(fill_bits_method), kFast,
                     "fill_bits($self, handle, kidx, eos_id, out)\n--\n\n"
                     "Writes the packed row of allowed tokens of entry handle at node kidx\n"
                     "into out, a buffer of native u32 items (token i is bit i & 31 of item\n"
                     "i >> 5), setting the bit of eos_id too when it is not negative. Every\n"
                     "item of out is overwritten; ids beyond it are dropped."});
}

}  // namespace tolm::py

// noop_methods.cc: tolm_bench_noop, the yardstick of the kernel benchmarks.
//
//   noop = tolm_bench_noop.Noop(width=1, value=0x6ff, frames=1, nbytes=0)
//   noop.allowed_mask_at(k)        # [0x6ff] * width, after the frame of the real method
//   noop.cd_pass_at(h, k)          # bytes of length nbytes, copied from the object
//
// Each no-op has the frame of the RustVerdicts method of the same name: guarded(), parameter
// matching with the same Signature (signatures.h), the receiver test and shared borrow, the
// same argument conversions in the same order, then a result of the same shape built from the
// object's settings, and no kernel work or lock. A benchmark divides a kernel method's time by its
// no-op's, so what is left is the kernel's own cost. Built from the module's binding layer
// (every surface source but the module's init) with -DTOLM_BENCH_MODULE=ON, and never
// installed: it is not part of the wheel.
//
// To add a no-op: write its binder next to the others (the real method's Signature, and its
// argument forms in its order) and add its row to noop_methods().
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/signatures.h"
#include "surface/u32_buffer.h"

namespace tolm::py {
namespace {

struct NoopObject {
  PyObject_HEAD std::uint64_t width;  // words in a mask result
  std::uint64_t value;                // every int of a result (mask words, kidx, state)
  std::uint64_t frames;               // frames in an advance_frames result
  std::string* payload;               // nbytes bytes: what a bytes result is copied from
  std::atomic<std::int64_t> borrow;
};

PyObject* noop_type();

std::atomic<std::int64_t>* noop_counter(PyObject* self) {
  return &reinterpret_cast<NoopObject*>(self)->borrow;
}

// The receiver test and shared borrow, as the real methods take them.
SharedBorrow noop_borrow(PyObject* self) {
  return SharedBorrow(self, noop_type(), "Noop", noop_counter);
}

const NoopObject* as_noop(PyObject* self) { return reinterpret_cast<NoopObject*>(self); }

// ---- results of the real methods' shapes

Ref mask_result(const NoopObject* n) {
  Ref list = new_list(n->width);
  for (std::uint64_t i = 0; i < n->width; ++i) list_set(list, i, new_u64(n->value));
  return list;
}

Ref bool_result(const NoopObject* n) { return Ref::steal(PyBool_FromLong(n->value != 0)); }

Ref advance_result(const NoopObject* n, std::uint32_t t) {
  Ref frames = new_list(n->frames);
  for (std::uint64_t i = 0; i < n->frames; ++i) {
    Ref pair = new_tuple(2);
    tuple_set(pair, 0, new_u64(n->value));
    tuple_set(pair, 1, new_u64(t));
    list_set(frames, i, std::move(pair));
  }
  Ref out = new_tuple(3);
  tuple_set(out, 0, new_u64(n->value));
  tuple_set(out, 1, new_u64(0));
  tuple_set(out, 2, std::move(frames));
  return out;
}

// ---- the no-ops

// A method of one argument of the u32-list form named "stack" (intern_chain, allowed_mask,
// eos_ok).
template <const Signature& kSig, Ref (*kResult)(const NoopObject*)>
PyObject* stack_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    const NoopObject* n = as_noop(self);
    const std::vector<std::uint32_t> stack = arg<"stack">(s, u32_list);
    return kResult(n).release();
  });
}

// A method of one argument of the u32 form named "kidx" (allowed_mask_at, eos_ok_at).
template <const Signature& kSig, Ref (*kResult)(const NoopObject*)>
PyObject* kidx_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    const NoopObject* n = as_noop(self);
    const std::uint32_t kidx = arg<"kidx">(s, to_u32);
    (void)kidx;
    return kResult(n).release();
  });
}

Ref int_result(const NoopObject* n) { return new_u64(n->value); }

PyObject* intern_child_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kInternChild>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    const NoopObject* n = as_noop(self);
    arg<"parent">(s, to_i64);
    arg<"state">(s, to_u32);
    return int_result(n).release();
  });
}

PyObject* advance_frames_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kAdvanceFrames>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    const NoopObject* n = as_noop(self);
    arg<"kidx">(s, to_u32);
    const std::uint32_t t = arg<"t">(s, to_u32);
    return advance_result(n, t).release();
  });
}

// cd_pass_at: a bytes result of the object's nbytes, copied from its payload as the real
// method copies a memoized answer.
PyObject* cd_pass_at_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kCdPassAt>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    const NoopObject* n = as_noop(self);
    arg<"handle">(s, to_u64);
    arg<"kidx">(s, to_u32);
    return new_bytes(n->payload->data(), n->payload->size()).release();
  });
}

// fill_bits: the frame and the `out` view with its checks, and no write: what a real call
// costs beyond this is its lookup and its copy.
PyObject* fill_bits_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kFillBits>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    arg<"handle">(s, to_u64);
    arg<"kidx">(s, to_u32);
    arg<"eos_id">(s, to_i64);
    const BufferView out(slot<"out">(s));
    return Ref::borrow(Py_None).release();
  });
}

// A method without arguments (intern_count, reset_interning).
PyObject* count_noop(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = noop_borrow(self);
    return int_result(as_noop(self)).release();
  });
}

// ---- the session methods

// The remainder: nbytes bytes.
Ref remainder_result(const NoopObject* n) {
  return new_bytes(n->payload->data(), n->payload->size());
}

// (kidx, remainder, status, n_generated, prev_token)
Ref state_result(const NoopObject* n) {
  Ref out = new_tuple(5);
  tuple_set(out, 0, new_u64(n->value));
  tuple_set(out, 1, remainder_result(n));
  tuple_set(out, 2, new_u64(0));
  tuple_set(out, 3, new_u64(n->value));
  tuple_set(out, 4, new_i64(-1));
  return out;
}

// (mask words, remainder)
Ref walk_inputs_result(const NoopObject* n) {
  Ref out = new_tuple(2);
  tuple_set(out, 0, mask_result(n));
  tuple_set(out, 1, remainder_result(n));
  return out;
}

Ref none_result(const NoopObject*) { return Ref::borrow(Py_None); }

// A method of one argument of the u64 form named "sid" (session_state, session_walk_inputs).
template <const Signature& kSig, Ref (*kResult)(const NoopObject*)>
PyObject* sid_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    arg<"sid">(s, to_u64);
    return kResult(as_noop(self)).release();
  });
}

PyObject* session_accept_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionAccept>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    arg<"sid">(s, to_u64);
    arg<"token">(s, to_i64);
    return int_result(as_noop(self)).release();
  });
}

PyObject* session_rollback_noop(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionRollback>(args, nargs, kwnames);
    SharedBorrow borrow = noop_borrow(self);
    arg<"sid">(s, to_u64);
    arg<"n">(s, to_u64);
    return none_result(as_noop(self)).release();
  });
}

constexpr const char* kNoopDoc =
    "The frame of the RustVerdicts method of this name, without its work.";

// The method table, made once; the type points into it for the life of the process.
PyMethodDef* noop_methods() {
  static std::vector<PyMethodDef> methods;
  if (methods.empty()) {
    methods = {
        method_def<kInternChain>(stack_noop<kInternChain, int_result>, kNoopDoc),
        method_def<kInternChild>(intern_child_noop, kNoopDoc),
        method_def<kInternCount>(count_noop, kNoopDoc),
        method_def<kAllowedMask>(stack_noop<kAllowedMask, mask_result>, kNoopDoc),
        method_def<kAllowedMaskAt>(kidx_noop<kAllowedMaskAt, mask_result>, kNoopDoc),
        method_def<kEosOk>(stack_noop<kEosOk, bool_result>, kNoopDoc),
        method_def<kEosOkAt>(kidx_noop<kEosOkAt, bool_result>, kNoopDoc),
        method_def<kAdvanceFrames>(advance_frames_noop, kNoopDoc),
        method_def<kCdPassAt>(cd_pass_at_noop, kNoopDoc),
        method_def<kFillBits>(fill_bits_noop, kNoopDoc),
        method_def<kSessionAccept>(session_accept_noop, kNoopDoc),
        method_def<kSessionState>(sid_noop<kSessionState, state_result>, kNoopDoc),
        method_def<kSessionWalkInputs>(sid_noop<kSessionWalkInputs, walk_inputs_result>, kNoopDoc),
        method_def<kSessionRollback>(session_rollback_noop, kNoopDoc),
        PyMethodDef{nullptr, nullptr, 0, nullptr},
    };
  }
  return methods.data();
}

// ---- the type and the module

constexpr Signature kNoopNew =
    Signature::constructor("Noop", {"width", "value", "frames", "nbytes"}, 0);

PyObject* noop_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto s = match_args<kNoopNew>(args, kwds);
    const std::uint64_t width = optional_arg<"width">(s, to_u64).value_or(1);
    const std::uint64_t value = optional_arg<"value">(s, to_u64).value_or(0);
    const std::uint64_t frames = optional_arg<"frames">(s, to_u64).value_or(1);
    const std::uint64_t nbytes = optional_arg<"nbytes">(s, to_u64).value_or(0);
    PyObject* self = alloc_instance(type);
    if (!self) throw PyErrSet{};
    auto* n = reinterpret_cast<NoopObject*>(self);
    n->width = width;
    n->value = value;
    n->frames = frames;
    n->payload = new std::string(nbytes, '\x2a');
    new (&n->borrow) std::atomic<std::int64_t>(0);
    return self;
  });
}

void noop_dealloc(PyObject* self) {
  delete reinterpret_cast<NoopObject*>(self)->payload;
  free_instance(self);
}

PyObject* noop_type() {
  // Made once, with the interpreter lock held; never freed.
  static PyObject* type = nullptr;
  if (!type) {
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("Noop(width=1, value=0, frames=1, nbytes=0)\n--\n\n")},
        {Py_tp_new, reinterpret_cast<void*>(noop_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(noop_dealloc)},
        {Py_tp_methods, noop_methods()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"tolm_bench_noop.Noop", static_cast<int>(sizeof(NoopObject)), 0,
                               Py_TPFLAGS_DEFAULT, slots};
    type = PyType_FromSpec(&spec);
  }
  return type;
}

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tolm_bench_noop", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

PyObject* init_module() {
  PyObject* type = noop_type();
  if (!type) return nullptr;
  Ref module = Ref::steal(PyModule_Create2(&g_module_def, PYTHON_ABI_VERSION));
  if (!module) return nullptr;
  Py_INCREF(type);
  if (PyModule_AddObject(module.get(), "Noop", type) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return module.release();
}

}  // namespace
}  // namespace tolm::py

PyMODINIT_FUNC PyInit_tolm_bench_noop(void) { return tolm::py::init_module(); }

// verdicts_type.cc: the RustVerdicts class: construction, `width`, and its method table, put
// together from the method groups of verdicts_methods.h.
#include <cstring>
#include <optional>
#include <string>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/signatures.h"
#include "surface/verdicts_methods.h"

namespace tolm::py {
namespace {

std::vector<Production> prods_from(PyObject* o) {
  std::vector<Production> out;
  for (auto [lhs, rhs_len] : u32_pair_list(o)) out.push_back(Production{lhs, rhs_len});
  return out;
}

PyObject* verdicts_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto s = match_args<kVerdictsNew>(args, kwds);
    VerdictArgs a;
    a.action_kind = arg<"action_kind">(s, bytes_object);
    a.action_arg = arg<"action_arg">(s, bytes_object);
    a.n_states = arg<"n_states">(s, to_u64);
    a.n_terminals = arg<"n_terminals">(s, to_u64);
    a.gotos = arg<"goto">(s, bytes_object);
    a.n_nts = arg<"n_nts">(s, to_u64);
    a.prods = arg<"prods">(s, prods_from);
    a.end_id = arg<"end_id">(s, to_u32);
    a.ignored_mask = arg<"ignored_mask">(s, u64_list);
    a.literal_mask = arg<"literal_mask">(s, u64_list);
    a.trans = arg<"trans">(s, bytes_object);
    a.live = arg<"live">(s, rows);
    a.dfa_start = arg<"dfa_start">(s, to_i32);
    const std::optional<PyObject*> lexicon_dict = optional_arg<"lexicon">(s, require_dict);

    // The lexicon's items are converted between the shape checks and the width rule.
    DecodedVerdicts decoded = decode_verdict_tables(a);
    std::optional<Lexicon> lexicon;
    if (lexicon_dict) lexicon = lexicon_from_dict(*lexicon_dict);
    VerdictKernel kernel = build_verdicts(std::move(a), std::move(decoded), std::move(lexicon));

    PyObject* self = alloc_instance(type);
    if (!self) throw PyErrSet{};  // the kernel state is dropped with `kernel`
    auto* v = reinterpret_cast<VerdictsPyObject*>(self);
    new (&v->kernel) VerdictKernel(std::move(kernel));
    new (&v->borrow) std::atomic<std::int64_t>(0);
    return self;
  });
}

void verdicts_dealloc(PyObject* self) {
  auto* v = reinterpret_cast<VerdictsPyObject*>(self);
  v->kernel.~VerdictKernel();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* verdicts_width(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = verdicts_borrow(self);
    return new_u64(reinterpret_cast<VerdictsPyObject*>(self)->kernel.width).release();
  });
}

PyGetSetDef g_getset[] = {
    {"width", verdicts_width, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The method table, assembled once from the groups; it must outlive the type (forever).
PyMethodDef* method_table() {
  static std::vector<PyMethodDef> methods;
  if (methods.empty()) {
    add_entry_methods(methods);
    add_parser_methods(methods);
    add_pass_methods(methods);
    add_session_methods(methods);
    methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  }
  return methods.data();
}

std::atomic<std::int64_t>* verdicts_counter(PyObject* self) {
  return &reinterpret_cast<VerdictsPyObject*>(self)->borrow;
}

}  // namespace

PyObject* verdicts_type() {
  // Made once, with the interpreter lock held; never freed.
  static PyObject* type = nullptr;
  if (!type) {
    // Rendered once from the constructor's Signature; the interpreter keeps pointing at it.
    static const std::string class_doc = kVerdictsNew.doc("");
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(class_doc.c_str())},
        {Py_tp_new, reinterpret_cast<void*>(verdicts_new)},
        {Py_tp_dealloc, reinterpret_cast<void*>(verdicts_dealloc)},
        {Py_tp_getset, g_getset},
        {Py_tp_methods, method_table()},
        {0, nullptr},
    };
    static PyType_Spec spec = {
        "builtins.RustVerdicts",
        static_cast<int>(sizeof(VerdictsPyObject)),
        0,
        Py_TPFLAGS_DEFAULT,
        slots,
    };
    type = PyType_FromSpec(&spec);
  }
  return type;
}

SharedBorrow verdicts_borrow(PyObject* self) {
  return SharedBorrow(self, verdicts_type(), "RustVerdicts", verdicts_counter);
}

}  // namespace tolm::py

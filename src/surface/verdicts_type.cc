// verdicts_type.cc: the RustVerdicts class: construction, `width`, and its method table, put
// together from the method groups of verdicts_methods.h.
#include <cstring>
#include <string>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/verdicts_methods.h"

namespace tolm::py {
namespace {

constexpr Signature kVerdictsNew = Signature::constructor(
    "RustVerdicts",
    {"action_kind", "action_arg", "n_states", "n_terminals", "goto", "n_nts", "prods", "end_id",
     "ignored_mask", "literal_mask", "trans", "live", "dfa_start", "lexicon"},
    13);

std::vector<Production> prods_from(PyObject* o) {
  std::vector<Production> out;
  for (auto [lhs, rhs_len] : u32_pair_list(o)) out.push_back(Production{lhs, rhs_len});
  return out;
}

PyObject* verdicts_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    Slots s;
    match_args(kVerdictsNew, args, kwds, s);
    VerdictArgs a;
    a.action_kind = arg("action_kind", [&] { return bytes_object(s[0]); });
    a.action_arg = arg("action_arg", [&] { return bytes_object(s[1]); });
    a.n_states = arg("n_states", [&] { return to_u64(s[2]); });
    a.n_terminals = arg("n_terminals", [&] { return to_u64(s[3]); });
    a.gotos = arg("goto", [&] { return bytes_object(s[4]); });
    a.n_nts = arg("n_nts", [&] { return to_u64(s[5]); });
    a.prods = arg("prods", [&] { return prods_from(s[6]); });
    a.end_id = arg("end_id", [&] { return to_u32(s[7]); });
    a.ignored_mask = arg("ignored_mask", [&] { return u64_list(s[8]); });
    a.literal_mask = arg("literal_mask", [&] { return u64_list(s[9]); });
    a.trans = arg("trans", [&] { return bytes_object(s[10]); });
    a.live = arg("live", [&] { return rows(s[11]); });
    a.dfa_start = arg("dfa_start", [&] { return to_i32(s[12]); });
    PyObject* lexicon_dict = nullptr;
    if (!is_none(s[13])) {
      arg("lexicon", [&] { require_dict(s[13]); });
      lexicon_dict = s[13];
    }

    // The lexicon's items are converted between the shape checks and the width rule.
    DecodedVerdicts decoded = decode_verdict_tables(a);
    std::optional<Lexicon> lexicon;
    if (lexicon_dict) lexicon = lexicon_from_dict(lexicon_dict);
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

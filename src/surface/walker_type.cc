// walker_type.cc: the RustWalker class: construction, `width`, and the method table.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/signatures.h"
#include "surface/walker_methods.h"

namespace tolm::py {
namespace {

KeyedMap<std::uint32_t, std::vector<std::uint32_t>> aliases_from_dict(PyObject* dict) {
  require_dict(dict);
  KeyedMap<std::uint32_t, std::vector<std::uint32_t>> m;
  for_each_item(dict, [&](PyObject* key, PyObject* value) {
    std::uint32_t k = to_u32(key);
    m.insert_or_assign(k, u32_list(value));
  });
  return m;
}

PyObject* walker_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto s = match_args<kWalkerNew>(args, kwds);
    WalkerArgs a;
    a.nodes = arg<"nodes">(s, bytes_object);
    a.trans = arg<"trans">(s, bytes_object);
    a.accept = arg<"accept">(s, bytes_object);
    a.n_terminals = arg<"n_terminals">(s, to_u64);
    a.accepts_all = arg<"accepts_all">(s, rows);
    a.live = arg<"live">(s, rows);
    a.dfa_start = arg<"dfa_start">(s, to_i32);
    a.ignored_mask = arg<"ignored_mask">(s, u64_list);
    a.literal_mask = arg<"literal_mask">(s, u64_list);
    // Only the dict type is tested in its turn; the items are converted below, unprefixed.
    const std::optional<PyObject*> lexicon = optional_arg<"lexicon">(s, require_dict);
    if (auto m = optional_arg<"aliases">(s, aliases_from_dict)) a.aliases = std::move(*m);
    a.slices = optional_arg<"slices">(s, [](PyObject* o) {
      auto it = tuple_of(o, 3);
      return WalkerArgs::Slices{u64_list(it[0]), byte_string(it[1]), byte_string(it[2])};
    });
    a.lazy = optional_arg<"lazy_scanner">(s, [](PyObject* o) {
      auto it = tuple_of(o, 3);
      return WalkerArgs::Lazy{u16_list(it[0]), byte_string_list(it[1]), u16_rows(it[2])};
    });
    if (lexicon) a.lexicon = lexicon_from_dict(*lexicon);

    WalkerKernel kernel = build_walker(std::move(a));
    PyObject* self = alloc_instance(type);
    if (!self) throw PyErrSet{};  // the kernel state is dropped with `kernel`
    auto* w = reinterpret_cast<WalkerObject*>(self);
    new (&w->kernel) WalkerKernel(std::move(kernel));
    new (&w->borrow) std::atomic<std::int64_t>(0);
    return self;
  });
}

void walker_dealloc(PyObject* self) {
  auto* w = reinterpret_cast<WalkerObject*>(self);
  w->kernel.~WalkerKernel();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* walker_width(PyObject* self, void*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = walker_borrow(self);
    return new_u64(reinterpret_cast<WalkerObject*>(self)->kernel.width).release();
  });
}

// The class's type specification, made once with the interpreter lock held; the interpreter
// keeps pointers into the method and getter tables for the life of the type, so the whole
// record is never freed.
struct WalkerSpec {
  std::string class_doc = kWalkerNew.doc("");
  std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> rows;
    add_walk_methods(rows);
    rows.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return rows;
  }();

  PyGetSetDef getset[2] = {
      {"width", walker_width, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyType_Slot slots[6] = {
      {Py_tp_doc, const_cast<char*>(class_doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(walker_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(walker_dealloc)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods.data()},
      {0, nullptr},
  };
  PyType_Spec spec = {
      "builtins.RustWalker",
      static_cast<int>(sizeof(WalkerObject)),
      0,
      Py_TPFLAGS_DEFAULT,
      slots,
  };
};

std::atomic<std::int64_t>* walker_counter(PyObject* self) {
  return &reinterpret_cast<WalkerObject*>(self)->borrow;
}

}  // namespace

PyObject* walker_type() {
  // Made once, with the interpreter lock held; never freed.
  static PyObject* type = nullptr;
  if (!type) {
    static WalkerSpec* const spec = new WalkerSpec();
    type = PyType_FromSpec(&spec->spec);
  }
  return type;
}

SharedBorrow walker_borrow(PyObject* self) {
  return SharedBorrow(self, walker_type(), "RustWalker", walker_counter);
}

}  // namespace tolm::py

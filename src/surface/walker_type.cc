// walker_type.cc: the RustWalker class: construction, `width`, and the method table.
#include <cstring>
#include <string>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/walker_methods.h"

namespace tolm::py {
namespace {

constexpr Signature kWalkerNew = Signature::constructor(
    "RustWalker",
    {"nodes", "trans", "accept", "n_terminals", "accepts_all", "live", "dfa_start",
     "ignored_mask", "literal_mask", "lexicon", "aliases", "slices", "lazy_scanner"},
    9);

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
    Slots s;
    match_args(kWalkerNew, args, kwds, s);
    WalkerArgs a;
    a.nodes = arg("nodes", [&] { return bytes_object(s[0]); });
    a.trans = arg("trans", [&] { return bytes_object(s[1]); });
    a.accept = arg("accept", [&] { return bytes_object(s[2]); });
    a.n_terminals = arg("n_terminals", [&] { return to_u64(s[3]); });
    a.accepts_all = arg("accepts_all", [&] { return rows(s[4]); });
    a.live = arg("live", [&] { return rows(s[5]); });
    a.dfa_start = arg("dfa_start", [&] { return to_i32(s[6]); });
    a.ignored_mask = arg("ignored_mask", [&] { return u64_list(s[7]); });
    a.literal_mask = arg("literal_mask", [&] { return u64_list(s[8]); });
    PyObject* lexicon = nullptr;
    if (!is_none(s[9])) {
      arg("lexicon", [&] { require_dict(s[9]); });
      lexicon = s[9];
    }
    if (!is_none(s[10])) a.aliases = arg("aliases", [&] { return aliases_from_dict(s[10]); });
    if (!is_none(s[11])) {
      a.slices = arg("slices", [&] {
        auto it = tuple_of(s[11], 3);
        return WalkerArgs::Slices{u64_list(it[0]), byte_string(it[1]), byte_string(it[2])};
      });
    }
    if (!is_none(s[12])) {
      a.lazy = arg("lazy_scanner", [&] {
        auto it = tuple_of(s[12], 3);
        return WalkerArgs::Lazy{u16_list(it[0]), byte_string_list(it[1]), u16_rows(it[2])};
      });
    }
    if (lexicon) a.lexicon = lexicon_from_dict(lexicon);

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

// The class's type specification. Its docs are rendered from the Signatures once, with the
// interpreter lock held; the interpreter keeps pointers into the method and getter tables
// for the life of the type, so the whole record is never freed.
struct WalkerSpec {
  std::string class_doc = kWalkerNew.doc("");
  std::string walk_doc = kWalkSig.doc(
      "Walks the vocabulary trie: which tokens fit after the pending lexer bytes under the\n"
      "allowed terminals. Runs with the interpreter lock released.\n"
      "remainder: the pending bytes not yet closed into a lexeme (bytes, bytearray or a list\n"
      "  of ints 0-255; b\"\" at a lexeme boundary), as session_walk_inputs() gives it.\n"
      "a_mask: the allowed terminals as 64-bit words, word 0 first (terminal t is bit t % 64\n"
      "  of word t // 64); missing words count as 0, words past the width are ignored.\n"
      "Returns (ci, groups): the tokens that fit whatever the parser does next, as ascending\n"
      "little-endian int32 ids in one bytes object (np.frombuffer(ci, \"<i4\")), and per group\n"
      "of tokens whose fit depends on the parser stack a tuple (events, segments, tail, ids):\n"
      "events a list of (candidate terminal words, lexeme length in bytes), segments each\n"
      "event's lexeme bytes, tail the pending bytes after them, ids the group's token ids.");
  std::string walk_payload_doc = kWalkPayloadSig.doc(
      "The same walk as walk(), with the groups serialised for RustVerdicts.register_blob()\n"
      "instead of built as Python objects. Runs with the interpreter lock released.\n"
      "remainder: the pending lexer bytes, as for walk().\n"
      "a_mask: the allowed terminals as 64-bit words, word 0 first, as for walk().\n"
      "Returns (ci, blob): ci as walk() gives it (little-endian int32 ids), and blob, the\n"
      "groups as one bytes object to pass to register_blob() unchanged.");
  std::string slice_stats_doc = kSliceStatsSig.doc(
      "Returns (sliced_walks, fallback_walks): walks that the slice tables served (their\n"
      "tokens taken without walking them), and walks whose slice proof failed, so that they\n"
      "walked the whole trie. Both stay 0 on a walker built without slices.");

  PyGetSetDef getset[2] = {
      {"width", walker_width, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyMethodDef methods[4] = {
      {"walk", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(walker_walk)),
       METH_FASTCALL | METH_KEYWORDS, walk_doc.c_str()},
      {"walk_payload",
       reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(walker_walk_payload)),
       METH_FASTCALL | METH_KEYWORDS, walk_payload_doc.c_str()},
      {"slice_stats", walker_slice_stats, METH_NOARGS, slice_stats_doc.c_str()},
      {nullptr, nullptr, 0, nullptr},
  };
  PyType_Slot slots[6] = {
      {Py_tp_doc, const_cast<char*>(class_doc.c_str())},
      {Py_tp_new, reinterpret_cast<void*>(walker_new)},
      {Py_tp_dealloc, reinterpret_cast<void*>(walker_dealloc)},
      {Py_tp_getset, getset},
      {Py_tp_methods, methods},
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

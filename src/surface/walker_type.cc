// walker_type.cc: the RustWalker class: construction and its type object, put together from
// the methods of walker_methods.h.
#include <string>
#include <utility>
#include <vector>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/signatures.h"
#include "surface/walker_methods.h"

namespace tolm::py {
namespace {

using WalkerClass = KernelClass<WalkerKernel, walker_borrow>;

// Converts the aliases dict after require_dict rejects any other type. Keys are read through
// to_u32, so two Python keys that convert to the same u32 leave only the one met later in the
// dict's iteration (insert_or_assign).
KeyedMap<std::uint32_t, std::vector<std::uint32_t>> aliases_from_dict(PyObject* dict) {
  require_dict(dict);
  KeyedMap<std::uint32_t, std::vector<std::uint32_t>> m;
  for_each_item(dict, [&](PyObject* key, PyObject* value) {
    std::uint32_t k = to_u32(key);
    m.insert_or_assign(k, u32_list(value));
  });
  return m;
}

// Reads the arguments in signature order. The first one that fails to convert raises inside
// guarded, which turns it into a Python error and returns nullptr, so no walker is built from
// partial arguments.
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
    // slices must be a 3-tuple: a u64 word list, then two byte strings.
    a.slices = optional_arg<"slices">(s, [](PyObject* o) {
      auto it = tuple_of(o, 3);
      return WalkerArgs::Slices{u64_list(it[0]), byte_string(it[1]), byte_string(it[2])};
    });
    // lazy_scanner must be a 3-tuple: a u16 list, a list of byte strings, then u16 rows.
    a.lazy = optional_arg<"lazy_scanner">(s, [](PyObject* o) {
      auto it = tuple_of(o, 3);
      return WalkerArgs::Lazy{u16_list(it[0]), byte_string_list(it[1]), u16_rows(it[2])};
    });
    if (lexicon) a.lexicon = lexicon_from_dict(*lexicon);
    // WalkerArgs is moved into build_walker, so nothing here reads `a` after this call.
    return WalkerClass::instance(type, build_walker(std::move(a)));
  });
}

}  // namespace

PyObject* walker_type() {
  // Made once, with the interpreter lock held; never freed.
  static PyObject* type = nullptr;
  // Built on the first call. walker_borrow also calls this function, so a receiver check can be
  // what creates the type.
  if (!type) {
    std::vector<PyMethodDef> methods;
    add_walk_methods(methods);
    type = WalkerClass::make("RustWalker", kWalkerNew, walker_new, std::move(methods));
  }
  return type;
}

// walk, walk_payload and slice_stats each take this borrow before they read the kernel's tables.
SharedBorrow walker_borrow(PyObject* self) {
  return SharedBorrow(self, walker_type(), "RustWalker", borrows_of<WalkerKernel>);
}

}  // namespace tolm::py

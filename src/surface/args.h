// args.h: parameter matching and the argument conversion forms, with their fixed texts.
//
// Every parameter of every callable is positional-or-keyword. A Signature lists them; the
// matcher fills one borrowed slot per parameter (nullptr: left out) or raises TypeError with
// the interpreter-style texts. Conversions throw PyErrSet with the exception set; arg()
// wraps an exact TypeError as "argument '{}': {}" (taking over the inner error's __cause__).
#ifndef TOLM_SURFACE_ARGS_H_
#define TOLM_SURFACE_ARGS_H_

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "scanner/lexicon.h"
#include "surface/py.h"

namespace tolm::py {

struct Signature {
  const char* display;  // "RustWalker.walk()" or "encode_mask()"
  std::vector<const char*> names;
  std::size_t n_required;
};

// Constructor form: an argument tuple and a keyword dict (may be null).
void match_args(const Signature& sig, PyObject* args, PyObject* kwds, PyObject** slots);
// Vector-call form: positional vector and a tuple of keyword names (may be null).
void match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);

// Runs one argument's conversion; an exact TypeError becomes "argument '{name}': {text}".
template <class F>
decltype(auto) arg(const char* name, F&& convert);
void wrap_type_error(const char* name);

// Conversion forms. `optional` forms are written at the call site: slot null or None.
inline bool is_none(PyObject* o) { return o == nullptr || o == Py_None; }

std::span<const unsigned char> bytes_object(PyObject* o);  // borrowed view; o must stay alive
Bytes byte_string(PyObject* o);
std::uint64_t to_u64(PyObject* o);
std::uint32_t to_u32(PyObject* o);
std::int64_t to_i64(PyObject* o);
std::int32_t to_i32(PyObject* o);
std::vector<std::uint64_t> u64_list(PyObject* o);
std::vector<std::uint32_t> u32_list(PyObject* o);
std::vector<std::uint16_t> u16_list(PyObject* o);
std::vector<std::int32_t> i32_list(PyObject* o);
std::vector<std::int64_t> i64_list(PyObject* o);
std::vector<Bytes> byte_string_list(PyObject* o);
std::vector<std::vector<std::uint64_t>> rows(PyObject* o);
std::vector<std::vector<std::uint16_t>> u16_rows(PyObject* o);

// A tuple of exactly n items; returns them borrowed.
std::vector<PyObject*> tuple_of(PyObject* o, Py_ssize_t n);
// A sequence of tuples of two u32 items.
std::vector<std::pair<std::uint32_t, std::uint32_t>> u32_pair_list(PyObject* o);

// The items of a `lexicon` dictionary (already through require_dict): converted inside the
// constructors, so their errors are raised unprefixed.
Lexicon lexicon_from_dict(PyObject* dict);

// Tests the dict form (TypeError "... cannot be cast as 'dict'").
void require_dict(PyObject* o);
// Visits a dict's items in its own order; a mutation during the visit is an internal failure.
template <class F>
void for_each_item(PyObject* dict, F&& f);

// Calls f(item) for each item of a sequence (str refused, not-a-sequence refused).
template <class F>
void for_each_in_sequence(PyObject* o, F&& f);

// ---- templates ----

template <class F>
decltype(auto) arg(const char* name, F&& convert) {
  try {
    return convert();
  } catch (const PyErrSet&) {
    wrap_type_error(name);
    throw;
  }
}

void refuse_non_sequence(PyObject* o);  // str refusal / not-a-sequence, or returns

template <class F>
void for_each_in_sequence(PyObject* o, F&& f) {
  refuse_non_sequence(o);
  Ref it = Ref::checked(PyObject_GetIter(o));
  while (true) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      if (PyErr_Occurred()) throw PyErrSet{};
      return;
    }
    f(item.get());
  }
}

inline constexpr const char* kDictSizeChangedText = "dictionary changed size during iteration";
inline constexpr const char* kDictKeysChangedText = "dictionary keys changed during iteration";

template <class F>
void for_each_item(PyObject* dict, F&& f) {
  Ref keep = Ref::borrow(dict);
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0, visited = 0;
  PyObject *k, *v;
  while (true) {
    TOLM_CHECK(PyDict_Size(dict) == size, kDictSizeChangedText);
    if (!PyDict_Next(dict, &pos, &k, &v)) break;
    TOLM_CHECK(++visited <= size, kDictKeysChangedText);
    Ref key = Ref::borrow(k), value = Ref::borrow(v);
    f(key.get(), value.get());
  }
}

}  // namespace tolm::py

#endif  // TOLM_SURFACE_ARGS_H_

// args.h: parameter matching and the argument conversion forms, with their fixed texts.
//
// Every parameter of every callable is positional-or-keyword. A Signature declares them once:
// the matcher fills one borrowed slot per parameter from it (nullptr: left out) or raises
// TypeError with the interpreter-style texts, and its text signature heads the callable's
// __doc__, so the two cannot disagree. Conversions throw PyErrSet with the exception set;
// arg() wraps an exact TypeError as "argument '{}': {}" (taking over the inner error's
// __cause__).
#ifndef TOLM_SURFACE_ARGS_H_
#define TOLM_SURFACE_ARGS_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "scanner/lexicon.h"
#include "surface/py.h"

namespace tolm::py {

// The parameters of one callable. Built as a constant: a list longer than kMaxParams does not
// compile, so a Slots (below) always has room for every parameter.
class Signature {
 public:
  static constexpr std::size_t kMaxParams = 16;

  // A method of class `cls`: every parameter required. Display "cls.name()", text signature
  // "name($self, a, b)".
  static constexpr Signature method(const char* cls, const char* name,
                                    std::initializer_list<const char*> params) {
    return Signature(Kind::kMethod, cls, name, params, params.size());
  }
  // The constructor of class `cls`: the first n_required parameters required, the rest
  // default to None. Display "cls.__new__()", text signature "cls(a, b=None)".
  static constexpr Signature constructor(const char* cls, std::initializer_list<const char*> params,
                                         std::size_t n_required) {
    return Signature(Kind::kConstructor, cls, "__new__", params, n_required);
  }
  // A module function: every parameter required. Display "name()", text signature
  // "name(a, b)".
  static constexpr Signature function(const char* name, std::initializer_list<const char*> params) {
    return Signature(Kind::kFunction, nullptr, name, params, params.size());
  }

  constexpr std::size_t size() const { return n_; }
  constexpr std::size_t n_required() const { return n_required_; }
  constexpr const char* name(std::size_t i) const { return names_[i]; }
  // The callable's own name: "walk", "__new__", "encode_mask".
  constexpr const char* callable_name() const { return name_; }
  constexpr bool kind_is_method() const { return kind_ == Kind::kMethod; }

  // The name the matcher's errors give the callee: "RustWalker.walk()" or "encode_mask()".
  std::string display() const;
  // The interpreter's text-signature form, without the "--" marker.
  std::string text_signature() const;
  // A __doc__: the text signature, a line holding "--", an empty line, then free_text.
  std::string doc(std::string_view free_text) const;

 private:
  enum class Kind { kMethod, kConstructor, kFunction };

  constexpr Signature(Kind kind, const char* cls, const char* name,
                      std::initializer_list<const char*> params, std::size_t n_required)
      : kind_(kind), cls_(cls), name_(name), n_(params.size()), n_required_(n_required) {
    // Not a constant expression, so a constant Signature that breaks either bound fails to
    // compile.
    if (params.size() > kMaxParams || n_required > params.size()) throw "bad signature";
    std::size_t i = 0;
    for (const char* p : params) names_[i++] = p;
  }

  Kind kind_;
  const char* cls_;
  const char* name_;
  std::array<const char*, kMaxParams> names_{};
  std::size_t n_;
  std::size_t n_required_;
};

// A method-table row for fn (a method or module function) named after sig, whose __doc__ is
// sig.doc(free_text). The doc is kept for the life of the process, since the interpreter keeps
// pointing at it. The calling convention follows the signature: fast call with keywords, or
// no arguments for a method without parameters.
PyMethodDef method_def_erased(const Signature& sig, PyCFunction fn, std::string_view free_text);
template <class F>
PyMethodDef method_def(const Signature& sig, F* fn, std::string_view free_text) {
  return method_def_erased(sig, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                           free_text);
}

// One borrowed argument per parameter of a Signature (nullptr: left out), filled by the
// matcher. Room for the longest signature; reading past the matched signature's parameters
// is an internal failure, not a read of a stray slot.
class Slots {
 public:
  PyObject* operator[](std::size_t i) const {
    TOLM_CHECK(i < n_, "tolm_core: argument slot past the signature");
    return slots_[i];
  }

 private:
  friend class Matcher;
  std::array<PyObject*, Signature::kMaxParams> slots_{};
  std::size_t n_ = 0;
};

// Constructor form: an argument tuple and a keyword dict (may be null).
void match_args(const Signature& sig, PyObject* args, PyObject* kwds, Slots& slots);
// Vector-call form: positional vector and a tuple of keyword names (may be null).
void match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, Slots& slots);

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

// args.h: parameter matching, the binders' access to the matched slots, and the argument
// conversion forms with their fixed texts.
//
// A binder matches its call against its Signature (signatures.h), which fills one borrowed
// slot per parameter or raises TypeError with the interpreter-style texts, then converts each
// argument by name, in signature order:
//
//   const auto s = match_fastcall<kWalk>(args, nargs, kwnames);
//   Bytes remainder = arg<"remainder">(s, byte_string);
//
// The name picks the slot at compile time (a name that is not a parameter does not compile)
// and wraps the conversion's errors: an exact TypeError becomes "argument '{}': {}", taking
// over the inner error's __cause__. Conversions throw PyErrSet with the exception set.
#ifndef TOLM_SURFACE_ARGS_H_
#define TOLM_SURFACE_ARGS_H_

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "scanner/lexicon.h"
#include "surface/py.h"
#include "surface/signature.h"

namespace tolm::py {

// The function types of the two calling conventions.
using FastcallFunction = PyObject*(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames);
using NoArgsFunction = PyObject*(PyObject* self, PyObject* unused);

PyMethodDef method_def_erased(const Signature& sig, PyCFunction fn, int flags,
                              std::string_view free_text);

// The method-table row of fn (a method or module function) named after S, whose __doc__ is
// S.doc(free_text). The calling convention follows S: no arguments for a method without
// parameters, else fast call with keywords; fn must have that convention's type. The doc is
// kept for the life of the process, since the interpreter keeps pointing at it.
template <const Signature& S, class F>
PyMethodDef method_def(F* fn, std::string_view free_text) {
  if constexpr (S.takes_no_arguments()) {
    static_assert(std::is_same_v<F, NoArgsFunction>,
                  "a method without parameters takes (self, unused)");
    return method_def_erased(S, fn, METH_NOARGS, free_text);
  } else {
    static_assert(std::is_same_v<F, FastcallFunction>,
                  "a callable with parameters takes a fast call");
    return method_def_erased(S, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn)),
                             METH_FASTCALL | METH_KEYWORDS, free_text);
  }
}

// The matched arguments of one call of S: one borrowed argument per parameter (nullptr: left
// out). Read through arg(), optional_arg() and slot() below, by parameter name.
template <const Signature& S>
class Slots {
 public:
  template <ParamName N>
  requires ParameterOf<S, N> PyObject* get() const { return slots_[kSlotOf<S, N>]; }

 private:
  template <const Signature& T>
  friend Slots<T> match_args(PyObject* args, PyObject* kwds);
  template <const Signature& T>
  friend Slots<T> match_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  Slots() = default;

  std::array<PyObject*, S.size()> slots_{};
};

// The matcher, on a signature and its slots (S.size() of them).
void match_args_into(const Signature& sig, PyObject* args, PyObject* kwds,
                     std::span<PyObject*> slots);
void match_fastcall_into(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::span<PyObject*> slots);

// Constructor form: an argument tuple and a keyword dict (may be null).
template <const Signature& S>
Slots<S> match_args(PyObject* args, PyObject* kwds) {
  Slots<S> s;
  match_args_into(S, args, kwds, s.slots_);
  return s;
}

// Vector-call form: positional vector and a tuple of keyword names (may be null).
template <const Signature& S>
Slots<S> match_fastcall(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Slots<S> s;
  match_fastcall_into(S, args, nargs, kwnames, s.slots_);
  return s;
}

// Turns a conversion's exact TypeError into "argument '{name}': {text}".
void wrap_type_error(const char* name);

// The argument of a required parameter N, converted by convert(PyObject*), its errors
// wrapped with N.
template <ParamName N, const Signature& S, class F>
requires RequiredParameterOf<S, N>
decltype(auto) arg(const Slots<S>& s, F&& convert) {
  try {
    return convert(s.template get<N>());
  } catch (const PyErrSet&) {
    wrap_type_error(S.name(kSlotOf<S, N>));
    throw;
  }
}

// The argument of an optional parameter N, converted as by arg(); nullopt when it was left
// out or is None.
template <ParamName N, const Signature& S, class F>
requires OptionalParameterOf<S, N>
auto optional_arg(const Slots<S>& s, F&& convert) {
  using R = std::decay_t<decltype(convert(std::declval<PyObject*>()))>;
  PyObject* o = s.template get<N>();
  if (o == nullptr || o == Py_None) return std::optional<R>();  // left out and None alike
  try {
    return std::optional<R>(convert(o));
  } catch (const PyErrSet&) {
    wrap_type_error(S.name(kSlotOf<S, N>));
    throw;
  }
}

// The argument of a required parameter N as it was passed, for a conversion that raises its
// own errors unwrapped (the `out` buffer).
template <ParamName N, const Signature& S>
requires RequiredParameterOf<S, N> PyObject* slot(const Slots<S>& s) { return s.template get<N>(); }

// Conversion forms; an optional one is optional_arg() of the form.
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

// Tests the dict form (TypeError "... cannot be cast as 'dict'"); returns o.
PyObject* require_dict(PyObject* o);
// Visits a dict's items in its own order; a mutation during the visit is an internal failure.
template <class F>
void for_each_item(PyObject* dict, F&& f);

// Calls f(item) for each item of a sequence (str refused, not-a-sequence refused).
template <class F>
void for_each_in_sequence(PyObject* o, F&& f);

// ---- templates ----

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

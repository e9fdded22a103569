// args.cc: the parameter matcher with its interpreter-style texts, the method-table rows, and
// the argument conversion forms.
#include "surface/args.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>

namespace tolm::py {

namespace {

constexpr const char* kStrRefusalText = "a str cannot be taken as a sequence of values";
constexpr const char* kNarrowOverflowText = "out of range integral type conversion attempted";

// Copies the name out, because the returned pointer belongs to the str object; a null pointer
// means the interpreter already set the exception, so PyErrSet is thrown.
std::string utf8(PyObject* s) {
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(s, &n);
  if (!p) throw PyErrSet{};
  return std::string(p, n);
}

[[noreturn]] void raise_type(const std::string& text) { raise(PyExc_TypeError, text); }

// Joins names in the interpreter's style: {"a"} gives 'a', {"a","b"} gives 'a' and 'b' (a space,
// no comma), and {"a","b","c"} gives 'a', 'b', and 'c'.
std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() > 2 ? ", " : " ";
    if (i > 0 && i + 1 == names.size()) out += "and ";
    out += "'" + names[i] + "'";
  }
  return out;
}

// Fills the slots of one call; the only code that writes them.
class Matcher {
 public:
  // Starts a call with `nargs` positional arguments; more than the signature has raise here.
  Matcher(const Signature& sig, std::span<PyObject*> slots, Py_ssize_t nargs)
      : sig_(sig), slots_(slots) {
    // Holds for every Slots (its array is sized from its signature); checked so that nothing
    // else needs to be true for the writes below to stay inside it.
    TOLM_CHECK(sig.size() == slots.size(), "tolm_core: slots of another signature");
    // Clearing first lets keyword() and check_required() treat a null slot as "not given in this
    // call".
    std::fill(slots_.begin(), slots_.end(), nullptr);
    // Raises before any positional write, so positional() never indexes past the slots.
    check_positional(nargs);
  }

  // Positional argument i, below the nargs the constructor checked.
  void positional(Py_ssize_t i, PyObject* value) { slots_[static_cast<std::size_t>(i)] = value; }

  // Finds the slot by a linear search over parameter names. A slot already filled, whether by a
  // positional argument or an earlier keyword, raises "got multiple values"; a name matching no
  // parameter raises "unexpected keyword argument".
  void keyword(PyObject* name, PyObject* value) {
    std::string key = utf8(name);
    for (std::size_t i = 0; i < sig_.size(); ++i) {
      if (key == sig_.name(i)) {
        if (slots_[i])
          raise_type(sig_.display() + " got multiple values for argument '" + key + "'");
        slots_[i] = value;
        return;
      }
    }
    raise_type(sig_.display() + " got an unexpected keyword argument '" + key + "'");
  }

  // Looks only at the first n_required() slots, so the required parameters are the ones at the
  // front of the signature. Two gaps give "missing 2 required positional arguments: 'a' and 'b'".
  void check_required() const {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig_.n_required(); ++i)
      if (!slots_[i]) missing.emplace_back(sig_.name(i));
    if (missing.empty()) return;
    raise_type(sig_.display() + " missing " + std::to_string(missing.size()) +
               " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
               quoted_list(missing));
  }

 private:
  // For 3 parameters with 1 required and 5 given, this reads "takes from 1 to 3 positional
  // arguments but 5 were given". With all 3 required it reads "takes 3 positional arguments ...".
  void check_positional(Py_ssize_t given) const {
    const std::size_t n = sig_.size();
    if (static_cast<std::size_t>(given) <= n) return;
    const char* verb = given == 1 ? "was" : "were";
    if (sig_.n_required() == n)
      raise_type(sig_.display() + " takes " + std::to_string(n) + " positional arguments but " +
                 std::to_string(given) + " " + verb + " given");
    raise_type(sig_.display() + " takes from " + std::to_string(sig_.n_required()) + " to " +
               std::to_string(n) + " positional arguments but " + std::to_string(given) + " " +
               verb + " given");
  }

  const Signature& sig_;
  std::span<PyObject*> slots_;
};

}  // namespace

PyMethodDef method_def_erased(const Signature& sig, PyCFunction fn, int flags,
                              std::string_view free_text) {
  // A deque never moves its elements, so every doc pointer handed out stays valid.
  static std::deque<std::string> docs;
  // Each call adds a string that is never removed, so a row's doc pointer outlives the row.
  const std::string& doc = docs.emplace_back(sig.doc(free_text));
  return PyMethodDef{sig.callable_name(), fn, flags, doc.c_str()};
}

void match_args_into(const Signature& sig, PyObject* args, PyObject* kwds,
                     std::span<PyObject*> slots) {
  // Returns -1 with the exception set when args is not a tuple.
  const Py_ssize_t nargs = PyTuple_Size(args);
  if (nargs < 0) throw PyErrSet{};
  Matcher m(sig, slots, nargs);
  // PyTuple_GetItem gives borrowed references; the slots hold them borrowed too.
  for (Py_ssize_t i = 0; i < nargs; ++i) m.positional(i, PyTuple_GetItem(args, i));
  if (kwds) {
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(kwds, &pos, &k, &v)) m.keyword(k, v);
  }
  m.check_required();
}

void match_fastcall_into(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::span<PyObject*> slots) {
  Matcher m(sig, slots, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) m.positional(i, args[i]);
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    // In a fast call the keyword values follow the nargs positional ones in the same array, in the
    // order of kwnames.
    for (Py_ssize_t j = 0; j < nkw; ++j) m.keyword(PyTuple_GetItem(kwnames, j), args[nargs + j]);
  }
  m.check_required();
}

void wrap_type_error(const char* name) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  // The comparison is by identity, so a TypeError subclass or any other exception is restored
  // untouched.
  if (type != PyExc_TypeError) {  // only an exact TypeError is wrapped
    PyErr_Restore(type, value, tb);
    return;
  }
  // Normalizing turns value into an exception instance, so str_of and PyException_GetCause get an
  // object.
  PyErr_NormalizeException(&type, &value, &tb);
  Ref old_type = Ref::steal(type), old = Ref::steal(value), old_tb = Ref::steal(tb);
  // For example, "argument 'remainder': " followed by the inner message.
  std::string text = std::string("argument '") + name + "': " + (old ? str_of(old.get()) : "");
  Ref msg =
      Ref::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
  // If building the message or the new exception fails, that failure's own exception stays set
  // instead of the TypeError.
  if (!msg) return;
  Ref exc = Ref::steal(PyObject_CallFunctionObjArgs(PyExc_TypeError, msg.get(), nullptr));
  if (!exc) return;
  if (old) {
    PyObject* cause = PyException_GetCause(old.get());  // new reference or null
    if (cause) PyException_SetCause(exc.get(), cause);  // steals it
  }
  PyErr_SetObject(PyExc_TypeError, exc.get());
}

std::span<const unsigned char> bytes_object(PyObject* o) {
  // The returned span points into o's buffer, so it is valid only while o lives.
  if (!PyBytes_Check(o)) raise_cast_error(o, "bytes");
  char* data = nullptr;
  Py_ssize_t n = 0;
  check_rc(PyBytes_AsStringAndSize(o, &data, &n));
  return {reinterpret_cast<const unsigned char*>(data), static_cast<std::size_t>(n)};
}

void refuse_non_sequence(PyObject* o) {
  // Tested before the sequence check, because a str is a sequence and would otherwise be split
  // into characters.
  if (PyUnicode_Check(o)) raise_type(kStrRefusalText);
  if (!PySequence_Check(o)) raise_cast_error(o, "Sequence");
}

namespace {

// Capacity hint. A length that fails with TypeError is ignored, as the interpreter's own
// length hint does; any other error (a KeyboardInterrupt raised inside __len__, say) is the
// caller's to see. Capped: a sequence's __len__ is only a hint (it may lie, or be a range of
// 2**40), and the items decide the size.
std::size_t size_hint(PyObject* o) {
  // Caps the hint at 65536 entries, so a lying __len__ costs at most that much reservation.
  constexpr Py_ssize_t kMaxHint = Py_ssize_t{1} << 16;
  Py_ssize_t n = PyObject_Size(o);
  if (n < 0) {
    // Only TypeError, meaning "no length", is swallowed; anything else goes to the caller.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrSet{};
    PyErr_Clear();
    return 0;
  }
  return static_cast<std::size_t>(std::min(n, kMaxHint));
}

template <class T, class F>
std::vector<T> list_of(PyObject* o, F&& item) {
  // The refusal runs before size_hint, so a str never has its length asked.
  refuse_non_sequence(o);
  std::vector<T> v;
  v.reserve(size_hint(o));
  for_each_in_sequence(o, [&](PyObject* x) { v.push_back(item(x)); });
  return v;
}

// A byte or u16 item: the signed 32-bit conversion, then its own range.
template <std::int32_t Max>
std::int32_t narrow_item(PyObject* o) {
  // Range check order: 2**40 fails here with the C int text, while 256 as a byte passes here and
  // fails below with the narrow text.
  std::int32_t v = to_i32(o);
  if (v < 0 || v > Max) raise(PyExc_OverflowError, kNarrowOverflowText);
  return v;
}

}  // namespace

Bytes byte_string(PyObject* o) {
  // bytes and bytearray are copied whole. Any other sequence is taken item by item, each item an
  // int in 0..255.
  if (PyBytes_Check(o)) {
    auto v = bytes_object(o);
    return Bytes(reinterpret_cast<const char*>(v.data()), v.size());
  }
  if (PyByteArray_Check(o)) {
    const char* p = PyByteArray_AsString(o);
    Py_ssize_t n = PyByteArray_Size(o);
    if (!p || n < 0) throw PyErrSet{};
    return Bytes(p, static_cast<std::size_t>(n));
  }
  refuse_non_sequence(o);
  Bytes out;
  out.reserve(size_hint(o));
  for_each_in_sequence(o,
                       [&](PyObject* x) { out.push_back(static_cast<char>(narrow_item<255>(x))); });
  return out;
}

std::uint64_t to_u64(PyObject* o) {
  unsigned long long v;
  // A non-int goes through __index__. Negative values make PyLong_AsUnsignedLongLong raise
  // OverflowError.
  if (PyLong_Check(o)) {
    v = PyLong_AsUnsignedLongLong(o);
  } else {
    Ref idx = Ref::checked(PyNumber_Index(o));
    v = PyLong_AsUnsignedLongLong(idx.get());
  }
  // 2**64-1 also converts to this value, so only a set error marks a failure.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

std::uint32_t to_u32(PyObject* o) {
  std::uint64_t v = to_u64(o);
  // For example, 2**32 passes to_u64 but is refused here.
  if (v > UINT32_MAX) raise(PyExc_OverflowError, kNarrowOverflowText);
  return static_cast<std::uint32_t>(v);
}

std::int64_t to_i64(PyObject* o) {
  long long v = PyLong_AsLongLong(o);
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  return v;
}

std::int32_t to_i32(PyObject* o) {
  long v = PyLong_AsLong(o);
  if (v == -1 && PyErr_Occurred()) throw PyErrSet{};
  // long can be wider than 32 bits, so the int32 range is checked separately from the conversion.
  if (v < INT32_MIN || v > INT32_MAX)
    raise(PyExc_OverflowError, "Python int too large to convert to C int");
  return static_cast<std::int32_t>(v);
}

std::vector<std::uint64_t> u64_list(PyObject* o) { return list_of<std::uint64_t>(o, to_u64); }
std::vector<std::uint32_t> u32_list(PyObject* o) { return list_of<std::uint32_t>(o, to_u32); }
std::vector<std::uint16_t> u16_list(PyObject* o) {
  return list_of<std::uint16_t>(
      o, [](PyObject* x) { return static_cast<std::uint16_t>(narrow_item<65535>(x)); });
}
std::vector<std::int32_t> i32_list(PyObject* o) { return list_of<std::int32_t>(o, to_i32); }
std::vector<std::int64_t> i64_list(PyObject* o) { return list_of<std::int64_t>(o, to_i64); }
std::vector<Bytes> byte_string_list(PyObject* o) { return list_of<Bytes>(o, byte_string); }
std::vector<std::vector<std::uint64_t>> rows(PyObject* o) {
  return list_of<std::vector<std::uint64_t>>(o, u64_list);
}
std::vector<std::vector<std::uint16_t>> u16_rows(PyObject* o) {
  return list_of<std::vector<std::uint16_t>>(o, u16_list);
}

std::vector<PyObject*> tuple_of(PyObject* o, Py_ssize_t n) {
  if (!PyTuple_Check(o)) raise_cast_error(o, "tuple");
  const Py_ssize_t got = PyTuple_Size(o);
  // A 3-tuple where a pair is expected raises "expected tuple of length 2, but got tuple of length
  // 3".
  if (got != n)
    raise(PyExc_ValueError, "expected tuple of length " + std::to_string(n) +
                                ", but got tuple of length " + std::to_string(got));
  std::vector<PyObject*> items(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) items[i] = PyTuple_GetItem(o, i);
  return items;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> u32_pair_list(PyObject* o) {
  return list_of<std::pair<std::uint32_t, std::uint32_t>>(o, [](PyObject* x) {
    auto it = tuple_of(x, 2);
    // The first item is converted before the second, so when both are bad the first one's error is
    // raised.
    const std::uint32_t first = to_u32(it[0]);
    return std::pair{first, to_u32(it[1])};
  });
}

PyObject* require_dict(PyObject* o) {
  if (!PyDict_Check(o)) raise_cast_error(o, "dict");
  return o;
}

Lexicon lexicon_from_dict(PyObject* dict) {
  Lexicon lex;
  for_each_item(dict, [&](PyObject* key, PyObject* value) {
    // Errors here carry no "argument" prefix, since nothing wraps this conversion.
    std::uint32_t t = to_u32(key);
    lex.insert(t, byte_string_list(value));
  });
  return lex;
}

}  // namespace tolm::py

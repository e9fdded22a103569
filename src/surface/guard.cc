// guard.cc: what guarded() sets for each kind of failure (the internal-failure type, the
// kernel errors' exceptions), and the error texts every binder shares (type names, cast errors).
#include "surface/guard.h"

#include <cstdio>
#include <cstdlib>

namespace tolm::py {

PyObject* internal_failure_type() {
  // Created with the interpreter lock held, which serialises the first calls; the module
  // serves one interpreter, so one process-wide type is enough.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewExceptionWithDoc(
        "tolm_core.InternalFailure",
        "A broken internal invariant of tolm_core (an index out of range, a poisoned lock).",
        PyExc_BaseException, nullptr);
  }
  return type;
}

void set_internal_failure(const std::string& text) {
  std::fprintf(stderr, "tolm_core internal failure: %s\n", text.c_str());
  std::fflush(stderr);
  PyObject* type = internal_failure_type();
  if (!type) return;  // creating the type failed; its error is pending
  PyErr_SetString(type, text.c_str());
}

void set_kernel_error(const KernelError& e) {
  PyObject* exc = PyExc_ValueError;
  switch (e.kind) {
    case ErrorKind::kValue: exc = PyExc_ValueError; break;
    case ErrorKind::kOverflow: exc = PyExc_OverflowError; break;
    case ErrorKind::kType: exc = PyExc_TypeError; break;
    case ErrorKind::kBuffer: exc = PyExc_BufferError; break;
  }
  PyErr_SetString(exc, e.text.c_str());
}

void die_out_of_memory() noexcept {
  std::fputs("tolm_core: out of memory; ending the process\n", stderr);
  std::fflush(stderr);
  std::abort();
}

void throw_internal_from_pending(const char* what) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  std::string text = std::string("tolm_core: could not create ") + what;
  if (value) {
    std::string detail = str_of(value);
    if (!detail.empty()) text += ": " + detail;
  }
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  throw_internal(text);
}

namespace {

// The UTF-8 text of a new str reference (consumed), or `fallback` when there is none; any
// error on the way is cleared.
std::string text_or(PyObject* str, const char* fallback) {
  if (!str) {
    PyErr_Clear();
    return fallback;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(str, &n);
  std::string out = p ? std::string(p, static_cast<std::size_t>(n)) : fallback;
  if (!p) PyErr_Clear();
  Py_DECREF(str);
  return out;
}

}  // namespace

std::string type_qualname(PyObject* obj) {
  return text_or(PyType_GetQualName(Py_TYPE(obj)), "<failed to extract type name>");
}

void raise_cast_error(PyObject* obj, const char* expected) {
  raise_cast_error_named(obj, expected);
}

void raise_cast_error_named(PyObject* obj, const std::string& expected) {
  std::string text = "'";
  text += type_qualname(obj);
  text += "' object cannot be cast as '";
  text += expected;
  text += "'";
  raise(PyExc_TypeError, text);
}

void raise(PyObject* exc, const std::string& text) {
  PyErr_SetString(exc, text.c_str());
  throw PyErrSet{};
}

std::string str_of(PyObject* obj) { return text_or(PyObject_Str(obj), ""); }

}  // namespace tolm::py

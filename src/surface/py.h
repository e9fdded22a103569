// py.h: the surface's one include of Python.h, and the RAII pieces every binder uses.
//
// Limited API 3.11: one binary serves every CPython >= 3.11.
//   Ref          owns one reference; steal() adopts a new one, borrow() adds one.
//   PyErrSet     thrown when a C-API call failed and left its exception set; the method
//                boundary (guard.h) returns NULL with that exception still pending.
//   AllowThreads releases the interpreter lock for its scope. Nothing inside may touch a
//                Python object; kernel locks taken inside are released before it ends.
#ifndef TOLM_SURFACE_PY_H_
#define TOLM_SURFACE_PY_H_

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030B0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace tolm::py {

struct PyErrSet {};

// Throws PyErrSet when p is null (a failed C-API call with its exception set).
inline PyObject* check(PyObject* p) {
  if (!p) throw PyErrSet{};
  return p;
}
inline void check_rc(int rc) {
  if (rc < 0) throw PyErrSet{};
}

class Ref {
 public:
  Ref() = default;
  static Ref steal(PyObject* p) { return Ref(p); }
  static Ref borrow(PyObject* p) {
    Py_XINCREF(p);
    return Ref(p);
  }
  // Adopts a new reference from a C-API call that may fail: null throws PyErrSet.
  static Ref checked(PyObject* p) { return Ref(check(p)); }
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref&& o) noexcept {
    if (this != &o) {
      Py_XDECREF(p_);
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit Ref(PyObject* p) : p_(p) {}
  PyObject* p_ = nullptr;
};

class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// The qualified name of obj's type, or "<failed to extract type name>".
std::string type_qualname(PyObject* obj);

// "'{}' object cannot be cast as '{}'" as a TypeError.
[[noreturn]] void raise_cast_error(PyObject* obj, const char* expected);

// The same text with an expected type name given as text (a class name).
[[noreturn]] void raise_cast_error_named(PyObject* obj, const std::string& expected);

// Raises exc with text; always throws PyErrSet.
[[noreturn]] void raise(PyObject* exc, const std::string& text);

// str(obj) as UTF-8, or "" if that fails (the failure is cleared).
std::string str_of(PyObject* obj);

}  // namespace tolm::py

#endif  // TOLM_SURFACE_PY_H_

#include "surface/objects.h"

#include "base/errors.h"
#include "surface/guard.h"

namespace tolm::py {

SharedBorrow::SharedBorrow(PyObject* self, PyObject* type, const char* class_name,
                           std::atomic<std::int64_t>* counter_of_self(PyObject*)) {
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)))
    raise_cast_error_named(self, class_name);
  counter_ = counter_of_self(self);
  std::int64_t cur = counter_->load(std::memory_order_relaxed);
  do {
    TOLM_CHECK(cur != -1, "tolm_core: object is exclusively borrowed");
  } while (!counter_->compare_exchange_weak(cur, cur + 1, std::memory_order_acquire,
                                            std::memory_order_relaxed));
}

PyObject* alloc_instance(PyTypeObject* type) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  return alloc(type, 0);
}

Ref new_bytes(const void* data, std::size_t n) {
  PyObject* b = PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n));
  if (!b) throw_internal_from_pending("a bytes result");
  return Ref::steal(b);
}

Ref new_u64(std::uint64_t v) {
  PyObject* o = PyLong_FromUnsignedLongLong(v);
  if (!o) throw_internal_from_pending("an int result");
  return Ref::steal(o);
}

Ref new_i64(std::int64_t v) {
  PyObject* o = PyLong_FromLongLong(v);
  if (!o) throw_internal_from_pending("an int result");
  return Ref::steal(o);
}

Ref new_list(std::size_t n) {
  PyObject* o = PyList_New(static_cast<Py_ssize_t>(n));
  if (!o) throw_internal_from_pending("a list result");
  return Ref::steal(o);
}

Ref new_tuple(std::size_t n) {
  PyObject* o = PyTuple_New(static_cast<Py_ssize_t>(n));
  if (!o) throw_internal_from_pending("a tuple result");
  return Ref::steal(o);
}

void list_set(const Ref& list, std::size_t i, Ref item) {
  if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0)
    throw_internal_from_pending("a list result");
}

void tuple_set(const Ref& tuple, std::size_t i, Ref item) {
  if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release()) < 0)
    throw_internal_from_pending("a tuple result");
}

}  // namespace tolm::py

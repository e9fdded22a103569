// objects.cc: the receiver test and shared borrow, instance allocation, the type objects of
// both kernel classes, and the result objects.
#include "surface/objects.h"

#include <memory>
#include <string>

#include "base/errors.h"
#include "surface/guard.h"

namespace tolm::py {

SharedBorrow::SharedBorrow(PyObject* self, PyObject* type, const char* class_name,
                           std::atomic<std::int64_t>* counter_of_self(PyObject*)) {
  // The type check must come before the counter is read, because counter_of_self reinterprets self
  // as a KernelObject. raise_cast_error_named always throws, so counter_ is never left unset.
  if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject*>(type)))
    raise_cast_error_named(self, class_name);
  counter_ = counter_of_self(self);
  // The destructor undoes this increment with a release decrement.
  counter_->fetch_add(1, std::memory_order_acquire);
}

PyObject* alloc_instance(PyTypeObject* type) {
  // The limited API hides the type's fields, so the slot is read with PyType_GetSlot; a null slot
  // falls back to the generic allocator.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (!alloc) alloc = PyType_GenericAlloc;
  return alloc(type, 0);
}

void free_instance(PyObject* self) {
  // The type is read before freeing, since Py_TYPE(self) would read freed memory afterwards.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);  // a heap type's instance holds a reference to it
}

namespace {

// Everything a type made from a spec may point into: its name, doc, getters and methods.
struct TypeRecord {
  std::string dotted_name, doc;
  std::vector<PyMethodDef> methods;
  PyGetSetDef getset[2] = {};
  // Five slots are filled; the sixth stays zeroed and ends the list, just as getset[1] ends the
  // getters.
  PyType_Slot slots[6] = {};
  PyType_Spec spec = {};
};

}  // namespace

PyObject* make_type(const char* name, const Signature& constructor, int basicsize, newfunc new_fn,
                    destructor dealloc, getter width, std::vector<PyMethodDef> methods) {
  auto r = std::make_unique<TypeRecord>();
  // PyType_FromSpec splits at the last dot, so __module__ becomes "builtins" and __name__ becomes
  // name.
  r->dotted_name = std::string("builtins.") + name;
  r->doc = constructor.doc("");
  r->methods = std::move(methods);
  // The zeroed entry ends the method table.
  r->methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
  r->getset[0] = PyGetSetDef{"width", width, nullptr, nullptr, nullptr};
  r->slots[0] = {Py_tp_doc, const_cast<char*>(r->doc.c_str())};
  r->slots[1] = {Py_tp_new, reinterpret_cast<void*>(new_fn)};
  r->slots[2] = {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)};
  r->slots[3] = {Py_tp_getset, r->getset};
  r->slots[4] = {Py_tp_methods, r->methods.data()};
  // Only the default flags are set, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass
  // either class.
  r->spec = PyType_Spec{r->dotted_name.c_str(), basicsize, 0, Py_TPFLAGS_DEFAULT, r->slots};
  PyObject* type = PyType_FromSpec(&r->spec);
  // On failure the unique_ptr frees the record, because no type points into it.
  if (type) r.release();  // the type points into the record for the life of the process
  return type;
}

Ref new_bytes(const void* data, std::size_t n) {
  PyObject* b =
      PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(n));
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

// PyList_SetItem takes the item's reference even when it fails, so the item is released before the
// call.
void list_set(const Ref& list, std::size_t i, Ref item) {
  if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()) < 0)
    throw_internal_from_pending("a list result");
}

void tuple_set(const Ref& tuple, std::size_t i, Ref item) {
  if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), item.release()) < 0)
    throw_internal_from_pending("a tuple result");
}

}  // namespace tolm::py

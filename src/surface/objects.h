// objects.h: the instances of both kernel classes, the method frame (receiver test and shared
// borrow), the one way both classes are made, and the result objects.
//
// An instance holds its kernel state and the count of shared borrows held on it. Every method
// borrows shared, so walks on one object may run in several threads at once while each has
// released the interpreter lock.
#ifndef TOLM_SURFACE_OBJECTS_H_
#define TOLM_SURFACE_OBJECTS_H_

#include <atomic>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "scanner/build_walker.h"
#include "sessions/verdicts_object.h"
#include "surface/guard.h"
#include "surface/py.h"
#include "surface/signature.h"

namespace tolm::py {

// An instance of RustWalker (Kernel = WalkerKernel) or RustVerdicts (VerdictKernel).
template <class Kernel>
struct KernelObject {
  PyObject_HEAD Kernel kernel;
  std::atomic<std::int64_t> borrows;
};

template <class Kernel>
Kernel& kernel_of(PyObject* self) {
  return reinterpret_cast<KernelObject<Kernel>*>(self)->kernel;
}

template <class Kernel>
std::atomic<std::int64_t>* borrows_of(PyObject* self) {
  return &reinterpret_cast<KernelObject<Kernel>*>(self)->borrows;
}

// The class objects, created on first request; null with an error set on failure.
PyObject* walker_type();
PyObject* verdicts_type();

// Receiver test and shared borrow for one method call; released on every path. The counter
// is read only once the receiver is known to be of `type`.
class SharedBorrow {
 public:
  SharedBorrow(PyObject* self, PyObject* type, const char* class_name,
               std::atomic<std::int64_t>* counter_of_self(PyObject*));
  ~SharedBorrow() { counter_->fetch_sub(1, std::memory_order_release); }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  std::atomic<std::int64_t>* counter_;
};

// Allocates an instance of `type` with the type's own allocation slot (null with the error
// set on failure); free_instance frees one with the type's free slot and drops its type.
PyObject* alloc_instance(PyTypeObject* type);
void free_instance(PyObject* self);

// Result objects; failing to create one is an internal failure.
Ref new_bytes(const void* data, std::size_t n);
Ref new_u64(std::uint64_t v);
Ref new_i64(std::int64_t v);
Ref new_list(std::size_t n);
Ref new_tuple(std::size_t n);
void list_set(const Ref& list, std::size_t i, Ref item);
void tuple_set(const Ref& tuple, std::size_t i, Ref item);

// A heap type "builtins.<name>" whose __doc__ is the constructor's text signature, with
// tp_new new_fn, tp_dealloc dealloc, the read-only `width` getter and the methods. Everything
// the type points into is kept for the life of the process; null with the error set on
// failure.
PyObject* make_type(const char* name, const Signature& constructor, int basicsize, newfunc new_fn,
                    destructor dealloc, getter width, std::vector<PyMethodDef> methods);

// What RustWalker and RustVerdicts share: the instance that ends a constructor, deallocation
// and the `width` getter. borrow is the class's receiver test and shared borrow.
template <class Kernel, SharedBorrow (*borrow)(PyObject*)>
class KernelClass {
 public:
  // Made once, on the first request that succeeds, with the interpreter lock held.
  static PyObject* make(const char* name, const Signature& constructor, newfunc new_fn,
                        std::vector<PyMethodDef> methods) {
    return make_type(name, constructor, static_cast<int>(sizeof(KernelObject<Kernel>)), new_fn,
                     dealloc, width, std::move(methods));
  }

  // The end of a constructor: the instance holding `kernel`, with no borrow. If allocation
  // fails, its error is raised and the kernel state is dropped by the caller's temporary.
  static PyObject* instance(PyTypeObject* type, Kernel&& kernel) {
    PyObject* self = alloc_instance(type);
    if (!self) throw PyErrSet{};
    auto* o = reinterpret_cast<KernelObject<Kernel>*>(self);
    new (&o->kernel) Kernel(std::move(kernel));
    new (&o->borrows) std::atomic<std::int64_t>(0);
    return self;
  }

 private:
  static void dealloc(PyObject* self) {
    kernel_of<Kernel>(self).~Kernel();
    free_instance(self);
  }

  static PyObject* width(PyObject* self, void*) {
    return guarded<PyObject*>(nullptr, [&] {
      SharedBorrow b = borrow(self);
      return new_u64(kernel_of<Kernel>(self).width).release();
    });
  }
};

}  // namespace tolm::py

#endif  // TOLM_SURFACE_OBJECTS_H_

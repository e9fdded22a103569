// objects.h: instance layouts, the method frame (receiver test and shared borrow) and the
// process-wide class objects.
//
// An instance holds its kernel state and a borrow counter (0 free, n > 0 shared borrows, -1
// exclusive). No method borrows exclusively, so walks on one object may run in several
// threads at once while each has released the interpreter lock.
#ifndef TOLM_SURFACE_OBJECTS_H_
#define TOLM_SURFACE_OBJECTS_H_

#include <atomic>
#include <cstdint>

#include "scanner/build_walker.h"
#include "sessions/verdicts_object.h"
#include "surface/py.h"

namespace tolm::py {

struct WalkerObject {
  PyObject_HEAD
  WalkerKernel kernel;
  std::atomic<std::int64_t> borrow;
};

struct VerdictsPyObject {
  PyObject_HEAD
  VerdictKernel kernel;
  std::atomic<std::int64_t> borrow;
};

// The class objects, created on first request; null with an error set on failure.
PyObject* walker_type();
PyObject* verdicts_type();

// Receiver test and shared borrow for one method call; released on every path.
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

// Allocates an instance of `type` with the type's own allocation slot.
PyObject* alloc_instance(PyTypeObject* type);

// Result objects; failing to create one is an internal failure.
Ref new_bytes(const void* data, std::size_t n);
Ref new_u64(std::uint64_t v);
Ref new_i64(std::int64_t v);
Ref new_list(std::size_t n);
Ref new_tuple(std::size_t n);
void list_set(const Ref& list, std::size_t i, Ref item);
void tuple_set(const Ref& tuple, std::size_t i, Ref item);

}  // namespace tolm::py

#endif  // TOLM_SURFACE_OBJECTS_H_

// walker_methods.h: RustWalker's walk methods (walker_methods.cc) and its receiver borrow.
#ifndef TOLM_SURFACE_WALKER_METHODS_H_
#define TOLM_SURFACE_WALKER_METHODS_H_

#include "surface/args.h"
#include "surface/objects.h"

namespace tolm::py {

// The walk methods' parameters: what the matcher takes and what their docs begin with.
inline constexpr Signature kWalkSig = Signature::method("RustWalker", "walk", {"remainder", "a_mask"});
inline constexpr Signature kWalkPayloadSig =
    Signature::method("RustWalker", "walk_payload", {"remainder", "a_mask"});
inline constexpr Signature kSliceStatsSig = Signature::method("RustWalker", "slice_stats", {});

SharedBorrow walker_borrow(PyObject* self);

PyObject* walker_walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* walker_walk_payload(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames);
PyObject* walker_slice_stats(PyObject* self, PyObject*);

}  // namespace tolm::py

#endif  // TOLM_SURFACE_WALKER_METHODS_H_

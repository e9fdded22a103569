// walker_methods.h: RustWalker's methods (walker_methods.cc) and its receiver borrow.
#ifndef TOLM_SURFACE_WALKER_METHODS_H_
#define TOLM_SURFACE_WALKER_METHODS_H_

#include <vector>

#include "surface/objects.h"

namespace tolm::py {

// Receiver test and shared borrow of a RustWalker (walker_type.cc).
SharedBorrow walker_borrow(PyObject* self);

// Appends the rows of walk, walk_payload and slice_stats to the class's method table.
void add_walk_methods(std::vector<PyMethodDef>& methods);

}  // namespace tolm::py

#endif  // TOLM_SURFACE_WALKER_METHODS_H_

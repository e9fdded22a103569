// verdicts_methods.h: what the RustVerdicts method files share: the receiver borrow, the one
// width switch, and the method groups the class is assembled from.
//
// Each group lives in its own file and appends its rows (method_def, args.h) to the class's
// table, which verdicts_type.cc builds once:
//   verdicts_parser.cc    interning, allowed terminals, end of input, advance
//   verdicts_entries.cc   register, register_bytes, register_blob
//   verdicts_passes.cc    cd_pass, cd_pass_at, hit_pass, fill_bits
//   verdicts_sessions.cc  the session methods
#ifndef TOLM_SURFACE_VERDICTS_METHODS_H_
#define TOLM_SURFACE_VERDICTS_METHODS_H_

#include <variant>
#include <vector>

#include "surface/objects.h"

namespace tolm::py {

// Receiver test and shared borrow of a RustVerdicts (verdicts_type.cc).
SharedBorrow verdicts_borrow(PyObject* self);

// Calls f(VerdictsObject<W>&) for self's width; the caller holds a shared borrow of self.
template <class F>
decltype(auto) with_verdicts(PyObject* self, F&& f) {
  return std::visit([&](auto& obj) -> decltype(auto) { return f(*obj); },
                    kernel_of<VerdictKernel>(self).objects);
}

void add_parser_methods(std::vector<PyMethodDef>& methods);
void add_entry_methods(std::vector<PyMethodDef>& methods);
void add_pass_methods(std::vector<PyMethodDef>& methods);
void add_session_methods(std::vector<PyMethodDef>& methods);

}  // namespace tolm::py

#endif  // TOLM_SURFACE_VERDICTS_METHODS_H_

// verdicts_sessions.cc: RustVerdicts methods: the session methods.
#include "surface/verdicts_methods.h"

namespace tolm::py {

void add_session_methods(std::vector<PyMethodDef>& methods) {}

}  // namespace tolm::py

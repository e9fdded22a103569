// verdicts_entries.cc: RustVerdicts methods: register, register_bytes and register_blob.
#include "surface/verdicts_methods.h"

namespace tolm::py {

void add_entry_methods(std::vector<PyMethodDef>& methods) {}

}  // namespace tolm::py

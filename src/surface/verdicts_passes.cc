// verdicts_passes.cc: RustVerdicts methods: cd_pass, cd_pass_at, hit_pass and fill_bits.
#include "surface/verdicts_methods.h"

namespace tolm::py {

void add_pass_methods(std::vector<PyMethodDef>& methods) {}

}  // namespace tolm::py

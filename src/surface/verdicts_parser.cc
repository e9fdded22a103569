// verdicts_parser.cc: RustVerdicts methods: interning, allowed terminals, end of input and advance.
#include "surface/verdicts_methods.h"

namespace tolm::py {

void add_parser_methods(std::vector<PyMethodDef>& methods) {}

}  // namespace tolm::py

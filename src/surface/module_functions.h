// module_functions.h: the module-level functions encode_mask and entry_id_hex.
//
// Both expose the adaptive mask encoding and the entry id (verdicts/mask_encoding.h) for
// cross-implementation test vectors; they hold the interpreter lock throughout and touch no
// object state. The definitions live for the process: the function objects point at them.
#ifndef TOLM_SURFACE_MODULE_FUNCTIONS_H_
#define TOLM_SURFACE_MODULE_FUNCTIONS_H_

#include "surface/py.h"

namespace tolm::py {

PyMethodDef* encode_mask_def();
PyMethodDef* entry_id_hex_def();

}  // namespace tolm::py

#endif  // TOLM_SURFACE_MODULE_FUNCTIONS_H_

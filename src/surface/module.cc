// module.cc: the module's one export, PyInit_tolm_core.
//
// The module serves one interpreter by design: the id of the first interpreter that calls the
// init export is fixed for the process (even if that initialisation fails), any other
// interpreter gets ImportError and nothing is built. The module object is built once and
// cached; a repeated import (after `del sys.modules["tolm_core"]`) returns the same object.
// A failed initialisation caches nothing, so the next import runs it again. Like every method,
// initialisation runs inside guarded(): no C++ exception crosses the export.
#include <atomic>
#include <mutex>

#include "surface/guard.h"
#include "surface/module_functions.h"
#include "surface/objects.h"

namespace tolm::py {
namespace {

std::atomic<std::int64_t> g_first_interpreter{-1};
PyObject* g_module = nullptr;  // guarded by g_module_mu (and the interpreter lock)
std::mutex g_module_mu;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT, "tolm_core", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

constexpr long kKernelVersion = 8;

// Adds name = value and appends name to __all__.
int add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  Ref all_ref = Ref::steal(all);
  if (!PyList_Check(all)) {
    try {
      raise_cast_error(all, "list");
    } catch (const PyErrSet&) {
    }
    return -1;
  }
  Ref text = Ref::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all, text.get()) < 0) {
    PyErr_Clear();
    set_internal_failure(std::string("could not append __name__ to __all__: ") + name);
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

// A built-in function bound to the module (its __self__, and the module's __name__ as its
// __module__), added under its own __name__.
int add_function(PyObject* module, PyMethodDef* def) {
  Ref module_name = Ref::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  Ref func = Ref::steal(PyCFunction_NewEx(def, module, module_name.get()));
  if (!func) return -1;
  Ref name = Ref::steal(PyObject_GetAttrString(func.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "a module function's __name__ must be a str");
    return -1;
  }
  const char* text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (!text) return -1;
  return add_public(module, text, func.get());
}

int module_body(PyObject* module) {
  PyObject* walker = walker_type();
  if (!walker || add_public(module, "RustWalker", walker) < 0) return -1;
  PyObject* verdicts = verdicts_type();
  if (!verdicts || add_public(module, "RustVerdicts", verdicts) < 0) return -1;
  if (add_function(module, encode_mask_def()) < 0) return -1;
  if (add_function(module, entry_id_hex_def()) < 0) return -1;
  Ref version = Ref::steal(PyLong_FromLong(kKernelVersion));
  if (!version || add_public(module, "__kernel_version__", version.get()) < 0) return -1;
  return 0;
}

PyObject* init_module() {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const std::int64_t id = PyInterpreterState_GetID(interp);
  if (id == -1 && PyErr_Occurred()) return nullptr;
  std::int64_t expected = -1;
  if (!g_first_interpreter.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "tolm_core does not support sub-interpreters: it can only be imported in "
                    "the interpreter that first imported it");
    return nullptr;
  }
  if (g_module) return Py_NewRef(g_module);

  // Another thread may be building the module: wait without the interpreter lock, so that
  // thread can run, then take it back before touching Python (also if locking throws).
  std::unique_lock<std::mutex> lock(g_module_mu, std::defer_lock);
  {
    AllowThreads nogil;
    lock.lock();
  }
  if (g_module) return Py_NewRef(g_module);

  Ref module = Ref::checked(PyModule_Create2(&g_module_def, PYTHON_ABI_VERSION));
  if (module_body(module.get()) < 0) return nullptr;
  g_module = module.release();  // the cell's reference, kept for the life of the process
  return Py_NewRef(g_module);
}

}  // namespace
}  // namespace tolm::py

PyMODINIT_FUNC PyInit_tolm_core(void) {
  return tolm::py::guarded<PyObject*>(nullptr, [] { return tolm::py::init_module(); });
}

// guard.h: the one boundary between kernel C++ and the interpreter.
//
// Every method, getter and constructor body runs inside guarded(). It maps:
//   PyErrSet         -> NULL, the pending Python exception left as it is
//   KernelError      -> ValueError / OverflowError / TypeError / BufferError with its text
//   InternalFailure  -> text printed to standard error, then the internal-failure exception
//                       (derived from BaseException, so `except Exception` does not swallow it)
//   std::bad_alloc   -> a message on standard error and the process ends: there is no sound
//                       way to go on inside a serving process that cannot allocate
// No C++ exception ever reaches the interpreter.
#ifndef TOLM_SURFACE_GUARD_H_
#define TOLM_SURFACE_GUARD_H_

#include <new>

#include "base/errors.h"
#include "surface/py.h"

namespace tolm::py {

// The internal-failure exception type (created on first use, kept for the process).
PyObject* internal_failure_type();

// Prints text to standard error and sets the internal-failure exception.
void set_internal_failure(const std::string& text);
void set_kernel_error(const KernelError& e);
[[noreturn]] void die_out_of_memory() noexcept;

// Throws InternalFailure with the text of the pending Python exception (cleared). Used where a
// result object could not be created.
[[noreturn]] void throw_internal_from_pending(const char* what);

template <class R, class F>
R guarded(R fail_value, F&& f) noexcept {
  try {
    return f();
  } catch (const PyErrSet&) {
  } catch (const KernelError& e) {
    set_kernel_error(e);
  } catch (const InternalFailure& e) {
    set_internal_failure(e.text);
  } catch (const std::bad_alloc&) {
    die_out_of_memory();
  } catch (const std::exception& e) {
    set_internal_failure(std::string("tolm_core: unexpected C++ exception: ") + e.what());
  } catch (...) {
    set_internal_failure("tolm_core: unexpected C++ exception");
  }
  return fail_value;
}

}  // namespace tolm::py

#endif  // TOLM_SURFACE_GUARD_H_

// errors.h: how kernel code reports failure.
//
// Two kinds, kept apart on purpose:
//   KernelError     bad input: carries a Python exception kind and the fixed text. The surface
//                   raises it as that exception; nothing is poisoned.
//   InternalFailure a broken invariant (an index out of range, a poisoned lock). The surface
//                   prints its text to standard error and raises the one BaseException-derived
//                   internal-failure type. Locks it unwinds through stay poisoned (locks.h).
// Running out of memory is neither: std::bad_alloc ends the process (surface/guard.h).
// Kernel code never sees Python; these are plain C++ exceptions.
#ifndef TOLM_BASE_ERRORS_H_
#define TOLM_BASE_ERRORS_H_

#include <exception>
#include <string>
#include <utility>

namespace tolm {

enum class ErrorKind { kValue, kOverflow, kType, kBuffer };

struct KernelError : std::exception {
  KernelError(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  ErrorKind kind;
  std::string text;
};

struct InternalFailure : std::exception {
  explicit InternalFailure(std::string t) : text(std::move(t)) {}
  const char* what() const noexcept override { return text.c_str(); }
  std::string text;
};

[[noreturn]] inline void throw_value(std::string text) {
  throw KernelError(ErrorKind::kValue, std::move(text));
}
[[noreturn]] inline void throw_internal(std::string text) {
  throw InternalFailure(std::move(text));
}

}  // namespace tolm

// Checks an invariant in every build type; a failure is an InternalFailure, never UB.
#define TOLM_CHECK(cond, text)      \
  do {                              \
    if (!(cond)) [[unlikely]]       \
      ::tolm::throw_internal(text); \
  } while (0)

#endif  // TOLM_BASE_ERRORS_H_

// locks.h: mutexes that stay poisoned once an internal failure unwinds through them.
//
// A critical section runs as a callable: PoisonMutex::run(f). If f throws InternalFailure the
// mutex is marked poisoned before it is unlocked, and every later run() fails at once with an
// InternalFailure of its own, before reading anything it guards. Other exceptions (bad input
// reported as KernelError) unlock normally: the guarded data was not left half-changed.
// There is no way back from poisoned; the owner must be rebuilt.
#ifndef TOLM_BASE_LOCKS_H_
#define TOLM_BASE_LOCKS_H_

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/errors.h"

namespace tolm {

inline constexpr const char* kPoisonedLockText = "tolm_core: lock poisoned by an earlier internal failure";

template <class M>
class BasicPoisonMutex {
 public:
  // Runs f with the mutex held exclusively; returns what f returns.
  template <class F>
  decltype(auto) run(F&& f) {
    std::unique_lock<M> lock(mu_);
    return guarded(f);
  }

  // Runs f with the mutex held shared (only for shared mutexes).
  template <class F>
  decltype(auto) run_shared(F&& f) {
    std::shared_lock<M> lock(mu_);
    return guarded(f);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_relaxed); }

 private:
  // Caller holds mu_ (either way). Marks the mutex poisoned if an internal failure leaves f.
  template <class F>
  decltype(auto) guarded(F& f) {
    TOLM_CHECK(!poisoned_.load(std::memory_order_relaxed), kPoisonedLockText);
    try {
      return f();
    } catch (const InternalFailure&) {
      poisoned_.store(true, std::memory_order_relaxed);
      throw;
    }
  }

  M mu_;
  std::atomic<bool> poisoned_{false};
};

using PoisonMutex = BasicPoisonMutex<std::mutex>;
using PoisonSharedMutex = BasicPoisonMutex<std::shared_mutex>;

}  // namespace tolm

#endif  // TOLM_BASE_LOCKS_H_

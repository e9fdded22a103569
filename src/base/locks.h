// locks.h: mutexes that stay poisoned once an internal failure unwinds through them, and that
// a forked child can take.
//
// A critical section runs as a callable: PoisonMutex::run(f). If f throws InternalFailure the
// mutex is marked poisoned before it is unlocked, and every later run() fails at once with an
// InternalFailure of its own, before reading anything it guards. Other exceptions (bad input
// reported as KernelError) unlock normally: the guarded data was not left half-changed.
// There is no way back from poisoned; the owner must be rebuilt.
//
// Fork: only the forking thread exists in a child, so a mutex another thread held at the fork
// would stay locked there for ever. Every PoisonMutex and PoisonSharedMutex is therefore
// entered in one process-wide registry while it lives, and fork handlers take the registry's
// lock and then every registered mutex before the fork, so that no guarded data is half
// changed when the child's copy is made; afterwards the parent unlocks them all, and the child
// re-initialises them (it cannot unlock a reader-writer lock that the parent's thread took:
// the child's thread has another id). locks.cc says why this cannot deadlock, and what that
// asks of every user of these mutexes.
#ifndef TOLM_BASE_LOCKS_H_
#define TOLM_BASE_LOCKS_H_

#include <atomic>
#include <mutex>
#include <new>
#include <shared_mutex>

#include "base/errors.h"

namespace tolm {

inline constexpr const char* kPoisonedLockText =
    "tolm_core: lock poisoned by an earlier internal failure";

namespace locks_internal {

// One registered mutex, linked into the registry for as long as it lives. The hooks know the
// mutex's type; `lock` and `unlock` are exclusive.
struct ForkLink {
  ForkLink* prev = nullptr;
  ForkLink* next = nullptr;
  void* mu = nullptr;
  void (*lock)(void* mu) = nullptr;
  void (*unlock)(void* mu) = nullptr;
  void (*reinit)(void* mu) = nullptr;  // in the child: a fresh, unlocked mutex in its place
};

// Enter and leave the registry; each takes the registry's lock (a few instructions), and the
// first call installs the fork handlers. Never called with a registered mutex held.
void register_fork_link(ForkLink* link);
void unregister_fork_link(ForkLink* link);

// For tests: the number of registered mutexes.
std::size_t fork_links_for_testing();

}  // namespace locks_internal

template <class M>
class BasicPoisonMutex {
 public:
  BasicPoisonMutex() {
    link_.mu = &mu_;
    link_.lock = [](void* m) { static_cast<M*>(m)->lock(); };
    link_.unlock = [](void* m) { static_cast<M*>(m)->unlock(); };
    // The old object is locked and is not destroyed: destroying a locked mutex is undefined,
    // and neither kind holds anything that would leak.
    link_.reinit = [](void* m) { new (m) M(); };
    locks_internal::register_fork_link(&link_);
  }
  ~BasicPoisonMutex() { locks_internal::unregister_fork_link(&link_); }
  BasicPoisonMutex(const BasicPoisonMutex&) = delete;
  BasicPoisonMutex& operator=(const BasicPoisonMutex&) = delete;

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
  locks_internal::ForkLink link_;
};

using PoisonMutex = BasicPoisonMutex<std::mutex>;
using PoisonSharedMutex = BasicPoisonMutex<std::shared_mutex>;

}  // namespace tolm

#endif  // TOLM_BASE_LOCKS_H_

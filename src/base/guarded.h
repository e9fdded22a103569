// guarded.h: Guarded<T, M>, a value reachable only through the poisonable lock beside it.
//
//   memos.run([&](Memos<W>& m) { ... });                 exclusive
//   entry_store.run_shared([&](const EntryStore<W>& s) { ... });   shared (shared mutexes)
//
// The lock's rules are those of locks.h: an InternalFailure that leaves the section poisons
// the lock for every later taker; a KernelError (bad input found under the lock) unlocks it
// cleanly, so a refusal decided under a lock can be thrown from inside the section.
#ifndef TOLM_BASE_GUARDED_H_
#define TOLM_BASE_GUARDED_H_

#include <utility>

#include "base/locks.h"

namespace tolm {

template <class T, class M = PoisonMutex>
class Guarded {
 public:
  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs f(value) with the lock held exclusively; returns what f returns.
  template <class F>
  decltype(auto) run(F&& f) {
    return mu_.run([&]() -> decltype(auto) { return f(value_); });
  }

  // Runs f(const value) with the lock held shared (shared mutexes only).
  template <class F>
  decltype(auto) run_shared(F&& f) const {
    return mu_.run_shared([&]() -> decltype(auto) { return f(std::as_const(value_)); });
  }

  bool poisoned() const { return mu_.poisoned(); }

  // For construction and tests only: the value without its lock. Nothing else may share the
  // object while this is used.
  T& unguarded() { return value_; }

 private:
  mutable M mu_;
  T value_{};
};

}  // namespace tolm

#endif  // TOLM_BASE_GUARDED_H_

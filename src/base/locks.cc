// locks.cc: the registry of live poisonable mutexes and the fork handlers over it.
//
// Before fork() the forking thread takes the registry's lock, then every registered mutex in
// turn; the parent unlocks them after the fork, and the child, where the forking thread is
// the only thread, re-initialises each one and the registry's lock, all unlocked.
//
// Why the handler cannot deadlock. It waits for each mutex in turn while holding the registry's
// lock and the mutexes it has already taken, so it can only wait for ever if a thread holding
// one of those mutexes waits for something the handler holds. No such thread exists:
//   - The walker's locks (a lazy scanner's, a proof cache's) and the walk pool cache's are
//     never nested and never held while waiting for anything: a holder runs a short section
//     of its own (a transition, a lookup, starting a pool's threads) and lets go. It never
//     takes another registered mutex, and never creates or destroys one (which takes the
//     registry's lock), while holding one.
//   - A verdicts object's locks are nested, but they are only ever held with the interpreter
//     lock held, and never across releasing it. fork is called from Python, whose os.fork holds
//     the interpreter lock while it forks, so no other thread holds any of them at the fork.
//   - Creating or destroying a registered mutex takes only the registry's lock, briefly.
// Code that breaks one of these (nests a walker lock, holds one while waiting, or holds a
// verdicts lock without the interpreter lock) must revisit this comment first.
//
// The walk pool's own queue mutexes are not registered: a child never touches the pool it
// inherited (its workers are not there), it builds a pool of its own.
#include "base/locks.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace tolm::locks_internal {
namespace {

struct Registry {
  std::mutex mu;
  ForkLink head;          // a ring: head.next is the first link, head.prev the last
  std::size_t count = 0;  // guarded by mu
  Registry() { head.prev = head.next = &head; }
};

void before_fork();
void after_fork_in_parent();
void after_fork_in_child();

// Never freed: mutexes with static storage may be destroyed after any destructor of ours ran,
// and the handlers stay installed until the process ends.
Registry& registry() {
  static Registry* const r = [] {
    auto* made = new Registry();
    if (pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child) != 0) {
      std::fputs("tolm_core: could not install the fork handlers\n", stderr);
      std::abort();  // only on exhausted memory; a child could then deadlock
    }
    return made;
  }();
  return *r;
}

void before_fork() {
  Registry& r = registry();
  r.mu.lock();
  for (ForkLink* l = r.head.next; l != &r.head; l = l->next) l->lock(l->mu);
}

void after_fork_in_parent() {
  Registry& r = registry();
  for (ForkLink* l = r.head.prev; l != &r.head; l = l->prev) l->unlock(l->mu);
  r.mu.unlock();
}

void after_fork_in_child() {
  Registry& r = registry();
  for (ForkLink* l = r.head.next; l != &r.head; l = l->next) l->reinit(l->mu);
  new (&r.mu) std::mutex();  // locked by the parent's thread, which does not exist here
}

}  // namespace

void register_fork_link(ForkLink* link) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  link->prev = r.head.prev;
  link->next = &r.head;
  r.head.prev->next = link;
  r.head.prev = link;
  ++r.count;
}

void unregister_fork_link(ForkLink* link) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  link->prev->next = link->next;
  link->next->prev = link->prev;
  link->prev = link->next = nullptr;
  --r.count;
}

std::size_t fork_links_for_testing() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.count;
}

}  // namespace tolm::locks_internal

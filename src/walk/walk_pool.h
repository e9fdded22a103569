// walk_pool.h: WalkPool, the dedicated worker threads a parallel walk runs on, and walk_pool,
// the process-wide cache that hands each walk a shared handle to one.
//
// Owner: shared. A walk holds a std::shared_ptr<WalkPool> for as long as it runs and the cache
// holds one more; dropping the last handle tells the workers to stop and joins them (not in a
// forked child: see ~WalkPool). These workers are the only threads the module ever creates.
// Pool work never touches a Python object.
//
// Scheduling: map_indexed makes its n items one job with an atomic next-index counter. Every
// participant claims the next unclaimed index with one fetch_add, runs it, and claims again
// until the counter passes n. Claiming one item at a time balances items of very different
// cost (a walk's chunks are whole subtrees, about 8 per worker): a worker held up by one large
// item claims nothing else meanwhile, so nothing ever has to be stolen back from it. Idle
// workers join the oldest job that still has unclaimed items. Nothing spins: idle workers
// sleep on a condition variable and are woken one at a time, and only while a job has more
// unclaimed items than participants (walk_pool.cc says how).
//
// Handing a job over depends on who calls:
//   no pool's worker (a Python thread)  the job is queued, one worker is woken and the caller
//                                        sleeps until the job has ended; it runs no item
//   a worker of this pool               the job is queued for idle workers to join, and the
//                                        caller starts claiming items at once; after its last
//                                        claim it runs other jobs of this pool until every
//                                        item has finished, so nested maps cannot deadlock
//   a worker of another pool            the job is queued here, and the caller keeps running
//                                        jobs of its own pool until this one has ended
// In every case the call returns (or rethrows) only after no item of the job still runs.
//
// Locks, outer to inner:
//   walk_pool's cache mutex  PoisonMutex  the cached (n, pid, pool) and the build counter
//   Shared::mu               std::mutex   one per pool: job queue and links, sleeper count,
//                                        stop flag, joining a job (its participant count is
//                                        atomic but only grows under mu), and the done flag
//                                        of a job whose waiter is a worker of this pool
//   Job::done_mu             std::mutex   the done flag of a job whose waiter is no worker
// Pool locks are never nested: each is taken for a few lines, and in particular the last
// participant of a job lets go of its own pool's mu before it takes the waiter's lock,
// because that waiter may be a worker of a pool whose jobs this pool's workers wait on in
// turn. No pool lock is held while a task runs. The cache mutex is held while a new pool's
// threads start, and while a pool whose start failed is torn down (which takes its mu).
#ifndef TOLM_WALK_WALK_POOL_H_
#define TOLM_WALK_WALK_POOL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "walk/walk_settings.h"

namespace tolm {

namespace walk_pool_internal {
struct Shared;  // one pool's queue, mutex and sleepers; owned by the handle and every worker
struct Job;     // one map_indexed call, on the caller's stack
using Invoke = void (*)(void* ctx, std::size_t index);
}  // namespace walk_pool_internal

// A pool never has more workers than this; walk_pool caps its request here.
inline constexpr std::size_t kMaxPoolThreads = 65535;

class WalkPool {
 public:
  using StartHook = void (*)(std::size_t worker_index);

  // build: starts `workers` threads (unnamed, default stack size). Each runs start_hook, when
  // not null, once with its index in [0, workers) before it takes any work. Returns nullptr
  // when `workers` is 0 or above kMaxPoolThreads, or when a thread cannot be started; the
  // threads already started are then told to stop and joined first. Takes no lock.
  static std::shared_ptr<WalkPool> build(std::size_t workers, StartHook start_hook);

  // Tells every worker to stop, wakes the sleeping ones and joins them; they finish no job
  // first, as whoever maps on a pool holds a handle until the map returns. In a forked child
  // the threads do not exist, so nothing is joined and the pool's state is deliberately
  // leaked.
  ~WalkPool();

  WalkPool(const WalkPool&) = delete;
  WalkPool& operator=(const WalkPool&) = delete;

  // workers: the number of worker threads, fixed at build.
  std::size_t workers() const { return workers_; }

  // has_start_hook: whether build was given a start hook.
  bool has_start_hook() const { return start_hook_ != nullptr; }

  // current: the pool whose worker the calling thread is, or nullptr on any other thread
  // (also on a worker whose pool has already been destroyed).
  static WalkPool* current();

  // map_indexed: runs f(i) once for every i in [0, n) on this pool and returns the results in
  // index order; n == 0 returns an empty vector at once. The caller's part is set out at the
  // top of this file. f runs on several threads at once and must be safe to call so.
  // If f throws, items not yet started are skipped, and the first exception caught is rethrown
  // on the caller once every started item has finished; the pool stays usable. R must be
  // move-constructible; slots are filled in place when R is default-constructible.
  // A pool inherited through fork has no workers: mapping on it outside them throws
  // InternalFailure instead of waiting forever.
  // Cost from outside: about two wake-ups (a median of 4 to 10 us for 32 trivial items on
  // 8 workers, measured on an 8-processor VM), plus one atomic increment per item. Takes
  // this pool's mu a few times per job; the caller must hold no lock that a task may need.
  template <class R, class F>
  std::vector<R> map_indexed(std::size_t n, F&& f);

 private:
  using Shared = walk_pool_internal::Shared;
  using Invoke = walk_pool_internal::Invoke;

  WalkPool(std::shared_ptr<Shared> shared, std::size_t workers, StartHook start_hook);

  // run: the type-erased map: invoke(ctx, i) for every i, handed over as the caller requires;
  // rethrows the first failure after the job has ended.
  void run(std::size_t n, Invoke invoke, void* ctx);

  template <class Body>
  static void invoke_body(void* ctx, std::size_t index) {
    (*static_cast<Body*>(ctx))(index);
  }

  // Fixed at build.
  std::shared_ptr<Shared> shared_;  // also owned by every worker thread
  std::vector<std::thread> threads_;
  std::size_t workers_;
  StartHook start_hook_;
  std::uint32_t pid_;  // the process that started the threads
};

template <class R, class F>
std::vector<R> WalkPool::map_indexed(std::size_t n, F&& f) {
  std::vector<R> out;
  if (n == 0) return out;
  // vector<bool> packs bits, so neighbouring slots could not be written from two threads.
  if constexpr (std::is_default_constructible_v<R> && !std::is_same_v<R, bool>) {
    out.resize(n);
    auto body = [&](std::size_t i) { out[i] = f(i); };
    run(n, &invoke_body<decltype(body)>, &body);
  } else {
    std::vector<std::optional<R>> slots(n);
    auto body = [&](std::size_t i) { slots[i].emplace(f(i)); };
    run(n, &invoke_body<decltype(body)>, &body);
    out.reserve(n);
    for (auto& slot : slots) out.push_back(std::move(*slot));
  }
  return out;
}

// walk_pool_start_hook: the start hook of walk pools built with a nice setting other than 0.
// Does nothing.
void walk_pool_start_hook(std::size_t worker_index);

// walk_pool: a handle to the process-wide walk pool for a request of `threads` workers, or
// nullptr when the machine reports no processor count or fewer than 2 processors, or when a
// pool cannot be started (the walk then runs sequentially and the next one tries again).
// n = min(threads, processors). A cached pool of this process with the same n is shared;
// another n builds a new pool of min(n, kMaxPoolThreads) workers and replaces the cached one,
// which lives on until its last walk lets go of it; a pool cached by another process (this
// one was forked from it) is abandoned without being destroyed. `nice` (the TOLM_WALK_NICE
// setting) is used only when a pool is built: not 0 installs walk_pool_start_hook.
// Takes the cache mutex, and holds it while a new pool starts. Cost on a hit: one lock and
// unlock, one reference-count increment and a getpid.
std::shared_ptr<WalkPool> walk_pool(std::uint64_t threads, std::uint64_t nice = kDefaultWalkNice);

// For tests and diagnostics: what the walk pool cache holds now.
struct PoolCacheInfo {
  bool has_pool = false;          // whether a pool is cached
  std::uint64_t threads = 0;      // its n (the request after the processor cap)
  std::uint32_t pid = 0;          // the process that built it
  std::size_t workers = 0;        // its worker count (n after the kMaxPoolThreads cap)
  bool start_hook = false;        // whether it was built with walk_pool_start_hook
  std::uint64_t pools_built = 0;  // pools walk_pool has built since load (a fork inherits it)
};
PoolCacheInfo walk_pool_cache_info_for_testing();

// For tests only: the next WalkPool::build that reaches thread `index` fails to start it, as
// if the system had refused; SIZE_MAX (the initial value) turns this off. Applies once.
void walk_pool_fail_thread_start_for_testing(std::size_t index);

}  // namespace tolm

#endif  // TOLM_WALK_WALK_POOL_H_

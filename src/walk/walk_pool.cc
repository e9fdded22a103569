// walk_pool.cc: the walk pool's workers, its job handover, and the process-wide pool cache.
//
// A job lives on the stack of the thread that called map_indexed, and the hard part is
// knowing when no other thread can touch it any more. Workers find jobs only through the
// pool's queue, under the pool's mu, and register there as participants of the job they take
// (an atomic count). Participants claim indices with fetch_add and no lock. Exactly one of
// them gets index n back: it unlinks the job from the queue, under mu, before it leaves, so
// the count cannot reach zero while the job is still queued, and once it is unlinked nobody
// can join. Each participant runs every index it claimed before it decrements the count; the
// one that brings it to zero therefore knows that every item has finished and that no other
// participant holds the job. It alone wakes the waiter, and its last touch of the job is under
// the waiter's lock, after which the waiter may return and free it.
//
// Waking. Nobody spins: idle workers and waiting callers sleep on condition variables. A
// wake-up costs a few microseconds (a futex wake of 2 to 3 us plus the sleeper's way back,
// measured here), as much as a map of a few dozen cheap items, so a job wakes workers only
// once it shows that it has work for them:
//   - submitting a job wakes one sleeping worker;
//   - a job from outside is then left to that worker alone for kRampDelay. If items are
//     still unclaimed when its caller looks again, every sleeping worker is woken at once;
//     a cheap job is usually over by then, and nobody else got up for nothing;
//   - a job from a worker has no caller free to look, so each worker that joins it wakes one
//     more while it has more unclaimed items than participants.
#include "walk/walk_pool.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/errors.h"
#include "base/locks.h"

namespace tolm {
namespace walk_pool_internal {

// How long the first worker on a job from outside runs it alone. A couple of wake-ups long:
// cheap jobs are done by then, and a walk's chunks take far longer (the timer may also fire
// tens of microseconds late, which a chunk walk of milliseconds does not notice).
constexpr auto kRampDelay = std::chrono::microseconds(5);

struct Job {
  Job(std::size_t n_items, Invoke fn, void* context) : n(n_items), invoke(fn), ctx(context) {}

  const std::size_t n;
  const Invoke invoke;
  void* const ctx;

  std::atomic<std::size_t> next{0};          // next unclaimed index; runs past n
  std::atomic<std::size_t> participants{0};  // incremented only under mu while queued
  std::atomic<bool> failed{false};           // once set, unstarted items are skipped
  std::exception_ptr failure;                // written once, by whoever set `failed`

  // Guarded by the mu of the pool the job runs on.
  Job* prev = nullptr;
  Job* after = nullptr;
  bool queued = false;

  // The waiter. Null: a thread outside every pool, sleeping on done_cv under done_mu.
  // Otherwise a worker of that pool, which keeps running that pool's jobs and sleeps on its
  // work_cv under its mu.
  Shared* waiter = nullptr;
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;  // guarded by done_mu, or by waiter->mu when there is a waiter
};

struct Shared {
  std::mutex mu;
  std::condition_variable work_cv;  // idle workers, and workers waiting on a job, sleep here

  // Guarded by mu.
  Job* head = nullptr;  // jobs with unclaimed items, oldest first (exhausted ones briefly)
  Job* tail = nullptr;
  std::size_t sleepers = 0;
  bool stop = false;

  // Cleared when the handle is destroyed; read without mu by current().
  std::atomic<WalkPool*> owner{nullptr};

  // Queues `job` with `participants` already on it and wakes one sleeping worker, if any.
  // Every job gets this one wake-up whatever else happens: the others are only a guess at
  // how many hands it wants, this one makes sure somebody looks. Takes mu.
  void submit(Job& job, std::size_t participants) {
    bool wake;
    {
      std::lock_guard<std::mutex> lock(mu);
      job.participants.store(participants, std::memory_order_relaxed);
      job.queued = true;
      job.prev = tail;
      job.after = nullptr;
      (tail ? tail->after : head) = &job;
      tail = &job;
      wake = sleepers != 0;
    }
    if (wake) work_cv.notify_one();
  }

  // Takes mu.
  void unlink(Job& job) {
    std::lock_guard<std::mutex> lock(mu);
    (job.prev ? job.prev->after : head) = job.after;
    (job.after ? job.after->prev : tail) = job.prev;
    job.queued = false;
  }

  // Whether a sleeping worker would find work in `job`: it has more unclaimed items than
  // participants. Caller holds mu.
  bool wants_help_locked(const Job& job) const {
    const std::size_t next = job.next.load(std::memory_order_relaxed);
    return sleepers != 0 && next < job.n &&
           job.n - next > job.participants.load(std::memory_order_relaxed);
  }

  // The oldest job with unclaimed items, with the caller registered as its participant, or
  // null. Sets *wake_another when the job came from a worker (whose caller is busy with it
  // and wakes nobody later) and wants one more worker. Caller holds mu.
  Job* take_locked(bool* wake_another) {
    *wake_another = false;
    for (Job* job = head; job != nullptr; job = job->after) {
      if (job->next.load(std::memory_order_relaxed) >= job->n) continue;  // being unlinked
      job->participants.fetch_add(1, std::memory_order_relaxed);
      *wake_another = job->waiter != nullptr && wants_help_locked(*job);
      return job;
    }
    return nullptr;
  }

  // Claims and runs items until the counter passes n; the one claimer that sees n unlinks
  // the job. The caller is a participant and holds no lock.
  void claim_items(Job& job) {
    for (;;) {
      const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
      if (i >= job.n) {
        if (i == job.n) unlink(job);
        return;
      }
      if (job.failed.load(std::memory_order_relaxed)) continue;
      try {
        job.invoke(job.ctx, i);
      } catch (...) {
        if (!job.failed.exchange(true, std::memory_order_relaxed)) {
          job.failure = std::current_exception();
        }
      }
    }
  }

  // Ends the caller's participation. Returns whether it was the last, in which case every
  // item has finished and nobody else holds the job. The release half publishes the items'
  // results and `failure`; the acquire half lets the last one (and through its lock, the
  // waiter) see all of them. No lock.
  static bool leave(Job& job) {
    return job.participants.fetch_sub(1, std::memory_order_acq_rel) == 1;
  }

  // Runs the items of `job` (the caller already registered), leaves it, and wakes the
  // waiter when last. Called without mu.
  void work_on(Job& job) {
    claim_items(job);
    if (leave(job)) signal_done(job);
  }

  // Takes one job and runs it, or returns false when there is none. Caller holds mu through
  // `lock`; it is released while the job runs and held again on return.
  bool run_one(std::unique_lock<std::mutex>& lock) {
    bool wake_another;
    Job* job = take_locked(&wake_another);
    if (job == nullptr) return false;
    lock.unlock();
    if (wake_another) work_cv.notify_one();
    work_on(*job);
    lock.lock();
    return true;
  }

  // Sleeps on work_cv until notified. Caller holds mu through `lock`.
  void sleep(std::unique_lock<std::mutex>& lock) {
    ++sleepers;
    work_cv.wait(lock);
    --sleepers;
  }

  // A worker's life: run jobs, sleep when there are none, return once told to stop.
  // Caller holds mu through `lock`.
  void worker_loop(std::unique_lock<std::mutex>& lock) {
    for (;;) {
      if (run_one(lock)) continue;
      if (stop) return;
      sleep(lock);
    }
  }

  // Runs jobs of this pool until `job` (a job of any pool, waited on by a worker of this one)
  // is done, sleeping when there is nothing to run. Caller holds mu through `lock`.
  void help_until_done(std::unique_lock<std::mutex>& lock, Job& job) {
    while (!job.done) {
      if (run_one(lock)) continue;
      sleep(lock);
    }
  }

  // Marks `job` done for its waiter. Called by its last participant with no pool's mu held:
  // the waiter's pool may be another one whose workers are waiting on ours.
  static void signal_done(Job& job) {
    if (Shared* w = job.waiter) {
      std::lock_guard<std::mutex> lock(w->mu);
      job.done = true;
      // The waiter sleeps among that pool's idle workers, and notify_one might pick another.
      w->work_cv.notify_all();
    } else {
      std::lock_guard<std::mutex> lock(job.done_mu);
      job.done = true;
      job.done_cv.notify_one();
    }
  }

  // An outside caller's wait: sleep kRampDelay; if items are still unclaimed then, the job
  // is real work, and every sleeping worker is woken to join it at once (a chain of
  // one-by-one wake-ups took several times longer to fill the pool here). Then sleep until
  // the job is done. Takes done_mu, and mu once; never both.
  void wait_outside(Job& job) {
    std::unique_lock<std::mutex> lock(job.done_mu);
    if (job.done_cv.wait_for(lock, kRampDelay, [&] { return job.done; })) return;
    lock.unlock();
    bool wake;
    {
      std::lock_guard<std::mutex> pool_lock(mu);
      wake = job.queued && wants_help_locked(job);
    }
    if (wake) work_cv.notify_all();
    lock.lock();
    job.done_cv.wait(lock, [&] { return job.done; });
  }
};

}  // namespace walk_pool_internal

using walk_pool_internal::Job;
using walk_pool_internal::Shared;

namespace {

// The pool whose worker this thread is. Its Shared outlives the thread (the thread owns it).
thread_local Shared* tls_shared = nullptr;

std::atomic<std::size_t> fail_thread_start_at{std::numeric_limits<std::size_t>::max()};

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace

WalkPool::WalkPool(std::shared_ptr<Shared> shared, std::size_t workers, StartHook start_hook)
    : shared_(std::move(shared)), workers_(workers), start_hook_(start_hook), pid_(current_pid()) {}

std::shared_ptr<WalkPool> WalkPool::build(std::size_t workers, StartHook start_hook) {
  if (workers == 0 || workers > kMaxPoolThreads) return nullptr;
  auto shared = std::make_shared<Shared>();
  std::shared_ptr<WalkPool> pool(new WalkPool(shared, workers, start_hook));
  shared->owner.store(pool.get(), std::memory_order_release);
  pool->threads_.reserve(workers);
  for (std::size_t index = 0; index < workers; ++index) {
    try {
      std::size_t expected = index;
      if (fail_thread_start_at.compare_exchange_strong(expected,
                                                       std::numeric_limits<std::size_t>::max())) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      }
      // Each thread owns the shared state, so it stays valid for a thread that outlives its
      // handle (see the detach in ~WalkPool).
      pool->threads_.emplace_back([shared, start_hook, index] {
        tls_shared = shared.get();
        if (start_hook != nullptr) start_hook(index);
        std::unique_lock<std::mutex> lock(shared->mu);
        shared->worker_loop(lock);
      });
    } catch (const std::system_error&) {
      return nullptr;  // ~WalkPool stops and joins the threads already started
    }
  }
  return pool;
}

WalkPool::~WalkPool() {
  if (current_pid() != pid_) {
    // A forked child inherits this handle but none of the threads, and mu may have been
    // held by one of them at the fork. Joining would wait forever and locking might too, so
    // the threads' handles and the state are leaked on purpose.
    new std::vector<std::thread>(std::move(threads_));
    new std::shared_ptr<Shared>(std::move(shared_));
    return;
  }
  shared_->owner.store(nullptr, std::memory_order_release);
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->stop = true;
    shared_->work_cv.notify_all();
  }
  const auto self = std::this_thread::get_id();
  for (auto& thread : threads_) {
    if (thread.get_id() == self) {
      // Only if a task dropped the last handle, which its mapper should have held: a thread
      // cannot join itself. It owns the shared state and stops when its task returns.
      thread.detach();
    } else {
      thread.join();
    }
  }
}

WalkPool* WalkPool::current() {
  Shared* shared = tls_shared;
  return shared == nullptr ? nullptr : shared->owner.load(std::memory_order_acquire);
}

void WalkPool::run(std::size_t n, Invoke invoke, void* ctx) {
  if (n == 0) return;  // nobody would ever claim index n to unlink the job
  Job job(n, invoke, ctx);
  Shared& pool = *shared_;
  Shared* const mine = tls_shared;

  if (mine == &pool && n == 1) {
    // A worker of this pool with one item: nobody could help, so nothing is queued.
    try {
      invoke(ctx, 0);
    } catch (...) {
      job.failure = std::current_exception();
    }
  } else if (mine == &pool) {
    // A worker of this pool: take part at once, then run this pool's jobs until the other
    // participants are through.
    job.waiter = mine;
    pool.submit(job, 1);
    pool.claim_items(job);
    std::unique_lock<std::mutex> lock(pool.mu);
    if (Shared::leave(job)) job.done = true;
    pool.help_until_done(lock, job);
  } else if (mine != nullptr) {
    // A worker of another pool: hand the job over and keep our own pool going meanwhile.
    job.waiter = mine;
    pool.submit(job, 0);
    std::unique_lock<std::mutex> lock(mine->mu);
    mine->help_until_done(lock, job);
  } else {
    // No pool's worker: a thread that blocks. A pool inherited through fork has no workers.
    TOLM_CHECK(current_pid() == pid_, "walk pool used in a forked child");
    pool.submit(job, 0);
    pool.wait_outside(job);
  }

  if (job.failure) std::rethrow_exception(job.failure);
}

void walk_pool_start_hook(std::size_t) {}

void walk_pool_fail_thread_start_for_testing(std::size_t index) {
  fail_thread_start_at.store(index);
}

namespace {

struct PoolCache {
  PoisonMutex mu;
  // Guarded by mu.
  std::uint64_t threads = 0;
  std::uint32_t pid = 0;
  std::shared_ptr<WalkPool> pool;
  std::uint64_t pools_built = 0;
};

// Never freed: destroying it at exit would join workers that may be busy, or already gone
// when the process ends from a thread of its own.
PoolCache& pool_cache() {
  static PoolCache* const cache = new PoolCache();
  return *cache;
}

// hardware_concurrency reads sysfs, about 2 us a call here: too slow for a cache hit, and the
// count does not change while the process runs.
std::uint64_t processor_count() {
  static const std::uint64_t count = [] {
    std::uint64_t n = std::thread::hardware_concurrency();
    if (n == 0) {
      const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
      n = online > 0 ? static_cast<std::uint64_t>(online) : 0;
    }
    return n;
  }();
  return count;
}

}  // namespace

std::shared_ptr<WalkPool> walk_pool(std::uint64_t threads, std::uint64_t nice) {
  const std::uint64_t processors = processor_count();
  if (processors == 0) return nullptr;
  const std::uint64_t n = std::min(threads, processors);
  if (processors < 2) return nullptr;
  const std::uint32_t pid = current_pid();
  PoolCache& cache = pool_cache();
  std::shared_ptr<WalkPool> retired;  // released after the cache mutex, as it may join
  auto pool = cache.mu.run([&]() -> std::shared_ptr<WalkPool> {
    if (cache.pool != nullptr) {
      if (cache.pid == pid && cache.threads == n) return cache.pool;
      if (cache.pid != pid) {
        // Forked child: the cached pool's workers exist only in the parent, so telling them
        // to stop and joining them would wait forever. The handle is leaked on purpose.
        new std::shared_ptr<WalkPool>(std::move(cache.pool));
        cache.pool = nullptr;
      }
    }
    const auto workers = static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxPoolThreads));
    auto built = WalkPool::build(workers, nice != 0 ? &walk_pool_start_hook : nullptr);
    if (built == nullptr) return nullptr;
    ++cache.pools_built;
    retired = std::move(cache.pool);
    cache.threads = n;
    cache.pid = pid;
    cache.pool = built;
    return built;
  });
  return pool;
}

PoolCacheInfo walk_pool_cache_info_for_testing() {
  PoolCache& cache = pool_cache();
  return cache.mu.run([&] {
    PoolCacheInfo info;
    info.pools_built = cache.pools_built;
    if (cache.pool != nullptr) {
      info.has_pool = true;
      info.threads = cache.threads;
      info.pid = cache.pid;
      info.workers = cache.pool->workers();
      info.start_hook = cache.pool->has_start_hook();
    }
    return info;
  });
}

}  // namespace tolm

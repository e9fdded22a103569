#include "base/locks.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

#include "sanitizers.h"

namespace tolm {
namespace {

template <class M>
class PoisonMutexTest : public ::testing::Test {};
using Mutexes = ::testing::Types<PoisonMutex, PoisonSharedMutex>;
TYPED_TEST_SUITE(PoisonMutexTest, Mutexes);

TYPED_TEST(PoisonMutexTest, InternalFailurePoisonsForEveryLaterTaker) {
  TypeParam mu;
  EXPECT_EQ(mu.run([] { return 7; }), 7);
  EXPECT_THROW(mu.run([]() -> int { throw_internal("broken"); }), InternalFailure);
  EXPECT_TRUE(mu.poisoned());
  bool ran = false;
  try {
    mu.run([&] { ran = true; });
    FAIL() << "a poisoned mutex let a caller in";
  } catch (const InternalFailure& e) {
    EXPECT_EQ(e.text, kPoisonedLockText);
  }
  EXPECT_FALSE(ran) << "the guarded section must not run once poisoned";
}

TYPED_TEST(PoisonMutexTest, BadInputDoesNotPoison) {
  TypeParam mu;
  EXPECT_THROW(mu.run([] { throw_value("bad input"); }), KernelError);
  EXPECT_FALSE(mu.poisoned());
  EXPECT_EQ(mu.run([] { return 1; }), 1);
}

TEST(PoisonSharedMutex, SharedFailurePoisonsExclusiveTakersToo) {
  PoisonSharedMutex mu;
  EXPECT_THROW(mu.run_shared([] { throw_internal("broken"); }), InternalFailure);
  EXPECT_THROW(mu.run([] {}), InternalFailure);
  EXPECT_THROW(mu.run_shared([] {}), InternalFailure);
}

TEST(PoisonMutex, SerialisesItsSections) {
  PoisonMutex mu;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int k = 0; k < 8; ++k)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) mu.run([&] { ++counter; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 80000);
}

TEST(PoisonMutex, EveryLiveMutexIsRegisteredForFork) {
  const std::size_t before = locks_internal::fork_links_for_testing();
  {
    std::vector<std::unique_ptr<PoisonMutex>> many;
    for (int i = 0; i < 5; ++i) many.push_back(std::make_unique<PoisonMutex>());
    PoisonSharedMutex shared;
    EXPECT_EQ(locks_internal::fork_links_for_testing(), before + 6);
    many.erase(many.begin() + 2);  // out of order
    EXPECT_EQ(locks_internal::fork_links_for_testing(), before + 5);
  }
  EXPECT_EQ(locks_internal::fork_links_for_testing(), before);
}

#ifndef TOLM_TEST_TSAN  // TSan stops a child that starts threads after a multithreaded fork
// Another thread holds the mutex (in each way it can be held) when this one forks. Without
// the fork handlers the child inherits a held mutex that nobody will release, and its first
// run() waits for ever; with them, fork waits for the section to end, and the child can take
// the mutex in either way. Parent and child both keep using it.
enum class Held { kExclusive, kShared };

std::atomic<bool> fork_began{false};
void note_fork_began() { fork_began = true; }

// Fork handlers run before fork in the reverse order of their installation: installed after
// the kernel's (which the first mutex installs), this one runs first.
void install_fork_note() {
  static const int installed = pthread_atfork(&note_fork_began, nullptr, nullptr);
  ASSERT_EQ(installed, 0);
}

template <class M>
void fork_while_held(Held how) {
  M mu;
  install_fork_note();
  fork_began = false;
  int guarded = 0;
  std::atomic<bool> inside{false};
  std::thread holder([&] {
    auto section = [&] {
      inside = true;
      // Held until fork() has begun; the kernel's handler then waits for the end. Without
      // it the process would be copied within these 20 ms, with the section still running.
      while (!fork_began) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ++guarded;
    };
    if (how == Held::kShared) {
      if constexpr (std::is_same_v<M, PoisonSharedMutex>) mu.run_shared(section);
    } else {
      mu.run(section);
    }
  });
  while (!inside) std::this_thread::yield();
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a hang shows up as a killed child, not a stuck test
    int seen = -1;
    mu.run([&] { seen = guarded; });
    if constexpr (std::is_same_v<M, PoisonSharedMutex>) mu.run_shared([] {});
    _exit(seen == 1 ? 0 : 3);  // the section had finished before the copy was made
  }
  holder.join();
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "child was killed (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(mu.run([&] { return guarded; }), 1);
}

TEST(PoisonMutex, ForkedChildTakesAMutexAnotherThreadHeld) {
  fork_while_held<PoisonMutex>(Held::kExclusive);
}

TEST(PoisonSharedMutex, ForkedChildTakesAMutexAnotherThreadHeld) {
  SCOPED_TRACE("exclusive");
  fork_while_held<PoisonSharedMutex>(Held::kExclusive);
  SCOPED_TRACE("shared");
  fork_while_held<PoisonSharedMutex>(Held::kShared);
}

// Threads create, take and destroy mutexes while this one forks again and again: every child
// can take a mutex of its own and one it inherited. The churn allocates nothing: a child of a
// thread caught inside the sanitizer's allocator can hang there, whatever this code does.
TEST(PoisonMutex, ForksWhileMutexesComeAndGo) {
  PoisonMutex shared;
  std::atomic<bool> stop{false};
  std::vector<std::thread> churn;
  for (int k = 0; k < 3; ++k) {
    churn.emplace_back([&] {
      while (!stop) {
        PoisonSharedMutex mine;
        mine.run([] {});
        shared.run([] {});
      }
    });
  }
  for (int i = 0; i < 50; ++i) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      alarm(20);
      PoisonMutex fresh;
      fresh.run([] {});
      shared.run([] {});
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status))
        << "child " << i << " was killed (signal " << WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  stop = true;
  for (auto& t : churn) t.join();
}
#endif

}  // namespace
}  // namespace tolm

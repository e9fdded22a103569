#include "base/locks.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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

}  // namespace
}  // namespace tolm

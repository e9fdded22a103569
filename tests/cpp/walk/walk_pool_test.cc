// walk_pool_test.cc: parse_setting, WalkPool::map_indexed and the walk_pool cache.
#include "walk/walk_pool.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "sanitizers.h"
#include "test_support.h"
#include "walk/walk_settings.h"

namespace tolm {
namespace {

using namespace std::chrono_literals;

// Used both as the largest accepted decimal value and as an unbounded worker request.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Waits (up to a generous limit) until pred holds; returns whether it did.
template <class P>
bool eventually(P pred, std::chrono::milliseconds limit = 10s) {
  // Polls every 100µs and gives up after the limit, so a broken pool fails an EXPECT instead of
  // hanging the test.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

// std::thread::hardware_concurrency may return 0 when the count is unknown; the cache tests then
// skip.
std::size_t processors() { return std::thread::hardware_concurrency(); }

// ---------------------------------------------------------------------------------------------
// parse_setting

struct EnvCase {
  const char* id;
  std::optional<std::string> value;  // nullopt: unset
  std::uint64_t expected;            // with default 77
};

// The default 77 differs from every parsed value in the table, so any rejected input shows up as
// 77. Per the cases: surrounding whitespace (the multibyte kinds named below included) and one
// leading '+' are accepted. A sign other than a single leading '+', inner separators, overflow
// past 2^64 − 1, and invalid UTF-8 anywhere in the value all reject the whole value.
TEST(ParseSetting, ReadsDecimalSettingsAndFallsBackToDefault) {
  const std::vector<EnvCase> cases = {
      {"unset", std::nullopt, 77},
      {"plain", "8", 8},
      {"zero", "0", 0},
      {"spaces around", "  8 ", 8},
      {"tabs and newlines", "\t\n8\r\v\f", 8},
      {"plus", "+8", 8},
      {"leading zeros", "0008", 8},
      {"plus and zeros", "+0008", 8},
      {"only zeros", "000", 0},
      {"trailing word", "8 threads", 77},
      {"minus", "-8", 77},
      {"minus zero", "-0", 77},
      {"decimal point", "8.0", 77},
      {"hex prefix", "0x8", 77},
      {"empty", "", 77},
      {"only spaces", "   ", 77},
      {"plus alone", "+", 77},
      {"minus alone", "-", 77},
      {"two plus", "++8", 77},
      {"plus after space inside", "+ 8", 77},
      {"sign after digits", "8+", 77},
      {"inner space", "1 000", 77},
      {"underscore", "1_000", 77},
      {"max u64", "18446744073709551615", kMax},
      {"max u64 with zeros", "000018446744073709551615", kMax},
      {"max u64 plus one", "18446744073709551616", 77},
      {"far too big", "99999999999999999999999", 77},
      {"nbsp around",
       "\xC2\xA0"
       "8"
       "\xC2\xA0",
       8},
      {"ideographic space around",
       "\xE3\x80\x80"
       "12"
       "\xE3\x80\x80",
       12},
      {"next line U+0085",
       "\xC2\x85"
       "5",
       5},
      {"ogham space U+1680",
       "\xE1\x9A\x80"
       "5",
       5},
      {"en quad U+2000", "5\xE2\x80\x80", 5},
      {"hair space U+200A", "5\xE2\x80\x8A", 5},
      {"line separator U+2028",
       "\xE2\x80\xA8"
       "5\xE2\x80\xA9",
       5},
      {"narrow nbsp U+202F",
       "\xE2\x80\xAF"
       "5\xE2\x81\x9F",
       5},
      {"zero width space is not white",
       "\xE2\x80\x8B"
       "5",
       77},
      {"nbsp inside",
       "1\xC2\xA0"
       "0",
       77},
      {"fullwidth digit", "\xEF\xBC\x98", 77},
      {"invalid utf8 byte", "8\xFF", 77},
      {"lone continuation",
       "\x80"
       "8",
       77},
      {"truncated sequence", "8\xE3\x80", 77},
      {"overlong space",
       "\xC0\xA0"
       "8",
       77},
      {"encoded surrogate",
       "\xED\xA0\x80"
       "8",
       77},
      {"above U+10FFFF",
       "\xF4\x90\x80\x80"
       "8",
       77},
      {"invalid utf8 far from digits", "  8  \xFE", 77},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // The unset case passes a null pointer, and that must also give the default.
    EXPECT_EQ(parse_setting(c.value ? c.value->c_str() : nullptr, 77), c.expected);
  }
}

TEST(ParseSetting, DefaultsMatchTheDocumentedValues) {
  // Pins the three default constants, and checks that a default-constructed WalkSettings carries
  // the same values.
  EXPECT_EQ(kDefaultWalkThreads, 0u);
  EXPECT_EQ(kDefaultWalkParMin, 4096u);
  EXPECT_EQ(kDefaultWalkNice, 10u);
  const WalkSettings defaults;
  EXPECT_EQ(defaults.threads, 0u);
  EXPECT_EQ(defaults.par_min, 4096u);
  EXPECT_EQ(defaults.nice, 10u);
}

// ---------------------------------------------------------------------------------------------
// WalkPool

TEST(WalkPool, BuildRejectsZeroAndTooManyWorkers) {
  // Both a zero count and one above kMaxPoolThreads return null rather than throwing.
  EXPECT_EQ(WalkPool::build(0, nullptr), nullptr);
  EXPECT_EQ(WalkPool::build(kMaxPoolThreads + 1, nullptr), nullptr);
}

TEST(WalkPool, CurrentIsNullOutsideAndThePoolInside) {
  auto pool = WalkPool::build(3, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->workers(), 3u);
  EXPECT_FALSE(pool->has_start_hook());
  // The calling thread is not a worker of any pool, so current() is null here.
  EXPECT_EQ(WalkPool::current(), nullptr);
  const auto caller = std::this_thread::get_id();
  // Sixteen items run on pool workers, and each of them must see this pool as current().
  auto seen = pool->map_indexed<WalkPool*>(16, [&](std::size_t) {
    EXPECT_NE(std::this_thread::get_id(), caller);  // the outside caller only waits
    return WalkPool::current();
  });
  for (WalkPool* p : seen) EXPECT_EQ(p, pool.get());
}

std::atomic<int> hook_calls{0};
std::atomic<std::uint64_t> hook_indices{0};
// Records each call, plus one bit per worker index. The shift needs every index below 64.
void counting_hook(std::size_t index) {
  hook_calls.fetch_add(1);
  hook_indices.fetch_or(std::uint64_t{1} << index);
}

TEST(WalkPool, StartHookRunsOncePerWorkerWithItsIndex) {
  // The counters are globals shared with the next test, so they are reset first.
  hook_calls = 0;
  hook_indices = 0;
  {
    auto pool = WalkPool::build(5, &counting_hook);
    ASSERT_NE(pool, nullptr);
    EXPECT_TRUE(pool->has_start_hook());
  }  // joined here, so every worker has started
  EXPECT_EQ(hook_calls.load(), 5);
  // Each of the five indices 0 to 4 was passed exactly once.
  EXPECT_EQ(hook_indices.load(), 0b11111u);
}

TEST(WalkPool, FailedThreadStartGivesNullAfterJoiningStartedWorkers) {
  hook_calls = 0;
  // Makes the next build fail after three workers have started, as the hook count below shows.
  walk_pool_fail_thread_start_for_testing(3);
  EXPECT_EQ(WalkPool::build(6, &counting_hook), nullptr);
  // The three started workers ran the hook and were joined before build returned.
  EXPECT_EQ(hook_calls.load(), 3);
  // The failure applies once.
  auto pool = WalkPool::build(6, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->map_indexed<int>(4, [](std::size_t i) { return int(i); }).size(), 4u);
}

TEST(WalkPool, MapReturnsResultsInIndexOrderRunningEachItemOnce) {
  auto pool = WalkPool::build(4, nullptr);
  ASSERT_NE(pool, nullptr);
  // The counts include zero, counts below the worker count, and counts far above it.
  for (std::size_t n : {0u, 1u, 2u, 3u, 7u, 32u, 1000u, 20000u}) {
    SCOPED_TRACE(n);
    // One counter per index shows that each item ran exactly once, not merely that a result is
    // present.
    std::vector<std::atomic<int>> runs(n);
    auto out = pool->map_indexed<std::uint64_t>(n, [&](std::size_t i) {
      runs[i].fetch_add(1);
      return std::uint64_t{i} * i + 1;
    });
    ASSERT_EQ(out.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(out[i], std::uint64_t{i} * i + 1);
      EXPECT_EQ(runs[i].load(), 1);
    }
  }
}

TEST(WalkPool, MapHandlesBoolAndTypesWithoutDefaultConstructor) {
  auto pool = WalkPool::build(3, nullptr);
  ASSERT_NE(pool, nullptr);
  // bool results must still come back one per index, in order.
  auto flags = pool->map_indexed<bool>(100, [](std::size_t i) { return i % 3 == 0; });
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(flags[i], i % 3 == 0);
  struct NoDefault {
    explicit NoDefault(std::size_t v) : value(v) {}
    std::size_t value;
  };
  // Result types with no default constructor, and move-only types, must also be returned.
  auto vals = pool->map_indexed<NoDefault>(50, [](std::size_t i) { return NoDefault(i + 5); });
  for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(vals[i].value, i + 5);
  auto moved = pool->map_indexed<std::unique_ptr<int>>(
      10, [](std::size_t i) { return std::make_unique<int>(int(i)); });
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(*moved[i], int(i));
}

// One item costs as much as all the others together; with one claim per fetch the worker
// that takes it runs nothing else, and the cheap items spread over the remaining workers.
TEST(WalkPool, UnevenItemsAreBalancedDynamically) {
  auto pool = WalkPool::build(4, nullptr);
  ASSERT_NE(pool, nullptr);
  constexpr std::size_t kItems = 40;
  std::vector<std::thread::id> ran_on(kItems);
  std::atomic<int> cheap_done{0};
  pool->map_indexed<int>(kItems, [&](std::size_t i) {
    ran_on[i] = std::this_thread::get_id();
    if (i == 0) {
      // Held until every cheap item is done: only dynamic claiming lets that happen.
      EXPECT_TRUE(eventually([&] { return cheap_done.load() == int(kItems - 1); }));
    } else {
      // Each cheap item sleeps between 0 and 800µs, so the cheap items finish at staggered times.
      std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));
      cheap_done.fetch_add(1);
    }
    return 0;
  });
  std::set<std::thread::id> cheap_threads;
  for (std::size_t i = 1; i < kItems; ++i) {
    EXPECT_NE(ran_on[i], ran_on[0]);
    cheap_threads.insert(ran_on[i]);
  }
  // The cheap items can only have run on the three workers not holding item 0.
  EXPECT_GE(cheap_threads.size(), 1u);
  EXPECT_LE(cheap_threads.size(), 3u);
}

// Item 0 fails while the other items are still asleep inside their work. The caller must not
// see the failure before they have finished: the state they use lives on its stack.
TEST(WalkPool, FailureIsRethrownOnlyAfterRunningItemsFinish) {
  auto pool = WalkPool::build(4, nullptr);
  ASSERT_NE(pool, nullptr);
  // Repeated five times so that one lucky timing cannot pass the test.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::atomic<int> started{0};
    std::atomic<int> finished{0};
    try {
      pool->map_indexed<int>(4, [&](std::size_t i) -> int {
        if (i == 0) {
          // Item 0 throws only after the three other items have started and are asleep.
          EXPECT_TRUE(eventually([&] { return started.load() == 3; }));
          throw std::runtime_error("chunk 0 failed");
        }
        started.fetch_add(1);
        std::this_thread::sleep_for(30ms);
        finished.fetch_add(1);
        return 1;
      });
      ADD_FAILURE() << "map_indexed returned instead of throwing";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "chunk 0 failed");
      // All three sleeping items had finished before the exception reached the caller.
      EXPECT_EQ(finished.load(), 3);
    }
  }
  // Still usable.
  auto out = pool->map_indexed<int>(64, [](std::size_t i) { return int(i) * 2; });
  for (int i = 0; i < 64; ++i) EXPECT_EQ(out[i], i * 2);
}

TEST(WalkPool, FailureSkipsItemsNotYetStarted) {
  auto pool = WalkPool::build(2, nullptr);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  // With 2 workers and 10,000 items, item 5 throws early.
  EXPECT_THROW(pool->map_indexed<int>(10000,
                                      [&](std::size_t i) -> int {
                                        started.fetch_add(1);
                                        if (i == 5) throw std::logic_error("bad");
                                        finished.fetch_add(1);
                                        return 0;
                                      }),
               std::logic_error);
  // Exactly one started item did not finish, the one that threw; every other item that started ran
  // to its end.
  EXPECT_EQ(started.load(), finished.load() + 1);
  // Some items were never claimed at all once the failure was seen.
  EXPECT_LT(started.load(), 10000);
}

// Half the items throw, yet the caller gets exactly one exception, and its index is one of the
// even ones.
TEST(WalkPool, OneOfSeveralFailuresIsReported) {
  auto pool = WalkPool::build(4, nullptr);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> thrown{0};
  try {
    pool->map_indexed<int>(64, [&](std::size_t i) -> int {
      if (i % 2 == 0) {
        thrown.fetch_add(1);
        throw std::out_of_range(std::to_string(i));
      }
      return 0;
    });
    ADD_FAILURE() << "no failure reported";
  } catch (const std::out_of_range& e) {
    const int index = std::stoi(e.what());
    EXPECT_EQ(index % 2, 0);
  }
  EXPECT_GE(thrown.load(), 1);
}

TEST(WalkPool, NestedMapOnTheSamePoolRunsOnTheCallingWorker) {
  auto pool = WalkPool::build(2, nullptr);
  ASSERT_NE(pool, nullptr);
  auto out = pool->map_indexed<int>(4, [&](std::size_t i) {
    const auto outer_thread = std::this_thread::get_id();
    // One item: run at once on the calling worker.
    auto one = pool->map_indexed<std::thread::id>(
        1, [](std::size_t) { return std::this_thread::get_id(); });
    // A single-item map returns a result computed on the same thread as the outer item.
    EXPECT_EQ(one[0], outer_thread);
    auto inner = pool->map_indexed<int>(8, [&](std::size_t j) {
      EXPECT_EQ(WalkPool::current(), pool.get());
      // Inner values are i*100 + j for j from 0 to 7, which sum to 800i + 28.
      return int(i * 100 + j);
    });
    int sum = 0;
    for (int v : inner) sum += v;
    return sum;
  });
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 800 * i + 28);
}

// Every worker is busy in an outer item and each of them nests twice more: if a nested map
// waited for idle workers instead of taking part, this would never finish.
TEST(WalkPool, DeeplyNestedMapsDoNotDeadlock) {
  auto pool = WalkPool::build(2, nullptr);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> leaves{0};
  auto out = pool->map_indexed<int>(6, [&](std::size_t) {
    auto mid = pool->map_indexed<int>(5, [&](std::size_t) {
      auto leaf = pool->map_indexed<int>(4, [&](std::size_t) {
        leaves.fetch_add(1);
        return 1;
      });
      return int(leaf.size());
    });
    int sum = 0;
    for (int v : mid) sum += v;
    return sum;
  });
  // Each outer item counts 5 mid items of 4 leaves, 20 in all; over 6 outer items that is 120
  // leaves.
  for (int v : out) EXPECT_EQ(v, 20);
  EXPECT_EQ(leaves.load(), 120);
}

TEST(WalkPool, NestedFailureReachesTheOuterCaller) {
  auto pool = WalkPool::build(3, nullptr);
  ASSERT_NE(pool, nullptr);
  EXPECT_THROW(pool->map_indexed<int>(6,
                                      [&](std::size_t i) {
                                        auto r = pool->map_indexed<int>(6, [&](std::size_t j) {
                                          // Only outer item 2's inner item 3 throws. The exception
                                          // must pass up through the inner map and then the outer
                                          // one.
                                          if (i == 2 && j == 3) throw std::runtime_error("x");
                                          return 0;
                                        });
                                        return int(r.size());
                                      }),
               std::runtime_error);
  // The same pool still maps correctly after the nested failure.
  EXPECT_EQ(pool->map_indexed<int>(3, [](std::size_t i) { return int(i); })[2], 2);
}

TEST(WalkPool, MapFromAWorkerOfAnotherPoolRunsThere) {
  auto a = WalkPool::build(2, nullptr);
  auto b = WalkPool::build(3, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto out = a->map_indexed<int>(5, [&](std::size_t i) {
    EXPECT_EQ(WalkPool::current(), a.get());
    auto inner = b->map_indexed<int>(7, [&](std::size_t j) {
      // Inside b's items, current() reports b even though the map was issued from a worker of a.
      EXPECT_EQ(WalkPool::current(), b.get());
      return int(i * 10 + j);
    });
    int sum = 0;
    for (int v : inner) sum += v;
    return sum;
  });
  // The inner sum over j from 0 to 6 of 10i + j is 70i + 21.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], 70 * i + 21);
}

// Pool A has one worker. Its item 0 maps on pool B, whose items wait for A's item 1. Only a
// waiting worker that keeps running its own pool's work lets item 1 run at all.
TEST(WalkPool, WorkerWaitingOnAnotherPoolKeepsItsOwnPoolGoing) {
  auto a = WalkPool::build(1, nullptr);
  auto b = WalkPool::build(2, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::atomic<bool> item1_ran{false};
  a->map_indexed<int>(2, [&](std::size_t i) {
    if (i == 0) {
      b->map_indexed<int>(3, [&](std::size_t) {
        // Each of b's items blocks until a's item 1 has run. With a's only worker waiting in this
        // map, item 1 can run only if that worker keeps taking a's work.
        EXPECT_TRUE(eventually([&] { return item1_ran.load(); }));
        return 0;
      });
    } else {
      item1_ran = true;
    }
    return 0;
  });
  EXPECT_TRUE(item1_ran.load());
}

// Workers of two pools waiting on each other's jobs at the same time.
TEST(WalkPool, CrossPoolMapsInBothDirections) {
  auto a = WalkPool::build(2, nullptr);
  auto b = WalkPool::build(2, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  auto around = [](WalkPool& outer, WalkPool& inner) {
    auto out = outer.map_indexed<int>(8, [&](std::size_t i) {
      // Each outer item sums i + j over j from 0 to 7, giving 8i + 28.
      auto r = inner.map_indexed<int>(8, [&](std::size_t j) { return int(i + j); });
      int sum = 0;
      for (int v : r) sum += v;
      return sum;
    });
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 8 * i + 28);
  };
  // Two outside threads map in opposite directions at the same time, over 20 rounds.
  for (int round = 0; round < 20; ++round) {
    std::thread t1([&] { around(*a, *b); });
    std::thread t2([&] { around(*b, *a); });
    t1.join();
    t2.join();
  }
}

// Many outside threads map on one pool at once, some of them nesting; every result is
// compared with the value a single thread computes. This is the test to run under TSan.
TEST(WalkPool, ManyCallersStress) {
  auto pool = WalkPool::build(4, nullptr);
  ASSERT_NE(pool, nullptr);
  constexpr int kCallers = 8;
#ifdef TOLM_TEST_TSAN
  // Fewer rounds under ThreadSanitizer.
  constexpr int kRounds = 60;
#else
  constexpr int kRounds = 300;
#endif
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int r = 0; r < kRounds; ++r) {
        // n ranges from 0 to 69 and differs between callers and rounds, empty maps included.
        const std::size_t n = static_cast<std::size_t>((c * 7 + r * 13) % 70);
        std::vector<std::uint64_t> out;
        // Every tenth round nests. The inner values 3i, 3i+1 and 3i+2 sum to 9i + 3.
        if (r % 10 == 3) {
          out = pool->map_indexed<std::uint64_t>(n, [&](std::size_t i) {
            auto inner = pool->map_indexed<std::uint64_t>(
                3, [&](std::size_t j) { return std::uint64_t{i} * 3 + j; });
            return inner[0] + inner[1] + inner[2];
          });
          for (std::size_t i = 0; i < n; ++i) {
            if (out[i] != 9 * std::uint64_t{i} + 3) wrong.fetch_add(1);
          }
        } else {
          out = pool->map_indexed<std::uint64_t>(n, [&](std::size_t i) {
            // The caller index c, which is below 1000, is folded into each value, so a result
            // delivered to the wrong caller would not match.
            return std::uint64_t{i} * 1000 + static_cast<std::uint64_t>(c);
          });
          for (std::size_t i = 0; i < n; ++i) {
            if (out[i] != std::uint64_t{i} * 1000 + static_cast<std::uint64_t>(c)) {
              wrong.fetch_add(1);
            }
          }
        }
        // A result vector of the wrong length also counts as wrong.
        if (out.size() != n) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(WalkPool, BuildAndDropRepeatedly) {
  for (int i = 0; i < 50; ++i) {
    // Pool sizes from 1 to 4; every other pool is dropped without ever mapping.
    auto pool = WalkPool::build(1 + i % 4, nullptr);
    ASSERT_NE(pool, nullptr);
    if (i % 2 == 0) pool->map_indexed<int>(5, [](std::size_t j) { return int(j); });
  }
}

// ---------------------------------------------------------------------------------------------
// walk_pool cache. The cache is process-wide, so each test compares with what it found.

TEST(WalkPoolCache, SameRequestReusesThePool) {
  if (processors() < 2) GTEST_SKIP() << "needs at least 2 processors";
  auto first = walk_pool(2);
  ASSERT_NE(first, nullptr);
  // The build count is taken after the first request, so a second identical request must leave it
  // unchanged.
  const auto built = walk_pool_cache_info_for_testing().pools_built;
  auto second = walk_pool(2);
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(walk_pool_cache_info_for_testing().pools_built, built);
  const auto info = walk_pool_cache_info_for_testing();
  EXPECT_TRUE(info.has_pool);
  EXPECT_EQ(info.threads, 2u);
  EXPECT_EQ(info.workers, 2u);
  // The cache records the pid of the process that built the pool.
  EXPECT_EQ(info.pid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(first->workers(), 2u);
}

TEST(WalkPoolCache, RequestsAreCappedAtTheProcessorCount) {
  const std::size_t p = processors();
  if (p < 2) GTEST_SKIP() << "needs at least 2 processors";
  // A request of 8 times the processor count is capped to p workers.
  auto big = walk_pool(std::uint64_t{p} * 8);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->workers(), p);
  EXPECT_EQ(walk_pool_cache_info_for_testing().threads, p);
  // Any request of p or more is the same n and shares the pool.
  EXPECT_EQ(walk_pool(p).get(), big.get());
  // The capped request is p, so even the largest possible request reuses the same pool.
  EXPECT_EQ(walk_pool(kMax).get(), big.get());
}

TEST(WalkPoolCache, OtherCountBuildsANewPoolWhileTheOldOneLivesOn) {
  // Three processors are needed so that a request for 3 is not capped down to 2.
  if (processors() < 3) GTEST_SKIP() << "needs at least 3 processors";
  auto two = walk_pool(2);
  ASSERT_NE(two, nullptr);
  const auto built = walk_pool_cache_info_for_testing().pools_built;
  auto three = walk_pool(3);
  ASSERT_NE(three, nullptr);
  EXPECT_NE(three.get(), two.get());
  EXPECT_EQ(three->workers(), 3u);
  EXPECT_EQ(walk_pool_cache_info_for_testing().pools_built, built + 1);
  EXPECT_EQ(walk_pool_cache_info_for_testing().threads, 3u);
  // The retired pool still works for the walk that holds it.
  auto out = two->map_indexed<int>(20, [](std::size_t i) { return int(i); });
  EXPECT_EQ(out[19], 19);
  // Only this test still holds the old pool.
  EXPECT_EQ(two.use_count(), 1);  // the cache let go of it
  // Going back to 2 builds again: alternating requests rebuild at every change.
  auto two_again = walk_pool(2);
  ASSERT_NE(two_again, nullptr);
  EXPECT_NE(two_again.get(), two.get());
  EXPECT_EQ(walk_pool_cache_info_for_testing().pools_built, built + 2);
}

TEST(WalkPoolCache, NiceSettingIsReadOnlyWhenBuilding) {
  if (processors() < 3) GTEST_SKIP() << "needs at least 3 processors";
  struct NiceCase {
    const char* id;
    std::optional<std::string> value;
    bool hook;
  };
  // A nice value of 0 (padded with spaces too) means no start hook. Any other value, including
  // unset or malformed input, which fall back to the default of 10, installs one.
  const std::vector<NiceCase> cases = {
      {"zero", "0", false},          {"ten", "10", true},       {"one", "1", true},
      {"unset", std::nullopt, true}, {"malformed", "no", true}, {"padded zero", " 0 ", false},
  };
  std::uint64_t n = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Alternates between 2 and 3 so that every case builds a fresh pool.
    n = (n == 2) ? 3 : 2;  // a different n each time, so that a pool is built
    const std::uint64_t nice =
        parse_setting(c.value ? c.value->c_str() : nullptr, kDefaultWalkNice);
    auto pool = walk_pool(n, nice);
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->has_start_hook(), c.hook);
    EXPECT_EQ(walk_pool_cache_info_for_testing().start_hook, c.hook);
    // Reuse does not read the setting again.
    auto again = walk_pool(n, c.hook ? 0 : 5);
    EXPECT_EQ(again.get(), pool.get());
    EXPECT_EQ(again->has_start_hook(), c.hook);
  }
}

TEST(WalkPoolCache, FailedBuildLeavesTheCacheAsItWas) {
  if (processors() < 3) GTEST_SKIP() << "needs at least 3 processors";
  auto two = walk_pool(2);
  ASSERT_NE(two, nullptr);
  const auto before = walk_pool_cache_info_for_testing();
  // Makes the next build fail after one worker has started.
  walk_pool_fail_thread_start_for_testing(1);
  // The failed build returns null. The cache keeps the 2-worker pool and the build count stays the
  // same.
  EXPECT_EQ(walk_pool(3), nullptr);
  const auto after = walk_pool_cache_info_for_testing();
  EXPECT_TRUE(after.has_pool);
  EXPECT_EQ(after.threads, 2u);
  EXPECT_EQ(after.pools_built, before.pools_built);
  EXPECT_EQ(walk_pool(2).get(), two.get());
  // The next request tries again and succeeds.
  auto three = walk_pool(3);
  ASSERT_NE(three, nullptr);
  EXPECT_EQ(three->workers(), 3u);
}

TEST(WalkPoolCache, CacheHitsFromManyThreadsShareOnePool) {
  if (processors() < 2) GTEST_SKIP() << "needs at least 2 processors";
  auto pool = walk_pool(2);
  ASSERT_NE(pool, nullptr);
  std::atomic<int> other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Eight threads request 200 times each, and every request must return the one cached pool.
        auto h = walk_pool(2);
        if (h.get() != pool.get()) other.fetch_add(1);
        h->map_indexed<int>(4, [](std::size_t j) { return int(j); });
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(other.load(), 0);
}

// Walks asking for different counts at once: the cache flips between two pools while other
// threads are still mapping on the one they got. Each handle must keep its pool working.
TEST(WalkPoolCache, ChangingRequestsWhileOtherWalksRun) {
  if (processors() < 3) GTEST_SKIP() << "needs at least 3 processors";
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // n alternates between 2 and 3 per thread and per iteration, so concurrent threads keep
        // asking for different counts.
        const std::uint64_t n = 2 + static_cast<std::uint64_t>((t + i) % 2);
        auto pool = walk_pool(n);
        // A pool of the wrong size counts as wrong, and the map on it is skipped.
        if (pool == nullptr || pool->workers() != n) {
          wrong.fetch_add(1);
          continue;
        }
        auto out = pool->map_indexed<int>(16, [](std::size_t j) { return int(j) * 3; });
        for (int j = 0; j < 16; ++j) {
          if (out[j] != j * 3) wrong.fetch_add(1);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

#ifndef TOLM_TEST_TSAN  // TSan stops a child that starts threads after a multithreaded fork
TEST(WalkPoolCache, ForkedChildAbandonsTheInheritedPool) {
  if (processors() < 2) GTEST_SKIP() << "needs at least 2 processors";
  auto parent_pool = walk_pool(2);
  ASSERT_NE(parent_pool, nullptr);
  parent_pool->map_indexed<int>(8, [](std::size_t i) { return int(i); });
  const auto parent_built = walk_pool_cache_info_for_testing().pools_built;
  // Forks after the parent's pool workers are running, so the child inherits the pool object but
  // not its threads.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(20);  // a hang shows up as a killed child, not a stuck test
    int code = 0;
    // The child's first request must build a new pool, recorded under the child's pid. Each exit
    // code from 1 to 6 marks a different failed check.
    auto fresh = walk_pool(2);
    const auto info = walk_pool_cache_info_for_testing();
    if (fresh == nullptr)
      code = 1;
    else if (fresh.get() == parent_pool.get())
      code = 2;
    else if (info.pid != static_cast<std::uint32_t>(getpid()))
      code = 3;
    else if (info.pools_built != parent_built + 1)
      code = 4;
    else if (fresh->map_indexed<int>(16, [](std::size_t i) { return int(i); })[15] != 15)
      code = 5;
    else if (walk_pool(2).get() != fresh.get())
      code = 6;
    // Using the inherited pool would wait for workers that do not exist: it refuses.
    if (code == 0) {
      try {
        // Mapping on the inherited pool must throw InternalFailure; exit code 7 means it returned
        // instead.
        parent_pool->map_indexed<int>(2, [](std::size_t i) { return int(i); });
        code = 7;
      } catch (const InternalFailure&) {
      }
    }
    parent_pool.reset();  // dropping it must not join the parent's workers
    fresh.reset();
    // _exit ends the child without running atexit handlers or static destructors.
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that did not exit normally was killed, for example by the alarm.
  ASSERT_TRUE(WIFEXITED(status)) << "child was killed (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool is untouched.
  EXPECT_EQ(walk_pool(2).get(), parent_pool.get());
}
#endif

}  // namespace
}  // namespace tolm

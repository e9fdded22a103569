// bounded_map_test.cc: BoundedMemo at small limits: emptied whole at the entry count (taken
// before a replacement) and at the byte budget, the byte count kept exact across replacements
// and emptyings, a value larger than the budget stored alone; capacity kept; and no entry lost
// or found wrongly across the shards, against a std::map.
#include "base/bounded_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace tolm {
namespace {

using Memo = BoundedMemo<std::uint64_t, std::string>;

struct Put {
  std::uint64_t key;
  std::size_t bytes;
};

TEST(BoundedMemo, PutsInOrder) {
  const MemoLimit limit{3, 10};
  struct Case {
    const char* name;
    std::vector<Put> puts;
    std::vector<std::uint64_t> keys_after;  // sorted
    std::size_t bytes_after;
  };
  const Case cases[] = {
      {"below both limits", {{1, 2}, {2, 3}, {3, 4}}, {1, 2, 3}, 9},
      {"the fourth entry empties", {{1, 1}, {2, 1}, {3, 1}, {4, 1}}, {4}, 1},
      {"a replacement at the count empties too", {{1, 1}, {2, 1}, {3, 1}, {3, 2}}, {3}, 2},
      {"a replacement below the count keeps the rest", {{1, 4}, {2, 4}, {1, 1}}, {1, 2}, 5},
      {"bytes up to the budget", {{1, 4}, {2, 6}}, {1, 2}, 10},
      {"one byte past the budget empties", {{1, 4}, {2, 7}}, {2}, 7},
      {"a replacement's old bytes do not count", {{1, 6}, {2, 3}, {1, 7}}, {1, 2}, 10},
      {"a value past the budget is stored alone", {{1, 2}, {2, 11}}, {2}, 11},
      {"and the next put empties it", {{1, 11}, {2, 1}}, {2}, 1},
      {"empty values count as entries", {{1, 0}, {2, 0}, {3, 0}, {4, 0}}, {4}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Memo t(limit);
    for (const Put& p : c.puts) {
      const std::string& stored = t.put(p.key, std::string(p.bytes, 'x'));
      EXPECT_EQ(stored.size(), p.bytes);
      EXPECT_EQ(&stored, t.find(p.key));
    }
    std::vector<std::uint64_t> keys;
    std::size_t sum = 0;
    for (std::uint64_t k = 0; k < 8; ++k)
      if (const std::string* v = t.find(k)) {
        keys.push_back(k);
        sum += v->size();
      }
    EXPECT_EQ(keys, c.keys_after);
    EXPECT_EQ(t.size(), keys.size());
    EXPECT_EQ(t.held(), c.bytes_after);
    EXPECT_EQ(sum, t.held());
  }
}

TEST(BoundedMemo, ValueBytesCountItemsOfTheirType) {
  BoundedMemo<std::uint64_t, std::vector<std::uint32_t>> t(MemoLimit{10, 100});
  t.put(1, std::vector<std::uint32_t>(5));
  EXPECT_EQ(t.held(), 20u);
  BoundedMemo<std::uint64_t, bool> flags(MemoLimit{10, 0});  // no items: no bytes
  flags.put(1, true);
  flags.put(2, false);
  EXPECT_EQ(flags.size(), 2u);
  EXPECT_EQ(flags.held(), 0u);
}

TEST(BoundedMemo, EmptyingKeepsTheCapacity) {
  Memo t(MemoLimit{5000, 1 << 20});
  for (std::uint64_t k = 0; k < 5000; ++k) t.put(k, "ab");
  const std::size_t capacity = t.capacity();
  t.put(5000, "ab");  // empties, then stores this one
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.capacity(), capacity);
}

// Many keys, spread over every shard, with replacements and an emptying in the middle.
TEST(BoundedMemo, MatchesAMap) {
  constexpr std::size_t kLimit = 50000;
  Memo t(MemoLimit{kLimit, ~std::size_t{0}});
  std::map<std::uint64_t, std::string> model;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 120000; ++i) {
    const std::uint64_t k = rng() % 70000;
    std::string v(rng() % 3, static_cast<char>('a' + i % 26));
    if (model.size() >= kLimit) model.clear();
    model[k] = v;
    t.put(k, std::move(v));
    ASSERT_EQ(t.size(), model.size());
  }
  for (std::uint64_t k = 0; k < 70000; ++k) {
    const auto it = model.find(k);
    const std::string* got = t.find(k);
    ASSERT_EQ(got != nullptr, it != model.end()) << k;
    if (got) {
      ASSERT_EQ(*got, it->second);
    }
  }
}

}  // namespace
}  // namespace tolm

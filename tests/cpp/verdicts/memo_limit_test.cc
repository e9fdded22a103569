// memo_limit_test.cc: memo_put at small limits: emptied whole at the entry count (taken
// before a replacement) and at the byte budget, the byte count kept exact across
// replacements and emptyings, a value larger than the budget stored alone.
#include "verdicts/memo_limit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/keyed_map.h"

namespace tolm {
namespace {

using Table = KeyedMap<std::uint64_t, std::string>;

// One call of memo_put: the key and the length of its value, a string of that many 'x'.
struct Put {
  std::uint64_t key;
  std::size_t bytes;
};

TEST(MemoLimit, PutsInOrder) {
  // The entry count is 3 and the byte budget 10. With {1,4} then {2,7}, 11 bytes exceeds 10, so
  // the table empties and 2 is stored alone at 7; with {1,6}, {2,3}, {1,7}, the count becomes 9 -
  // 6 + 7 = 10, so both keys stay.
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
    Table t;
    std::size_t bytes = 0;
    for (const Put& p : c.puts) {
      // memo_put returns a reference to the value now held in the table, not to its argument.
      const std::string& stored = memo_put(t, bytes, limit, p.key, std::string(p.bytes, 'x'));
      EXPECT_EQ(stored.size(), p.bytes);
      EXPECT_EQ(&stored, &t.at(p.key));
    }
    std::vector<std::uint64_t> keys;
    std::size_t sum = 0;
    for (const auto& [k, v] : t) {
      keys.push_back(k);
      sum += v.size();
    }
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys_after);
    EXPECT_EQ(bytes, c.bytes_after);
    // The running byte count must equal the stored sizes after every emptying and replacement.
    EXPECT_EQ(sum, bytes);
  }
}

TEST(MemoLimit, ValueBytesCountItemsOfTheirType) {
  KeyedMap<std::uint64_t, std::vector<std::uint32_t>> t;
  std::size_t bytes = 0;
  memo_put(t, bytes, MemoLimit{10, 100}, 1, std::vector<std::uint32_t>(5));
  // Five uint32_t items count as 5 * 4 = 20 bytes.
  EXPECT_EQ(bytes, 20u);
}

TEST(MemoLimit, EmptyingKeepsTheCapacity) {
  Table t;
  std::size_t bytes = 0;
  t.reserve(1000);
  const std::size_t buckets = t.bucket_count();
  // Put 500 meets 500 entries and empties the table, leaving keys 500 to 599; the buckets reserved
  // for 1000 must not shrink.
  for (std::uint64_t k = 0; k < 600; ++k) memo_put(t, bytes, MemoLimit{500, 1 << 20}, k, "ab");
  EXPECT_EQ(t.size(), 100u);
  EXPECT_EQ(t.bucket_count(), buckets);
}

}  // namespace
}  // namespace tolm

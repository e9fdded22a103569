// ConfigMap and its KeyStore: keys of growing remainders sharing their bytes, against a map
// that keeps a full copy of every key; the entry limit and the byte budget; emptying.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "verdicts/config_map.h"
#include "verdicts/key_store.h"

namespace tolm {
namespace {

using Map = ConfigMap<std::uint32_t>;
constexpr std::size_t kNoLimit = std::size_t{1} << 40;

std::uint32_t find_or(const Map& m, const ConfigProbe& p, std::uint32_t none = ~0u) {
  const std::uint32_t* v = m.find(p);
  return v ? *v : none;
}

TEST(ConfigMap, EntryLimitEmptiesBeforeTheInsert) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // inserted first, at kidx 0
    std::string key;                  // then this one, at kidx 1
    std::size_t limit;
    std::size_t size_after;
  } cases[] = {
      {"below the limit", {"ab", "cd"}, "ef", 3, 3},
      {"at the limit", {"ab", "cd", "ef"}, "gh", 3, 1},
      {"at the limit, a long key", {"ab", "0123456789ab", "ef"}, "0123456789abcd", 3, 1},
      {"an empty remainder", {"ab"}, "", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m(c.limit, kNoLimit);
    for (const auto& k : c.before) m.put(m.probe(0, k), 1);
    m.put(m.probe(1, c.key), 2);
    EXPECT_EQ(m.size(), c.size_after);
    EXPECT_EQ(find_or(m, m.probe(1, c.key)), 2u);
  }
}

TEST(ConfigMap, LastWriteWinsAndTheLimitCountsBeforeTheLookup) {
  Map m(10, kNoLimit);
  const std::string long_key(40, 'x');
  for (const std::string& bytes : {std::string("abc"), long_key}) {
    m.put(m.probe(0, bytes), 1);
    m.put(m.probe(1, bytes), 2);  // same bytes, another node
    m.put(m.probe(0, bytes), 3);  // last write wins
  }
  EXPECT_EQ(m.size(), 4u);
  EXPECT_EQ(find_or(m, m.probe(0, "abc")), 3u);
  EXPECT_EQ(find_or(m, m.probe(1, "abc")), 2u);
  EXPECT_EQ(find_or(m, m.probe(0, long_key)), 3u);
  EXPECT_EQ(find_or(m, m.probe(0, long_key.substr(1))), ~0u);
  // At its limit the map is emptied even for a key it holds.
  Map full(2, kNoLimit);
  full.put(full.probe(0, "abc"), 1);
  full.put(full.probe(1, "abc"), 2);
  full.put(full.probe(0, "abc"), 4);
  EXPECT_EQ(full.size(), 1u);
  EXPECT_EQ(find_or(full, full.probe(1, "abc")), ~0u);
}

// One holder growing its remainder a byte at a time, with a key per length: the keys share
// one run, so the store holds O(L) bytes, where copies would take L^2 / 2.
TEST(ConfigMap, TheKeysOfAGrowingRemainderShareTheirBytes) {
  Map m(kNoLimit, kNoLimit);
  KeyCursor cur;
  std::string rem;
  constexpr std::size_t kLen = 20000;
  for (std::size_t i = 0; i < kLen; ++i) {
    rem.push_back(static_cast<char>('a' + i % 26));
    const ConfigProbe p = m.probe(7, rem, cur);
    ASSERT_EQ(m.find(p), nullptr);
    m.put(p, static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(m.size(), kLen);
  EXPECT_LT(m.key_bytes(), 4 * kLen + 64 * 1024);
  // Every key is found by identity through the cursor, and by bytes without one.
  KeyCursor other;
  for (std::size_t n : {std::size_t{1}, std::size_t{9}, std::size_t{4096}, kLen}) {
    const std::string_view bytes(rem.data(), n);
    EXPECT_EQ(find_or(m, m.probe(7, bytes)), n - 1) << n;
    EXPECT_EQ(find_or(m, m.probe(8, bytes)), ~0u) << n;
    EXPECT_EQ(find_or(m, m.probe(7, bytes, other)), n - 1) << n;
  }
}

// Two holders on one run (a scratch copy of a session's cursor, as session_validate makes):
// one appends, the other catches up over the same bytes, or starts a run of its own where its
// bytes differ. Every key stays findable by its bytes.
TEST(ConfigMap, CursorsCatchUpOrBranch) {
  struct Case {
    const char* name;
    std::string base, scratch_more, session_more;
  } cases[] = {
      {"session takes the scratch's bytes", "0123456789", "abcdef", "abc"},
      {"session goes past them", "0123456789", "abc", "abcdefgh"},
      {"session branches", "0123456789", "abcdef", "abX"},
      {"short base", "01", "23456789ab", "23456789abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m(kNoLimit, kNoLimit);
    KeyCursor session;
    m.put(m.probe(0, c.base, session), 1);
    KeyCursor scratch = session;
    const std::string s1 = c.base + c.scratch_more;
    m.put(m.probe(0, s1, scratch), 2);
    const std::string s2 = c.base + c.session_more;
    const ConfigProbe p = m.probe(0, s2, session);
    if (s1.compare(0, s2.size(), s2) == 0 && s2.size() <= s1.size()) {
      EXPECT_NE(p.run, nullptr);  // found the scratch's run, by identity
    }
    m.put(p, 3);
    EXPECT_EQ(find_or(m, m.probe(0, c.base)), 1u);
    EXPECT_EQ(find_or(m, m.probe(0, s1)), 2u);
    EXPECT_EQ(find_or(m, m.probe(0, s2)), 3u);
  }
}

// A holder that finds another's key by its bytes takes that key's run: its next lookup of the
// same bytes is an identity, and its next key goes on in the run (or branches where it differs).
TEST(ConfigMap, AHolderTakesTheRunOfAKeyItFound) {
  Map m(kNoLimit, kNoLimit);
  KeyCursor a, b;
  std::string rem = "0123456789abcdefghij";
  m.put(m.probe(0, rem, a), 1);
  const std::size_t held = m.key_bytes();
  ConfigProbe p = m.probe(0, rem, b);
  EXPECT_EQ(p.run, nullptr);  // b has no run yet: a byte compare
  EXPECT_EQ(find_or(m, p), 1u);
  EXPECT_NE(m.probe(0, rem, b).run, nullptr);  // now an identity
  const std::string same = rem + "klmn", other = rem + "KLMN";
  m.put(m.probe(0, same, b), 2);  // b goes on in a's run
  EXPECT_EQ(m.key_bytes(), held);
  KeyCursor a2 = a;  // a copy of a's cursor that follows b's bytes: it catches up over them
  EXPECT_NE(m.probe(0, same, a2).run, nullptr);
  m.put(m.probe(0, other, a), 3);  // a goes on with other bytes: it branches
  EXPECT_EQ(find_or(m, m.probe(0, same)), 2u);
  EXPECT_EQ(find_or(m, m.probe(0, other)), 3u);
  EXPECT_EQ(find_or(m, m.probe(0, rem)), 1u);
}

// A cut (an undo inside the lexeme) keeps the run: the shorter key is found by identity, and a
// different continuation branches into a new run without disturbing the old keys.
TEST(ConfigMap, ACutKeepsTheRunAndADifferentContinuationBranches) {
  Map m(kNoLimit, kNoLimit);
  KeyCursor cur;
  std::string rem = "0123456789abcdef";
  m.put(m.probe(0, rem, cur), 1);
  rem += "ghij";
  m.put(m.probe(0, rem, cur), 2);
  rem.resize(16);
  cur.hash = RemainderHash{};
  cur.run.matched = 16;
  const ConfigProbe back = m.probe(0, rem, cur);
  EXPECT_NE(back.run, nullptr);
  EXPECT_EQ(find_or(m, back), 1u);
  rem += "XYZW";
  m.put(m.probe(0, rem, cur), 3);
  EXPECT_EQ(find_or(m, m.probe(0, "0123456789abcdefghij")), 2u);
  EXPECT_EQ(find_or(m, m.probe(0, "0123456789abcdefXYZW")), 3u);
  EXPECT_EQ(find_or(m, m.probe(0, "0123456789abcdef")), 1u);
}

// The budget bounds what the store holds: long keys of many holders fill it, and the insert
// that would pass it empties the map first. A key larger than the budget is stored alone.
TEST(ConfigMap, ByteBudgetBoundsTheStore) {
  constexpr std::size_t kBudget = 256 * 1024;
  Map m(kNoLimit, kBudget);
  std::mt19937 rng(5);
  std::size_t empties = 0, last_size = 0;
  for (int holder = 0; holder < 400; ++holder) {
    KeyCursor cur;
    std::string rem(20, static_cast<char>('A' + holder % 26));
    rem += std::to_string(holder);
    for (int step = 0; step < 40; ++step) {
      rem.append(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
      const std::size_t before = m.size();
      m.put(m.probe(holder, rem, cur), 1);
      if (m.size() <= before) ++empties;
      last_size = m.size();
      ASSERT_LE(m.key_bytes(), kBudget);
      ASSERT_EQ(find_or(m, m.probe(holder, rem)), 1u);
    }
  }
  EXPECT_GT(empties, 0u);
  EXPECT_GT(last_size, 0u);
  const std::string huge(kBudget + 1, 'h');
  m.put(m.probe(1, huge), 9);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(find_or(m, m.probe(1, huge)), 9u);
}

// Emptying frees the key bytes and retires every cursor: keys made after it with an old cursor
// are stored in new runs and found.
TEST(ConfigMap, ClearFreesTheBytesAndRetiresCursors) {
  Map m(kNoLimit, kNoLimit);
  KeyCursor cur;
  std::string rem(5000, 'q');
  m.put(m.probe(3, rem, cur), 1);
  EXPECT_GT(m.key_bytes(), 5000u);
  m.clear();
  EXPECT_EQ(m.key_bytes(), 0u);
  EXPECT_TRUE(m.empty());
  EXPECT_EQ(m.probe(3, rem, cur).run, nullptr);
  rem += "more";
  m.put(m.probe(3, rem, cur), 2);
  EXPECT_EQ(find_or(m, m.probe(3, rem)), 2u);
  EXPECT_EQ(find_or(m, m.probe(3, rem.substr(0, 5000))), ~0u);
}

// Random holders growing, cutting and replacing their remainders, with puts, finds and
// clears, against a std::map of full copies under the same entry limit.
TEST(ConfigMap, MatchesAMapOfCopies) {
  for (std::size_t limit : {std::size_t{50}, std::size_t{100000}}) {
    SCOPED_TRACE(limit);
    Map m(limit, kNoLimit);
    std::map<std::pair<std::uint32_t, std::string>, std::uint32_t> model;
    struct Holder {
      std::string rem;
      KeyCursor cur;
      std::uint32_t kidx = 0;
    };
    std::vector<Holder> hs(6);
    std::mt19937 rng(11);
    for (int op = 0; op < 60000; ++op) {
      Holder& h = hs[rng() % hs.size()];
      switch (rng() % 10) {
        case 0:  // replaced: a lexeme closed
          h.rem.assign(rng() % 12, static_cast<char>('a' + rng() % 3));
          h.cur = KeyCursor{};
          h.kidx = rng() % 4;
          break;
        case 1:  // cut back
          if (!h.rem.empty()) {
            h.rem.resize(rng() % h.rem.size());
            h.cur.hash = RemainderHash{};
            if (h.cur.run.matched > h.rem.size()) h.cur.run.matched = h.rem.size();
          }
          break;
        case 2:
          if (rng() % 50 == 0) {
            m.clear();
            model.clear();
          }
          break;
        default:  // grows, then a put or a find
          h.rem.append(rng() % 5, static_cast<char>('a' + rng() % 3));
          break;
      }
      const ConfigProbe p = m.probe(h.kidx, h.rem, h.cur);
      const auto it = model.find({h.kidx, h.rem});
      ASSERT_EQ(find_or(m, p), it == model.end() ? ~0u : it->second) << op;
      if (rng() % 2) {
        const auto v = static_cast<std::uint32_t>(op);
        if (model.size() >= limit) model.clear();
        model[{h.kidx, h.rem}] = v;
        m.put(p, v);
        ASSERT_EQ(m.size(), model.size()) << op;
      }
    }
    for (const auto& [key, v] : model) ASSERT_EQ(find_or(m, m.probe(key.first, key.second)), v);
  }
}

}  // namespace
}  // namespace tolm

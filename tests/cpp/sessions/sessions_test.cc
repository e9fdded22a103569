// The session kernel below the surface: the undo records an accept writes, the step at every
// kernel width, and the limits of the configuration maps (entries and key bytes), which are
// too big to reach from Python.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sessions/bindings.h"
#include "sessions/config_maps.h"
#include "sessions/session_accept.h"
#include "sessions/session_store.h"
#include "sessions/session_tables.h"
#include "sessions/status.h"
#include "sessions/undo_log.h"
#include "sessions/ab_grammar.h"
#include "test_support.h"
#include "verdicts/interning.h"
#include "verdicts/lalr_support.h"

// session_new takes the session tables' read lock before the session store, session_accept and
// session_validate take it after the memos mutex: the two orders of the lock block in
// verdict_tables.h. They cannot deadlock because every caller holds the interpreter lock from
// start to end, so no two of them run at once; these tests have no interpreter and run on one
// thread, so ThreadSanitizer's lock-order report for that pair is expected here.
// (The runtime looks the hook up by name, so it must be visible despite the hidden default.)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "deadlock:tolm::session_new\n";
}

namespace tolm {
namespace {

using test_support::AbGrammar;

template <class WidthT>
class SessionWidthTest : public ::testing::Test {};
TYPED_TEST_SUITE(SessionWidthTest, test_support::Widths);

TYPED_TEST(SessionWidthTest, LogEntriesHoldTheSuffixPastTheCommonPrefix) {
  constexpr int W = TypeParam::value;
  AbGrammar<W> g;
  const std::vector<std::uint32_t> start{0, 3};
  struct Case {
    const char* name;
    std::vector<std::int64_t> tokens;
    std::vector<std::uint32_t> chain;   // after the last token
    std::vector<std::uint32_t> suffix;  // of the last token's entry
    std::uint32_t pushed;
    bool remainder_by_length;
  } cases[] = {
      // "a" pending; then "a" closes it: 3 popped, 5 and 7 pushed; "a" again pending
      {"pop and push", {0, 0}, {0, 5, 7}, {3}, 2, true},
      // "b" closes into a shift: nothing popped
      {"push only", {1, 1}, {0, 3, 9}, {}, 1, true},
      // "a" closes and "b" is pending: the new remainder does not begin with the old one
      {"remainder stored", {0, 1}, {0, 5, 7}, {3}, 2, false},
      // the first token from an empty remainder: logged by length 0
      {"first token", {2}, {0, 5, 7}, {3}, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t sid = session_new(*g.obj, start, 99);
    for (std::int64_t t : c.tokens) ASSERT_EQ(session_accept(*g.obj, sid, t) & 1, 1u) << t;
    Session& s = g.session(sid);
    EXPECT_EQ(s.chain, c.chain);
    EXPECT_EQ(s.kidx, g.node(c.chain));
    const LogEntry& e = s.log.back();
    EXPECT_EQ(e.suffix, c.suffix);
    EXPECT_EQ(e.pushed, c.pushed);
    EXPECT_EQ(e.remainder_len != kRemainderStored, c.remainder_by_length);
    if (c.remainder_by_length) EXPECT_TRUE(e.remainder.empty());
    rollback_log(g.obj->session_store, sid, kWholeLog);
    EXPECT_EQ(s.chain, start);
    EXPECT_EQ(s.remainder, "");
    EXPECT_EQ(s.kidx, -1);
    EXPECT_TRUE(s.log.empty());
  }
}

TYPED_TEST(SessionWidthTest, ValidateMatchesAcceptOneByOne) {
  constexpr int W = TypeParam::value;
  AbGrammar<W> g;
  const std::vector<std::uint32_t> start{0, 3};
  const std::vector<std::vector<std::int64_t>> runs = {
      {0, 0, 1, 1}, {1, 0}, {2, 2, 2}, {0, 3}, {-1}, {1, 1, 0, 2}};
  for (const auto& run : runs) {
    const std::uint64_t sid = session_new(*g.obj, start, 99);
    const std::uint64_t n = session_validate(*g.obj, sid, run);
    EXPECT_TRUE(g.session(sid).log.empty());
    std::uint64_t accepted = 0;
    for (std::int64_t t : run) {
      if (session_accept(*g.obj, sid, t) == 0) break;
      ++accepted;
    }
    EXPECT_EQ(n, accepted);
  }
}

using Map = KeyedMap<ConfigKey, std::uint32_t>;

TEST(ConfigMaps, InsertsEmptyAtTheEntryLimitAndTheByteBudget) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // keys inserted first (kidx 0)
    std::string key;                  // then this one, kidx 1
    std::size_t limit, budget;
    std::size_t size_after, bytes_after;
  } cases[] = {
      {"below both", {"ab", "cd"}, "ef", 3, 100, 3, 6},
      {"at the entry limit", {"ab", "cd", "ef"}, "gh", 3, 100, 1, 2},
      {"at the budget exactly", {"ab", "cd"}, "ef", 10, 6, 3, 6},
      {"one byte past the budget", {"ab", "cd"}, "efg", 10, 6, 1, 3},
      {"a key longer than the whole budget", {"ab"}, "0123456789", 10, 6, 1, 10},
      {"an empty remainder costs no bytes", {"ab", "cd", "ef"}, "", 10, 6, 4, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map m;
    std::size_t bytes = 0;
    for (const auto& k : c.before) insert_config(m, bytes, ConfigView{0, k}, 1u, c.limit, c.budget);
    insert_config(m, bytes, ConfigView{1, c.key}, 2u, c.limit, c.budget);
    EXPECT_EQ(m.size(), c.size_after);
    EXPECT_EQ(bytes, c.bytes_after);
    EXPECT_EQ(m.find(ConfigView{1, c.key})->second, 2u);
  }
}

TEST(ConfigMaps, ReplacingAKeyAddsNoBytesAndKeepsTheOthers) {
  Map m;
  std::size_t bytes = 0;
  insert_config(m, bytes, ConfigView{0, "abc"}, 1u, 10, 6);
  insert_config(m, bytes, ConfigView{1, "abc"}, 2u, 10, 6);  // same bytes, another node
  insert_config(m, bytes, ConfigView{0, "abc"}, 3u, 10, 6);  // last write wins
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(bytes, 6u);
  EXPECT_EQ(m.find(ConfigView{0, "abc"})->second, 3u);
  EXPECT_EQ(m.find(ConfigView{1, "abc"})->second, 2u);
  // The entry limit applies before the lookup, also to a key already there.
  insert_config(m, bytes, ConfigView{0, "abc"}, 4u, 2, 6);
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(bytes, 3u);
}

// The status memo at its real limits: a full memo (1,000,000 keys), and a memo whose keys
// are one byte short of the 256 MiB budget (the byte count set by hand rather than by
// allocating it), are both emptied by the next new key, which is then the only one.
TEST(StatusMemo, EmptiedAtItsLimits) {
  AbGrammar<1> g;
  Memos<1>& m = g.memos();
  const std::uint32_t k = g.node({0, 3});
  const auto derive = [&](std::string_view rem) {
    return g.obj->session_tables.run_shared([&](const SessionTables<1>& st) {
      return derive_status(g.obj->tables, m, st, k, rem);
    });
  };
  for (std::uint32_t i = 0; i < kStatusMemoLimit - 1; ++i)
    m.status_memo.emplace(ConfigKey(i + 100, ""), ACCEPTING);
  EXPECT_EQ(derive(""), ACTIVE);  // the 1,000,000th key
  EXPECT_EQ(m.status_memo.size(), kStatusMemoLimit);
  EXPECT_EQ(derive("a"), ACTIVE);
  EXPECT_EQ(m.status_memo.size(), 1u);
  EXPECT_EQ(m.status_memo_key_bytes, 1u);

  m.status_memo_key_bytes = kConfigKeyBudget - 1;
  EXPECT_EQ(derive("b"), ACTIVE);  // one byte: exactly at the budget
  EXPECT_EQ(m.status_memo.size(), 2u);
  EXPECT_EQ(derive("ab"), ACTIVE);  // past it
  EXPECT_EQ(m.status_memo.size(), 1u);
  EXPECT_EQ(m.status_memo_key_bytes, 2u);
}

// A memoized status is returned as it stands: the derivation touches neither the advance memo
// nor the end-of-input memo (planted values show it).
TEST(StatusMemo, HitTouchesNoOtherMemo) {
  AbGrammar<1> g;
  Memos<1>& m = g.memos();
  const std::uint32_t k = g.node({0, 3});
  auto derive = [&](std::string_view rem) {
    return g.obj->session_tables.run_shared([&](const SessionTables<1>& st) {
      return derive_status(g.obj->tables, m, st, k, rem);
    });
  };
  EXPECT_EQ(derive("a"), ACTIVE);
  const std::size_t advances = m.advance.size();
  EXPECT_GT(advances, 0u);
  m.status_memo.find(ConfigView{k, "a"})->second = GRAMMAR_END;
  m.advance.clear();
  EXPECT_EQ(derive("a"), GRAMMAR_END);
  EXPECT_TRUE(m.advance.empty());
}

// Bindings at the byte budget, and clear_bindings resetting the count with the map.
TEST(Bindings, ByteBudgetAndClear) {
  AbGrammar<1> g;
  // One entry, so that handle 0 passes the handle check.
  g.obj->tables.entry_store.unguarded().groups.emplace_back();
  g.obj->tables.entry_store.unguarded().ci_bytes.emplace_back();
  g.obj->tables.entry_store.unguarded().ci_bits.emplace_back();
  const std::uint64_t sid = session_new(*g.obj, std::vector<std::uint32_t>{0, 3}, 99);
  ASSERT_EQ(session_accept(*g.obj, sid, 0), kAcceptOk | kAcceptUnbound);
  Memos<1>& m = g.memos();
  m.bindings.emplace(ConfigKey(500, "zz"), 7u);
  m.bindings_key_bytes = kConfigKeyBudget;
  // The whole 64-bit handle is checked, not its low 32 bits.
  EXPECT_THROW(session_bind(*g.obj, sid, std::uint64_t{1} << 32), KernelError);
  EXPECT_EQ(m.bindings.size(), 1u);
  session_bind(*g.obj, sid, 0);
  EXPECT_EQ(m.bindings.size(), 1u);
  EXPECT_EQ(m.bindings_key_bytes, 1u);
  EXPECT_EQ(m.bindings.find(ConfigView{g.node({0, 3}), "a"})->second, 0u);
  EXPECT_EQ(session_stats(*g.obj).binds, 1u);
  EXPECT_EQ(session_accept(*g.obj, sid, 2), kAcceptOk | kAcceptUnbound);
  rollback_log(g.obj->session_store, sid, 1);  // back at the bound configuration
  EXPECT_EQ(session_accept(*g.obj, sid, 2), kAcceptOk | kAcceptUnbound);
  rollback_log(g.obj->session_store, sid, 1);
  const std::uint64_t again = session_new(*g.obj, std::vector<std::uint32_t>{0, 3}, 99);
  EXPECT_EQ(session_accept(*g.obj, again, 0), kAcceptOk);  // another session, same config
  clear_bindings(*g.obj);
  EXPECT_TRUE(m.bindings.empty());
  EXPECT_EQ(m.bindings_key_bytes, 0u);
  EXPECT_EQ(session_stats(*g.obj).binds, 1u);
}

}  // namespace
}  // namespace tolm

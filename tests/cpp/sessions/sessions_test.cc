// The session kernel below the surface: the undo records an accept writes, the step at every
// kernel width, and the limits of the configuration maps (entries and key bytes), which are
// too big to reach from Python.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sessions/ab_grammar.h"
#include "sessions/bindings.h"
#include "sessions/lock_order_suppression.h"
#include "sessions/session_accept.h"
#include "sessions/session_store.h"
#include "sessions/session_tables.h"
#include "sessions/status.h"
#include "sessions/undo_log.h"
#include "test_support.h"
#include "verdicts/interning.h"
#include "verdicts/lalr_support.h"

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
    EXPECT_EQ(std::vector<std::uint32_t>(e.suffix().begin(), e.suffix().end()), c.suffix);
    EXPECT_EQ(e.pushed, c.pushed);
    EXPECT_EQ(e.remainder_len != kRemainderStored, c.remainder_by_length);
    if (c.remainder_by_length) {
      EXPECT_TRUE(!e.undone || e.undone->remainder.empty());
    }
    // A token that popped no state and kept the remainder by length needs nothing apart.
    if (c.remainder_by_length && c.suffix.empty()) {
      EXPECT_EQ(e.undone, nullptr);
    }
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
  const std::vector<std::vector<std::int64_t>> runs = {{0, 0, 1, 1}, {1, 0}, {2, 2, 2},
                                                       {0, 3},       {-1},   {1, 1, 0, 2}};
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

// The status memo at its real entry limit (1,000,000 keys) is emptied by the next new key,
// which is then the only one; and with a small byte budget (the real one, 256 MiB, is tested on
// the map itself) a remainder whose key would pass it empties the memo too.
TEST(StatusMemo, EmptiedAtItsLimits) {
  AbGrammar<1> g;
  Memos<1>& m = g.memos();
  const std::uint32_t k = g.node({0, 3});
  const auto derive = [&](std::string_view rem) {
    return g.obj->session_tables.run_shared(
        [&](const SessionTables<1>& st) { return derive_status(g.obj->tables, m, st, k, rem); });
  };
  for (std::uint32_t i = 0; i < kStatusMemoLimit - 1; ++i)
    m.status_memo.put(m.status_memo.probe(i + 100, ""), ACCEPTING);
  EXPECT_EQ(derive(""), ACTIVE);  // the 1,000,000th key
  EXPECT_EQ(m.status_memo.size(), kStatusMemoLimit);
  EXPECT_EQ(derive("a"), ACTIVE);
  EXPECT_EQ(m.status_memo.size(), 1u);

  m.status_memo = ConfigMap<std::uint8_t>(kStatusMemoLimit, 16384);
  const std::string a(3000, 'a'), b(9000, 'b'), c(5000, 'a');
  EXPECT_EQ(derive(a), ACTIVE);
  EXPECT_EQ(derive(b), ACTIVE);
  EXPECT_EQ(m.status_memo.size(), 2u);
  EXPECT_EQ(derive(c), ACTIVE);  // its block would take the store past the budget
  EXPECT_EQ(m.status_memo.size(), 1u);
  EXPECT_LE(m.status_memo.key_bytes(), 16384u);
}

// A memoized status is returned as it stands: the derivation touches neither the advance memo
// nor the end-of-input memo (planted values show it).
TEST(StatusMemo, HitTouchesNoOtherMemo) {
  AbGrammar<1> g;
  Memos<1>& m = g.memos();
  const std::uint32_t k = g.node({0, 3});
  auto derive = [&](std::string_view rem) {
    return g.obj->session_tables.run_shared(
        [&](const SessionTables<1>& st) { return derive_status(g.obj->tables, m, st, k, rem); });
  };
  EXPECT_EQ(derive("a"), ACTIVE);
  const std::size_t advances = m.advance.size();
  EXPECT_GT(advances, 0u);
  m.status_memo.put(m.status_memo.probe(k, "a"), GRAMMAR_END);
  m.advance.clear();
  EXPECT_EQ(derive("a"), GRAMMAR_END);
  EXPECT_TRUE(m.advance.empty());
}

// Bindings at the entry limit, and clear_bindings freeing the key bytes with the map.
TEST(Bindings, ByteBudgetAndClear) {
  AbGrammar<1> g;
  // One entry, so that handle 0 passes the handle check.
  g.obj->tables.entry_store.unguarded().groups.emplace_back();
  g.obj->tables.entry_store.unguarded().ci_bytes.emplace_back();
  g.obj->tables.entry_store.unguarded().ci_bits.emplace_back();
  const std::uint64_t sid = session_new(*g.obj, std::vector<std::uint32_t>{0, 3}, 99);
  ASSERT_EQ(session_accept(*g.obj, sid, 0), kAcceptOk | kAcceptUnbound);
  Memos<1>& m = g.memos();
  m.bindings = ConfigMap<std::uint32_t>(1, kConfigKeyBudget);
  m.bindings.put(m.bindings.probe(500, "zz"), 7u);
  // The whole 64-bit handle is checked, not its low 32 bits.
  EXPECT_THROW(session_bind(*g.obj, sid, std::uint64_t{1} << 32), KernelError);
  EXPECT_EQ(m.bindings.size(), 1u);
  session_bind(*g.obj, sid, 0);
  EXPECT_EQ(m.bindings.size(), 1u);
  EXPECT_EQ(*m.bindings.find(m.bindings.probe(g.node({0, 3}), "a")), 0u);
  EXPECT_EQ(session_stats(*g.obj).binds, 1u);
  EXPECT_EQ(session_accept(*g.obj, sid, 2), kAcceptOk | kAcceptUnbound);
  rollback_log(g.obj->session_store, sid, 1);  // back at the bound configuration
  EXPECT_EQ(session_accept(*g.obj, sid, 2), kAcceptOk | kAcceptUnbound);
  rollback_log(g.obj->session_store, sid, 1);
  const std::uint64_t again = session_new(*g.obj, std::vector<std::uint32_t>{0, 3}, 99);
  EXPECT_EQ(session_accept(*g.obj, again, 0), kAcceptOk);  // another session, same config
  clear_bindings(*g.obj);
  EXPECT_TRUE(m.bindings.empty());
  EXPECT_EQ(m.bindings.key_bytes(), 0u);
  EXPECT_EQ(session_stats(*g.obj).binds, 1u);
}

}  // namespace
}  // namespace tolm

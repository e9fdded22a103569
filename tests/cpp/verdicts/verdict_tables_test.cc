/*
 * Tests that building a verdicts object cuts or pads its masks and live rows to the object's
 * width, starts every memo, store and counter empty, and records whether the session scanner's
 * transition table is sound. The local build helper runs decode_verdict_tables and then
 * build_verdicts with no lexicon. i32_bytes packs each int little-endian into four chars, and view
 * lends that string's storage as bytes, so the string must stay alive while the tables are
 * decoded.
 */
#include "verdicts/verdict_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sessions/verdicts_object.h"

namespace tolm {
namespace {

// Writes each value as four little-endian bytes: -1 becomes ff ff ff ff, and 2 becomes 02 00 00
// 00.
std::string i32_bytes(const std::vector<std::int32_t>& v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto u = static_cast<std::uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>(u >> (8 * k));
  }
  return out;
}

std::span<const unsigned char> view(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A verdicts object of n_terminals with no LALR states and the given session scanner.
VerdictKernel build(std::uint64_t n_terminals, const std::string& trans,
                    std::vector<std::vector<std::uint64_t>> live, std::int32_t dfa_start,
                    std::vector<std::uint64_t> mask = {}) {
  VerdictArgs a;
  a.trans = view(trans);
  a.n_terminals = n_terminals;
  a.live = std::move(live);
  a.dfa_start = dfa_start;
  a.ignored_mask = mask;
  a.literal_mask = mask;
  DecodedVerdicts d = decode_verdict_tables(a);
  return build_verdicts(std::move(a), std::move(d), std::nullopt);
}

TEST(VerdictTables, MasksAndLiveRowsAreCutOrPaddedToTheWidth) {
  // With 100 terminals the object is asserted to have width 2, so the three-word mask loses the 9,
  // live row {1} is padded to {1, 0}, {1, 2, 3, 4} is cut to {1, 2}, and the empty row stays
  // empty.
  VerdictKernel k = build(100, "", {{1}, {1, 2, 3, 4}, {}}, 0, {7, 8, 9});
  ASSERT_EQ(k.width, 2u);
  // std::get throws if the object was built at any width other than the one named here.
  auto& t = std::get<std::unique_ptr<VerdictsObject<2>>>(k.objects)->tables;
  EXPECT_EQ(t.ignored_mask.words, (std::array<std::uint64_t, 2>{7, 8}));
  EXPECT_EQ(t.literal_mask.words, (std::array<std::uint64_t, 2>{7, 8}));
  ASSERT_EQ(t.scanner.n_states(), 3u);
  EXPECT_EQ(t.scanner.live(0).words, (std::array<std::uint64_t, 2>{1, 0}));
  EXPECT_EQ(t.scanner.live(1).words, (std::array<std::uint64_t, 2>{1, 2}));
  EXPECT_TRUE(t.scanner.live(2).empty());
}

TEST(VerdictTables, ContainersStartEmpty) {
  VerdictKernel k = build(3, "", {}, 0);
  auto& obj = *std::get<std::unique_ptr<VerdictsObject<1>>>(k.objects);
  obj.tables.memos.run([](Memos<1>& m) {
    EXPECT_TRUE(m.nodes.empty() && m.intern.empty() && m.advance.empty() && m.cd.empty() &&
                m.row.empty() && m.bindings.empty() && m.status_memo.empty());
    EXPECT_EQ(m.gen, 0u);
  });
  obj.tables.entry_store.run_shared([](const EntryStore<1>& s) {
    EXPECT_TRUE(s.groups.empty() && s.ci_bytes.empty() && s.ci_bits.empty() && s.by_id.empty());
  });
  obj.session_tables.run_shared([](const SessionTables<1>& s) { EXPECT_FALSE(s.is_set()); });
  obj.session_store.run([](SessionStore& s) {
    // Session ids start at 1, and every counter starts at zero.
    EXPECT_EQ(s.next_sid, 1u);
    EXPECT_EQ(s.fills_hit + s.fills_miss + s.accepts + s.rejects + s.binds, 0u);
  });
}

TEST(VerdictTables, RecordsWhetherTheSessionScannerIsSound) {
  // Two states of 256 entries each, with -1 for a dead byte; 'a' leads to state 1 from either
  // state.
  std::vector<std::int32_t> two_states(512, -1);
  two_states[0 * 256 + 'a'] = 1;
  two_states[1 * 256 + 'a'] = 1;
  struct Case {
    const char* name;
    std::vector<std::int32_t> trans;
    std::size_t rows;
    std::int32_t dfa_start;
    bool ok;
  };
  std::vector<std::int32_t> bad_target = two_states;
  // Index 5 is state 0, byte 5, which now targets a state that does not exist.
  bad_target[5] = 2;
  std::vector<std::int32_t> below_dead = two_states;
  below_dead[5] = -2;
  // 511 entries, which is not a whole number of 256-entry rows.
  std::vector<std::int32_t> short_row(two_states.begin(), two_states.end() - 1);
  const Case cases[] = {
      {"sound", two_states, 2, 1, true},
      {"no states at all", {}, 0, 7, true},
      {"target past the rows", bad_target, 2, 0, false},
      {"entry below -1", below_dead, 2, 0, false},
      {"a short row", short_row, 2, 0, false},
      {"fewer live rows than trans rows", two_states, 1, 0, false},
      {"dfa_start past the rows", two_states, 2, 2, false},
      {"negative dfa_start", two_states, 2, -1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets c.rows live rows of {1}, so the live-row count can be set apart from the
    // trans rows.
    VerdictKernel k = build(2, i32_bytes(c.trans),
                            std::vector<std::vector<std::uint64_t>>(c.rows, {1}), c.dfa_start);
    EXPECT_EQ(std::get<std::unique_ptr<VerdictsObject<1>>>(k.objects)->tables.scanner.sound(),
              c.ok);
  }
}

}  // namespace
}  // namespace tolm

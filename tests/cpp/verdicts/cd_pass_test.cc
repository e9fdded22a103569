// cd_pass_test.cc: the group pass on hand-made tables and groups (the event pick, ignored
// events, the tail kinds, duplicates, the memos it fills), hit_pass_bytes, and Memos.cd: a hit
// takes no entry store lock, and the table is emptied whole at a million entries and at its
// byte budget.
#include "verdicts/cd_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "test_support.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/lalr_support.h"
#include "verdicts/registration.h"
#include "verdicts/rows.h"
#include "verdicts/verdicts_test_support.h"
#include "walk/v7_blob.h"

namespace tolm {
namespace {

using test_support::accept;
using test_support::build_lalr;
using test_support::HandLalr;
using test_support::i32_bytes;
using test_support::shift;
using test_support::terms;

// Terminals a 0, b 1 (literal), ws 2 (ignored, yet shifted in state 1), end 3.
//   state 0: a -> 1, b -> 2      state 1: b -> 2, ws -> 1      state 2: end accepted
constexpr std::uint32_t kA = 0, kB = 1, kWs = 2;

HandLalr ab_tables() {
  HandLalr h;
  h.n_terminals = 4;
  h.end_id = 3;
  h.action = {{shift(1), shift(2), {}, {}}, {{}, shift(2), shift(1), {}}, {{}, {}, {}, accept()}};
  h.gotos = {{-1}, {-1}, {-1}};
  h.prods = {};
  return h;
}

template <int W>
VEvent<W> ev(TermSet<W> mask, std::int64_t ignored_term = -1) {
  return VEvent<W>{mask, ignored_term};
}

template <int W>
VGroup<W> group(std::vector<VEvent<W>> events, std::uint8_t tail_kind,
                std::vector<std::int32_t> ids, TermSet<W> tail_mask = {},
                bool tail_ignored = false) {
  VGroup<W> g;
  g.events = std::move(events);
  g.ids = i32_bytes(ids);
  g.tail_kind = tail_kind;
  g.tail_ignored = tail_ignored;
  g.tail_mask = tail_mask;
  return g;
}

// Appends an entry straight into the store (registration is tested on its own).
template <int W>
std::uint64_t add_entry(VerdictTables<W>& t, std::vector<VGroup<W>> groups, Bytes ci = {},
                        std::vector<std::uint32_t> bits = {}) {
  EntryStore<W>& s = t.entry_store.unguarded();
  s.groups.push_back(std::move(groups));
  s.ci_bytes.push_back(std::move(ci));
  s.ci_bits.push_back(std::move(bits));
  return s.groups.size() - 1;
}

struct AbFixture {
  std::unique_ptr<VerdictsObject<1>> obj = build_lalr<1>(ab_tables());
  VerdictTables<1>& t = obj->tables;
  Memos<1>& m = t.memos.unguarded();
  AbFixture() {
    t.literal_mask = terms<1>({kB});
    t.ignored_mask = terms<1>({kWs});
  }
  std::uint32_t node(std::vector<std::uint32_t> chain) { return intern_chain(m, t, chain); }
};

TEST(CdPass, GroupTestCases) {
  using G = VGroup<1>;
  const auto a = terms<1>({kA}), b = terms<1>({kB}), ab = terms<1>({kA, kB}), none = terms<1>({});
  struct Case {
    const char* name;
    G g;
    std::vector<std::uint32_t> chain;
    bool passes;
  };
  const Case cases[] = {
      {"no events, no tail", group<1>({}, TAIL_NONE, {1}), {0}, true},
      {"no events, dead tail", group<1>({}, TAIL_DEAD, {1}), {0}, false},
      {"dead tail after a passing event", group<1>({ev(a)}, TAIL_DEAD, {1}), {0}, false},
      {"allowed event, live tail met", group<1>({ev(a)}, TAIL_LIVE, {1}, b), {0}, true},
      {"allowed event, live tail not met", group<1>({ev(a)}, TAIL_LIVE, {1}, a), {0}, false},
      {"live tail not met but ignored", group<1>({ev(a)}, TAIL_LIVE, {1}, a, true), {0}, true},
      {"tail kind 7 reads as live", group<1>({ev(a)}, 7, {1}, b), {0}, true},
      {"tail kind 255 reads as live", group<1>({ev(a)}, 255, {1}, a), {0}, false},
      {"event not allowed, no fallback", group<1>({ev(a)}, TAIL_NONE, {1}), {0, 1}, false},
      // The literal b comes before the lower a: [0] moves to [0, 2], where nothing is allowed.
      {"literal first", group<1>({ev(ab)}, TAIL_LIVE, {1}, b), {0}, false},
      {"literal first, then accepted", group<1>({ev(ab)}, TAIL_LIVE, {1}, none, true), {0}, true},
      {"two moves", group<1>({ev(a), ev(b)}, TAIL_NONE, {1}), {0}, true},
      {"second move not allowed", group<1>({ev(a), ev(a)}, TAIL_NONE, {1}), {0}, false},
      {"ignored fallback keeps the node",
       group<1>({ev(none, kWs), ev(a)}, TAIL_NONE, {1}),
       {0},
       true},
      {"an allowed pick that is ignored keeps the node",
       group<1>({ev(terms<1>({kWs}), kWs), ev(b)}, TAIL_NONE, {1}),
       {0, 1},
       true},
      {"empty masks with an ignored fallback pass anywhere",
       group<1>({ev(none, kWs), ev(none, kWs)}, TAIL_NONE, {1}),
       {0, 2},
       true},
      {"a fallback outside the ignored set is moved over",
       group<1>({ev(none, kA)}, TAIL_LIVE, {1}, b),
       {0},
       true},
      {"a fallback past the terminals fails", group<1>({ev(none, 40)}, TAIL_NONE, {1}), {0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbFixture f;
    const std::uint64_t h = add_entry<1>(f.t, {c.g});
    const std::uint32_t k = f.node(c.chain);
    EXPECT_EQ(cd_passing_view(f.m, f.t, h, k), c.passes ? i32_bytes({1}) : Bytes{});
  }
}

TEST(CdPass, IdsComeInGroupOrderWithDuplicates) {
  AbFixture f;
  const auto a = terms<1>({kA});
  const std::uint64_t h = add_entry<1>(
      f.t, {group<1>({ev(a)}, TAIL_NONE, {7, 7, 3}), group<1>({}, TAIL_DEAD, {9}),
            group<1>({}, TAIL_NONE, {-5, 3}), group<1>({ev(a), ev(a)}, TAIL_NONE, {11})});
  Bytes out = "xy";  // appended to, not replaced
  cd_passing_ids(f.m, f.t, h, f.node({0}), out);
  EXPECT_EQ(out, "xy" + i32_bytes({7, 7, 3, -5, 3}));
}

TEST(CdPass, StopsAGroupAtItsFirstFailure) {
  AbFixture f;
  const std::uint64_t h =
      add_entry<1>(f.t, {group<1>({ev(terms<1>({})), ev(terms<1>({kB}))}, TAIL_NONE, {1})});
  const std::uint32_t k0 = f.node({0});
  EXPECT_EQ(cd_passing_view(f.m, f.t, h, k0), Bytes{});
  EXPECT_TRUE(f.m.allowed[k0].known);
  EXPECT_TRUE(f.m.advance.empty());  // the second event was never looked at
}

TEST(CdPass, KeepsTheMemosItFilledWhenAGroupFails) {
  AbFixture f;
  const std::uint64_t h =
      add_entry<1>(f.t, {group<1>({ev(terms<1>({kB})), ev(terms<1>({kA}))}, TAIL_NONE, {1})});
  const std::uint32_t k0 = f.node({0});
  EXPECT_EQ(cd_passing_view(f.m, f.t, h, k0), Bytes{});
  ASSERT_TRUE(f.m.advance.contains(pair_key(k0, kB)));
  const auto k2 = static_cast<std::uint32_t>(f.m.advance.at(pair_key(k0, kB)));
  EXPECT_EQ(f.m.nodes[k2].state, 2u);
  EXPECT_TRUE(f.m.allowed[k2].known);
  EXPECT_FALSE(f.m.advance.contains(pair_key(k2, kA)));  // a is not allowed there
  // An ignored pick is skipped without an advance.
  const std::uint64_t skip =
      add_entry<1>(f.t, {group<1>({ev(terms<1>({kWs}), kWs), ev(terms<1>({kB}))}, TAIL_NONE, {2})});
  const std::uint32_t k1 = f.node({0, 1});
  EXPECT_EQ(cd_passing_view(f.m, f.t, skip, k1), i32_bytes({2}));
  EXPECT_FALSE(f.m.advance.contains(pair_key(k1, kWs)));
}

// A group of every width whose moves and tail use the terminals at the word edges.
template <class WidthT>
class CdPassWidthTest : public ::testing::Test {};
TYPED_TEST_SUITE(CdPassWidthTest, test_support::Widths);

TYPED_TEST(CdPassWidthTest, PicksAndTailsAtWordEdges) {
  constexpr int W = TypeParam::value;
  const std::uint32_t n = 64 * W, top = n - 2, end = n - 1;
  HandLalr h;
  h.n_terminals = n;
  h.end_id = end;
  h.action.assign(2, std::vector<test_support::Act>(n));
  h.action[0][top] = shift(1);
  h.action[0][0] = shift(1);
  h.action[1][end] = accept();
  h.action[1][W > 1 ? 64 : 1] = shift(1);
  h.gotos = {{-1}, {-1}};
  auto obj = build_lalr<W>(h);
  VerdictTables<W>& t = obj->tables;
  t.literal_mask = terms<W>({top});
  Memos<W>& m = t.memos.unguarded();
  const std::uint32_t mid = W > 1 ? 64 : 1;
  const std::uint64_t e = add_entry<W>(
      t, {group<W>({ev(terms<W>({0, top}))}, TAIL_LIVE, {1}, terms<W>({mid})),
          group<W>({ev(terms<W>({0, top})), ev(terms<W>({mid}))}, TAIL_LIVE, {2}, terms<W>({end})),
          group<W>({ev(terms<W>({mid}))}, TAIL_NONE, {3})});
  const std::uint32_t k = intern_chain(m, t, std::vector<std::uint32_t>{0});
  EXPECT_EQ(cd_passing_view(m, t, e, k), i32_bytes({1}));
  EXPECT_EQ(m.nodes[m.advance.at(pair_key(k, top))].state, 1u);  // the literal edge was picked
}

TEST(CdPass, HitPassBytesAreCiThenCdThenEos) {
  AbFixture f;
  const Bytes ci = i32_bytes({4, 1, 4});
  const std::uint64_t h = add_entry<1>(f.t, {group<1>({}, TAIL_NONE, {8})}, ci, {0b10010});
  const std::uint64_t bare = add_entry<1>(f.t, {}, ci, {0b10010});
  const std::uint32_t k = f.node({2});  // end of input allowed here, and nothing else
  struct Case {
    const char* name;
    std::uint64_t handle;
    std::int64_t eos;
    Bytes want;
  };
  const Case cases[] = {
      {"no eos", h, -1, ci + i32_bytes({8})},
      {"any negative eos", h, -7, ci + i32_bytes({8})},
      {"eos", h, 50256, ci + i32_bytes({8, 50256})},
      {"eos 2**31: its low 32 bits", h, std::int64_t{1} << 31,
       ci + i32_bytes({8}) + Bytes("\0\0\0\x80", 4)},
      {"eos 2**32 + 5", h, (std::int64_t{1} << 32) + 5, ci + i32_bytes({8, 5})},
      {"entry without groups", bare, 3, ci + i32_bytes({3})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hit_pass_bytes(f.m, f.t, c.handle, k, c.eos), c.want);
  }
  // The ci bytes as registered, even those that make no sense as ids.
  const std::uint64_t odd = add_entry<1>(f.t, {}, Bytes("\xff\xff\xff\xff", 4), {});
  EXPECT_EQ(hit_pass_bytes(f.m, f.t, odd, k, -1), Bytes("\xff\xff\xff\xff", 4));
}

// Holds the entry store's lock poisoned: a later reader fails at once.
template <int W>
void poison_entry_store(VerdictTables<W>& t) {
  EXPECT_THROW(t.entry_store.run([](EntryStore<W>&) { throw_internal("poison"); }),
               InternalFailure);
}

TEST(CdPassMemo, AHitReadsNoEntry) {
  AbFixture f;
  const std::uint64_t h = add_entry<1>(f.t, {group<1>({}, TAIL_NONE, {5})});
  const std::uint32_t k0 = f.node({0}), k1 = f.node({1});
  EXPECT_EQ(cd_passing_view(f.m, f.t, h, k0), i32_bytes({5}));
  poison_entry_store(f.t);
  EXPECT_EQ(cd_passing_view(f.m, f.t, h, k0), i32_bytes({5}));      // no lock taken
  EXPECT_THROW(cd_passing_view(f.m, f.t, h, k1), InternalFailure);  // a miss reads the entry
}

TEST(CdPassMemo, KeyIsTheHandlesLow32BitsAndTheNode) {
  AbFixture f;
  const std::uint64_t h = add_entry<1>(f.t, {group<1>({}, TAIL_NONE, {5})});
  const std::uint32_t k = f.node({0});
  cd_passing_view(f.m, f.t, h, k);
  EXPECT_EQ(f.m.cd.size(), 1u);
  EXPECT_EQ(*f.m.cd.find(pair_key(static_cast<std::uint32_t>(h), k)), i32_bytes({5}));
  EXPECT_EQ(f.m.cd.held(), 4u);
}

TEST(CdPassMemo, EmptiedWholeAtAMillionEntries) {
  for (const std::size_t held : {kCdMemoLimit - 1, kCdMemoLimit}) {
    SCOPED_TRACE(held);
    AbFixture f;
    const std::uint64_t h = add_entry<1>(f.t, {group<1>({}, TAIL_NONE, {5})});
    const std::uint32_t k = f.node({0});
    // Other pairs (of a handle no entry has) with empty answers.
    for (std::uint32_t i = 0; i < held; ++i) f.m.cd.put(pair_key(9, i), Bytes{});
    const std::size_t capacity = f.m.cd.capacity();
    EXPECT_EQ(cd_passing_view(f.m, f.t, h, k), i32_bytes({5}));
    if (held == kCdMemoLimit) {
      EXPECT_EQ(f.m.cd.size(), 1u);            // emptied, then this call's answer stored
      EXPECT_EQ(f.m.cd.capacity(), capacity);  // capacity kept
    } else {
      EXPECT_EQ(f.m.cd.size(), kCdMemoLimit);
    }
    EXPECT_EQ(cd_passing_view(f.m, f.t, h, k), i32_bytes({5}));  // and it is a hit
  }
}

// At a budget scaled down from the memo's 256 MiB to 20 bytes: another answer of 12 bytes
// leaves room for this one of 8, one of 13 does not.
TEST(CdPassMemo, EmptiedWholeAtItsByteBudget) {
  EXPECT_EQ(Memos<1>().cd.limit().bytes, kCdMemoBytes);
  struct Case {
    const char* name;
    std::size_t held_bytes;  // what the other answer holds
    bool emptied;
  };
  const Case cases[] = {
      {"room for the answer", 12, false},
      {"one byte short", 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbFixture f;
    const std::uint64_t h = add_entry<1>(f.t, {group<1>({}, TAIL_NONE, {5, 6})});  // 8 bytes
    const std::uint32_t k = f.node({0});
    f.m.cd = BoundedMemo<std::uint64_t, Bytes>(MemoLimit{kCdMemoLimit, 20});
    f.m.cd.put(pair_key(9, 0), Bytes(c.held_bytes, 'x'));
    EXPECT_EQ(cd_passing_view(f.m, f.t, h, k), i32_bytes({5, 6}));
    EXPECT_EQ(f.m.cd.size(), c.emptied ? 1u : 2u);
    EXPECT_EQ(f.m.cd.held(), c.emptied ? 8u : 20u);
  }
}

// A sink writing rows into `buf` (without an eos bit: these calls pass none).
RowSink copy_into(std::vector<std::uint32_t>& buf) {
  return RowSink{buf.size(),
                 [](void* ctx, const std::uint32_t* row, std::size_t n, std::int64_t) {
                   std::copy(row, row + n, static_cast<std::uint32_t*>(ctx));
                 },
                 buf.data()};
}

// Readers pass and fill under the memos mutex (taking the entry store's read lock inside it)
// while writers append entries under the write lock alone, one through register_entry and
// two through the register_blob core (the entry built with no lock held, then stored; the
// two register the same keys, so every key's second registration finds the first one's
// handle): every answer is the single-threaded one, and the writers' entries (one group
// passing anywhere, ids {7}), asked as they arrive, are misses that read the store while it
// grows.
TEST(CdPassThreads, PassesAndFillsWhileEntriesAreAdded) {
  const auto a = terms<1>({kA}), b = terms<1>({kB});
  auto setup = [&](AbFixture& f) {
    add_entry<1>(f.t, {group<1>({ev(a)}, TAIL_LIVE, {1, 2}, b), group<1>({}, TAIL_NONE, {40})},
                 i32_bytes({3}), {0b1000});
    add_entry<1>(f.t,
                 {group<1>({ev(b)}, TAIL_NONE, {5}), group<1>({ev(a), ev(b)}, TAIL_NONE, {6})});
    std::vector<std::uint32_t> nodes;
    for (std::vector<std::uint32_t> chain :
         std::vector<std::vector<std::uint32_t>>{{0}, {0, 1}, {1}, {2}, {0, 1, 1}})
      nodes.push_back(f.node(chain));
    return nodes;
  };
  struct Want {
    Bytes cd;
    std::vector<std::uint32_t> row;
  };
  AbFixture single;
  const std::vector<std::uint32_t> nodes = setup(single);
  std::vector<Want> want;
  for (std::uint64_t h = 0; h < 2; ++h)
    for (std::uint32_t k : nodes) {
      Want w{Bytes(cd_passing_view(single.m, single.t, h, k)), std::vector<std::uint32_t>(3)};
      fill_row(single.m, single.t, h, k, -1, copy_into(w.row));
      want.push_back(std::move(w));
    }

  AbFixture shared;
  ASSERT_EQ(setup(shared), nodes);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < 300; ++i) {
      CdGroup g;
      g.ids = {7};
      register_entry(shared.t, {g}, Bytes{});
    }
  });
  constexpr int kBlobKeys = 150;
  std::vector<std::uint64_t> blob_handles[2];
  for (int b = 0; b < 2; ++b)
    threads.emplace_back([&, b] {
      CdGroup g;
      g.ids = {7};
      const Bytes blob = write_v7_blob(1, {g});
      for (int i = 0; i < kBlobKeys; ++i) {
        BlobEntry<1> e =
            build_blob_entry(shared.t, Bytes(blob), Bytes{}, "key " + std::to_string(i), 64);
        blob_handles[b].push_back(store_blob_entry(shared.t, e));
      }
    });
  for (int r = 0; r < 4; ++r)
    threads.emplace_back([&, r] {
      for (int i = 0; i < 200; ++i) {
        for (std::size_t n = 0; n < want.size(); ++n) {
          const std::size_t j = (n + r) % want.size();  // each reader in its own order
          const std::uint64_t h = j / nodes.size();
          const std::uint32_t k = nodes[j % nodes.size()];
          shared.t.memos.run([&](Memos<1>& m) {
            std::vector<std::uint32_t> row(3);
            if (i % 2) fill_row(m, shared.t, h, k, -1, copy_into(row));
            if (Bytes(cd_passing_view(m, shared.t, h, k)) != want[j].cd) ++mismatches;
            if (i % 2 && row != want[j].row) ++mismatches;
          });
        }
        const std::uint64_t newest = shared.t.entry_store.run_shared(
            [](const EntryStore<1>& s) { return s.groups.size() - 1; });
        if (newest < 2) continue;
        shared.t.memos.run([&](Memos<1>& m) {
          std::vector<std::uint32_t> row(3);
          fill_row(m, shared.t, newest, nodes[i % nodes.size()], -1, copy_into(row));
          if (row != std::vector<std::uint32_t>{1u << 7, 0, 0}) ++mismatches;
          if (Bytes(cd_passing_view(m, shared.t, newest, nodes[0])) != i32_bytes({7})) ++mismatches;
        });
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(blob_handles[0], blob_handles[1]);
  EXPECT_EQ(shared.t.entry_store.run_shared([](const EntryStore<1>& s) { return s.groups.size(); }),
            302u + kBlobKeys);
}

}  // namespace
}  // namespace tolm

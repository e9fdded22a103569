// registration_test.cc: the entry store as the three ways in leave it: ci_bitpack,
// register_entry (stored as received, every call a new entry, the checks in their order and
// nothing stored on failure), build_blob_entry / store_blob_entry (same VGroups as the
// groups route, dedup by entry id, first writer wins), the full store's refusal on both ways
// in, and many threads registering at once.
#include "verdicts/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "test_support.h"
#include "verdicts/verdicts_test_support.h"
#include "verdicts/vgroups.h"
#include "walk/v7_blob.h"

namespace tolm {
namespace {

using test_support::build_verdicts_for;
using test_support::i32_bytes;
using test_support::object_of;
using test_support::ScannerSpec;

// A one-state session scanner: 'a' loops, live {0, 1}; terminal 1 ignored.
ScannerSpec scanner(std::uint64_t n_terminals = 10) {
  std::vector<std::int32_t> trans(256, -1);
  trans['a'] = 0;
  ScannerSpec s;
  s.trans = i32_bytes(trans);
  s.live = {{0b11}};
  s.ignored = {0b10};
  s.n_terminals = n_terminals;
  return s;
}

std::vector<CdGroup> sample_groups() {
  CdGroup a;
  a.events = {CdEvent{{0b01}, 2}, CdEvent{{0b10, 5}, 1}};
  a.segments = {"aa", "b"};
  a.tail = "a";
  a.ids = {7, 7, 3};
  CdGroup b;
  b.tail = "x";
  b.ids = {0xFFFFFFFFu};
  CdGroup c;  // no events, no tail, no ids
  return {a, b, c};
}

std::string value_error(auto&& f) {
  try {
    f();
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kValue);
    return e.text;
  }
  return "";
}

template <int W>
void expect_same_vgroups(const std::vector<VGroup<W>>& a, const std::vector<VGroup<W>>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t g = 0; g < a.size(); ++g) {
    SCOPED_TRACE(g);
    ASSERT_EQ(a[g].events.size(), b[g].events.size());
    for (std::size_t e = 0; e < a[g].events.size(); ++e) {
      EXPECT_EQ(a[g].events[e].mask, b[g].events[e].mask);
      EXPECT_EQ(a[g].events[e].ignored_term, b[g].events[e].ignored_term);
    }
    EXPECT_EQ(a[g].ids, b[g].ids);
    EXPECT_EQ(a[g].tail_kind, b[g].tail_kind);
    EXPECT_EQ(a[g].tail_ignored, b[g].tail_ignored);
    EXPECT_EQ(a[g].tail_mask, b[g].tail_mask);
  }
}

TEST(CiBitpack, SetsBitIOfWordIShiftedBy5) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> ids;
    std::vector<std::uint32_t> words;
  };
  const Case cases[] = {
      {"none", {}, {}},
      {"0, 31, 32", {0, 31, 32}, {0x80000001u, 1}},
      {"5, 1, 5", {5, 1, 5}, {34}},
      {"only a high id", {95}, {0, 0, 0x80000000u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ci_bitpack(c.ids), c.words);
  }
  EXPECT_THROW(ci_bitpack(std::vector<std::int32_t>{3, -1}), InternalFailure);
}

TEST(RegisterEntry, StoresCiAsReceivedAndEveryCallIsANewEntry) {
  VerdictKernel k = build_verdicts_for(scanner());
  VerdictTables<1>& t = object_of<1>(k).tables;
  const Bytes ci = i32_bytes({5, 1, 5});
  EXPECT_EQ(register_entry(t, {}, {}), 0u);
  EXPECT_EQ(register_entry(t, sample_groups(), Bytes(ci)), 1u);
  EXPECT_EQ(register_entry(t, sample_groups(), Bytes(ci)), 2u);
  t.entry_store.run_shared([&](const EntryStore<1>& s) {
    ASSERT_EQ(s.groups.size(), 3u);
    EXPECT_TRUE(s.groups[0].empty() && s.ci_bytes[0].empty() && s.ci_bits[0].empty());
    EXPECT_EQ(s.ci_bytes[1], Bytes("\x05\0\0\0\x01\0\0\0\x05\0\0\0", 12));
    EXPECT_EQ(s.ci_bits[1], std::vector<std::uint32_t>{34});
    EXPECT_EQ(s.groups[1].size(), 3u);
    EXPECT_TRUE(s.by_id.empty());
  });
}

TEST(RegisterEntry, ChecksInOrderAndStoresNothingOnFailure) {
  VerdictKernel k = build_verdicts_for(scanner());
  VerdictTables<1>& t = object_of<1>(k).tables;
  auto mismatched = [] {
    std::vector<CdGroup> g = sample_groups();
    g[1].events.push_back(CdEvent{{1}, 1});
    return g;
  };
  struct Case {
    const char* name;
    std::vector<CdGroup> groups;
    Bytes ci;
    const char* text;
  };
  const Case cases[] = {
      {"ci of 6 bytes before a mismatch", mismatched(), Bytes(6, '\0'),
       "ci byte buffer length must be a multiple of 4 (i32-le ids)"},
      {"mismatch before a negative id", mismatched(), i32_bytes({-1}),
       "events/segments length mismatch"},
      {"negative id, the first named", sample_groups(), i32_bytes({3, -7, -1}),
       "ci id -7 is negative"},
      {"the most negative id", {}, i32_bytes({INT32_MIN}), "ci id -2147483648 is negative"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_error([&] { register_entry(t, std::vector<CdGroup>(c.groups), Bytes(c.ci)); }),
              c.text);
    EXPECT_EQ(register_entry(t, {}, {}), 0u);     // nothing was stored: the next handle is 0 ...
    t.entry_store.unguarded() = EntryStore<1>{};  // ... and the store is empty again
  }
}

// The routes of register_bytes and register_blob store the same VGroups for the same groups.
TEST(BlobEntry, StoresWhatTheGroupsRouteStores) {
  for (std::uint64_t n_terminals : {10, 100}) {
    SCOPED_TRACE(n_terminals);
    VerdictKernel k = build_verdicts_for(scanner(n_terminals));
    std::visit(
        [&](auto& obj) {
          constexpr int W = std::remove_reference_t<decltype(*obj)>::kWidth;
          VerdictTables<W>& t = obj->tables;
          const Bytes ci = i32_bytes({4, 2});
          EXPECT_EQ(register_entry(t, sample_groups(), Bytes(ci)), 0u);
          BlobEntry<W> e =
              build_blob_entry(t, write_v7_blob(W, sample_groups()), Bytes(ci), "key", 10);
          EXPECT_EQ(e.n_groups, 3u);
          EXPECT_EQ(e.tag, TAG_BITMAP);           // ids 4, 2 of 10: B = 2 < L = 8
          EXPECT_EQ(store_blob_entry(t, e), 1u);  // a register_bytes entry is never found
          t.entry_store.run_shared([&](const EntryStore<W>& s) {
            expect_same_vgroups(s.groups[0], s.groups[1]);
            EXPECT_EQ(s.ci_bytes[0], s.ci_bytes[1]);
            EXPECT_EQ(s.ci_bits[0], s.ci_bits[1]);
          });
        },
        k.objects);
  }
}

TEST(BlobEntry, ChecksInOrder) {
  VerdictKernel k = build_verdicts_for(scanner());
  const VerdictTables<1>& t = object_of<1>(k).tables;
  const Bytes blob = write_v7_blob(1, sample_groups());
  struct Case {
    const char* name;
    Bytes blob, ci;
    std::uint64_t vocab_size;
    std::string text;
  };
  const Case cases[] = {
      {"truncated blob before a bad ci length", blob.substr(0, blob.size() - 1), Bytes(6, '\0'), 10,
       "truncated v7 blob"},
      {"width before a bad ci", write_v7_blob(2, {}), Bytes(6, '\0'), 10,
       "v7 blob width 2 != kernel width 1"},
      {"ci length before ids", blob, Bytes(6, '\0'), 0,
       "ci byte buffer length must be a multiple of 4 (i32-le ids)"},
      {"id equal to vocab_size", blob, i32_bytes({3, 10}), 10, "ci id 10 outside vocab 10"},
      {"negative id", blob, i32_bytes({-1, 10}), 10, "ci id -1 outside vocab 10"},
      {"vocab_size past the encoding's bound",
       blob,
       {},
       std::uint64_t{1} << 61,
       "vocab_size 2305843009213693952 exceeds the mask encoding's bound of 2305843009213693951"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(
        value_error([&] { build_blob_entry(t, Bytes(c.blob), Bytes(c.ci), "k", c.vocab_size); }),
        c.text);
  }
}

TEST(BlobEntry, FirstWriterOfAnIdWins) {
  VerdictKernel k = build_verdicts_for(scanner());
  VerdictTables<1>& t = object_of<1>(k).tables;
  const Bytes ci = i32_bytes({1, 2, 3});
  const Bytes one_group = write_v7_blob(1, {sample_groups()[0]});
  const Bytes three_groups = write_v7_blob(1, sample_groups());
  auto put = [&](const Bytes& blob, const Bytes& key) {
    BlobEntry<1> e = build_blob_entry(t, Bytes(blob), Bytes(ci), Bytes(key), 100);
    return std::pair{store_blob_entry(t, e), e.n_groups};
  };
  EXPECT_EQ(put(one_group, "k"), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  EXPECT_EQ(put(one_group, "k"), (std::pair<std::uint64_t, std::uint64_t>{0, 1}));
  // Same key and ci, another blob: the first handle, this call's group count.
  EXPECT_EQ(put(three_groups, "k"), (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  EXPECT_EQ(put(one_group, "other key"), (std::pair<std::uint64_t, std::uint64_t>{1, 1}));
  t.entry_store.run_shared([&](const EntryStore<1>& s) {
    EXPECT_EQ(s.groups.size(), 2u);
    EXPECT_EQ(s.groups[0].size(), 1u);  // the first blob's groups
    EXPECT_EQ(s.by_id.size(), 2u);
  });
}

// A full store refuses a new entry on both ways in, in the real limit's words, and is left as
// it was: no append to any of the three vectors, no by_id key; a known entry id is still
// answered with its handle. The limit lowered to 3 through the test hook.
TEST(EntryStore, FullStoreRefusesANewEntryAndChangesNothing) {
  constexpr std::uint64_t kLimit = 3;
  const std::string full = "entry store full: 4294967296 entries";
  EXPECT_EQ(full, "entry store full: " + std::to_string(kMaxEntries) + " entries");
  VerdictKernel k = build_verdicts_for(scanner());
  VerdictTables<1>& t = object_of<1>(k).tables;
  const Bytes ci = i32_bytes({1, 2, 3});
  auto blob_entry = [&](const Bytes& key) {
    return build_blob_entry(t, write_v7_blob(1, {sample_groups()[0]}), Bytes(ci), Bytes(key), 100);
  };
  BlobEntry<1> first = blob_entry("known");
  EXPECT_EQ(store_blob_entry_limited(t, first, kLimit), 0u);
  EXPECT_EQ(register_entry_limited(t, sample_groups(), Bytes(ci), kLimit), 1u);
  BlobEntry<1> third = blob_entry("third");
  EXPECT_EQ(store_blob_entry_limited(t, third, kLimit), 2u);  // the last one that fits

  auto sizes = [&] {
    return t.entry_store.run_shared([](const EntryStore<1>& s) {
      return std::vector<std::size_t>{s.groups.size(), s.ci_bytes.size(), s.ci_bits.size(),
                                      s.by_id.size()};
    });
  };
  const std::vector<std::size_t> at_limit{3, 3, 3, 2};
  ASSERT_EQ(sizes(), at_limit);
  EXPECT_EQ(value_error([&] { register_entry_limited(t, sample_groups(), Bytes(ci), kLimit); }),
            full);
  EXPECT_EQ(sizes(), at_limit);
  BlobEntry<1> fourth = blob_entry("fourth");
  EXPECT_EQ(value_error([&] { store_blob_entry_limited(t, fourth, kLimit); }), full);
  EXPECT_EQ(sizes(), at_limit);
  EXPECT_EQ(fourth.vgroups.size(), 1u);  // the refused entry is left whole with the caller
  EXPECT_EQ(fourth.ci, ci);
  // A known id is a lookup, not an entry: still answered at the limit.
  BlobEntry<1> again = blob_entry("known");
  EXPECT_EQ(store_blob_entry_limited(t, again, kLimit), 0u);
  EXPECT_EQ(sizes(), at_limit);
  // The refusal poisons nothing: past the hook's limit, the real one is far away.
  EXPECT_EQ(register_entry(t, {}, {}), 3u);
  EXPECT_EQ(store_blob_entry(t, fourth), 4u);
  EXPECT_EQ(sizes(), (std::vector<std::size_t>{5, 5, 5, 3}));
}

// Threads build at once with no lock held, then store: one entry per entry id, and every
// thread of one id gets its handle.
TEST(BlobEntry, ConcurrentRegistrationsStoreEachIdOnce) {
  constexpr int kThreads = 8;
  VerdictKernel k = build_verdicts_for(scanner());
  VerdictTables<1>& t = object_of<1>(k).tables;
  const Bytes blob = write_v7_blob(1, sample_groups());
  const Bytes ci = i32_bytes({0, 5, 9, 5});
  std::vector<std::uint64_t> handles(2 * kThreads);
  std::barrier start(2 * kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // Half the threads share one key; the others have a key each.
      const Bytes key = i < kThreads ? Bytes("shared") : "own " + std::to_string(i);
      BlobEntry<1> e = build_blob_entry(t, Bytes(blob), Bytes(ci), Bytes(key), 10);
      handles[i] = store_blob_entry(t, e);
    });
  }
  for (auto& th : threads) th.join();
  for (int i = 1; i < kThreads; ++i) EXPECT_EQ(handles[i], handles[0]);
  std::vector<std::uint64_t> seen(handles.begin() + kThreads - 1, handles.end());
  std::sort(seen.begin(), seen.end());
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], i);  // all distinct, dense
  t.entry_store.run_shared([&](const EntryStore<1>& s) {
    EXPECT_EQ(s.groups.size(), kThreads + 1u);
    EXPECT_EQ(s.by_id.size(), kThreads + 1u);
  });
}

}  // namespace
}  // namespace tolm

// vgroups_test.cc: build_vgroups on hand-made groups (masks cut and padded, the lexicon
// fold, the ignored fallback, the three tail kinds, ids, the count check, an unsound session
// scanner) at every width; check_handle; and the kernel against the Python model of
// tests/kit/vgroups.py on real walk results (the fixture tests/cpp/data/vgroups_json_gpt2.bin).
#include "verdicts/vgroups.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/blob_cursor.h"
#include "base/errors.h"
#include "test_support.h"
#include "verdicts/verdicts_test_support.h"
#include "walk/v7_blob.h"

namespace tolm {
namespace {

using test_support::build_verdicts_for;
using test_support::i32_bytes;
using test_support::object_of;
using test_support::ScannerSpec;
using test_support::terms;
using test_support::Widths;

// The session scanner of the hand-made cases:
//   s0 start: 'a' -> s1, 'b' -> s2, ' ' -> s3      live {1, 2, 5}
//   s1: 'a' -> s1                                  live {1}
//   s2: dead on every byte                         live {} (an empty row)
//   s3: ' ' -> s3                                  live {5}
// Terminals 3, 5 and 9 are ignored, 9 and 2 literal.
constexpr std::uint64_t bit(int t) { return std::uint64_t{1} << t; }

template <int W>
ScannerSpec small_scanner() {
  std::vector<std::int32_t> trans(4 * 256, -1);
  trans[0 * 256 + 'a'] = 1;
  trans[0 * 256 + 'b'] = 2;
  trans[0 * 256 + ' '] = 3;
  trans[1 * 256 + 'a'] = 1;
  trans[3 * 256 + ' '] = 3;
  ScannerSpec s;
  s.trans = i32_bytes(trans);
  s.live = {{bit(1) | bit(2) | bit(5)}, {bit(1)}, {}, {bit(5)}};
  s.ignored = {bit(3) | bit(5) | bit(9)};
  s.literal = {bit(9) | bit(2)};
  s.n_terminals = test_support::terminals_for_width<W>();
  return s;
}

CdGroup group(std::vector<std::vector<std::uint64_t>> masks, std::vector<Bytes> segments,
              Bytes tail, std::vector<std::uint32_t> ids = {1}) {
  CdGroup g;
  for (auto& m : masks) g.events.push_back(CdEvent{m, 99});  // len is never read
  g.segments = std::move(segments);
  g.tail = std::move(tail);
  g.ids = std::move(ids);
  return g;
}

Lexicon lexicon_of(std::vector<std::pair<std::uint32_t, std::vector<Bytes>>> entries) {
  Lexicon l;
  for (auto& [t, lexemes] : entries) l.insert(t, lexemes);
  return l;
}

template <class P>
class VGroupsTest : public ::testing::Test {
 protected:
  static constexpr int W = P::value;

  std::vector<VGroup<W>> build(std::vector<CdGroup> groups,
                               std::optional<Lexicon> lexicon = std::nullopt,
                               ScannerSpec spec = small_scanner<W>()) {
    VerdictKernel k = build_verdicts_for(spec, std::move(lexicon));
    return build_vgroups(object_of<W>(k).tables, std::move(groups));
  }
};
TYPED_TEST_SUITE(VGroupsTest, Widths);

TYPED_TEST(VGroupsTest, MasksAreCutOrPaddedToTheWidth) {
  constexpr int W = TestFixture::W;
  // One word: padded. W + 1 words: the word past the width is lost.
  std::vector<std::uint64_t> longer(W + 1, 0);
  longer[0] = bit(4);
  longer[W - 1] |= bit(63);
  longer[W] = ~std::uint64_t{0};
  auto v = this->build({group({{bit(1)}, longer, {}}, {"a", "b", "c"}, "")});
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(v[0].events.size(), 3u);
  EXPECT_EQ(v[0].events[0].mask, terms<W>({1}));
  EXPECT_EQ(v[0].events[1].mask, terms<W>({4, 64 * W - 1}));
  EXPECT_TRUE(v[0].events[2].mask.empty());
  EXPECT_EQ(v[0].events[2].ignored_term, -1);
}

TYPED_TEST(VGroupsTest, LexiconFoldsIntoEventAndTailMasks) {
  constexpr int W = TestFixture::W;
  // Terminal 1 admits only "aa" (prefixes "", "a", "aa"); terminal 2 admits nothing;
  // terminal 4 has no entry; the key past every width is never a candidate.
  auto lex = [] { return lexicon_of({{1, {"aa"}}, {2, {}}, {600, {"zz"}}}); };
  const std::vector<CdGroup> groups = {
      group({{bit(1) | bit(2) | bit(4)}}, {"aa"}, "a"),   // 1 kept, 2 removed; tail prefix "a"
      group({{bit(1) | bit(2) | bit(4)}}, {"ab"}, "aa"),  // 1 removed; tail prefix "aa"
      group({}, {}, "aaa"),                               // "aaa" is no prefix of "aa"
  };
  struct Case {
    const char* name;
    std::optional<Lexicon> lexicon;
    std::vector<std::vector<std::uint32_t>> masks;  // event mask per group (one event or none)
    std::vector<std::vector<std::uint32_t>> tails;  // tail_mask per group
  };
  const std::vector<Case> cases = {
      {"no lexicon", std::nullopt, {{1, 2, 4}, {1, 2, 4}}, {{1}, {1}, {1}}},
      {"empty lexicon", Lexicon{}, {{1, 2, 4}, {1, 2, 4}}, {{1}, {1}, {1}}},
      {"lexicon", lex(), {{1, 4}, {4}}, {{1}, {1}, {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = this->build(groups, c.lexicon);
    ASSERT_EQ(v.size(), 3u);
    for (std::size_t g = 0; g < 3; ++g) {
      SCOPED_TRACE(g);
      if (g < 2) {
        ASSERT_EQ(v[g].events.size(), 1u);
        TermSet<W> want;
        for (auto t : c.masks[g]) want.set(t);
        EXPECT_EQ(v[g].events[0].mask, want);
      }
      TermSet<W> tail;
      for (auto t : c.tails[g]) tail.set(t);
      EXPECT_EQ(v[g].tail_kind, TAIL_LIVE);
      EXPECT_EQ(v[g].tail_mask, tail);
    }
  }
}

TYPED_TEST(VGroupsTest, IgnoredTermComesFromTheUnfilteredCandidates) {
  struct Case {
    const char* name;
    std::uint64_t cand;
    std::int64_t ignored_term;
  };
  const Case cases[] = {
      {"ignored 3 and 9, only 9 literal", bit(3) | bit(9), 9},
      {"one ignored non-literal", bit(1) | bit(5), 5},
      {"lowest of two non-literals", bit(5) | bit(3) | bit(1), 3},
      {"a literal that is not ignored", bit(2), -1},
      {"no candidate", 0, -1},
  };
  // The lexicon removes 9 (and 3) from every mask: the fallback still sees them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = this->build({group({{c.cand}}, {"x"}, "")}, lexicon_of({{9, {}}, {3, {"y"}}}));
    EXPECT_EQ(v[0].events[0].ignored_term, c.ignored_term);
    EXPECT_FALSE(v[0].events[0].mask.has(9));
    EXPECT_FALSE(v[0].events[0].mask.has(3));
  }
}

TYPED_TEST(VGroupsTest, TailKinds) {
  constexpr int W = TestFixture::W;
  struct Case {
    const char* tail;
    std::uint8_t kind;
    bool ignored;
    std::vector<std::uint32_t> mask;
  };
  const Case cases[] = {
      {"", TAIL_NONE, false, {}},     {"a", TAIL_LIVE, false, {1}},
      {"aaa", TAIL_LIVE, false, {1}}, {"b", TAIL_LIVE, false, {}},    // an empty live row
      {" ", TAIL_LIVE, true, {5}},    {"x", TAIL_DEAD, false, {}},    // dies at the first byte
      {"ba", TAIL_DEAD, false, {}},   {"aa ", TAIL_DEAD, false, {}},  // at the last
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tail);
    auto v = this->build({group({}, {}, c.tail)});
    ASSERT_EQ(v.size(), 1u);
    EXPECT_TRUE(v[0].events.empty());
    EXPECT_EQ(v[0].tail_kind, c.kind);
    EXPECT_EQ(v[0].tail_ignored, c.ignored);
    TermSet<W> want;
    for (auto t : c.mask) want.set(t);
    EXPECT_EQ(v[0].tail_mask, want);
  }
}

TYPED_TEST(VGroupsTest, IdsAreLittleEndianInSourceOrder) {
  auto v = this->build({group({}, {}, "", {7, 7, 3}), group({}, {}, "", {0xFFFFFFFFu})});
  EXPECT_EQ(v[0].ids, Bytes("\x07\0\0\0\x07\0\0\0\x03\0\0\0", 12));
  EXPECT_EQ(v[1].ids, Bytes("\xff\xff\xff\xff", 4));
}

TYPED_TEST(VGroupsTest, CountMismatchFailsTheWholeCall) {
  try {
    this->build({group({{bit(1)}}, {"a"}, "a"), group({{bit(1)}, {bit(2)}}, {"a"}, "a")});
    FAIL() << "no error";
  } catch (const KernelError& e) {
    EXPECT_EQ(e.kind, ErrorKind::kValue);
    EXPECT_EQ(e.text, "events/segments length mismatch");
  }
}

TYPED_TEST(VGroupsTest, TailLeavingAnUnsoundScannerIsAnInternalFailure) {
  constexpr int W = TestFixture::W;
  struct Case {
    const char* name;
    std::vector<std::int32_t> trans;
    std::size_t live_rows;
    std::int32_t dfa_start;
    const char* tail;
  };
  std::vector<std::int32_t> to_far(256, -1), below_dead(256, -1);
  to_far['a'] = 5;
  below_dead['a'] = -2;
  const Case cases[] = {
      {"dfa_start past the table", to_far, 1, 3, "a"},
      {"negative dfa_start", to_far, 1, -4, "a"},
      {"a target past the table", to_far, 1, 0, "aa"},
      {"a target below -1", below_dead, 1, 0, "aa"},
      {"a state without a live row", std::vector<std::int32_t>(512, 1), 1, 0, "a"},
      {"no tables at all", {}, 0, 0, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScannerSpec spec = small_scanner<W>();
    spec.trans = i32_bytes(c.trans);
    spec.live.assign(c.live_rows, std::vector<std::uint64_t>{1});
    spec.dfa_start = c.dfa_start;
    EXPECT_THROW(this->build({group({}, {}, c.tail)}, std::nullopt, spec), InternalFailure);
    // An empty tail runs nothing, so it is fine on any scanner.
    EXPECT_EQ(this->build({group({}, {}, "")}, std::nullopt, spec)[0].tail_kind, TAIL_NONE);
  }
}

TEST(CheckHandle, AcceptsExactlyTheHandlesInUse) {
  VerdictKernel k = build_verdicts_for(small_scanner<1>());
  VerdictTables<1>& t = object_of<1>(k).tables;
  auto ok = [&](std::uint64_t h) {
    try {
      check_handle(t, h);
      return true;
    } catch (const KernelError& e) {
      EXPECT_EQ(e.text, "unknown entry handle");
      return false;
    }
  };
  EXPECT_FALSE(ok(0));
  EntryStore<1>& s = t.entry_store.unguarded();
  s.groups.resize(2);
  s.ci_bytes.resize(2);
  s.ci_bits.resize(2);
  EXPECT_TRUE(ok(0));
  EXPECT_TRUE(ok(1));
  EXPECT_FALSE(ok(2));
  EXPECT_FALSE(ok(std::uint64_t{1} << 32));  // not taken as its low 32 bits
  EXPECT_FALSE(ok(~std::uint64_t{0}));
}

// ---- the kernel against the Python model on real walks ----
//
// Fixture layout (little-endian; "bytes" is a u32 length and the bytes, "words" a u32 count
// and that many u64):
//   "VGRP" u32 version
//   u32 n_scanners, each: bytes trans | u32 n_rows, each: words | i32 dfa_start
//   u32 n_objects, each: bytes name | u32 scanner | u64 n_terminals | words ignored |
//       words literal | u8 lexicon present | u32 n_entries, each: u32 terminal |
//       u32 n_lexemes, each: bytes
//   u32 n_blobs, each: bytes (a v7 blob written by walk_payload)
//   u32 n_cases, each: bytes name | u32 object | u32 blob | u32 n_groups, each:
//       u32 n_events, each: words mask | i64 ignored_term; u8 tail_kind | u8 tail_ignored |
//       words tail_mask | bytes ids
// The model's masks are written at the object's width.

struct Reader {
  BlobCursor c;
  std::uint32_t u32() { return c.read_u32(); }
  std::uint64_t u64() { return load_le<std::uint64_t>(c.read_bytes(8).data()); }
  std::uint8_t u8() { return c.read_bytes(1)[0]; }
  Bytes bytes() {
    auto v = c.read_bytes(u32());
    return Bytes(reinterpret_cast<const char*>(v.data()), v.size());
  }
  std::vector<std::uint64_t> words() { return c.read_u64s(u32()); }
};

TEST(VGroupsFixture, KernelMatchesTheModelOnRealWalks) {
  std::ifstream in(TOLM_TEST_DATA_DIR "/vgroups_json_gpt2.bin", std::ios::binary);
  ASSERT_TRUE(in) << "missing fixture; see tests/kit/vgroups.py";
  const Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Reader r{BlobCursor(test_support::byte_view(data), 0)};
  ASSERT_EQ(r.c.read_bytes(4)[0], 'V');
  ASSERT_EQ(r.u32(), 1u);

  struct Scanner {
    Bytes trans;
    std::vector<std::vector<std::uint64_t>> live;
    std::int32_t dfa_start;
  };
  std::vector<Scanner> scanners(r.u32());
  for (Scanner& s : scanners) {
    s.trans = r.bytes();
    s.live.resize(r.u32());
    for (auto& row : s.live) row = r.words();
    s.dfa_start = static_cast<std::int32_t>(r.u32());
  }
  std::vector<std::string> names;
  std::vector<VerdictKernel> objects;
  const std::uint32_t n_objects = r.u32();
  for (std::uint32_t i = 0; i < n_objects; ++i) {
    names.push_back(r.bytes());
    const Scanner& s = scanners.at(r.u32());
    ScannerSpec spec{s.trans, s.live, s.dfa_start, {}, {}, 0};
    spec.n_terminals = r.u64();
    spec.ignored = r.words();
    spec.literal = r.words();
    const bool present = r.u8();
    Lexicon lex;
    const std::uint32_t n_entries = r.u32();
    for (std::uint32_t e = 0; e < n_entries; ++e) {
      const std::uint32_t t = r.u32();
      std::vector<Bytes> lexemes(r.u32());
      for (Bytes& x : lexemes) x = r.bytes();
      lex.insert(t, lexemes);
    }
    objects.push_back(
        build_verdicts_for(spec, present ? std::optional<Lexicon>(std::move(lex)) : std::nullopt));
  }
  std::vector<Bytes> blobs(r.u32());
  for (Bytes& b : blobs) b = r.bytes();

  const std::uint32_t n_cases = r.u32();
  std::size_t groups_seen = 0;
  for (std::uint32_t ci = 0; ci < n_cases; ++ci) {
    const std::string name = r.bytes();
    SCOPED_TRACE(name);
    VerdictKernel& k = objects.at(r.u32());
    const Bytes& blob = blobs.at(r.u32());
    const std::uint32_t blob_width = load_le<std::uint32_t>(blob.data() + 1);
    std::visit(
        [&](auto& obj) {
          constexpr int W = std::remove_reference_t<decltype(*obj)>::kWidth;
          std::vector<VGroup<W>> got =
              build_vgroups(obj->tables, parse_v7_blob(test_support::byte_view(blob), blob_width));
          const std::uint32_t n_groups = r.u32();
          ASSERT_EQ(got.size(), n_groups);
          for (std::uint32_t g = 0; g < n_groups; ++g) {
            SCOPED_TRACE("group " + std::to_string(g));
            const VGroup<W>& v = got[g];
            const std::uint32_t n_events = r.u32();
            ASSERT_EQ(v.events.size(), n_events);
            for (std::uint32_t e = 0; e < n_events; ++e) {
              SCOPED_TRACE("event " + std::to_string(e));
              EXPECT_EQ(v.events[e].mask, TermSet<W>::from_words(r.words()));
              EXPECT_EQ(v.events[e].ignored_term, static_cast<std::int64_t>(r.u64()));
            }
            EXPECT_EQ(v.tail_kind, r.u8());
            EXPECT_EQ(v.tail_ignored, r.u8() != 0);
            EXPECT_EQ(v.tail_mask, TermSet<W>::from_words(r.words()));
            EXPECT_EQ(v.ids, r.bytes());
          }
          groups_seen += n_groups;
        },
        k.objects);
  }
  EXPECT_EQ(r.c.remaining(), 0u);
  EXPECT_GT(groups_seen, 1000u);  // the fixture is not trivially empty
}

}  // namespace
}  // namespace tolm

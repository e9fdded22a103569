/*
 * Tests parse_lazy_payload and parse_component_blob against hand-built component blobs. Each blob
 * starts with a kind byte (0 dense, 1 NFA), a 16-bit class count and a 32-bit state count. A dense
 * blob then holds its transition table and its accept and live bytes; an NFA blob holds its final
 * state, word count, live and start sets, edge offsets and destinations. Table-driven cases fix
 * which error each malformed payload or blob reports, and so the order of the checks. Other tests
 * cover truncation at every prefix, oversized counts, the parsed fields and the dense renumbering
 * of global classes.
 */
#include "scanner/lazy_payload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "test_support.h"

namespace tolm {
namespace {

using U16s = std::vector<std::uint16_t>;

using test_support::Enc;

// Writes the fields exactly as given and never checks that trans holds n_states * n_classes
// entries or that each flag list holds n_states, so tests can build short, long or out-of-range
// blobs. The header is 7 bytes: kind 0, n_classes, n_states.
Bytes dense_blob(std::uint16_t n_classes, std::uint32_t n_states,
                 const std::vector<std::int32_t>& trans, const std::vector<std::uint8_t>& accept,
                 const std::vector<std::uint8_t>& live) {
  Enc e;
  e.u8(0).u16(n_classes).u32(n_states);
  for (std::int32_t t : trans) e.u32(static_cast<std::uint32_t>(t));
  for (std::uint8_t a : accept) e.u8(a);
  for (std::uint8_t l : live) e.u8(l);
  return e.b;
}

// Like dense_blob, this writes n_words and every list as given instead of deriving them, so a
// mismatched word count or state set can be tested. The header is 15 bytes. Offsets hold one entry
// per (state, class) row plus one, and row q * n_classes + c spans dests[offsets[r], offsets[r +
// 1]).
Bytes nfa_blob(std::uint16_t n_classes, std::uint32_t n_states, std::uint32_t final_state,
               std::uint32_t n_words, const std::vector<std::uint64_t>& live_set,
               const std::vector<std::uint64_t>& start_set,
               const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& dests) {
  Enc e;
  e.u8(1).u16(n_classes).u32(n_states).u32(final_state).u32(n_words);
  for (auto w : live_set) e.u64(w);
  for (auto w : start_set) e.u64(w);
  for (auto o : offsets) e.u32(o);
  for (auto d : dests) e.u32(d);
  return e.b;
}

// One state, one class, never accepts.
Bytes tiny_dense() { return dense_blob(1, 1, {-1}, {0}, {0}); }

// 2 states, 2 classes: 0 -c0-> {0, 1}, 1 -c1-> {1}; final 1.
Bytes small_nfa() { return nfa_blob(2, 2, 1, 1, {0b11}, {0b01}, {0, 2, 2, 2, 3}, {0, 1, 1}); }

// An NFA with n states, one class, no edges.
Bytes edgeless_nfa(std::uint32_t n_states, std::uint32_t n_words) {
  std::vector<std::uint64_t> zero(n_words, 0);
  // With one class there are n_states rows, so n_states + 1 zero offsets mark every row empty, and
  // no dests follow.
  return nfa_blob(1, n_states, 0, n_words, zero, zero, std::vector<std::uint32_t>(n_states + 1, 0),
                  {});
}

// Every byte is in class 0, giving one global class, so each cmap row must have exactly one entry.
U16s identity_gclass() { return U16s(256, 0); }

// Text of the KernelError that parsing raises, or "ok".
std::string outcome(const U16s& gclass_of, const std::vector<Bytes>& blobs,
                    const std::vector<U16s>& cmap, std::uint64_t n_terminals) {
  try {
    parse_lazy_payload(gclass_of, blobs, cmap, n_terminals);
    return "ok";
  } catch (const KernelError& e) {
    // Parse failures must be value errors; a KernelError of another kind fails the test but still
    // returns its text.
    EXPECT_EQ(e.kind, ErrorKind::kValue);
    return e.text;
  }
}
std::string blob_outcome(const Bytes& blob) {
  // Uses the one blob as the only component, with every byte in class 0 and a one-entry cmap row.
  // The 64 terminals keep the count check out of the way.
  return outcome(identity_gclass(), {blob}, {{0}}, 64);
}

// One payload-level case: the inputs to parse_lazy_payload and the exact error text, or "ok", that
// they must produce.
struct Case {
  const char* id;
  U16s gclass_of;
  std::vector<Bytes> blobs;
  std::vector<U16s> cmap;
  std::uint64_t n_terminals;
  std::string want;
};

TEST(LazyPayload, PayloadChecksInOrder) {
  const U16s g = identity_gclass();
  // This blob fails only in blob parsing, so a case reports its error only if every earlier check
  // passed.
  const Bytes bad_blob = dense_blob(1, 0, {}, {}, {});  // zero states
  // Cases follow the parser's order. gclass_of length comes first, then component count against
  // n_terminals (an empty list fails there too, whatever n_terminals is), then cmap length. After
  // that, for each component: its blob, its row length, then its row entries, all before the next
  // component's blob.
  const std::vector<Case> cases = {
      {"gclass_of 255 entries, before the empty component list",
       U16s(255, 0),
       {},
       {},
       1,
       "lazy scanner payload: gclass_of must have 256 entries"},
      {"gclass_of 257 entries",
       U16s(257, 0),
       {tiny_dense()},
       {{0}},
       1,
       "lazy scanner payload: gclass_of must have 256 entries"},
      {"empty component list",
       g,
       {},
       {},
       5,
       "lazy scanner payload: component count exceeds n_terminals"},
      {"empty list with the largest n_terminals",
       g,
       {},
       {},
       std::numeric_limits<std::uint64_t>::max(),
       "lazy scanner payload: component count exceeds n_terminals"},
      {"more components than terminals",
       g,
       {tiny_dense(), tiny_dense()},
       {{0}, {0}},
       1,
       "lazy scanner payload: component count exceeds n_terminals"},
      {"exactly n_terminals components", g, {tiny_dense(), tiny_dense()}, {{0}, {0}}, 2, "ok"},
      {"count before cmap length, and cmap length before blobs",
       g,
       {bad_blob},
       {},
       1,
       "lazy scanner payload: cmap length must match component count"},
      {"blob 0 before row 0",
       g,
       {bad_blob},
       {{0, 0}},
       1,
       "lazy component blob: dense component with zero states"},
      {"row 0 length before blob 1",
       g,
       {tiny_dense(), bad_blob},
       {{0, 0}, {0}},
       2,
       "lazy scanner payload: cmap row length must equal the global class count"},
      {"row 0 entry before blob 1",
       g,
       {tiny_dense(), bad_blob},
       {{1}, {0}},
       2,
       "lazy scanner payload: cmap entry out of component class range"},
      {"row 1 entry past its own component's classes",
       g,
       {small_nfa(), tiny_dense()},
       {{1}, {1}},
       2,
       "lazy scanner payload: cmap entry out of component class range"},
      {"short blob 1 is unprefixed",
       g,
       {tiny_dense(), Bytes("\x00\x01", 2)},
       {{0}, {0}},
       2,
       "truncated v7 blob"},
      {"all bytes class 0: rows need exactly one entry",
       g,
       {tiny_dense()},
       {{0, 0}},
       1,
       "lazy scanner payload: cmap row length must equal the global class count"},
      {"an empty cmap row",
       g,
       {tiny_dense()},
       {{}},
       1,
       "lazy scanner payload: cmap row length must equal the global class count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(outcome(c.gclass_of, c.blobs, c.cmap, c.n_terminals), c.want);
  }
}

TEST(LazyPayload, BlobChecksInOrder) {
  // dense_ok has 2 classes and 2 states: 16 bytes of transitions after the 7-byte header, then 2
  // accept and 2 live bytes. Each dense cut-short case below stops one byte before the end of one
  // of those sections.
  Bytes dense_ok = dense_blob(2, 2, {1, -1, 0, 1}, {0, 1}, {1, 1});
  // small_nfa has a 15-byte header, then 8 bytes each of live and start set (31 so far), 20 bytes
  // of five offsets and 12 bytes of three dests. Its cut-short cases likewise stop a byte short of
  // a section.
  Bytes nfa_ok = small_nfa();
  struct BlobCase {
    const char* id;
    Bytes blob;
    std::string want;
  };
  // n_classes must lie in 1..256 and is checked before the kind. A dense transition must be -1 or
  // below n_states, and it is range-checked before the accept bytes are needed. An NFA needs
  // n_states above 0, final_state below n_states, and n_words equal to ceil(n_states / 64): 1 word
  // for 64 states, 2 for 65. Offsets must start at 0 and never decrease, and this is checked
  // before dests are read. The bits-past-n_states check comes after the trailing-bytes and
  // dest-range checks.
  const std::vector<BlobCase> cases = {
      {"0 bytes", Bytes(), "truncated v7 blob"},
      {"1 byte", Bytes(1, '\0'), "truncated v7 blob"},
      {"2 bytes", Bytes(2, '\0'), "truncated v7 blob"},
      {"n_classes 0 wins over kind 7", Enc().u8(7).u16(0).b,
       "lazy component blob: n_classes out of range"},
      {"n_classes 257", Enc().u8(0).u16(257).b, "lazy component blob: n_classes out of range"},
      {"kind 2", Enc().u8(2).u16(1).b, "lazy component blob: unknown component kind 2"},
      {"kind 255", Enc().u8(255).u16(256).b, "lazy component blob: unknown component kind 255"},
      {"dense header of 6 bytes", Enc().u8(0).u16(1).u16(1).u8(0).b, "truncated v7 blob"},
      {"dense with zero states", Enc().u8(0).u16(1).u32(0).b,
       "lazy component blob: dense component with zero states"},
      {"dense transition == n_states, accept missing", Enc().u8(0).u16(1).u32(1).u32(1).b,
       "lazy component blob: dense transition out of range"},
      {"dense transition -2", dense_blob(1, 1, {-2}, {0}, {0}),
       "lazy component blob: dense transition out of range"},
      {"dense transition INT32_MIN",
       dense_blob(1, 1, {std::numeric_limits<std::int32_t>::min()}, {0}, {0}),
       "lazy component blob: dense transition out of range"},
      {"dense trans cut short", dense_ok.substr(0, 7 + 15), "truncated v7 blob"},
      {"dense accept cut short", dense_ok.substr(0, 7 + 16 + 1), "truncated v7 blob"},
      {"dense live cut short", dense_ok.substr(0, 7 + 16 + 3), "truncated v7 blob"},
      {"dense, one state, one class, -1, flags 0", tiny_dense(), "ok"},
      {"dense_ok", dense_ok, "ok"},
      {"dense trailing byte", dense_ok + '\0', "lazy component blob: trailing bytes"},
      {"nfa header of 10 bytes", Enc().u8(1).u16(1).u32(1).u16(0).u8(0).b, "truncated v7 blob"},
      {"nfa without n_words", Enc().u8(1).u16(1).u32(1).u32(0).u16(1).b, "truncated v7 blob"},
      {"nfa zero states", Enc().u8(1).u16(1).u32(0).u32(0).u32(0).b,
       "lazy component blob: nfa header out of range"},
      {"nfa final_state == n_states", Enc().u8(1).u16(1).u32(3).u32(3).u32(1).b,
       "lazy component blob: nfa header out of range"},
      {"nfa 64 states, n_words 1", edgeless_nfa(64, 1), "ok"},
      {"nfa 64 states, n_words 2", edgeless_nfa(64, 2),
       "lazy component blob: nfa header out of range"},
      {"nfa 64 states, n_words 0", edgeless_nfa(64, 0),
       "lazy component blob: nfa header out of range"},
      {"nfa 65 states, n_words 2", edgeless_nfa(65, 2), "ok"},
      {"nfa 65 states, n_words 1", edgeless_nfa(65, 1),
       "lazy component blob: nfa header out of range"},
      {"nfa 65 states, n_words 3", edgeless_nfa(65, 3),
       "lazy component blob: nfa header out of range"},
      {"nfa live_set cut short", nfa_ok.substr(0, 15 + 7), "truncated v7 blob"},
      {"nfa start_set cut short", nfa_ok.substr(0, 15 + 8 + 7), "truncated v7 blob"},
      {"nfa offsets cut short", nfa_ok.substr(0, 31 + 19), "truncated v7 blob"},
      {"nfa dests cut short", nfa_ok.substr(0, 31 + 20 + 11), "truncated v7 blob"},
      {"nfa first offset not 0", nfa_blob(1, 1, 0, 1, {0}, {1}, {1, 1}, {}),
       "lazy component blob: offsets not monotone"},
      {"nfa decreasing offsets", nfa_blob(1, 2, 0, 1, {0}, {1}, {0, 2, 1}, {0, 0}),
       "lazy component blob: offsets not monotone"},
      {"nfa offsets before dests are read", nfa_blob(1, 2, 0, 1, {0}, {1}, {0, 2, 1}, {}),
       "lazy component blob: offsets not monotone"},
      {"nfa all-zero offsets, no dests", edgeless_nfa(3, 1), "ok"},
      {"nfa dest == n_states", nfa_blob(1, 2, 0, 1, {0}, {1}, {0, 1, 1}, {2}),
       "lazy component blob: dest out of range"},
      {"nfa_ok", nfa_ok, "ok"},
      {"nfa trailing byte", nfa_ok + '\0', "lazy component blob: trailing bytes"},
      {"nfa empty start set", nfa_blob(1, 2, 1, 1, {0}, {0}, {0, 1, 1}, {1}), "ok"},
      // Ours: a set bit past n_states would have no edge row and poison the scanner.
      {"nfa start_set bit at n_states", nfa_blob(1, 3, 0, 1, {0}, {0b1001}, {0, 0, 0, 0}, {}),
       "lazy component blob: nfa state set has bits past n_states"},
      {"nfa live_set bit 63 of 65 states",
       nfa_blob(1, 65, 0, 2, {0, 1ull << 63}, {1, 0}, std::vector<std::uint32_t>(66, 0), {}),
       "lazy component blob: nfa state set has bits past n_states"},
      {"nfa 64 states, every bit set",
       nfa_blob(1, 64, 0, 1, {~0ull}, {~0ull}, std::vector<std::uint32_t>(65, 0), {}), "ok"},
      {"nfa trailing bytes before the state-set check",
       nfa_blob(1, 3, 0, 1, {0}, {0b1001}, {0, 0, 0, 0}, {}) + '\0',
       "lazy component blob: trailing bytes"},
      {"nfa dest range before the state-set check",
       nfa_blob(1, 3, 0, 1, {0}, {0b1001}, {0, 1, 1, 1}, {3}),
       "lazy component blob: dest out of range"},
  };
  for (const BlobCase& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(blob_outcome(c.blob), c.want);
  }
}

TEST(LazyPayload, EveryPrefixOfAValidBlobIsTruncated) {
  for (const Bytes& blob :
       {dense_blob(2, 2, {1, -1, 0, 1}, {0, 1}, {1, 1}), small_nfa(), edgeless_nfa(65, 2)}) {
    ASSERT_EQ(blob_outcome(blob), "ok");
    for (std::size_t n = 0; n < blob.size(); ++n) {
      SCOPED_TRACE(n);
      EXPECT_EQ(blob_outcome(blob.substr(0, n)), "truncated v7 blob");
    }
  }
}

TEST(LazyPayload, HugeCountsFailWithoutAllocating) {
  // 2^32 - 1 states of 256 classes claim terabytes of sections the blob does not hold.
  EXPECT_EQ(blob_outcome(Enc().u8(0).u16(256).u32(0xFFFFFFFF).b), "truncated v7 blob");
  // This NFA claims 2^32 - 1 states with n_words 0x4000000, exactly the 2^26 words that state
  // count needs. The header therefore passes its range check, and the parser must notice that the
  // 512 MiB live set is absent.
  EXPECT_EQ(blob_outcome(Enc().u8(1).u16(256).u32(0xFFFFFFFF).u32(0).u32(0x4000000).b),
            "truncated v7 blob");
  // A last offset of 2^32 - 1 asks for 16 GiB of dests.
  EXPECT_EQ(blob_outcome(nfa_blob(1, 1, 0, 1, {0}, {1}, {0, 0xFFFFFFFF}, {})), "truncated v7 blob");
}

TEST(LazyPayload, ParsedFieldsMatchTheBlobs) {
  U16s g(256, 0);
  // Classes 0, 1 and 2 are already dense, so renumbering keeps them: gclass_of['a'] still reads 2,
  // and each cmap row needs three entries.
  g['a'] = 2;
  g['b'] = 1;
  // Accept flag 7 checks the normalisation to 1; live {1, 0} is kept as given.
  const Bytes dense = dense_blob(2, 2, {1, -1, 0, 1}, {0, 7}, {1, 0});
  LazyPayload p = parse_lazy_payload(g, {dense, small_nfa()}, {{0, 1, 1}, {1, 0, 0}}, 2);
  EXPECT_EQ(p.n_gclasses, 3u);
  EXPECT_EQ(p.gclass_of['a'], 2);
  ASSERT_EQ(p.components.size(), 2u);
  ASSERT_EQ(p.start_sets.size(), 2u);
  EXPECT_EQ(p.cmap, (std::vector<U16s>{{0, 1, 1}, {1, 0, 0}}));

  const auto& d = std::get<Component::Dense>(p.components[0].kind);
  EXPECT_EQ(d.trans, (std::vector<std::int32_t>{1, -1, 0, 1}));
  EXPECT_EQ(d.accept, (std::vector<std::uint8_t>{0, 1})) << "a non-zero flag byte becomes 1";
  EXPECT_EQ(d.live, (std::vector<std::uint8_t>{1, 0}));
  EXPECT_EQ(d.n_classes, 2u);
  // A dense component has no start set; for an NFA component the start set is returned beside it.
  EXPECT_FALSE(p.start_sets[0].has_value());

  const auto& n = std::get<Component::Nfa>(p.components[1].kind);
  EXPECT_EQ(n.live_set, (std::vector<std::uint64_t>{0b11}));
  EXPECT_EQ(n.edge_offsets, (std::vector<std::uint32_t>{0, 2, 2, 2, 3}));
  EXPECT_EQ(n.dests, (std::vector<std::uint32_t>{0, 1, 1}));
  EXPECT_EQ(n.n_classes, 2u);
  EXPECT_EQ(n.n_words, 1u);
  EXPECT_EQ(n.final_state, 1u);
  ASSERT_TRUE(p.start_sets[1].has_value());
  EXPECT_EQ(*p.start_sets[1], (std::vector<std::uint64_t>{0b01}));
}

TEST(LazyPayload, UsedGlobalClassesAreRenumberedDensely) {
  // Bytes use classes 0, 7 and 65535 of 65536: three row cells per state, not 65536.
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::uint16_t>> bytes;  // (byte, class); the others class 0
    std::uint64_t n_gclasses;
  };
  // Expected n_gclasses counts the classes in use. 0, 7 and 65535 give 3; 0 and 65535 give 2. The
  // shifted case maps byte b to 65280 + b, giving 256 classes with none at 0.
  const Case cases[] = {
      {"sparse", {{'a', 7}, {'z', 65535}}, 3},
      {"largest only", {{0, 65535}}, 2},
      {"every byte its own class, shifted", {}, 256},
      {"already dense", {{'a', 1}, {'b', 2}}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    U16s g(256, 0);
    for (auto [b, cls] : c.bytes) g[b] = cls;
    if (c.bytes.empty())
      for (int b = 0; b < 256; ++b) g[b] = static_cast<std::uint16_t>(65280 + b);
    // The cmap row length the parser accepts is the largest given class plus one, before
    // renumbering: 65536 in the sparse case.
    const std::uint64_t given = *std::max_element(g.begin(), g.end()) + 1u;
    // A one-state dense component with two classes; the cmap sends class k to k % 2, so the
    // kept entries show which old class each new one stands for.
    U16s row(given);
    for (std::uint64_t k = 0; k < given; ++k) row[k] = static_cast<std::uint16_t>(k % 2);
    const Bytes dense = dense_blob(2, 1, {-1, -1}, {0}, {0});
    LazyPayload p = parse_lazy_payload(g, {dense}, {row}, 1);
    EXPECT_EQ(p.n_gclasses, c.n_gclasses);
    ASSERT_EQ(p.cmap.size(), 1u);
    ASSERT_EQ(p.cmap[0].size(), c.n_gclasses);
    // Renumbering keeps order, so a class's new id is its rank among the classes in use.
    // old_of[new] therefore recovers the old id, and the row entry kept at the new id must be old
    // % 2.
    std::set<std::uint16_t> olds(g.begin(), g.end());
    std::vector<std::uint16_t> old_of(olds.begin(), olds.end());  // ascending, as renumbered
    for (int b = 0; b < 256; ++b) {
      const std::uint16_t now = p.gclass_of[b];
      ASSERT_LT(now, c.n_gclasses);
      EXPECT_EQ(old_of[now], g[b]) << "byte " << b;
      EXPECT_EQ(p.cmap[0][now], g[b] % 2) << "byte " << b;
    }
  }
}

TEST(LazyPayload, ComponentBlobParsesAlone) {
  // parse_component_blob takes the raw bytes as a span of unsigned char, while Bytes holds chars,
  // hence the cast.
  auto parse = [](const Bytes& b) {
    return parse_component_blob(
        std::span(reinterpret_cast<const unsigned char*>(b.data()), b.size()));
  };
  ParsedComponent dense = parse(tiny_dense());
  EXPECT_TRUE(std::holds_alternative<Component::Dense>(dense.component.kind));
  EXPECT_FALSE(dense.start_set.has_value());
  ParsedComponent nfa = parse(small_nfa());
  EXPECT_TRUE(std::holds_alternative<Component::Nfa>(nfa.component.kind));
  EXPECT_EQ(nfa.component.n_classes(), 2u);
  // Kind 3 with one class passes the class-count check, so the kind error is what the standalone
  // parser reports.
  try {
    parse(Enc().u8(3).u16(1).b);
    FAIL() << "no error";
  } catch (const KernelError& e) {
    EXPECT_EQ(e.text, "lazy component blob: unknown component kind 3");
  }
}

}  // namespace
}  // namespace tolm

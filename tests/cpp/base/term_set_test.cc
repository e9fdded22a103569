/*
 * Typed tests run the same checks on TermSet of 1, 2, 4 and 8 words: set, has, empty and lowest at
 * the 64-bit word edges, ascending search and its early stop, from_words on a list longer or
 * shorter than the set, and the and/or/not operators.
 */
#include "base/term_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace tolm {
namespace {

template <class T>
class TermSetTest : public ::testing::Test {};
using Widths = ::testing::Types<TermSet<1>, TermSet<2>, TermSet<4>, TermSet<8>>;
TYPED_TEST_SUITE(TermSetTest, Widths);

// The word edges, where a shift or an index is most likely off by one.
constexpr std::uint32_t kEdges[] = {0, 1, 63, 64, 65, 127, 128, 255, 256, 511};

TYPED_TEST(TermSetTest, SetHasLowestAtWordEdges) {
  // Bit capacity is the words array's size in bytes times 8: 64 for TermSet<1>, 512 for
  // TermSet<8>. Edges at or past it are skipped.
  constexpr std::uint32_t kBits = sizeof(TypeParam::words) * 8;
  for (std::uint32_t t : kEdges) {
    if (t >= kBits) continue;
    SCOPED_TRACE(t);
    TypeParam s;
    EXPECT_TRUE(s.empty());
    s.set(t);
    EXPECT_TRUE(s.has(t));
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.lowest(), t);
    if (t + 1 < kBits) {
      EXPECT_FALSE(s.has(t + 1));
    }
  }
}

TYPED_TEST(TermSetTest, FindAscendingVisitsInOrderAndStops) {
  constexpr std::uint32_t kBits = sizeof(TypeParam::words) * 8;
  TypeParam s;
  std::vector<std::uint32_t> want;
  for (std::uint32_t t : kEdges)
    if (t < kBits) s.set(t), want.push_back(t);
  std::vector<std::uint32_t> seen;
  EXPECT_EQ(s.find_ascending([&](std::uint32_t t) {
    seen.push_back(t);
    return false;
  }),
            -1);
  EXPECT_EQ(seen, want);
  // Edge 63 is below every width's capacity, so the first member at or above 63 is 63 itself.
  EXPECT_EQ(s.find_ascending([](std::uint32_t t) { return t >= 63; }), 63);
}

TYPED_TEST(TermSetTest, FromWordsPadsAndTruncates) {
  constexpr int W = sizeof(TypeParam::words) / 8;
  std::vector<std::uint64_t> words(W + 3, ~std::uint64_t{0});
  auto s = TypeParam::from_words(words);
  for (int i = 0; i < W; ++i) EXPECT_EQ(s.words[i], ~std::uint64_t{0});
  // A single word fills word 0, and the remaining words read zero.
  auto e = TypeParam::from_words(std::vector<std::uint64_t>{5});
  EXPECT_EQ(e.words[0], 5u);
  for (int i = 1; i < W; ++i) EXPECT_EQ(e.words[i], 0u);
}

TYPED_TEST(TermSetTest, Algebra) {
  TypeParam a, b;
  a.set(0), a.set(63);
  b.set(63);
  EXPECT_EQ((a & b), b);
  EXPECT_EQ((a | b), a);
  EXPECT_TRUE(a.intersects(b));
  EXPECT_FALSE((a & ~b).has(63));
  EXPECT_TRUE((a & ~b).has(0));
}

}  // namespace
}  // namespace tolm

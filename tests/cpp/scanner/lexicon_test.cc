// lexicon_test.cc: the lexicon's whole-lexeme and prefix tests against a set of every prefix.
#include "scanner/lexicon.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tolm {
namespace {

// The obvious model: every prefix of every lexeme, stored.
struct ModelEntry {
  std::set<Bytes> whole, prefixes;
  explicit ModelEntry(const std::vector<Bytes>& lexemes) {
    for (const Bytes& s : lexemes) {
      whole.insert(s);
      for (std::size_t k = 0; k <= s.size(); ++k) prefixes.insert(s.substr(0, k));
    }
  }
};

Bytes random_bytes(std::mt19937& rng, std::size_t max_len, const Bytes& alphabet) {
  std::uniform_int_distribution<std::size_t> len(0, max_len), pick(0, alphabet.size() - 1);
  Bytes s(len(rng), '\0');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

TEST(Lexicon, AnswersLikeTheSetOfEveryPrefix) {
  // Small alphabets make shared prefixes, duplicates and prefixes that are lexemes common;
  // high bytes check that the order is by unsigned byte.
  const Bytes alphabets[] = {"ab", "a\x80\xff", std::string("\0\x01z", 3)};
  std::mt19937 rng(7);
  for (const Bytes& alphabet : alphabets) {
    for (int round = 0; round < 40; ++round) {
      SCOPED_TRACE(round);
      std::vector<Bytes> lexemes;
      const int n = static_cast<int>(rng() % 12);  // 0: an entry that admits nothing
      for (int i = 0; i < n; ++i) lexemes.push_back(random_bytes(rng, 6, alphabet));
      Lexicon lex;
      lex.insert(3, lexemes);
      lex.insert(4, {"unrelated"});
      const ModelEntry model(lexemes);
      for (int q = 0; q < 200; ++q) {
        const Bytes p = random_bytes(rng, 7, alphabet);
        ASSERT_EQ(lex.prefix_ok(3, p), model.prefixes.contains(p)) << "prefix " << p;
        ASSERT_EQ(lex.admits(3, p), model.whole.contains(p)) << "lexeme " << p;
        ASSERT_TRUE(lex.prefix_ok(9, p)) << "a terminal without an entry is not restricted";
        ASSERT_TRUE(lex.admits(9, p));
      }
    }
  }
}

TEST(Lexicon, EmptyLexiconAndEmptyEntry) {
  Lexicon empty;
  EXPECT_TRUE(empty.prefix_ok(0, "x"));
  EXPECT_TRUE(empty.admits(0, "x"));
  Lexicon lex;
  lex.insert(1, {});
  EXPECT_FALSE(lex.prefix_ok(1, ""));
  EXPECT_FALSE(lex.admits(1, ""));
  lex.insert(2, {""});
  EXPECT_TRUE(lex.prefix_ok(2, ""));
  EXPECT_TRUE(lex.admits(2, ""));
  EXPECT_FALSE(lex.prefix_ok(2, "a"));
  lex.insert(2, {"ab"});  // a repeated key replaces the entry
  EXPECT_TRUE(lex.prefix_ok(2, "a"));
  EXPECT_FALSE(lex.admits(2, ""));
}

TEST(Lexicon, OneLongLexemeIsHeldInLinearSpace) {
  // Every prefix of a 1 MB lexeme as a string of its own would be 500 GB; the prefix test
  // must still answer for every length.
  Bytes long_lexeme(1 << 20, 'a');
  for (std::size_t i = 0; i < long_lexeme.size(); i += 7) long_lexeme[i] = 'b';
  Lexicon lex;
  lex.insert(0, {long_lexeme, "b"});
  for (std::size_t k : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{4096},
                        long_lexeme.size() - 1, long_lexeme.size()}) {
    SCOPED_TRACE(k);
    const std::string_view p(long_lexeme.data(), k);
    EXPECT_TRUE(lex.prefix_ok(0, p));
    Bytes off(p);
    if (!off.empty()) off.back() = 'c';
    if (k > 1) {
      EXPECT_FALSE(lex.prefix_ok(0, off));
    }
  }
  EXPECT_FALSE(lex.prefix_ok(0, long_lexeme + "a"));
  EXPECT_TRUE(lex.admits(0, long_lexeme));
  EXPECT_FALSE(lex.admits(0, std::string_view(long_lexeme).substr(1)));
}

}  // namespace
}  // namespace tolm

// lexicon.h: Lexicon, the per-terminal whole lexemes, and the prefix test on them.
//
// Owner: a walker's (or verdicts object's) tables; immutable after construction.
// A terminal with an entry admits only its listed lexemes (and, for pending text, their
// prefixes); an entry with no lexemes admits nothing; a terminal without an entry, an empty
// lexicon and an absent one admit everything. Presence still matters to the walk's group keys.
// Memory is linear in the lexemes' bytes: each lexeme is held in a hash set (whole-lexeme
// test) and once more in its terminal's sorted list (prefix test by binary search). Storing
// every prefix as a string of its own would be quadratic: 430 MB for one 30 KB lexeme.
#ifndef TOLM_SCANNER_LEXICON_H_
#define TOLM_SCANNER_LEXICON_H_

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/keyed_map.h"

namespace tolm {

using Bytes = std::string;  // a byte string; std::string only for its storage and hashing
using LexemeSet = KeyedSet<Bytes>;

struct Lexicon {
  KeyedMap<std::uint32_t, LexemeSet> lexicon;  // whole lexemes per terminal
  // The same lexemes per terminal, sorted as unsigned bytes, each once; same keys as lexicon.
  KeyedMap<std::uint32_t, std::vector<Bytes>> sorted;

  // Replaces t's entry (a repeated key replaces the earlier one).
  void insert(std::uint32_t t, const std::vector<Bytes>& lexemes) {
    LexemeSet whole(lexemes.begin(), lexemes.end());
    std::vector<Bytes> order(whole.begin(), whole.end());
    std::sort(order.begin(), order.end());
    lexicon.insert_or_assign(t, std::move(whole));
    sorted.insert_or_assign(t, std::move(order));
  }

  // The lexicon admits lexeme L for t (empty map or no entry: yes).
  bool admits(std::uint32_t t, std::string_view l) const {
    if (lexicon.empty()) return true;
    auto it = lexicon.find(t);
    return it == lexicon.end() || it->second.contains(l);
  }

  // P passes the prefix test for t: no restriction, or P is a prefix of one of t's lexemes
  // (the empty one and the whole lexeme included). The first lexeme not below P starts with
  // P if any does: a string between P and a lexeme that starts with P starts with P too.
  // Cost: one hash lookup and about log2(lexemes) comparisons of at most |P| bytes.
  bool prefix_ok(std::uint32_t t, std::string_view p) const {
    if (sorted.empty()) return true;
    auto it = sorted.find(t);
    if (it == sorted.end()) return true;
    const std::vector<Bytes>& v = it->second;
    auto at = std::lower_bound(v.begin(), v.end(), p, [](const Bytes& a, std::string_view b) {
      return std::string_view(a) < b;
    });
    return at != v.end() && std::string_view(*at).starts_with(p);
  }
};

}  // namespace tolm

#endif  // TOLM_SCANNER_LEXICON_H_

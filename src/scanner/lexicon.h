// lexicon.h: Lexicon, the per-terminal whole lexemes and their prefixes.
//
// Owner: a walker's (or verdicts object's) tables; immutable after construction.
// A terminal with an entry admits only its listed lexemes (and, for pending text, their
// prefixes); an entry with no lexemes admits nothing; a terminal without an entry, an empty
// lexicon and an absent one admit everything. Presence still matters to the walk's group keys.
#ifndef TOLM_SCANNER_LEXICON_H_
#define TOLM_SCANNER_LEXICON_H_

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
  KeyedMap<std::uint32_t, LexemeSet> lexicon;   // whole lexemes per terminal
  KeyedMap<std::uint32_t, LexemeSet> prefixes;  // every prefix of them, "" and whole included

  // Replaces t's entry (a repeated key replaces the earlier one).
  void insert(std::uint32_t t, const std::vector<Bytes>& lexemes) {
    LexemeSet whole, pre;
    for (const Bytes& s : lexemes) {
      whole.insert(s);
      for (std::size_t k = 0; k <= s.size(); ++k) pre.insert(s.substr(0, k));
    }
    lexicon.insert_or_assign(t, std::move(whole));
    prefixes.insert_or_assign(t, std::move(pre));
  }

  // The lexicon admits lexeme L for t (empty map or no entry: yes).
  bool admits(std::uint32_t t, std::string_view l) const { return member(lexicon, t, l); }
  // P passes the prefix test for t.
  bool prefix_ok(std::uint32_t t, std::string_view p) const { return member(prefixes, t, p); }

 private:
  static bool member(const KeyedMap<std::uint32_t, LexemeSet>& m, std::uint32_t t,
                     std::string_view s) {
    if (m.empty()) return true;
    auto it = m.find(t);
    if (it == m.end()) return true;
    return it->second.contains(s);
  }
};

}  // namespace tolm

#endif  // TOLM_SCANNER_LEXICON_H_

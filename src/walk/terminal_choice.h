// terminal_choice.h: which terminal a completed lexeme becomes, and whether a pending lexeme
// can still become a terminal of a mask.
//
// Both rules are pure functions of their arguments: the masks and the lexicon are passed in,
// not read from a walker, so the session step applies them to a verdicts object's own masks
// and lexicon. They take no lock, allocate nothing and stop at the first success: one lookup
// by terminal and one set lookup of the bytes per terminal tried. `lex` null means no lexicon;
// a null, an empty and an absent lexicon behave alike here (only the walk's group keys tell
// an empty lexicon from an absent one).
#ifndef TOLM_WALK_TERMINAL_CHOICE_H_
#define TOLM_WALK_TERMINAL_CHOICE_H_

#include <cstdint>
#include <string_view>

#include "base/term_set.h"
#include "scanner/lexicon.h"
#include "walk/admission.h"

namespace tolm {

// Whether `lex` can restrict anything at all; when not, every lexicon test passes.
inline bool lexicon_restricts(const Lexicon* lex) { return lex && !lex->lexicon.empty(); }
inline bool prefixes_restrict(const Lexicon* lex) { return lex && !lex->sorted.empty(); }

// pick_terminal: the terminal of completed lexeme `lexeme` with candidates `cand`, or -1.
// Tiers, first success wins:
//   1. cand & a_mask & literal, ascending, the first the lexicon admits `lexeme` for
//   2. cand & a_mask & ~literal, ascending, the first the lexicon admits `lexeme` for
//   3. the lowest of cand & ignored & literal
//   4. the lowest of cand & ignored & ~literal
// Tiers 3 and 4 ignore a_mask and the lexicon: they are ignored_fallback (admission.h). The
// result is always a member of cand; one both allowed and ignored comes from tier 1 or 2.
template <int W>
std::int64_t pick_terminal(const TermSet<W>& cand, std::string_view lexeme,
                           const TermSet<W>& a_mask, const TermSet<W>& ignored,
                           const TermSet<W>& literal, const Lexicon* lex) {
  const TermSet<W> allowed = cand & a_mask;
  const TermSet<W> tiers[2] = {allowed & literal, allowed & ~literal};
  if (!lexicon_restricts(lex)) {
    for (const TermSet<W>& tier : tiers)
      if (std::int64_t t = tier.lowest(); t >= 0) return t;
  } else {
    auto admits = [&](std::uint32_t t) { return lex->admits(t, lexeme); };
    for (const TermSet<W>& tier : tiers)
      if (std::int64_t t = tier.find_ascending(admits); t >= 0) return t;
  }
  return ignored_fallback(cand, ignored, literal);
}

// lexeme_viable: whether pending lexeme `pending`, whose scanner state has live terminals
// `live`, can still become a terminal of `mask`: some t of live & mask is ignored, or passes
// the prefix test (no entry for t, or `pending` is a prefix of one of t's lexemes). Ignored
// terminals skip the prefix test, so with mask = ignored this is just live & ignored != {}.
template <int W>
bool lexeme_viable(std::string_view pending, const TermSet<W>& live, const TermSet<W>& mask,
                   const TermSet<W>& ignored, const Lexicon* lex) {
  const TermSet<W> c = live & mask;
  if (c.empty()) return false;
  if (!prefixes_restrict(lex) || c.intersects(ignored)) return true;
  return c.find_ascending([&](std::uint32_t t) { return lex->prefix_ok(t, pending); }) >= 0;
}

}  // namespace tolm

#endif  // TOLM_WALK_TERMINAL_CHOICE_H_

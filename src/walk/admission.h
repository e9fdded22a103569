// admission.h: the admission rules of a completed lexeme and of a pending tail, the parts of
// the terminal choice that do not depend on the parser.
//
//   event  the candidates the lexicon admits for the lexeme, and the ignored fallback (the
//          terminal the lexeme becomes when no allowed one fits)
//   tail   the live terminals whose lexicon prefixes admit the pending bytes, and whether one
//          of the live terminals is ignored
//
// A walk writes these into its group keys, and a verdicts object stores them in the VGroup it
// builds from the group (verdicts/vgroups.cc): every member of a group then gets the group's
// verdict only because both sides compute them here. pick_terminal's last tiers are the same
// fallback. Pure functions of their arguments: no lock, no allocation.
#ifndef TOLM_WALK_ADMISSION_H_
#define TOLM_WALK_ADMISSION_H_

#include <cstdint>
#include <string_view>

#include "base/term_set.h"
#include "scanner/lexicon.h"

namespace tolm {

// The lowest candidate that is ignored, literals first; -1 when none is.
template <int W>
std::int64_t ignored_fallback(const TermSet<W>& cand, const TermSet<W>& ignored,
                              const TermSet<W>& literal) {
  const TermSet<W> ign = cand & ignored;
  if (const std::int64_t t = (ign & literal).lowest(); t >= 0) return t;
  return (ign & ~literal).lowest();
}

template <int W>
struct EventAdmission {
  TermSet<W> admitted;        // the candidates the lexicon admits for the lexeme
  std::int64_t ignored_term;  // ignored_fallback of the unfiltered candidates
};

template <int W>
struct TailAdmission {
  TermSet<W> admitted;  // the live terminals whose lexicon prefixes admit the tail
  bool ignored;         // a live terminal is ignored
};

// The rules with one object's masks and lexicon. Only terminals with a lexicon entry
// (`restricted`) are ever removed, so they alone are looked up; every other terminal is kept
// without a lookup. A null lexicon, an empty one and one without entries below 64 * W admit
// everything.
template <int W>
class AdmissionRules {
 public:
  AdmissionRules(const TermSet<W>& ignored, const TermSet<W>& literal, const Lexicon* lex,
                 const TermSet<W>& restricted)
      : ignored_(ignored), literal_(literal), lex_(lex), restricted_(restricted) {
    if (lex_ && restricted_.empty()) lex_ = nullptr;
  }

  // The terminals of `lex`'s entries that a set of width W can hold.
  static TermSet<W> restricted_terms(const Lexicon* lex) {
    TermSet<W> r;
    if (lex)
      for (const auto& entry : lex->lexicon)
        if (entry.first < 64u * W) r.set(entry.first);
    return r;
  }

  EventAdmission<W> event(const TermSet<W>& cand, std::string_view lexeme) const {
    return {keep(cand, [&](std::uint32_t t) { return lex_->admits(t, lexeme); }),
            ignored_fallback(cand, ignored_, literal_)};
  }

  TailAdmission<W> tail(const TermSet<W>& live, std::string_view pending) const {
    return {keep(live, [&](std::uint32_t t) { return lex_->prefix_ok(t, pending); }),
            live.intersects(ignored_)};
  }

 private:
  template <class F>
  TermSet<W> keep(const TermSet<W>& s, F&& admitted) const {
    if (!lex_) return s;
    TermSet<W> out = s & ~restricted_;
    (s & restricted_).find_ascending([&](std::uint32_t t) {
      if (admitted(t)) out.set(t);
      return false;
    });
    return out;
  }

  TermSet<W> ignored_;
  TermSet<W> literal_;
  const Lexicon* lex_;  // null: nothing is restricted
  TermSet<W> restricted_;
};

}  // namespace tolm

#endif  // TOLM_WALK_ADMISSION_H_

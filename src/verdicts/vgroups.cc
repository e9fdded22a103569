// vgroups.cc: build_vgroups and check_handle (contracts in vgroups.h).
#include "verdicts/vgroups.h"

#include <optional>
#include <string_view>
#include <utility>

#include "base/errors.h"

namespace tolm {
namespace {

// The lexicon folded into terminal sets. Only terminals with an entry are ever removed, so
// they are found once per call and every other candidate is kept without a lookup.
template <int W>
class LexiconFold {
 public:
  explicit LexiconFold(const std::optional<Lexicon>& lexicon) {
    if (!lexicon || lexicon->lexicon.empty()) return;  // no lexicon and an empty one alike
    lex_ = &*lexicon;
    for (const auto& entry : lexicon->lexicon)
      if (entry.first < 64u * W) restricted_.set(entry.first);
  }

  // The terminals of cand that admit `lexeme` as a whole lexeme.
  TermSet<W> whole(const TermSet<W>& cand, std::string_view lexeme) const {
    return keep(cand, [&](std::uint32_t t) { return lex_->admits(t, lexeme); });
  }
  // The terminals of live that admit `pending` as a prefix.
  TermSet<W> prefix(const TermSet<W>& live, std::string_view pending) const {
    return keep(live, [&](std::uint32_t t) { return lex_->prefix_ok(t, pending); });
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

  const Lexicon* lex_ = nullptr;
  TermSet<W> restricted_;
};

// The lowest ignored candidate, literals first; -1 when none is ignored.
template <int W>
std::int64_t ignored_fallback(const VerdictTables<W>& t, const TermSet<W>& cand) {
  const TermSet<W> ignored = cand & t.ignored_mask;
  const std::int64_t literal = (ignored & t.literal_mask).lowest();
  return literal >= 0 ? literal : ignored.lowest();
}

// Runs the session scanner over a non-empty tail. The scanner checks every index: an object
// may hold an unsound scanner (sessions refuse it, registration does not), and a tail that
// leaves the tables is a broken invariant, never a read out of range.
template <int W>
void run_tail(const VerdictTables<W>& t, const LexiconFold<W>& fold, std::string_view tail,
              VGroup<W>& g) {
  const std::int32_t state = t.scanner.run(tail);
  if (state == -1) {
    g.tail_kind = TAIL_DEAD;
    return;
  }
  const TermSet<W>& live = t.scanner.live(state);
  g.tail_kind = TAIL_LIVE;
  g.tail_ignored = live.intersects(t.ignored_mask);
  g.tail_mask = fold.prefix(live, tail);
}

}  // namespace

template <int W>
std::vector<VGroup<W>> build_vgroups(const VerdictTables<W>& t, std::vector<CdGroup>&& groups) {
  const LexiconFold<W> fold(t.lexicon);
  std::vector<VGroup<W>> out;
  out.reserve(groups.size());
  for (CdGroup& source : groups) {
    CdGroup g = std::move(source);  // freed at the end of this round
    if (g.events.size() != g.segments.size()) throw_value(kEventsSegmentsText);
    VGroup<W> v;
    v.events.reserve(g.events.size());
    for (std::size_t i = 0; i < g.events.size(); ++i) {
      const TermSet<W> cand = TermSet<W>::from_words(g.events[i].mask);
      v.events.push_back(VEvent<W>{fold.whole(cand, g.segments[i]), ignored_fallback(t, cand)});
    }
    if (!g.tail.empty()) run_tail(t, fold, g.tail, v);
    v.ids = encode_ci(g.ids);
    out.push_back(std::move(v));
  }
  return out;
}

template <int W>
void check_handle(const VerdictTables<W>& t, std::uint64_t handle) {
  const std::size_t n =
      t.entry_store.run_shared([](const EntryStore<W>& s) { return s.groups.size(); });
  if (handle >= n) throw_value(kUnknownHandleText);
}

#define TOLM_VGROUPS_INSTANTIATE(W)                                                     \
  template std::vector<VGroup<W>> build_vgroups<W>(const VerdictTables<W>&,             \
                                                   std::vector<CdGroup>&&);             \
  template void check_handle<W>(const VerdictTables<W>&, std::uint64_t);
TOLM_VGROUPS_INSTANTIATE(1)
TOLM_VGROUPS_INSTANTIATE(2)
TOLM_VGROUPS_INSTANTIATE(4)
TOLM_VGROUPS_INSTANTIATE(8)
#undef TOLM_VGROUPS_INSTANTIATE

}  // namespace tolm

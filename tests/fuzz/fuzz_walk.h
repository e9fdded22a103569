// fuzz_walk.h: what the walk and lazy payload fuzzers share: the framing of a lazy scanner
// payload, a walk's outcome, and the dense twin of a lazily scanned walker.
//
// Lazy payload framing (fuzz_reader.h: missing bytes read as 0):
//   byte     gclass_of length: 254 + (b % 4), so 254 to 257 entries
//   byte     class spread: entries are taken modulo 1 + (b % 64)
//   N bytes  the gclass_of entries
//   byte     blob count, modulo 16
//   per blob: a u16 length, then that many bytes (fewer if the input ends)
//   byte     cmap row count, modulo 16
//   per row:  a row length byte (modulo 65), then that many bytes, one entry each
// tests/fuzz/make_corpus.py writes this framing for the test kit's JSON payloads.
#ifndef TOLM_TESTS_FUZZ_FUZZ_WALK_H_
#define TOLM_TESTS_FUZZ_FUZZ_WALK_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "fuzz_reader.h"
#include "scanner/build_walker.h"
#include "scanner/lazy_scanner.h"
#include "walk/walk_auto.h"
#include "walk/walk_result.h"

namespace tolm::fuzz {

inline WalkerArgs::Lazy read_lazy(Reader& r) {
  WalkerArgs::Lazy lazy;
  lazy.gclass_of.resize(254 + r.next() % 4);
  const unsigned spread = 1 + r.next() % 64;
  for (auto& g : lazy.gclass_of) g = static_cast<std::uint16_t>(r.next() % spread);
  lazy.blobs.resize(r.next() % 16);
  for (auto& b : lazy.blobs) b = r.take(r.u16());
  lazy.cmap.resize(r.next() % 16);
  for (auto& row : lazy.cmap) {
    row.resize(r.next() % 65);
    for (auto& cc : row) cc = r.next();
  }
  return lazy;
}

// The lazy scanner's own limits (its intern cap, and whatever else it refuses to grow past)
// end a walk with an InternalFailure of its own text and poison its mutex. That is an outcome
// these inputs may reach; any other internal failure is a fault.
inline bool is_lazy_limit(const InternalFailure& e) {
  return e.text.starts_with("tolm_core lazy scanner");
}

// What one walk came to: its result, or the text of the ValueError that refused it.
struct Outcome {
  std::optional<WalkResult> result;
  std::string error;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The outcome of f(), a walk; nullopt when a lazy scanner limit ended it. A KernelError of
// any kind but a ValueError aborts; any other failure escapes (a crash).
template <class F>
std::optional<Outcome> outcome_of(F&& f) {
  try {
    return Outcome{f(), {}};
  } catch (const KernelError& e) {
    if (e.kind != ErrorKind::kValue) std::abort();
    return Outcome{std::nullopt, e.text};
  } catch (const InternalFailure& e) {
    if (!is_lazy_limit(e)) throw;
    return std::nullopt;
  }
}

// One walk: a remainder and a mask.
struct Walk {
  std::string remainder;
  std::vector<std::uint64_t> mask;
};

// Builds a walker from `a` as `change` changes it (when it returns true) and requires its
// walk_auto outcomes to be `want`'s, `repeats` times each, and a sliced walker to count every
// walk. False when construction refused the changed arguments.
template <int W, class Change>
bool check_twin(const WalkerArgs& a, Change change, const std::vector<Walk>& walks,
                const std::vector<std::optional<Outcome>>& want, int repeats) {
  WalkerArgs b = a;
  if (!change(b)) return false;
  WalkerKernel k;
  try {
    k = build_walker(std::move(b));
  } catch (const KernelError& e) {
    if (e.kind != ErrorKind::kValue) std::abort();
    return false;
  }
  WalkerTables<W>& twin = *std::get<std::unique_ptr<WalkerTables<W>>>(k.tables);
  std::uint64_t walked = 0;
  for (std::size_t i = 0; i < walks.size(); ++i) {
    if (!want[i]) continue;
    const TermSet<W> mask = TermSet<W>::from_words(walks[i].mask);
    for (int rep = 0; rep < repeats; ++rep) {
      const std::optional<Outcome> got =
          outcome_of([&] { return walk_auto(twin, walks[i].remainder, mask); });
      if (got != want[i]) std::abort();
      walked += got->result.has_value();
    }
  }
  if (twin.slices && twin.sliced_walks.load() + twin.fallback_walks.load() != walked) std::abort();
  return true;
}

// Walks t again as `walks` were, with walk_auto: each outcome must be `want`'s.
template <int W>
void check_rewalk(WalkerTables<W>& t, const std::vector<Walk>& walks,
                  const std::vector<std::optional<Outcome>>& want) {
  for (std::size_t i = 0; i < walks.size(); ++i) {
    const TermSet<W> mask = TermSet<W>::from_words(walks[i].mask);
    if (want[i] && outcome_of([&] { return walk_auto(t, walks[i].remainder, mask); }) != want[i])
      std::abort();
  }
}

// Dense scanner tables in the byte forms WalkerArgs borrows.
struct DenseTables {
  std::string trans, accept;
  std::vector<std::vector<std::uint64_t>> accepts_all, live;

  void point(WalkerArgs& a) const {
    a.trans = view(trans);
    a.accept = view(accept);
    a.accepts_all = accepts_all;
    a.live = live;
    a.dfa_start = 0;
    a.lazy.reset();
  }
};

// The dense tables of a lazy scanner's product, explored breadth-first from state 0 over
// every byte: dense state i is the i-th product state reached. nullopt when more than
// `max_states` are reachable. Fills in the transitions it meets, so it runs after the walks
// that should meet uncomputed ones. Throws what a lazy step throws.
template <int W>
std::optional<DenseTables> explore_dense(LazyScanner<W>& ls, std::size_t max_states) {
  std::map<std::int32_t, std::int32_t> index{{0, 0}};
  std::vector<std::int32_t> order{0};
  std::vector<std::int32_t> trans;
  for (std::size_t i = 0; i < order.size(); ++i) {
    for (unsigned b = 0; b < 256; ++b) {
      const std::int32_t next = ls.step(order[i], static_cast<std::uint8_t>(b));
      if (next == -1) {
        trans.push_back(-1);
        continue;
      }
      auto [it, added] = index.emplace(next, static_cast<std::int32_t>(order.size()));
      if (added) {
        if (order.size() == max_states) return std::nullopt;
        order.push_back(next);
      }
      trans.push_back(it->second);
    }
  }
  DenseTables d;
  d.trans = le(trans);
  std::vector<std::int32_t> accept;
  for (std::int32_t s : order) {
    accept.push_back(ls.accepting(s) ? 0 : -1);
    const auto& cand = ls.cand(s).words;
    const auto& live = ls.live(s).words;
    d.accepts_all.emplace_back(cand.begin(), cand.end());
    d.live.emplace_back(live.begin(), live.end());
  }
  d.accept = le(accept);
  return d;
}

}  // namespace tolm::fuzz

#endif  // TOLM_TESTS_FUZZ_FUZZ_WALK_H_

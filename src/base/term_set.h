// term_set.h: TermSet<W>, a set of terminals in W little-endian u64 words.
//
// Terminal t is bit t % 64 of word t / 64; W is the kernel width (1, 2, 4 or 8 words, so 64 to
// 512 terminals). "Lowest" and "ascending" compare terminal numbers: word 0 first, then the
// lowest bit. Values are plain and inline; every width-shaped routine is a template over W,
// and kernel_width picks W for a terminal count.
#ifndef TOLM_BASE_TERM_SET_H_
#define TOLM_BASE_TERM_SET_H_

#include <array>
#include <bit>
#include <cstdint>
#include <span>
#include <string>

#include "base/errors.h"

namespace tolm {

// W for n_terminals: 1, 2, 4 or 8 words; more than 512 terminals is a ValueError.
inline std::uint64_t kernel_width(std::uint64_t n_terminals) {
  std::uint64_t w = n_terminals / 64 + (n_terminals % 64 != 0);
  if (w <= 1) return 1;
  if (w == 2) return 2;
  if (w <= 4) return 4;
  if (w <= 8) return 8;
  throw_value(std::to_string(n_terminals) + " terminals exceeds the 512-terminal kernel bound");
}

// The width list. A module writes its width-shaped routines once, as a macro M(P, W) whose
// declarations each start with P; its header declares them for every width with
// TOLM_DECLARE_WIDTHS(M), and its source file, which holds the definitions, instantiates them
// with TOLM_INSTANTIATE_WIDTHS(M).
#define TOLM_FOR_EACH_WIDTH(M, P) M(P, 1) M(P, 2) M(P, 4) M(P, 8)
#define TOLM_DECLARE_WIDTHS(M) TOLM_FOR_EACH_WIDTH(M, extern template)
#define TOLM_INSTANTIATE_WIDTHS(M) TOLM_FOR_EACH_WIDTH(M, template)

template <int W>
struct TermSet {
  static_assert(W == 1 || W == 2 || W == 4 || W == 8);
  std::array<std::uint64_t, W> words{};

  // Words 0..W-1 of `src`; a missing word is 0, extra words are ignored, no bit is cleared.
  static TermSet from_words(std::span<const std::uint64_t> src) {
    TermSet s;
    for (int i = 0; i < W && static_cast<std::size_t>(i) < src.size(); ++i) s.words[i] = src[i];
    return s;
  }

  constexpr bool has(std::uint32_t t) const { return (words[t >> 6] >> (t & 63)) & 1; }
  constexpr void set(std::uint32_t t) { words[t >> 6] |= std::uint64_t{1} << (t & 63); }

  constexpr bool empty() const {
    std::uint64_t any = 0;
    for (auto w : words) any |= w;
    return any == 0;
  }
  constexpr bool intersects(const TermSet& o) const { return !(*this & o).empty(); }

  // The lowest terminal, or -1 for the empty set.
  constexpr std::int64_t lowest() const {
    for (int i = 0; i < W; ++i)
      if (words[i]) return std::int64_t{i} * 64 + std::countr_zero(words[i]);
    return -1;
  }

  // Calls f(t) for each terminal in ascending order until f returns true; returns that t or -1.
  template <class F>
  std::int64_t find_ascending(F&& f) const {
    for (int i = 0; i < W; ++i) {
      for (std::uint64_t w = words[i]; w; w &= w - 1) {
        std::uint32_t t = static_cast<std::uint32_t>(i * 64 + std::countr_zero(w));
        if (f(t)) return t;
      }
    }
    return -1;
  }

  friend constexpr TermSet operator&(const TermSet& a, const TermSet& b) {
    TermSet r;
    for (int i = 0; i < W; ++i) r.words[i] = a.words[i] & b.words[i];
    return r;
  }
  friend constexpr TermSet operator|(const TermSet& a, const TermSet& b) {
    TermSet r;
    for (int i = 0; i < W; ++i) r.words[i] = a.words[i] | b.words[i];
    return r;
  }
  friend constexpr TermSet operator~(const TermSet& a) {
    TermSet r;
    for (int i = 0; i < W; ++i) r.words[i] = ~a.words[i];
    return r;
  }
  friend constexpr bool operator==(const TermSet&, const TermSet&) = default;
};

}  // namespace tolm

#endif  // TOLM_BASE_TERM_SET_H_

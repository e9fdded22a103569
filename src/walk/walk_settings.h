// walk_settings.h: WalkSettings, the three unsigned settings one walk runs with, and the
// parsing of their text.
//
// TOLM_WALK_THREADS (worker count asked of the walk pool), TOLM_WALK_PAR_MIN (fewest trie node
// words for a parallel walk) and TOLM_WALK_NICE (whether a new pool's workers run the start
// hook). The surface reads the three environment variables at every walk, with the
// interpreter lock held, and hands the values down: nothing below the surface reads the
// environment, since a walk runs with the lock released and a Python thread may grow the
// environment (os.environ[...] = ...) meanwhile, which can move the table getenv reads.
// A setting never fails: anything that is not a plain decimal number gives the default.
// Owner: none; no state is kept.
#ifndef TOLM_WALK_WALK_SETTINGS_H_
#define TOLM_WALK_WALK_SETTINGS_H_

#include <cstdint>

namespace tolm {

inline constexpr std::uint64_t kDefaultWalkThreads = 0;    // below 2: every walk sequential
inline constexpr std::uint64_t kDefaultWalkParMin = 4096;  // trie node words
inline constexpr std::uint64_t kDefaultWalkNice = 10;      // non-zero: install the start hook

struct WalkSettings {
  std::uint64_t threads = kDefaultWalkThreads;  // TOLM_WALK_THREADS
  std::uint64_t par_min = kDefaultWalkParMin;   // TOLM_WALK_PAR_MIN; 0 counts as 1
  std::uint64_t nice = kDefaultWalkNice;        // TOLM_WALK_NICE; used only when a pool is built
};

// parse_setting: a setting's value from the raw bytes of its variable (nullptr: unset) as an
// unsigned 64-bit decimal number. Returns default_value when unset, when the bytes are not
// valid UTF-8, or when what is left after trimming Unicode White_Space (U+0009..U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000)
// from both ends is not an optional single '+' followed by one or more ASCII digits (leading
// zeros allowed), or exceeds 2^64 - 1. A pure function of its arguments.
std::uint64_t parse_setting(const char* raw, std::uint64_t default_value);

}  // namespace tolm

#endif  // TOLM_WALK_WALK_SETTINGS_H_

// env_setting.h: unsigned integer settings read from the process environment.
//
// The walk reads three variables: TOLM_WALK_THREADS (worker count asked of the walk pool),
// TOLM_WALK_PAR_MIN (fewest trie node words for a parallel walk) and TOLM_WALK_NICE (whether a
// new pool's workers run the start hook). They are read anew at every use, so a change of the
// environment takes effect with the next walk. A setting never fails: anything that is not a
// plain decimal number gives the default, silently.
// Owner: none; no state is kept.
#ifndef TOLM_WALK_ENV_SETTING_H_
#define TOLM_WALK_ENV_SETTING_H_

#include <cstdint>

namespace tolm {

inline constexpr std::uint64_t kDefaultWalkThreads = 0;   // below 2: every walk sequential
inline constexpr std::uint64_t kDefaultWalkParMin = 4096;  // trie node words
inline constexpr std::uint64_t kDefaultWalkNice = 10;      // non-zero: install the start hook

// env_uint: the value of environment variable `name` as an unsigned 64-bit decimal number.
// Returns default_value when the variable is unset, its bytes are not valid UTF-8, or what is
// left after trimming Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends is not an optional
// single '+' followed by one or more ASCII digits (leading zeros allowed), or exceeds 2^64 - 1.
// Takes no lock; like any getenv caller it must not race a setenv of the same process.
std::uint64_t env_uint(const char* name, std::uint64_t default_value);

}  // namespace tolm

#endif  // TOLM_WALK_ENV_SETTING_H_

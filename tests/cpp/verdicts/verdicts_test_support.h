// verdicts_test_support.h: building a verdicts object for kernel tests from a session
// scanner, masks and an optional lexicon (no LALR states).
#ifndef TOLM_TESTS_CPP_VERDICTS_VERDICTS_TEST_SUPPORT_H_
#define TOLM_TESTS_CPP_VERDICTS_VERDICTS_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "scanner/lexicon.h"
#include "sessions/verdicts_object.h"
#include "verdicts/verdict_tables.h"

namespace tolm::test_support {

inline Bytes i32_bytes(const std::vector<std::int32_t>& v) {
  Bytes out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto u = static_cast<std::uint32_t>(v[i]);
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<char>(u >> (8 * k));
  }
  return out;
}

inline std::span<const unsigned char> byte_view(const Bytes& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

struct ScannerSpec {
  Bytes trans;                                   // i32 LE, 256 per state
  std::vector<std::vector<std::uint64_t>> live;  // rows of words
  std::int32_t dfa_start = 0;
  std::vector<std::uint64_t> ignored, literal;
  std::uint64_t n_terminals = 1;
};

// The kernel of a verdicts object over `spec` with `lexicon`; `trans` must outlive the call.
inline VerdictKernel build_verdicts_for(const ScannerSpec& spec,
                                        std::optional<Lexicon> lexicon = std::nullopt) {
  VerdictArgs a;
  a.trans = byte_view(spec.trans);
  a.n_terminals = spec.n_terminals;
  a.live = spec.live;
  a.dfa_start = spec.dfa_start;
  a.ignored_mask = spec.ignored;
  a.literal_mask = spec.literal;
  DecodedVerdicts d = decode_verdict_tables(a);
  return build_verdicts(std::move(a), std::move(d), std::move(lexicon));
}

template <int W>
VerdictsObject<W>& object_of(VerdictKernel& k) {
  return *std::get<std::unique_ptr<VerdictsObject<W>>>(k.objects);
}

// A terminal count that gives width W.
template <int W>
constexpr std::uint64_t terminals_for_width() {
  return W == 1 ? 12 : 64 * (W / 2) + 20;
}

}  // namespace tolm::test_support

#endif  // TOLM_TESTS_CPP_VERDICTS_VERDICTS_TEST_SUPPORT_H_

// fuzz_lalr_tables.h: what the LALR fuzzers share: a reader of the fuzz input, and arbitrary
// LALR tables built through the constructor's own path.
//
// Framing of the tables: four bytes give n_states (1 to 8), n_terminals (1 to 4), n_nts (1 to
// 3) and the production count (0 to 4); then per production two bytes (lhs offset, one past
// the heads at times; rhs_len 0 to 5), per action entry two bytes (kind 0 to 4, argument 0 to
// 9), per goto entry one byte (minus 2, so -2 to 253). end_id is the last terminal. Missing
// bytes read as 0. Construction runs its own checks (an out-of-range shift, goto, reduce or
// head is refused there).
#ifndef TOLM_TESTS_FUZZ_FUZZ_LALR_TABLES_H_
#define TOLM_TESTS_FUZZ_FUZZ_LALR_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "sessions/verdicts_object.h"

namespace tolm::fuzz {

struct Reader {
  const std::uint8_t* p;
  std::size_t n, i = 0;
  std::uint8_t next() { return i < n ? p[i++] : 0; }
  bool more() const { return i < n; }
};

inline std::string le(const std::vector<std::int32_t>& v) {
  std::string out;
  for (std::int32_t x : v) {
    const auto u = static_cast<std::uint32_t>(x);
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>(u >> (8 * k)));
  }
  return out;
}

// The tables' arguments as read, with the byte strings their views point into (so the record
// stays where it is made).
struct FuzzTables {
  FuzzTables() = default;
  FuzzTables(const FuzzTables&) = delete;
  FuzzTables& operator=(const FuzzTables&) = delete;

  std::uint32_t n_states = 0, n_terms = 0;
  std::string kinds, arg_bytes, goto_bytes;
  VerdictArgs args;

  // Reads the framing above from r.
  void read(Reader& r) {
    n_states = 1 + r.next() % 8;
    n_terms = 1 + r.next() % 4;
    const std::uint32_t n_nts = 1 + r.next() % 3, n_prods = r.next() % 5;
    args.n_states = n_states;
    args.n_terminals = n_terms;
    args.n_nts = n_nts;
    args.end_id = n_terms - 1;
    for (std::uint32_t p = 0; p < n_prods; ++p) {
      const std::uint32_t lhs = n_terms + r.next() % (n_nts + 1);
      args.prods.push_back({lhs, static_cast<std::uint32_t>(r.next() % 6)});
    }
    std::vector<std::int32_t> action_args, gotos;
    for (std::uint32_t i = 0; i < n_states * n_terms; ++i) {
      kinds.push_back(static_cast<char>(r.next() % 5));
      action_args.push_back(static_cast<std::int32_t>(r.next() % 10));
    }
    for (std::uint32_t i = 0; i < n_states * n_nts; ++i)
      gotos.push_back(std::int32_t{r.next()} - 2);
    arg_bytes = le(action_args);
    goto_bytes = le(gotos);
    args.action_kind = view(kinds);
    args.action_arg = view(arg_bytes);
    args.gotos = view(goto_bytes);
  }

  // The verdicts object of these tables (width 1), or null when construction refuses them.
  std::unique_ptr<VerdictsObject<1>> build() {
    try {
      DecodedVerdicts d = decode_verdict_tables(args);
      VerdictKernel k = build_verdicts(std::move(args), std::move(d), std::nullopt);
      return std::move(std::get<std::unique_ptr<VerdictsObject<1>>>(k.objects));
    } catch (const KernelError&) {
      return nullptr;
    }
  }

 private:
  static std::span<const unsigned char> view(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
  }
};

}  // namespace tolm::fuzz

#endif  // TOLM_TESTS_FUZZ_FUZZ_LALR_TABLES_H_

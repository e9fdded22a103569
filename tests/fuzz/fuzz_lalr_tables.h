// fuzz_lalr_tables.h: what the LALR fuzzers share: arbitrary LALR tables built through the
// constructor's own path, in one of two framings picked by the first byte.
//
// Small (first byte below 0x80): four bytes give n_states (1 to 8), n_terminals (1 to 4),
// n_nts (1 to 3) and the production count (0 to 4); then per production two bytes (lhs offset,
// one past the heads at times; rhs_len 0 to 5), per action entry two bytes (kind 0 to 4,
// argument 0 to 9), per goto entry one byte (minus 2, so -2 to 253). end_id is the last
// terminal. The fuzzer's fastest way to interesting parsers.
// Raw (first byte 0x80 or more): the constructor's arguments as they come from outside, so
// the shape checks run on any lengths and real tables can seed the corpus: u16 n_states,
// u16 n_terminals (modulo 600), u16 n_nts, u16 end_id, a u16 production count (modulo 4096)
// and per production a u16 lhs and a u8 rhs_len; then action_kind, action_arg and goto as
// byte strings (fuzz_reader.h's bytes32); then the session scanner: trans as a byte string, a
// u16 live row count (modulo 1024) with rows of words(9), and a u32 dfa_start.
// Missing bytes read as 0. Construction runs its own checks (an out-of-range shift, goto,
// reduce or head is refused there).
#ifndef TOLM_TESTS_FUZZ_FUZZ_LALR_TABLES_H_
#define TOLM_TESTS_FUZZ_FUZZ_LALR_TABLES_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/errors.h"
#include "fuzz_reader.h"
#include "sessions/verdicts_object.h"

namespace tolm::fuzz {

// The tables' arguments as read, with the byte strings their views point into (so the record
// stays where it is made).
struct FuzzTables {
  FuzzTables() = default;
  FuzzTables(const FuzzTables&) = delete;
  FuzzTables& operator=(const FuzzTables&) = delete;

  std::uint32_t n_states = 0, n_terms = 0;
  bool raw = false;
  std::string kinds, arg_bytes, goto_bytes, trans_bytes;
  VerdictArgs args;

  // Reads one of the framings above from r.
  void read(Reader& r) {
    raw = r.next() >= 0x80;
    if (raw) {
      read_raw(r);
      return;
    }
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

  // The verdicts object of these tables, of whatever width they have; nullopt when
  // construction refuses them (a ValueError: anything else escapes as a crash).
  std::optional<VerdictKernel> build_any() {
    try {
      DecodedVerdicts d = decode_verdict_tables(args);
      return build_verdicts(std::move(args), std::move(d), std::nullopt);
    } catch (const KernelError& e) {
      if (e.kind != ErrorKind::kValue) std::abort();
      return std::nullopt;
    }
  }

  // The verdicts object of these tables when it has width 1, else null.
  std::unique_ptr<VerdictsObject<1>> build() {
    std::optional<VerdictKernel> k = build_any();
    if (!k || k->width != 1) return nullptr;
    return std::move(std::get<std::unique_ptr<VerdictsObject<1>>>(k->objects));
  }

 private:
  void read_raw(Reader& r) {
    n_states = r.u16();
    n_terms = r.u16() % 600;
    args.n_states = n_states;
    args.n_terminals = n_terms;
    args.n_nts = r.u16();
    args.end_id = r.u16();
    for (std::uint32_t p = r.u16() % 4096; p > 0; --p) {
      const std::uint32_t lhs = r.u16();
      args.prods.push_back({lhs, r.next()});
    }
    kinds = r.bytes32();
    arg_bytes = r.bytes32();
    goto_bytes = r.bytes32();
    trans_bytes = r.bytes32();
    args.live.resize(r.u16() % 1024);
    for (auto& row : args.live) row = r.words(9);
    args.dfa_start = static_cast<std::int32_t>(r.u32());
    args.action_kind = view(kinds);
    args.action_arg = view(arg_bytes);
    args.gotos = view(goto_bytes);
    args.trans = view(trans_bytes);
  }
};

}  // namespace tolm::fuzz

#endif  // TOLM_TESTS_FUZZ_FUZZ_LALR_TABLES_H_

// verdict_tables.cc: RustVerdicts construction below the surface: decoding, the shape checks,
// the limit checks, and the tables of the chosen width.
#include "verdicts/verdict_tables.h"

#include <string>
#include <utility>

#include "base/errors.h"
#include "base/little_endian.h"

namespace tolm {
namespace {

// Exact: a product that does not fit 64 bits can never equal a table length.
bool product_is(std::uint64_t a, std::uint64_t b, std::uint64_t len) {
  return static_cast<unsigned __int128>(a) * b == len;
}

std::string entry_text(const char* table, std::size_t i, std::uint64_t row_len) {
  // Name the entry by (state, column) when the row length is known, for a readable message.
  if (row_len == 0) return std::string(table) + " entry " + std::to_string(i);
  return std::string(table) + " entry " + std::to_string(i) + " (state " +
         std::to_string(i / row_len) + ", column " + std::to_string(i % row_len) + ")";
}

}  // namespace

DecodedVerdicts decode_verdict_tables(const VerdictArgs& a) {
  DecodedVerdicts d;
  d.action_kind.assign(a.action_kind.begin(), a.action_kind.end());
  d.action_arg = decode_i32s(a.action_arg);
  if (!product_is(a.n_states, a.n_terminals, d.action_kind.size()) ||
      d.action_arg.size() != d.action_kind.size())
    throw_value("action table shape mismatch");
  d.gotos = decode_i32s(a.gotos);
  if (!product_is(a.n_states, a.n_nts, d.gotos.size())) throw_value("goto table shape mismatch");
  d.trans = decode_i32s(a.trans);
  return d;
}

void check_verdict_limits(const VerdictArgs& a, const DecodedVerdicts& d) {
  const std::uint64_t n_states = a.n_states;
  for (std::size_t i = 0; i < d.action_kind.size(); ++i) {
    const auto arg = static_cast<std::uint32_t>(d.action_arg[i]);
    switch (static_cast<ActionKind>(d.action_kind[i])) {
      case ActionKind::SHIFT:
        if (arg >= n_states)
          throw_value(entry_text("action table", i, a.n_terminals) + " shifts to state " +
                      std::to_string(arg) + ", not below n_states " + std::to_string(n_states));
        break;
      case ActionKind::REDUCE: {
        if (arg >= a.prods.size())
          throw_value(entry_text("action table", i, a.n_terminals) + " reduces by production " +
                      std::to_string(arg) + ", not below the " + std::to_string(a.prods.size()) +
                      " productions");
        const std::uint64_t lhs = a.prods[arg].lhs;
        if (lhs < a.n_terminals || lhs - a.n_terminals >= a.n_nts)
          throw_value("production " + std::to_string(arg) + " has lhs " + std::to_string(lhs) +
                      ", not a nonterminal (" + std::to_string(a.n_terminals) + " to " +
                      std::to_string(a.n_terminals + a.n_nts) + " exclusive)");
        break;
      }
      default: break;  // ERROR, ACCEPT and unknown kinds read no argument
    }
  }
  for (std::size_t i = 0; i < d.gotos.size(); ++i) {
    const std::int32_t g = d.gotos[i];
    if (g >= 0 && static_cast<std::uint64_t>(g) >= n_states)
      throw_value(entry_text("goto table", i, a.n_nts) + " goes to state " + std::to_string(g) +
                  ", not below n_states " + std::to_string(n_states));
  }
  // With no terminals there is no action column to read: end of input is then simply false.
  if (a.n_terminals > 0 && a.end_id >= a.n_terminals)
    throw_value("end_id " + std::to_string(a.end_id) + " is not below n_terminals " +
                std::to_string(a.n_terminals));
}

template <int W>
void build_verdict_tables(VerdictTables<W>& t, VerdictArgs&& a, DecodedVerdicts&& d,
                          std::optional<Lexicon>&& lexicon) {
  t.action_kind = std::move(d.action_kind);
  t.action_arg = std::move(d.action_arg);
  t.gotos = std::move(d.gotos);
  t.prods = std::move(a.prods);
  std::vector<TermSet<W>> live;
  live.reserve(a.live.size());
  for (const auto& row : a.live) live.push_back(TermSet<W>::from_words(row));
  t.scanner = SessionScanner<W>(std::move(d.trans), std::move(live), a.dfa_start);
  t.n_terminals = a.n_terminals;
  t.n_nts = a.n_nts;
  t.n_states = a.n_states;
  t.ignored_mask = TermSet<W>::from_words(a.ignored_mask);
  t.literal_mask = TermSet<W>::from_words(a.literal_mask);
  t.lexicon = std::move(lexicon);
  t.end_id = a.end_id;
}

TOLM_INSTANTIATE_WIDTHS(TOLM_VERDICT_TABLES_ROUTINES)

}  // namespace tolm

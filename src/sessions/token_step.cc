// token_step.cc: step_token, accept_token and remainder_viable (contracts in token_step.h).
#include "sessions/token_step.h"

#include <utility>

#include "sessions/session_tables.h"
#include "sessions/status.h"
#include "verdicts/lalr.h"
#include "walk/terminal_choice.h"

namespace tolm {
namespace {

template <int W>
const Lexicon* lexicon_of(const VerdictTables<W>& t) {
  return t.lexicon ? &*t.lexicon : nullptr;
}

// remainder_viable with the scanner state after the bytes already known (the lexer ended the
// open lexeme in it), so the step does not scan the pending bytes twice.
template <int W>
bool viable_in(const VerdictTables<W>& t, Memos<W>& m, std::uint32_t kidx, std::string_view bytes,
               std::int32_t state) {
  const TermSet<W>& live = t.scanner.live(state);
  if (live.intersects(t.ignored_mask)) return true;  // decided without the parser
  return lexeme_viable(bytes, live, allowed_terminals(m, t, kidx) | t.ignored_mask, t.ignored_mask,
                       lexicon_of(t));
}

}  // namespace

template <int W>
bool remainder_viable(const VerdictTables<W>& t, Memos<W>& m, std::uint32_t kidx,
                      std::string_view bytes) {
  const std::int32_t s = t.scanner.run(bytes);
  if (s == -1) return false;
  return viable_in(t, m, kidx, bytes, s);
}

template <int W>
bool step_token(const VerdictTables<W>& t, Memos<W>& m, const SessionTables<W>& st, Bytes& text,
                std::uint32_t kidx, std::uint32_t eos_id, std::uint8_t status, std::int64_t token,
                const RemainderMemo& memo, StepOutcome& out) {
  const bool eos = is_eos(token, eos_id);
  if (status == COMPLETE || eos) {
    if (!eos || status == ACTIVE) return false;
    out.eos = true;
    out.status = COMPLETE;
    return true;
  }
  const std::string_view bytes = token_bytes_of(st, token);
  if (bytes.empty()) return false;

  // The token goes on the remainder in place; every way out but acceptance cuts it off again.
  const std::size_t old_len = text.size();
  struct CutBack {
    Bytes& text;
    std::size_t len;
    bool armed = true;
    ~CutBack() {
      if (armed) text.resize(len);
    }
  } cut_back{text, old_len};
  text.append(bytes);

  LexemeSpans spans;
  const bool resume = memo.known && memo.scan.len == old_len;
  const LexOutcome lexed =
      t.scanner.lex(st.dfa_accept, text, LexEnd::kKeepOpen, spans, resume ? &memo.scan : nullptr);
  if (!lexed.ok) return false;
  const std::size_t pending = lexed.pending;

  const Lexicon* lex = lexicon_of(t);
  std::uint32_t k = kidx;
  std::uint32_t chain_pops = 0;
  out.pushed.clear();
  for (const LexemeSpan& span : spans) {
    const std::string_view lexeme(text.data() + span.start, span.end - span.start);
    const std::int64_t term =
        pick_terminal(st.dfa_accept.cand(span.state), lexeme, allowed_terminals(m, t, k),
                      t.ignored_mask, t.literal_mask, lex);
    if (term < 0) return false;
    const auto u = static_cast<std::uint32_t>(term);
    if (t.ignored_mask.has(u)) continue;
    // Not ignored, so picked from the allowed set: below n_terminals and never end_id.
    const std::optional<AdvanceResult> r = lalr_advance(m, t, k, u);
    if (!r) return false;
    for (std::uint32_t p = 0; p < r->pops; ++p) {
      if (!out.pushed.empty()) {
        out.pushed.pop_back();  // a state this same token pushed goes first
      } else {
        ++chain_pops;
      }
    }
    for (const AdvanceFrame& f : r->frames) out.pushed.push_back(f.state);
    k = r->kidx;
  }

  // The bytes after the last closed lexeme; never empty, as the bytes were not.
  const std::string_view rem = std::string_view(text).substr(pending);
  if (!viable_in(t, m, k, rem, lexed.open.state)) return false;
  // A remainder that only grew keeps its cursors (hash states and runs); a new one starts
  // afresh.
  out.memo.known = true;
  out.memo.scan = lexed.open;
  if (pending == 0) {
    out.memo.bindings = memo.bindings;
    out.memo.status = memo.status;
  } else {
    out.memo.bindings = KeyCursor{};
    out.memo.status = KeyCursor{};
  }
  out.status = derive_status(t, m, st, k, rem, &out.memo.scan, &out.memo.status);
  out.eos = false;
  out.pending = pending;
  out.chain_pops = chain_pops;
  out.kidx = k;
  cut_back.armed = false;
  return true;
}

TOLM_INSTANTIATE_WIDTHS(TOLM_TOKEN_STEP_ROUTINES)

}  // namespace tolm

// session_scanner.h: SessionScanner<W>, the dense DFA a verdicts object lexes with, and
// ScannerAccept<W>, its accept part.
//
//   lex: from pos, step the scanner byte by byte, remembering the last accepting position;
//   where it dies, close the lexeme there and lex again from its end
//
// The transitions, live rows and start state come with the object's construction and never
// change; the sessions lex every token with them, and registration runs each group's tail over
// them (vgroups.cc). The accepting test and the candidates per state come later, with
// set_dfa_accept, as a ScannerAccept that the session tables hold under their lock (lock
// orders: sessions/verdicts_object.h); every lexing call takes it as an argument.
//
// Construction takes any tables (an object whose sessions are never used may hold an unsound
// scanner) and keeps the first fault of one consistency check: trans holds 256 entries per
// live row, every entry is -1 or a row, and the start state is a row (when there is one).
// make_accept refuses an unsound scanner with that fault, so no session lexes with one; the
// step and the state queries are bounds-checked all the same (scanner/dense_step.h), so a tail
// run over an unsound scanner is an internal failure, never a read out of range.
#ifndef TOLM_VERDICTS_SESSION_SCANNER_H_
#define TOLM_VERDICTS_SESSION_SCANNER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "base/errors.h"
#include "base/term_set.h"
#include "scanner/dense_step.h"

namespace tolm {

inline constexpr const char* kAcceptLengthText =
    "accept table length must match the DFA state count";

// The session scanner's accept part, one entry per scanner state (empty until the upload).
template <int W>
struct ScannerAccept {
  std::vector<std::int32_t> accept;     // -1 not accepting
  std::vector<TermSet<W>> accepts_all;  // candidates of a lexeme ending there
  // Bumped by every set_dfa_accept: a kept scan records the accept part it was made under and
  // is not resumed across a new upload.
  std::uint64_t version = 0;

  bool accepting(std::int32_t s) const { return accept[dense_row(s, accept.size())] != -1; }
  const TermSet<W>& cand(std::int32_t s) const {
    return accepts_all[dense_row(s, accepts_all.size())];
  }
};

// The scanner's run over a remainder from its start state: the state after its `len` bytes,
// and its last accepting position (`accept_len` bytes, in `accept_state`; -1 and 0: none). A
// remainder is an open lexeme, so the run never dies; lex() resumes from here instead of
// scanning the remainder again.
struct RemainderScan {
  std::uint64_t len = 0;
  std::int32_t state = 0;
  std::int32_t accept_state = -1;
  std::uint64_t accept_len = 0;
  std::uint64_t accept_version = 0;  // ScannerAccept::version of the scan
};

// One closed lexeme: text[start .. end), accepted in scanner state `state`.
struct LexemeSpan {
  std::uint64_t start;
  std::uint64_t end;
  std::uint32_t state;
};

// Most tokens close no lexeme or one; a few more stay inline.
using LexemeSpans = boost::container::small_vector<LexemeSpan, 8>;

// kKeepOpen: the last lexeme stays open at the end of the text (a later token may still extend
// it). kClose: the end closes it, as the end of input would.
enum class LexEnd { kKeepOpen, kClose };

// What lex() found besides the spans. With kKeepOpen, `open` is the scan of the open lexeme,
// text[pending ..] (empty text: pending 0, the start state). A lexeme is closed only when a
// later byte cannot extend it, so with the end kept open the pending bytes of non-empty text
// are never empty.
struct LexOutcome {
  bool ok = false;  // false: a lexeme has no accepting prefix
  std::size_t pending = 0;
  RemainderScan open;
};

// The first fault of a session scanner's tables, empty when they are sound.
std::string session_scanner_fault(const std::vector<std::int32_t>& trans, std::size_t rows,
                                  std::int32_t start);

template <int W>
class SessionScanner {
 public:
  SessionScanner() = default;
  SessionScanner(std::vector<std::int32_t>&& trans, std::vector<TermSet<W>>&& live,
                 std::int32_t start)
      : trans_(std::move(trans)), live_(std::move(live)), start_(start) {
    fault_ = session_scanner_fault(trans_, live_.size(), start_);
  }

  std::size_t n_states() const { return live_.size(); }
  std::int32_t start() const { return start_; }
  bool sound() const { return fault_.empty(); }

  // The state after byte b from state s, -1 dead; the state queries, for s a state.
  std::int32_t step(std::int32_t s, std::uint8_t b) const { return dense_step(trans_, s, b); }
  const TermSet<W>& live(std::int32_t s) const { return live_[dense_row(s, live_.size())]; }

  // The state after `bytes` from the start state; -1 where the scanner dies.
  std::int32_t run(std::string_view bytes) const {
    std::int32_t s = start_;
    for (unsigned char b : bytes) {
      s = step(s, b);
      if (s == -1) break;
    }
    return s;
  }

  // The accept part of an upload: one accept value and one candidate row (cut or zero-padded
  // to W words) per state. Refuses kAcceptLengthText, then an unsound scanner with its fault.
  ScannerAccept<W> make_accept(std::vector<std::int32_t>&& accept,
                               const std::vector<std::vector<std::uint64_t>>& rows) const {
    if (accept.size() != n_states() || rows.size() != n_states()) throw_value(kAcceptLengthText);
    if (!sound()) throw_value(fault_);
    ScannerAccept<W> a;
    a.accept = std::move(accept);
    a.accepts_all.reserve(rows.size());
    for (const auto& r : rows) a.accepts_all.push_back(TermSet<W>::from_words(r));
    return a;
  }

  // Cuts `text` into lexemes by maximal munch, appending each closed one to `spans`; `acc` is an
  // accept part of this scanner (make_accept). `resume`, when given, is the scan of text's first
  // resume->len bytes, a remainder: the first lexeme goes on from there instead of stepping
  // those bytes again (same spans, same outcome), unless the scan is empty, longer than the
  // text or from another upload.
  LexOutcome lex(const ScannerAccept<W>& acc, std::string_view text, LexEnd end, LexemeSpans& spans,
                 const RemainderScan* resume = nullptr) const {
    const std::size_t n = text.size();
    std::size_t pos = 0;
    while (pos < n) {
      std::int32_t s = start_;
      bool seen = false;
      std::size_t last_end = 0;
      std::uint32_t last_state = 0;
      std::size_t i = pos;
      if (pos == 0 && resume != nullptr && resume->len > 0 && resume->len <= n &&
          resume->accept_version == acc.version) {
        s = resume->state;
        seen = resume->accept_state >= 0;
        last_end = resume->accept_len;
        last_state = static_cast<std::uint32_t>(resume->accept_state);
        i = resume->len;
      }
      for (;; ++i) {
        if (i == n) {  // the end, alive
          if (end == LexEnd::kKeepOpen) {
            return {true, pos,
                    RemainderScan{n - pos, s, seen ? static_cast<std::int32_t>(last_state) : -1,
                                  seen ? last_end - pos : 0, acc.version}};
          }
          if (!seen) return {};
          spans.push_back({pos, last_end, last_state});
          pos = last_end;  // bytes after it are lexed again
          break;
        }
        s = step(s, static_cast<unsigned char>(text[i]));
        if (s < 0) {
          if (!seen) return {};
          spans.push_back({pos, last_end, last_state});
          pos = last_end;
          break;
        }
        if (acc.accepting(s)) {
          seen = true;
          last_state = static_cast<std::uint32_t>(s);
          last_end = i + 1;
        }
      }
    }
    return {true, pos, RemainderScan{0, start_, -1, 0, acc.version}};
  }

 private:
  std::vector<std::int32_t> trans_;  // q * 256 + b, -1 dead
  std::vector<TermSet<W>> live_;     // live terminals per state
  std::int32_t start_ = 0;
  std::string fault_;  // empty: sound
};

}  // namespace tolm

#endif  // TOLM_VERDICTS_SESSION_SCANNER_H_

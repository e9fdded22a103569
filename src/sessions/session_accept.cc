// session_accept.cc: session_accept and session_validate (contracts in session_accept.h).
#include "sessions/session_accept.h"

#include <cstring>
#include <utility>

#include "sessions/session_store.h"
#include "sessions/token_step.h"

namespace tolm {
namespace {

// A remainder this short fits the string's own buffer: copying it is cheaper than moving the
// buffer into the log and allocating one for the tail.
constexpr std::size_t kShortRemainder = 15;

// Leaves `text[pending ..]`, the new remainder, in `text`, and returns the old remainder, its
// first `old_len` bytes (a lexeme closed, so the new remainder does not extend the old one).
Bytes split_off_old(Bytes& text, std::size_t old_len, std::size_t pending) {
  if (old_len <= kShortRemainder) {
    Bytes old(text, 0, old_len);
    text.erase(0, pending);
    return old;
  }
  // A long old remainder (the end of a long string) keeps its buffer, in the log.
  Bytes tail(text, pending);
  text.resize(old_len);
  Bytes old = std::move(text);
  text = std::move(tail);
  return old;
}

// Whether text[pending ..], the new remainder, begins with text[0 .. old_len), the old one.
bool new_begins_with_old(const Bytes& text, std::size_t old_len, std::size_t pending) {
  if (pending == 0) return true;
  return text.size() - pending >= old_len &&
         std::memcmp(text.data() + pending, text.data(), old_len) == 0;
}

// Commits an accepted step into the session (whose remainder the step extended in place) and
// logs what it replaced.
void commit(Session& s, StepOutcome& out, std::size_t old_len, std::int64_t token,
            std::uint64_t gen) {
  LogEntry e;
  e.prev_token = s.prev_token;
  e.n_generated = s.n_generated;
  e.status = s.status;
  if (out.eos) {
    e.remainder_len = s.remainder.size();  // the chain and remainder stay
  } else {
    // The new chain is chain[0 .. base) + pushed, so the common prefix is at least base long;
    // comparing from there finds the same prefix as comparing from the root.
    const std::size_t base = s.chain.size() - out.chain_pops;
    std::size_t j = 0;
    while (j < out.chain_pops && j < out.pushed.size() && s.chain[base + j] == out.pushed[j]) ++j;
    if (base + j < s.chain.size())
      e.make_undone().suffix.assign(s.chain.begin() + static_cast<std::ptrdiff_t>(base + j),
                                    s.chain.end());
    e.pushed = static_cast<std::uint32_t>(out.pushed.size() - j);
    s.chain.resize(base + j);
    s.chain.insert(s.chain.end(), out.pushed.begin() + static_cast<std::ptrdiff_t>(j),
                   out.pushed.end());
    if (new_begins_with_old(s.remainder, old_len, out.pending)) {
      e.remainder_len = old_len;  // the undo cuts the new remainder back to the old one
      if (out.pending > 0) s.remainder.erase(0, out.pending);
    } else {
      e.make_undone().remainder = split_off_old(s.remainder, old_len, out.pending);
    }
    s.memo = out.memo;
    s.kidx = out.kidx;
    s.kidx_gen = gen;
    ++s.n_generated;  // not the end-of-sequence id (out.eos would be set)
  }
  s.prev_token = token;
  s.status = out.status;
  s.log.push_back(std::move(e));
}

}  // namespace

template <int W>
std::uint32_t session_accept(VerdictsObject<W>& obj, std::uint64_t sid, std::int64_t token) {
  return with_session(obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore& store) {
    return obj.session_tables.run_shared([&](const SessionTables<W>& st) -> std::uint32_t {
      StepOutcome out;
      const std::size_t old_len = s.remainder.size();
      if (!step_token(obj.tables, m, st, s.remainder, k, s.eos_id, s.status, token, s.memo, out)) {
        ++store.rejects;
        return 0;
      }
      commit(s, out, old_len, token, m.gen);
      ++store.accepts;
      std::uint32_t result = kAcceptOk;
      if (s.status == COMPLETE) result |= kAcceptComplete;
      if (!m.bindings.find(bindings_key(s, m, static_cast<std::uint32_t>(s.kidx))))
        result |= kAcceptUnbound;
      return result;
    });
  });
}

template <int W>
std::uint64_t session_validate(VerdictsObject<W>& obj, std::uint64_t sid,
                               std::span<const std::int64_t> tokens) {
  return with_session(obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore&) {
    return obj.session_tables.run_shared([&](const SessionTables<W>& st) {
      // The scratch state borrows the session's remainder: tokens that only extend it are
      // appended in place, and the session's bytes are cut back to their length at the end.
      // From the first lexeme that closes the scratch state has a remainder of its own.
      StepState step{k, s.eos_id, s.status, s.memo};
      Bytes& borrowed = s.remainder;
      const std::size_t borrowed_len = borrowed.size();
      Bytes own;
      bool borrowing = true;
      struct GiveBack {
        Bytes& bytes;
        std::size_t len;
        const bool& borrowing;
        ~GiveBack() {
          if (borrowing) bytes.resize(len);
        }
      } give_back{borrowed, borrowed_len, borrowing};
      StepOutcome out;
      std::uint64_t count = 0;
      for (std::int64_t token : tokens) {
        Bytes& text = borrowing ? borrowed : own;
        if (!step_token(obj.tables, m, st, text, step.kidx, step.eos_id, step.status, token,
                        step.memo, out))
          break;
        ++count;
        step.status = out.status;
        if (out.eos) continue;
        step.kidx = out.kidx;
        step.memo = out.memo;
        if (out.pending == 0) continue;
        if (borrowing) {
          own.assign(text, out.pending);
          borrowed.resize(borrowed_len);
          borrowing = false;
        } else {
          own.erase(0, out.pending);
        }
      }
      return count;
    });
  });
}

TOLM_INSTANTIATE_WIDTHS(TOLM_SESSION_ACCEPT_ROUTINES)

}  // namespace tolm

// undo_log.cc: rollback_log (contract in undo_log.h).
#include "sessions/undo_log.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "sessions/session_store.h"

namespace tolm {
namespace {

void undo(Session& s, LogEntry& e) {
  // A chain shorter than `pushed` cannot come from session_accept; it is left as it is.
  if (e.pushed <= s.chain.size()) s.chain.resize(s.chain.size() - e.pushed);
  const std::span<const std::uint32_t> suffix = e.suffix();
  s.chain.insert(s.chain.end(), suffix.begin(), suffix.end());
  if (e.remainder_len == kRemainderStored) {
    s.remainder = e.undone ? std::move(e.undone->remainder) : Bytes();
    s.memo = RemainderMemo{};  // another remainder: scan and hash it afresh
  } else if (e.remainder_len < s.remainder.size()) {
    s.remainder.resize(e.remainder_len);  // the remainder the token extended
    s.memo.cut(e.remainder_len);
  } else if (e.remainder_len > s.remainder.size()) {
    s.memo = RemainderMemo{};  // cannot come from session_accept; forget what was known
  }
  s.status = e.status;
  s.prev_token = e.prev_token;
  s.n_generated = e.n_generated;
}

}  // namespace

void rollback_log(Guarded<SessionStore, PoisonMutex>& store, std::uint64_t sid, std::uint64_t n) {
  std::vector<LogEntry> undone;  // freed after the release
  store.run([&](SessionStore& ss) {
    Session& s = find_session(ss, sid);
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.log.size()));
    if (k == 0) return;
    undone.reserve(k);
    for (std::size_t i = 0; i < k; ++i) {
      undo(s, s.log.back());
      undone.push_back(std::move(s.log.back()));
      s.log.pop_back();
    }
    s.kidx = -1;
  });
}

}  // namespace tolm

// key_store.h: KeyStore, the bytes behind the keys of one configuration map, in runs that grow
// at their end and are shared by the keys of one growing remainder.
//
//   run = store.extend(bytes, cursor)   the bytes, held in cursor's run when it can go on there
//   key = (run, length)                 the run's first `length` bytes, which never change
//
// Inside a long open lexeme each token makes a new configuration whose remainder is the last
// one plus the token's bytes. If every key held a copy, a lexeme of L bytes would take O(L^2)
// bytes and each insert O(L) time. Here the keys of such a chain all point into one run: each
// insert appends only the bytes the run lacks, and the chain takes O(L) bytes together.
//
// A run is append-only: a key (run, n) stays valid as the run grows, because the run's first n
// bytes never change (a run that outgrows its space moves, and keys reach it through its fixed
// cell). The holder of a remainder (a session, or a scratch copy of one) keeps a RunCursor: the
// run and how many of the run's first bytes it knows to equal its own. It may append only at
// the run's end; if someone else appended there first, it checks their bytes against its own
// and, where they differ, starts a new run (after an undo into the middle of a long string the
// next key copies the remainder once, then goes on from there).
//
// Memory: cells and short runs are carved from chunks (4 KiB, doubling to 64 KiB); a run past
// 4 KiB gets a block of its own that grows by realloc. `held()` counts the chunks and blocks
// allocated, which is what the map's byte budget bounds. `clear()` frees all of it at once
// (at a 256 MiB budget, a few thousand allocations at most) and starts a new epoch, which
// retires every cursor into the old runs.
//
// Not thread-safe: the owner's lock guards it (the memos mutex, for Memos' maps).
#ifndef TOLM_VERDICTS_KEY_STORE_H_
#define TOLM_VERDICTS_KEY_STORE_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace tolm {

// One run: `size` bytes at `data`, room for `cap`. `block` is the index of its own block in the
// store's block list, or kNoBlock when it lives in a chunk.
struct KeyRunCell {
  char* data = nullptr;
  std::uint64_t size = 0;
  std::uint64_t cap = 0;
  std::uint64_t block = ~std::uint64_t{0};
};

// A holder's place in one store: the first `matched` bytes of `run` equal the holder's bytes.
// Valid only while `epoch` is the store's (0: none).
struct RunCursor {
  std::uint64_t epoch = 0;
  KeyRunCell* run = nullptr;
  std::uint64_t matched = 0;
};

class KeyStore {
 public:
  KeyStore();
  ~KeyStore();
  KeyStore(KeyStore&& other) noexcept;
  KeyStore& operator=(KeyStore&& other) noexcept;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // The run holding exactly `bytes` as its prefix, if the cursor names one: brings the cursor
  // up to date with what others appended to its run (a compare of those bytes only). Null when
  // the cursor is stale, its run holds bytes that differ from `bytes`, or the run holds fewer
  // than bytes.size() of them. Never allocates.
  const KeyRunCell* find_run(std::string_view bytes, RunCursor& cursor) const;

  // At least the bytes that extend() would newly allocate for `bytes` with this cursor (which
  // it brings up to date as find_run does).
  std::size_t extend_cost(std::string_view bytes, RunCursor& cursor) const;

  // A run whose first bytes.size() bytes are `bytes`: the cursor's run, extended at its end
  // when that is where the cursor's bytes stop, else a new run with a copy of `bytes`. The
  // cursor is left on the run returned. Throws std::bad_alloc when memory runs out.
  const KeyRunCell* extend(std::string_view bytes, RunCursor& cursor);

  // Frees every run and chunk and retires every cursor.
  void clear();

  std::size_t held() const { return held_; }
  std::uint64_t epoch() const { return epoch_; }
  // Runs longer than this get a block of their own.
  static constexpr std::size_t kChunkRunMax = 4096;

 private:
  bool current(const RunCursor& c) const { return c.epoch == epoch_ && c.run != nullptr; }
  // Advances c.matched over the bytes of c's run that equal `bytes`; false when they differ
  // before the run's end and before the end of `bytes`.
  bool catch_up(std::string_view bytes, RunCursor& c) const;
  char* carve(std::size_t n, std::size_t align);
  std::size_t carve_cost(std::size_t n, std::size_t align) const;
  KeyRunCell* new_cell();
  void grow(KeyRunCell& run, std::uint64_t need);
  static std::uint64_t grown_cap(std::uint64_t cap, std::uint64_t need);
  void release();

  std::vector<char*> chunks_;
  std::vector<char*> blocks_;  // one per run that outgrew the chunks
  char* cur_ = nullptr;        // the free part of the newest chunk
  std::size_t left_ = 0;
  std::size_t next_chunk_;
  std::size_t held_ = 0;
  std::uint64_t epoch_;
};

}  // namespace tolm

#endif  // TOLM_VERDICTS_KEY_STORE_H_

// key_store.cc: KeyStore (contract in key_store.h).
#include "verdicts/key_store.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace tolm {
namespace {

// Chunk sizes run 4096, 8192, 16384, 32768, then 65536 for every later chunk, since carve doubles
// next_chunk_ up to kLastChunk after each new chunk.
constexpr std::size_t kFirstChunk = 4096;
constexpr std::size_t kLastChunk = 64 * 1024;
// Equals KeyRunCell's default `block`, so a fresh cell counts as living in a chunk until grow
// gives it a block.
constexpr std::uint64_t kNoBlock = ~std::uint64_t{0};

// Epochs are unique in the process, so a cursor never mistakes a new store (or a store emptied
// since) for the one it was made in, even at the same address.
std::uint64_t next_epoch() {
  // fetch_add returns the old count, so the first epoch is 1 and 0, which RunCursor reserves for
  // no store, is never handed out.
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Turns a failed malloc into std::bad_alloc, so callers never see a null chunk or block.
void* checked_malloc(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

KeyStore::KeyStore() : next_chunk_(kFirstChunk), epoch_(next_epoch()) {}

KeyStore::~KeyStore() { release(); }

// The moved-from store gets a fresh epoch, so cursors made in it no longer match it; its vectors
// are cleared because a moved-from vector's contents are unspecified.
KeyStore::KeyStore(KeyStore&& other) noexcept
    : chunks_(std::move(other.chunks_)),
      blocks_(std::move(other.blocks_)),
      cur_(std::exchange(other.cur_, nullptr)),
      left_(std::exchange(other.left_, 0)),
      next_chunk_(std::exchange(other.next_chunk_, kFirstChunk)),
      held_(std::exchange(other.held_, 0)),
      epoch_(std::exchange(other.epoch_, next_epoch())) {
  other.chunks_.clear();
  other.blocks_.clear();
}

// release runs first so this store's own chunks and blocks are freed before it takes over the
// other's.
KeyStore& KeyStore::operator=(KeyStore&& other) noexcept {
  if (this != &other) {
    release();
    chunks_ = std::move(other.chunks_);
    blocks_ = std::move(other.blocks_);
    cur_ = std::exchange(other.cur_, nullptr);
    left_ = std::exchange(other.left_, 0);
    next_chunk_ = std::exchange(other.next_chunk_, kFirstChunk);
    held_ = std::exchange(other.held_, 0);
    epoch_ = std::exchange(other.epoch_, next_epoch());
    other.chunks_.clear();
    other.blocks_.clear();
  }
  return *this;
}

// Frees memory but keeps the epoch; clear and the moves set a new one themselves.
void KeyStore::release() {
  for (char* c : chunks_) std::free(c);
  for (char* b : blocks_) std::free(b);
  chunks_.clear();
  blocks_.clear();
  cur_ = nullptr;
  left_ = 0;
  next_chunk_ = kFirstChunk;
  held_ = 0;
}

void KeyStore::clear() {
  release();
  epoch_ = next_epoch();
}

// matched is clamped to the shorter of run and bytes, then only the unchecked tail is compared.
// Example: run size 4, bytes size 6, matched 2 compares bytes 2..3 and leaves matched 4; run size
// 10, bytes 6, matched 8 clamps to 6 with no compare.
bool KeyStore::catch_up(std::string_view bytes, RunCursor& c) const {
  const KeyRunCell& run = *c.run;
  const std::uint64_t upto = std::min<std::uint64_t>(run.size, bytes.size());
  if (c.matched > upto) c.matched = upto;
  if (upto > c.matched &&
      std::memcmp(run.data + c.matched, bytes.data() + c.matched, upto - c.matched) != 0)
    return false;
  c.matched = upto;
  return true;
}

const KeyRunCell* KeyStore::find_run(std::string_view bytes, RunCursor& cursor) const {
  if (!current(cursor) || !catch_up(bytes, cursor) || cursor.matched != bytes.size())
    return nullptr;
  return cursor.run;
}

// Example: cap 0, need 5 gives 16; cap 16, need 20 gives 32; cap 32, need 100 gives 100.
std::uint64_t KeyStore::grown_cap(std::uint64_t cap, std::uint64_t need) {
  return std::max<std::uint64_t>({need, cap * 2, 16});
}

// Reserves a full `align` for padding, so it can overstate but never understate what carve
// allocates.
std::size_t KeyStore::carve_cost(std::size_t n, std::size_t align) const {
  return left_ >= n + align ? 0 : std::max(next_chunk_, n + align);
}

char* KeyStore::carve(std::size_t n, std::size_t align) {
  // pad moves cur_ up to the next multiple of align; a null cur_ gives pad 0 and left_ 0, which
  // forces a new chunk.
  std::size_t pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
  if (left_ < n + pad) {
    // n + align leaves room for any pad the new chunk's address needs.
    const std::size_t size = std::max(next_chunk_, n + align);
    chunks_.reserve(chunks_.size() + 1);  // so that the push below cannot leak the chunk
    char* chunk = static_cast<char*>(checked_malloc(size));
    chunks_.push_back(chunk);
    held_ += size;
    cur_ = chunk;
    left_ = size;
    next_chunk_ = std::min(next_chunk_ * 2, kLastChunk);
    pad = (align - reinterpret_cast<std::uintptr_t>(cur_) % align) % align;
  }
  char* p = cur_ + pad;
  cur_ += pad + n;
  left_ -= pad + n;
  return p;
}

KeyRunCell* KeyStore::new_cell() {
  return new (carve(sizeof(KeyRunCell), alignof(KeyRunCell))) KeyRunCell{};
}

// A run past kChunkRunMax reallocs its own block or moves into a new one; a smaller run moves to
// fresh chunk space.
void KeyStore::grow(KeyRunCell& run, std::uint64_t need) {
  const std::uint64_t cap = grown_cap(run.cap, need);
  if (cap > kChunkRunMax) {
    if (run.block != kNoBlock) {
      void* p = std::realloc(run.data, cap);  // may move a big block without copying it
      if (p == nullptr) throw std::bad_alloc();
      run.data = static_cast<char*>(p);
      // The block list must hold the realloc'd pointer, or release would free a stale one.
      blocks_[run.block] = run.data;
      held_ += cap - run.cap;
    } else {
      // Reserving before the malloc keeps push_back from throwing once the block exists.
      blocks_.reserve(blocks_.size() + 1);
      char* p = static_cast<char*>(checked_malloc(cap));
      if (run.size > 0) std::memcpy(p, run.data, run.size);
      run.data = p;
      run.block = blocks_.size();
      blocks_.push_back(p);
      held_ += cap;
    }
  } else {
    char* p = carve(cap, 1);  // the old space stays in its chunk until the store is emptied
    if (run.size > 0) std::memcpy(p, run.data, run.size);
    run.data = p;
  }
  run.cap = cap;
}

std::size_t KeyStore::extend_cost(std::string_view bytes, RunCursor& cursor) const {
  const std::uint64_t n = bytes.size();
  if (current(cursor) && catch_up(bytes, cursor)) {
    const KeyRunCell& run = *cursor.run;
    if (cursor.matched == n) return 0;
    const std::uint64_t need = run.size + (n - cursor.matched);
    if (need <= run.cap) return 0;
    const std::uint64_t cap = grown_cap(run.cap, need);
    // A realloc counts only the added bytes; a first block counts its whole capacity.
    if (cap > kChunkRunMax) return run.block != kNoBlock ? cap - run.cap : cap;
    return carve_cost(cap, 1);
  }
  const std::uint64_t cap = grown_cap(0, n);
  // One cell plus its worst-case padding.
  const std::size_t cell = sizeof(KeyRunCell) + alignof(KeyRunCell);
  return cap > kChunkRunMax ? carve_cost(cell, 1) + cap : carve_cost(cell + cap, 1);
}

const KeyRunCell* KeyStore::extend(std::string_view bytes, RunCursor& cursor) {
  const std::uint64_t n = bytes.size();
  if (current(cursor) && catch_up(bytes, cursor)) {
    KeyRunCell& run = *cursor.run;
    if (cursor.matched < n) {
      // catch_up stopped at the run's end: append what the run lacks.
      const std::uint64_t add = n - cursor.matched;
      if (run.size + add > run.cap) grow(run, run.size + add);
      std::memcpy(run.data + run.size, bytes.data() + cursor.matched, add);
      run.size += add;
      cursor.matched = n;
    }
    return &run;
  }
  // The cursor was stale or its bytes differed: a new run gets a full copy, and even an empty
  // `bytes` gets a 16-byte run.
  KeyRunCell* run = new_cell();
  grow(*run, n);
  if (n > 0) std::memcpy(run->data, bytes.data(), n);
  run->size = n;
  cursor = RunCursor{epoch_, run, n};
  return run;
}

}  // namespace tolm

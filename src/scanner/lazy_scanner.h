// lazy_scanner.h: LazyScanner<W>, the product scanner built on demand from per-terminal automata.
//
// A scanner state is the list of components (one automaton per terminal) that have not died
// yet, each with its current state, interned under a dense id: a ProductState. Dense components
// step through their own tables; NFA components are determinised on the fly, their state sets
// interned per component as CompStates. Executing the scanner is one line:
//
//   state = product(state).row[gclass_of[byte]]
//
// The row cell is set once, the first time any walk needs it, by lazy_step under the scanner
// mutex; every later step reads it without a lock. What that hides (interning, publication, the
// intern cap) is in lazy_scanner.cc.
//
// Owner: the walker's WalkerTables; freed with it. Records are only added, never moved,
// renumbered or freed before the scanner is; each row cell goes once from kUncomputed to its
// final value.
//
// Locks: one PoisonMutex, mu_, serialising every transition computed and every interning, also
// across the workers of one parallel walk. No other lock is taken while it is held, and callers
// hold none when they take it. An internal failure under it (the intern cap, the byte budget)
// poisons it: from then on every new transition fails at once, while cells already stored keep
// serving readers, who never take it.
//
// Memory per product state, with G global classes and k live components: one allocation of
// sizeof(ProductState<W>) + 4G + 8k bytes (the header is 32 bytes at W = 1, 48 at W = 2, 144
// at W = 8), plus about 30 bytes of allocator overhead, arena slot and intern index. The index
// keeps only ids and hashes the pairs stored in the record, so the pair list is held once.
// Measured (glibc, bytes in use per state over 10^5 states): W = 1, G = 1, k = 7: 120;
// W = 1, G = 64, k = 10: 398; W = 8, G = 256, k = 20: 1358. The row dominates once G is large.
// The payload parser renumbers the global classes densely, so G <= 256, and k <= 64 * W: at
// the state cap the product arena holds at most 262,144 * (1568 + 30) bytes (about 419 MB)
// at W = 1 and 262,144 * (5264 + 30) bytes (about 1.39 GB) at W = 8, whatever the payload's
// class numbers. NFA components' CompStates come on top: 16 + 8 * n_words + 4 * n_classes
// bytes each, in arenas capped alike, so by count alone 512 wide components could ask for
// hundreds of GiB from a payload of a few MB.
//
// Byte budget: everything the arenas hold together (records, pages, intern tables, counted as
// malloc hands them out) stays within one budget, 2 GiB by default. That is above what the
// product arena reaches at its cap at any width, so only component sets can run into it. Every
// allocation is checked before it is made; one past the budget fails like the intern cap,
// with nothing allocated and nothing changed, so the process is never the one to run out.
#ifndef TOLM_SCANNER_LAZY_SCANNER_H_
#define TOLM_SCANNER_LAZY_SCANNER_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "base/errors.h"
#include "base/locks.h"
#include "base/term_set.h"
#include "scanner/lazy_payload.h"

namespace tolm {

// Row cell values. Ids fit in 18 bits, so neither sentinel can be mistaken for one.
inline constexpr std::uint32_t kUncomputed = 0x80000000u;  // not computed yet
inline constexpr std::uint32_t kDeadCell = 0xFFFFFFFFu;    // -1: every component died

// An arena is 256 set-once page cells of 1024 set-once slots: at most 262,144 records, so a
// walk that needs one more state fails with kInternCapText (an internal failure under the
// scanner mutex, which poisons it; the walk methods turn it into their ValueError).
inline constexpr std::uint32_t kArenaPageSlots = 1024;
inline constexpr std::uint32_t kArenaPages = 256;
inline constexpr std::uint32_t kStateInternCap = kArenaPages * kArenaPageSlots;

inline constexpr const char* kInternCapText = "tolm_core lazy scanner: state intern cap exceeded";
inline constexpr const char* kByteBudgetText = "tolm_core lazy scanner: state byte budget exceeded";
inline constexpr const char* kUnpublishedProductText = "unpublished product state";
inline constexpr const char* kUnpublishedCompText = "unpublished comp state";

// Bytes all the arenas of one scanner may hold together (see the memory note above).
inline constexpr std::uint64_t kLazyByteBudget = std::uint64_t{1} << 31;

// What malloc holds for a request of n bytes: glibc adds an 8-byte header and rounds to 16
// (at least 32); requests of 128 KiB and more are mapped pages of their own. Other allocators
// differ by a few bytes per block.
constexpr std::uint64_t malloc_held_bytes(std::uint64_t n) {
  const std::uint64_t chunk = n + 8 + 15 < 32 ? 32 : (n + 8 + 15) & ~std::uint64_t{15};
  return n < (std::uint64_t{128} << 10) ? chunk : (chunk + 8 + 4095) & ~std::uint64_t{4095};
}

// One live component of a product state: the component (= terminal) and its state, a dense
// state number or a CompState id.
struct StatePair {
  std::uint32_t comp;
  std::uint32_t state;
  friend bool operator==(const StatePair&, const StatePair&) = default;
};

// Records with their arrays in the same allocation, after the header (as a lazy DFA lays out
// its states): one allocation per state and no pointer between a record and its row.
namespace lazy_internal {
struct RecordDeleter {
  template <class T>
  void operator()(T* p) const {
    T::destroy(p);
  }
};
template <class T>
using Owned = std::unique_ptr<T, RecordDeleter>;
}  // namespace lazy_internal

// One scanner state. Immutable once published, except its row cells, which are atomics:
// stored once with release under the mutex, loaded with acquire by any thread.
template <int W>
class ProductState {
 public:
  TermSet<W> cand;  // bit c: component c is in pairs and its state accepts
  TermSet<W> live;  // bit c: component c is in pairs and its state is live
  std::uint32_t n_cells;
  std::uint32_t n_pairs;
  bool accepting;  // cand is not empty

  std::atomic<std::uint32_t>* row() const {
    return std::launder(reinterpret_cast<std::atomic<std::uint32_t>*>(
        reinterpret_cast<std::byte*>(const_cast<ProductState*>(this)) + sizeof(ProductState)));
  }
  // Ascending component order.
  std::span<const StatePair> pairs() const {
    return {std::launder(reinterpret_cast<const StatePair*>(
                reinterpret_cast<const std::byte*>(this) + sizeof(ProductState) +
                sizeof(std::uint32_t) * n_cells)),
            n_pairs};
  }

  // A complete record: every cell kUncomputed. Allocation failure ends the process.
  static lazy_internal::Owned<ProductState> make(std::span<const StatePair> pairs,
                                                 std::uint32_t n_cells, const TermSet<W>& cand,
                                                 const TermSet<W>& live);
  static void destroy(ProductState* p);
  static constexpr std::size_t alloc_bytes(std::size_t n_cells, std::size_t n_pairs) {
    return sizeof(ProductState) + sizeof(std::uint32_t) * n_cells + sizeof(StatePair) * n_pairs;
  }

 private:
  ProductState() = default;
};

// One determinised state of an NFA component. Everything, its row included, is read and
// written only under the scanner mutex; publication is still release/acquire like the product
// arena's, so the test accessors may read a published set from any thread.
class alignas(8) CompState {
 public:
  std::uint32_t n_words;
  std::uint32_t n_classes;
  bool accepting;  // set holds final_state
  bool live;       // set shares a state with live_set

  std::span<const std::uint64_t> set() const {
    return {std::launder(reinterpret_cast<const std::uint64_t*>(
                reinterpret_cast<const std::byte*>(this) + sizeof(CompState))),
            n_words};
  }
  // Successor CompState id per component class; kDeadCell or kUncomputed.
  std::uint32_t* row() {
    return std::launder(reinterpret_cast<std::uint32_t*>(
        reinterpret_cast<std::byte*>(this) + sizeof(CompState) + 8 * std::size_t{n_words}));
  }

  static lazy_internal::Owned<CompState> make(std::span<const std::uint64_t> set,
                                              std::uint32_t n_classes, bool accepting, bool live);
  static void destroy(CompState* p);
  static constexpr std::size_t alloc_bytes(std::size_t n_words, std::size_t n_classes) {
    return sizeof(CompState) + 8 * n_words + 4 * n_classes;
  }

 private:
  CompState() = default;
};

// Append-only store of set-once records. Pages are allocated on first use and never moved, so
// a published record stays where it is until the arena is destroyed.
//
// Publication: a record is complete before its pointer goes into its slot with a release
// store, and a new page is complete before its cell is stored with release; get() loads both
// with acquire. Only publish() writes, and its caller holds the scanner mutex.
template <class T>
class StateArena {
 public:
  StateArena() {
    for (auto& p : pages_) p.store(nullptr, std::memory_order_relaxed);
  }
  ~StateArena();
  StateArena(const StateArena&) = delete;
  StateArena& operator=(const StateArena&) = delete;

  // The record published under id, or nullptr (also for any id at or past the cap). No lock.
  T* get(std::uint32_t id) const {
    if (id >= kStateInternCap) return nullptr;
    Page* page = pages_[id / kArenaPageSlots].load(std::memory_order_acquire);
    if (page == nullptr) return nullptr;
    return page->slots[id % kArenaPageSlots].load(std::memory_order_acquire);
  }

  // Published records, which is also the next id.
  std::uint32_t size() const { return len_.load(std::memory_order_acquire); }
  // Bytes publishing the next id allocates besides its record: a page when it opens one.
  std::uint64_t next_page_bytes() const {
    return size() % kArenaPageSlots == 0 ? malloc_held_bytes(sizeof(Page)) : 0;
  }

  // Publishes `rec` under `id` (= size()). At the cap it throws kInternCapText and drops rec,
  // leaving the arena as it was. Caller holds the scanner mutex.
  void publish(std::uint32_t id, lazy_internal::Owned<T> rec);

 private:
  struct Page {
    std::array<std::atomic<T*>, kArenaPageSlots> slots;
  };
  std::array<std::atomic<Page*>, kArenaPages> pages_;
  std::atomic<std::uint32_t> len_{0};
};

// Bytes held against a limit. Written only under the scanner mutex (or by the constructor);
// held() reads lock-free.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t limit) : limit_(limit) {}
  // Counts `bytes` as held, or throws kByteBudgetText, counting nothing, when they would take
  // the total past the limit.
  void charge(std::uint64_t bytes) {
    const std::uint64_t held = held_.load(std::memory_order_relaxed);
    if (held > limit_ || bytes > limit_ - held) throw_internal(kByteBudgetText);
    held_.store(held + bytes, std::memory_order_relaxed);
  }
  // Replaces `before` of the held bytes by `after`: the true size of something charged by an
  // upper bound. Unchecked, since after <= before wherever it is used.
  void replace(std::uint64_t before, std::uint64_t after) {
    held_.store(held_.load(std::memory_order_relaxed) - before + after, std::memory_order_relaxed);
  }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

template <int W>
class LazyScanner {
 public:
  // Takes over the payload and publishes the start state as product id 0 (every component at
  // its start: dense state 0, or CompState 0 = the NFA's start set), under the mutex. The
  // payload must come from parse_lazy_payload with at most 64 * W components; a payload that
  // breaks what the read path relies on is an InternalFailure here. `byte_budget` bounds what
  // the arenas hold together; tests pass a small one to reach it cheaply.
  explicit LazyScanner(LazyPayload payload, std::uint64_t byte_budget = kLazyByteBudget);
  ~LazyScanner();
  LazyScanner(const LazyScanner&) = delete;
  LazyScanner& operator=(const LazyScanner&) = delete;

  // The state after `byte`, or -1. `state` must be an id this scanner returned (never -1);
  // any other value is the InternalFailure kUnpublishedProductText. No lock, no allocation and
  // no hashing when the transition is stored; the first visit of a (state, class) pair calls
  // lazy_step, which takes the mutex and may fail with the intern cap or a poisoned mutex.
  std::int32_t step(std::int32_t state, std::uint8_t byte) {
    const ProductState<W>& p = product_state(state);
    const std::uint32_t g = gclass_of_[byte];
    // Acquire, paired with lazy_step's release store: a successor id read here is already
    // published. A lock per byte instead would serialise every parallel walk.
    const std::uint32_t v = p.row()[g].load(std::memory_order_acquire);
    if (v == kUncomputed) [[unlikely]]
      return lazy_step(state, g);
    return static_cast<std::int32_t>(v);
  }

  // State queries; lock-free; an unpublished id is the InternalFailure kUnpublishedProductText.
  bool accepting(std::int32_t state) const { return product_state(state).accepting; }
  const TermSet<W>& cand(std::int32_t state) const { return product_state(state).cand; }
  const TermSet<W>& live(std::int32_t state) const { return product_state(state).live; }

  // The published record of `state`. Lock-free.
  const ProductState<W>& product_state(std::int32_t state) const {
    const ProductState<W>* p = products_.get(static_cast<std::uint32_t>(state));
    if (p == nullptr) [[unlikely]]
      unpublished_product_state();
    return *p;
  }

  // Diagnostics and tests; lock-free, each value exact once the scanner is quiet.
  std::uint32_t product_state_count() const { return products_.size(); }
  // CompStates of component c; 0 for a dense component.
  std::uint32_t comp_state_count(std::uint32_t c) const;
  std::uint32_t component_count() const { return static_cast<std::uint32_t>(components_.size()); }
  std::uint64_t n_gclasses() const { return n_gclasses_; }
  // Product row cells filled so far (each is filled once).
  std::uint64_t transitions_computed() const {
    return transitions_.load(std::memory_order_relaxed);
  }
  bool poisoned() const { return mu_.poisoned(); }
  // Bytes the arenas hold now, as counted against the budget; never above byte_budget().
  std::uint64_t held_bytes() const { return budget_.held(); }
  std::uint64_t byte_budget() const { return budget_.limit(); }
  // The state set of CompState `id` of NFA component c; InternalFailure when unpublished.
  std::span<const std::uint64_t> comp_set_for_testing(std::uint32_t c, std::uint32_t id) const;

 private:
  struct Index;  // the intern maps and scratch space (lazy_scanner.cc)

  [[noreturn]] static void unpublished_product_state();

  // Computes, stores and returns the transition of (state, g). Takes mu_.
  std::int32_t lazy_step(std::int32_t state, std::uint32_t g);
  // Successor CompState id of NFA component c from CompState s on class cc, or kDeadCell;
  // stores it in s's row. Caller holds mu_.
  std::uint32_t nfa_step(std::uint32_t c, std::uint32_t s, std::uint32_t cc);
  // The id of `set` in component c's arena, published now if new. Caller holds mu_.
  std::uint32_t intern_comp(std::uint32_t c, std::span<const std::uint64_t> set);
  // The id of `pairs` in the product arena, published now if new. Caller holds mu_.
  std::uint32_t intern_product(std::span<const StatePair> pairs);
  CompState& comp_state(std::uint32_t c, std::uint32_t id) const;

  // Fixed at construction.
  std::vector<Component> components_;             // component c is terminal c
  std::vector<std::vector<std::uint16_t>> cmap_;  // per component: global -> component class
  std::array<std::uint16_t, 256> gclass_of_;      // byte -> global class, each below n_gclasses_
  std::uint64_t n_gclasses_;

  // Published lock-free, written under mu_.
  StateArena<ProductState<W>> products_;
  std::vector<std::unique_ptr<StateArena<CompState>>> comp_arenas_;  // null for dense ones
  std::atomic<std::uint64_t> transitions_{0};
  ByteBudget budget_;  // everything the arenas and the intern indexes hold

  // Guarded by mu_.
  std::unique_ptr<Index> index_;
  PoisonMutex mu_;
};

// What the walk loops call; one pointer, so the step inlines into their innermost loop.
template <int W>
struct LazyStep {
  LazyScanner<W>* s;
  std::int32_t step(std::int32_t state, std::uint8_t b) const { return s->step(state, b); }
  bool accepting(std::int32_t state) const { return s->accepting(state); }
  const TermSet<W>& cand(std::int32_t state) const { return s->cand(state); }
  const TermSet<W>& live(std::int32_t state) const { return s->live(state); }
};

extern template class ProductState<1>;
extern template class ProductState<2>;
extern template class ProductState<4>;
extern template class ProductState<8>;
extern template class StateArena<CompState>;
extern template class StateArena<ProductState<1>>;
extern template class StateArena<ProductState<2>>;
extern template class StateArena<ProductState<4>>;
extern template class StateArena<ProductState<8>>;
extern template class LazyScanner<1>;
extern template class LazyScanner<2>;
extern template class LazyScanner<4>;
extern template class LazyScanner<8>;

}  // namespace tolm

#endif  // TOLM_SCANNER_LAZY_SCANNER_H_

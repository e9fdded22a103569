// lazy_scanner.cc: building the product scanner's states and transitions on demand.
//
// A walk steps state -> row cell -> state with acquire loads and no lock (lazy_scanner.h).
// This file is everything behind a cell that still reads kUncomputed:
//
//   lazy_step       under the mutex: re-read the cell, step every live component on the
//                   class, intern the surviving pair list, store the cell with release
//   nfa_step        one determinised NFA transition, stored in the CompState's own row
//   intern_comp     NFA state set -> CompState id, per component
//   intern_product  pair list -> ProductState id
//   publish         the set-once slot store, and the intern cap
//   charge_and_grow the byte budget, charged before every allocation of the arenas
//
// Publication order, which the lock-free readers rely on: a record is complete (row cells all
// kUncomputed, cand/live/accepting set) before its slot is stored with release; a product row
// cell is stored with release only after its successor is published. A reader that loads an
// id from a cell with acquire therefore finds that id's page and slot set.
//
// Interning keys: the intern index stores only ids and hashes a key held in the record itself
// (the pair list, or the NFA state set), looking candidates up by a span. That keeps one copy
// of every key instead of two; each index draws its own random SipHash key like every map.
//
// Byte budget: interning a new record first works out everything it will allocate (the
// record, a page if it opens one, a larger intern table if the current one is full), charges
// that to the budget, and only then allocates. A charge past the budget throws before anything
// is made, so the arenas, the indexes and len are exactly as they were, as at the intern cap.

#include "scanner/lazy_scanner.h"

#include <algorithm>
#include <bit>
#include <boost/unordered/unordered_flat_set.hpp>
#include <cstring>
#include <optional>
#include <utility>

#include "base/keyed_map.h"
#include "scanner/walker_tables.h"

namespace tolm {

// ---------------------------------------------------------------------------------------------
// Records

template <int W>
lazy_internal::Owned<ProductState<W>> ProductState<W>::make(std::span<const StatePair> pairs,
                                                            std::uint32_t n_cells,
                                                            const TermSet<W>& cand,
                                                            const TermSet<W>& live) {
  static_assert(sizeof(ProductState) % alignof(std::atomic<std::uint32_t>) == 0);
  static_assert(alignof(ProductState) >= alignof(StatePair));
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  void* mem = ::operator new(alloc_bytes(n_cells, pairs.size()));
  auto* p = new (mem) ProductState;
  p->cand = cand;
  p->live = live;
  p->n_cells = n_cells;
  p->n_pairs = static_cast<std::uint32_t>(pairs.size());
  p->accepting = !cand.empty();
  std::byte* tail = static_cast<std::byte*>(mem) + sizeof(ProductState);
  auto* cells = new (tail) std::atomic<std::uint32_t>[n_cells];
  for (std::uint32_t i = 0; i < n_cells; ++i)
    cells[i].store(kUncomputed, std::memory_order_relaxed);
  auto* ps = new (tail + sizeof(std::uint32_t) * n_cells) StatePair[pairs.size()];
  if (!pairs.empty()) std::memcpy(ps, pairs.data(), pairs.size_bytes());
  return lazy_internal::Owned<ProductState>(p);
}

template <int W>
void ProductState<W>::destroy(ProductState* p) {
  // Header, cells and pairs are trivially destructible.
  ::operator delete(static_cast<void*>(p));
}

lazy_internal::Owned<CompState> CompState::make(std::span<const std::uint64_t> set,
                                                std::uint32_t n_classes, bool accepting,
                                                bool live) {
  static_assert(sizeof(CompState) % 8 == 0);
  void* mem = ::operator new(alloc_bytes(set.size(), n_classes));
  auto* c = new (mem) CompState;
  c->n_words = static_cast<std::uint32_t>(set.size());
  c->n_classes = n_classes;
  c->accepting = accepting;
  c->live = live;
  std::byte* tail = static_cast<std::byte*>(mem) + sizeof(CompState);
  auto* words = new (tail) std::uint64_t[set.size()];
  if (!set.empty()) std::memcpy(words, set.data(), set.size_bytes());
  auto* row = new (tail + set.size_bytes()) std::uint32_t[n_classes];
  std::fill_n(row, n_classes, kUncomputed);
  return lazy_internal::Owned<CompState>(c);
}

void CompState::destroy(CompState* p) { ::operator delete(static_cast<void*>(p)); }

// ---------------------------------------------------------------------------------------------
// Arena

template <class T>
StateArena<T>::~StateArena() {
  for (auto& cell : pages_) {
    Page* page = cell.load(std::memory_order_relaxed);
    if (page == nullptr) continue;
    for (auto& slot : page->slots)
      if (T* rec = slot.load(std::memory_order_relaxed)) T::destroy(rec);
    delete page;
  }
}

template <class T>
void StateArena<T>::publish(std::uint32_t id, lazy_internal::Owned<T> rec) {
  // rec is dropped on the throw; len_, the pages and the caller's index stay as they were.
  if (id >= kStateInternCap) throw_internal(kInternCapText);
  TOLM_CHECK(id == len_.load(std::memory_order_relaxed), kIndexOutOfRangeText);
  std::atomic<Page*>& cell = pages_[id / kArenaPageSlots];
  Page* page = cell.load(std::memory_order_relaxed);
  if (page == nullptr) {
    page = new Page;
    for (auto& slot : page->slots) slot.store(nullptr, std::memory_order_relaxed);
    // Release, paired with get()'s acquire of the page cell: readers see empty slots.
    cell.store(page, std::memory_order_release);
  }
  // Release, paired with get()'s acquire of the slot: the record is complete.
  page->slots[id % kArenaPageSlots].store(rec.release(), std::memory_order_release);
  len_.store(id + 1, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Intern index

namespace {

// Ids whose keys live in their published records. KeyOf(id) gives the key span of a
// published id; lookups pass a span, so a hit allocates nothing.
template <class Item, class KeyOf>
class InternIndex {
 public:
  explicit InternIndex(KeyOf key_of) : ids_(0, Hash{key_of, random_hash_key()}, Eq{key_of}) {}

  std::optional<std::uint32_t> find(std::span<const Item> key) const {
    auto it = ids_.find(key);
    if (it == ids_.end()) return std::nullopt;
    return *it;
  }
  // Call grow() first when growth_bytes() is not 0, so that this never allocates.
  void insert(std::uint32_t id) { ids_.insert(id); }

  // The table grows here, in steps of its own choosing, and never inside insert(), so the
  // budget sees every table before it is allocated. One more id fits when growth_bytes() is 0.
  // Else grow() replaces the table by one about twice as large, and growth_bytes() is an upper
  // bound of that table's bytes (the old one is freed after the new one is filled).
  std::uint64_t bytes() const { return table_bytes(ids_.bucket_count()); }
  std::uint64_t growth_bytes() const {
    if (ids_.size() < ids_.max_load()) return 0;
    // A table sized for n slots has fewer than 2 * (n + 15): whole groups, a power of two.
    return table_bytes(2 * (next_slots() + 15));
  }
  void grow() { ids_.rehash(next_slots()); }

 private:
  struct Hash {
    using is_transparent = void;
    using is_avalanching = void;  // SipHash output needs no further mixing
    KeyOf key_of;
    std::array<unsigned char, crypto_shorthash_KEYBYTES> key;
    std::size_t operator()(std::span<const Item> k) const {
      return siphash_bytes(key.data(), k.data(), k.size_bytes());
    }
    std::size_t operator()(std::uint32_t id) const { return (*this)(key_of(id)); }
  };
  struct Eq {
    using is_transparent = void;
    KeyOf key_of;
    static bool same(std::span<const Item> a, std::span<const Item> b) {
      return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
    }
    bool operator()(std::uint32_t a, std::uint32_t b) const { return a == b; }
    bool operator()(std::span<const Item> k, std::uint32_t id) const { return same(k, key_of(id)); }
    bool operator()(std::uint32_t id, std::span<const Item> k) const { return same(k, key_of(id)); }
  };
  std::size_t next_slots() const { return 2 * ids_.bucket_count() + 1; }
  // One 4-byte slot per id and a 16-byte metadata group per 15 slots, plus the alignment
  // padding, in one allocation.
  static std::uint64_t table_bytes(std::uint64_t slots) {
    return slots == 0 ? 0 : malloc_held_bytes(4 * slots + 16 * (slots / 15 + 2));
  }

  boost::unordered_flat_set<std::uint32_t, Hash, Eq> ids_;
};

// Charges `record` bytes and, when `index` is full, the larger table it is about to grow into;
// then grows it. A charge past the budget throws with nothing changed.
template <class Index>
void charge_and_grow(ByteBudget& budget, Index& index, std::uint64_t record) {
  const std::uint64_t growth = index.growth_bytes();
  budget.charge(record + growth);
  if (growth == 0) return;
  const std::uint64_t old = index.bytes();
  index.grow();
  // The old table is freed; the new one's size is known now, and is below the bound charged.
  budget.replace(old + growth, index.bytes());
}

template <int W>
struct PairsOf {
  const StateArena<ProductState<W>>* arena;
  std::span<const StatePair> operator()(std::uint32_t id) const { return arena->get(id)->pairs(); }
};
struct SetOf {
  const StateArena<CompState>* arena;
  std::span<const std::uint64_t> operator()(std::uint32_t id) const {
    return arena->get(id)->set();
  }
};

}  // namespace

template <int W>
struct LazyScanner<W>::Index {
  explicit Index(const StateArena<ProductState<W>>* products) : products(PairsOf<W>{products}) {}

  InternIndex<StatePair, PairsOf<W>> products;
  std::vector<std::optional<InternIndex<std::uint64_t, SetOf>>> comps;  // empty for dense ones
  // Scratch for lazy_step, kept so that a step that finds its successor allocates nothing.
  std::vector<StatePair> next_pairs;
  std::vector<std::uint64_t> next_set;
};

// ---------------------------------------------------------------------------------------------
// Set-up

template <int W>
LazyScanner<W>::LazyScanner(LazyPayload payload, std::uint64_t byte_budget)
    : components_(std::move(payload.components)),
      cmap_(std::move(payload.cmap)),
      gclass_of_(payload.gclass_of),
      n_gclasses_(payload.n_gclasses),
      budget_(byte_budget),
      index_(std::make_unique<Index>(&products_)) {
  const std::size_t n = components_.size();
  budget_.charge(sizeof(products_));  // the product arena's page table, inside this object
  // The read path indexes a row by gclass_of and lazy_step indexes cmap and sets bit c of a
  // TermSet<W> without further tests; make sure here that those stay in range.
  TOLM_CHECK(n >= 1 && n <= 64u * W, kIndexOutOfRangeText);
  // The parser's dense renumbering bounds the row of every state at 256 cells.
  TOLM_CHECK(n_gclasses_ >= 1 && n_gclasses_ <= 256, kIndexOutOfRangeText);
  for (std::uint16_t g : gclass_of_) TOLM_CHECK(g < n_gclasses_, kIndexOutOfRangeText);
  TOLM_CHECK(cmap_.size() == n && payload.start_sets.size() == n, kIndexOutOfRangeText);
  comp_arenas_.resize(n);
  index_->comps.resize(n);
  for (std::size_t c = 0; c < n; ++c) {
    TOLM_CHECK(cmap_[c].size() == n_gclasses_, kIndexOutOfRangeText);
    const std::uint32_t nc = components_[c].n_classes();
    for (std::uint16_t cc : cmap_[c]) TOLM_CHECK(cc < nc, kIndexOutOfRangeText);
    if (const auto* nfa = std::get_if<Component::Nfa>(&components_[c].kind)) {
      TOLM_CHECK(payload.start_sets[c] && payload.start_sets[c]->size() == nfa->n_words &&
                     nfa->live_set.size() == nfa->n_words,
                 kIndexOutOfRangeText);
      // An arena's page table is 2 KiB before it holds any record.
      budget_.charge(malloc_held_bytes(sizeof(StateArena<CompState>)));
      comp_arenas_[c] = std::make_unique<StateArena<CompState>>();
      index_->comps[c].emplace(SetOf{comp_arenas_[c].get()});
    } else {
      TOLM_CHECK(!payload.start_sets[c], kIndexOutOfRangeText);
    }
  }
  mu_.run([&] {
    for (std::size_t c = 0; c < n; ++c)
      if (payload.start_sets[c])
        TOLM_CHECK(intern_comp(c, *payload.start_sets[c]) == 0, kIndexOutOfRangeText);
    std::vector<StatePair> start(n);
    for (std::size_t c = 0; c < n; ++c) start[c] = StatePair{static_cast<std::uint32_t>(c), 0};
    TOLM_CHECK(intern_product(start) == 0, kIndexOutOfRangeText);
  });
}

template <int W>
LazyScanner<W>::~LazyScanner() = default;

template <int W>
void LazyScanner<W>::unpublished_product_state() {
  throw_internal(kUnpublishedProductText);
}

template <int W>
std::uint32_t LazyScanner<W>::comp_state_count(std::uint32_t c) const {
  TOLM_CHECK(c < comp_arenas_.size(), kIndexOutOfRangeText);
  return comp_arenas_[c] ? comp_arenas_[c]->size() : 0;
}

template <int W>
CompState& LazyScanner<W>::comp_state(std::uint32_t c, std::uint32_t id) const {
  CompState* cs = nullptr;
  if (c < comp_arenas_.size() && comp_arenas_[c]) cs = comp_arenas_[c]->get(id);
  TOLM_CHECK(cs != nullptr, kUnpublishedCompText);
  return *cs;
}

template <int W>
std::span<const std::uint64_t> LazyScanner<W>::comp_set_for_testing(std::uint32_t c,
                                                                    std::uint32_t id) const {
  return comp_state(c, id).set();
}

// ---------------------------------------------------------------------------------------------
// Transitions

// Out of line and behind the unlikely branch of step(): the read path stays a few loads.
template <int W>
std::int32_t LazyScanner<W>::lazy_step(std::int32_t state, std::uint32_t g) {
  return mu_.run([&]() -> std::int32_t {
    const ProductState<W>& p = product_state(state);
    std::atomic<std::uint32_t>& cell = p.row()[g];
    // Another thread may have filled it while we waited; the mutex orders its store before us.
    const std::uint32_t seen = cell.load(std::memory_order_relaxed);
    if (seen != kUncomputed) return static_cast<std::int32_t>(seen);

    std::vector<StatePair>& next = index_->next_pairs;
    next.clear();
    for (const StatePair& sp : p.pairs()) {
      const std::uint32_t cc = cmap_[sp.comp][g];
      std::uint32_t t;
      if (const auto* d = std::get_if<Component::Dense>(&components_[sp.comp].kind)) {
        const std::uint64_t i = std::uint64_t{sp.state} * d->n_classes + cc;
        TOLM_CHECK(i < d->trans.size(), kIndexOutOfRangeText);
        t = static_cast<std::uint32_t>(d->trans[i]);  // -1 becomes kDeadCell
      } else {
        t = nfa_step(sp.comp, sp.state, cc);
      }
      // A component leaves only when it has no transition; a state that is merely not live
      // stays, since its cand bit can still matter for the lexeme read so far.
      if (t != kDeadCell) next.push_back(StatePair{sp.comp, t});
    }
    // intern_product copies `next`, so reusing the scratch vector is safe.
    const std::uint32_t r = next.empty() ? kDeadCell : intern_product(next);
    // Release, paired with step()'s acquire: the successor was published above.
    cell.store(r, std::memory_order_release);
    transitions_.fetch_add(1, std::memory_order_relaxed);
    return static_cast<std::int32_t>(r);
  });
}

template <int W>
std::uint32_t LazyScanner<W>::nfa_step(std::uint32_t c, std::uint32_t s, std::uint32_t cc) {
  const auto& nfa = std::get<Component::Nfa>(components_[c].kind);
  CompState& cs = comp_state(c, s);
  TOLM_CHECK(cc < cs.n_classes, kIndexOutOfRangeText);
  std::uint32_t& out = cs.row()[cc];
  if (out != kUncomputed) return out;

  std::vector<std::uint64_t>& set = index_->next_set;
  set.assign(nfa.n_words, 0);
  bool any = false;
  std::span<const std::uint64_t> members = cs.set();
  for (std::size_t w = 0; w < members.size(); ++w) {
    for (std::uint64_t bits = members[w]; bits != 0; bits &= bits - 1) {
      const std::uint64_t q = w * 64 + std::countr_zero(bits);
      const std::uint64_t row = q * nfa.n_classes + cc;
      // Holds for every parsed payload; a state past n_states would fail here.
      TOLM_CHECK(row + 1 < nfa.edge_offsets.size(), kIndexOutOfRangeText);
      const std::uint32_t begin = nfa.edge_offsets[row], end = nfa.edge_offsets[row + 1];
      TOLM_CHECK(begin <= end && end <= nfa.dests.size(), kIndexOutOfRangeText);
      for (std::uint32_t k = begin; k < end; ++k) {
        const std::uint32_t d = nfa.dests[k];
        TOLM_CHECK(d / 64 < set.size(), kIndexOutOfRangeText);
        set[d / 64] |= std::uint64_t{1} << (d % 64);
        any = true;
      }
    }
  }
  // Every edge has a destination, so no edge at all is exactly the empty successor set.
  const std::uint32_t t = any ? intern_comp(c, set) : kDeadCell;
  // Stored even if a later component of this step hits the cap: the value is final either way.
  out = t;
  return t;
}

template <int W>
std::uint32_t LazyScanner<W>::intern_comp(std::uint32_t c, std::span<const std::uint64_t> set) {
  auto& index = *index_->comps[c];
  if (auto id = index.find(set)) return *id;
  const auto& nfa = std::get<Component::Nfa>(components_[c].kind);
  StateArena<CompState>& arena = *comp_arenas_[c];
  const std::uint32_t id = arena.size();
  const std::uint32_t f = nfa.final_state;
  const bool accepting = f / 64 < set.size() && ((set[f / 64] >> (f % 64)) & 1);
  bool live = false;
  for (std::size_t w = 0; w < set.size(); ++w) live |= (set[w] & nfa.live_set[w]) != 0;
  if (id >= kStateInternCap) throw_internal(kInternCapText);
  const std::uint64_t record = malloc_held_bytes(CompState::alloc_bytes(set.size(), nfa.n_classes));
  charge_and_grow(budget_, index, record + arena.next_page_bytes());
  arena.publish(id, CompState::make(set, nfa.n_classes, accepting, live));
  index.insert(id);
  return id;
}

template <int W>
std::uint32_t LazyScanner<W>::intern_product(std::span<const StatePair> pairs) {
  if (auto id = index_->products.find(pairs)) return *id;
  const std::uint32_t id = products_.size();
  TermSet<W> cand, live;
  for (const StatePair& sp : pairs) {
    bool acc, liv;
    if (const auto* d = std::get_if<Component::Dense>(&components_[sp.comp].kind)) {
      TOLM_CHECK(sp.state < d->accept.size() && sp.state < d->live.size(), kIndexOutOfRangeText);
      acc = d->accept[sp.state];
      liv = d->live[sp.state];
    } else {
      const CompState& cs = comp_state(sp.comp, sp.state);
      acc = cs.accepting;
      liv = cs.live;
    }
    if (acc) cand.set(sp.comp);
    if (liv) live.set(sp.comp);
  }
  if (id >= kStateInternCap) throw_internal(kInternCapText);
  const std::uint64_t record =
      malloc_held_bytes(ProductState<W>::alloc_bytes(n_gclasses_, pairs.size()));
  charge_and_grow(budget_, index_->products, record + products_.next_page_bytes());
  products_.publish(
      id, ProductState<W>::make(pairs, static_cast<std::uint32_t>(n_gclasses_), cand, live));
  index_->products.insert(id);
  return id;
}

// The budget leaves the product arena its whole cap at every width: at W = 8, 512 components
// and 256 global classes, its records, pages and intern table (with room for one doubling).
static_assert(std::uint64_t{kStateInternCap} *
                      malloc_held_bytes(ProductState<8>::alloc_bytes(256, 512)) +
                  kArenaPages * malloc_held_bytes(kArenaPageSlots * sizeof(void*)) +
                  (std::uint64_t{16} << 20) <
              kLazyByteBudget);

template class ProductState<1>;
template class ProductState<2>;
template class ProductState<4>;
template class ProductState<8>;
template class StateArena<CompState>;
template class StateArena<ProductState<1>>;
template class StateArena<ProductState<2>>;
template class StateArena<ProductState<4>>;
template class StateArena<ProductState<8>>;
template class LazyScanner<1>;
template class LazyScanner<2>;
template class LazyScanner<4>;
template class LazyScanner<8>;

}  // namespace tolm

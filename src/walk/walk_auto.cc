// walk_auto.cc: choosing between the sliced, the parallel and the sequential walk.
#include "walk/walk_auto.h"

#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "scanner/scanner_step.h"
#include "walk/walk_pool.h"
#include "walk/walk_sequential.h"

namespace tolm {
namespace {

template <int W, class Step>
bool prove(Step step, const SliceTables& slices, const TermSet<W>& lexicon_terms, std::int32_t x,
           const TermSet<W>& admissible) {
  // A fixed array and a linear membership test: 64 states at most, so no hashing.
  std::array<std::int32_t, kProofMaxStates> work;
  std::size_t n = 0;
  work[n++] = x;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t s = work[i];
    const TermSet<W>& live = step.live(s);
    if (!live.intersects(admissible)) return false;
    // Restricted terminals depend on the bytes, which the sliced walk never looks at.
    if (live.intersects(lexicon_terms)) return false;
    for (std::uint8_t b : slices.class_bytes) {
      const std::int32_t next = step.step(s, b);
      if (next == -1) return false;
      if (std::find(work.begin(), work.begin() + n, next) != work.begin() + n) continue;
      if (n == kProofMaxStates) return false;
      work[n++] = next;
    }
  }
  return true;
}

// The proof's outcome for (x, a_mask), from the cache or computed and stored. The cache
// mutex is held only for the lookup and the store: the proof may step a lazy scanner, whose
// mutex must never nest inside this one, and a failure inside it must not poison the cache.
template <int W>
bool cached_proof(WalkerTables<W>& t, std::int32_t x, const TermSet<W>& a_mask) {
  const ProofKey<W> key{x, 0, a_mask.words};
  ProofCache<W>& cache = t.proof_cache;
  const std::optional<bool> hit = cache.mu.run([&]() -> std::optional<bool> {
    if (cache.map.empty()) return std::nullopt;
    const bool* hit = cache.map.find(key);
    if (hit == nullptr) return std::nullopt;
    return *hit;
  });
  if (hit) return *hit;
  const bool outcome = slice_proof<W>(t, x, a_mask | t.ignored_mask);
  // Another walk may have stored the same key meanwhile, with the same outcome.
  cache.mu.run([&] { cache.map.put(key, outcome); });
  return outcome;
}

// From this many ci ids on, a parallel walk sorts them on the pool too: an open string can
// admit nearly the whole vocabulary, and one thread sorting a million ids after eight have
// walked would cost as much as the walk itself. Below this the three extra hand-overs to
// the pool cost more than they save (200k ids sort in about 1 ms on one thread).
constexpr std::size_t kPoolSortFrom = std::size_t{1} << 18;

// The ids of every chunk, sorted ascending: bucketed by their high bits (buckets are
// value ranges, so they concatenate in order), scattered into place chunk by chunk, then
// sorted bucket by bucket, each step spread over the pool. Empties the chunks' ci lists.
std::vector<std::uint32_t> sort_ci_on_pool(WalkPool& pool, std::vector<ChunkResult>& chunks,
                                           std::size_t n) {
  std::uint32_t max_id = 0;
  for (const ChunkResult& c : chunks)
    for (std::uint32_t v : c.ci) max_id = std::max(max_id, v);
  const int bucket_bits = std::min<int>(8, std::bit_width(4 * pool.workers() - 1));
  const int shift = std::max(0, static_cast<int>(std::bit_width(max_id)) - bucket_bits);
  const std::size_t n_buckets = (std::size_t{max_id} >> shift) + 1;
  // at[c][b]: where chunk c's next id of bucket b goes.
  std::vector<std::vector<std::size_t>> at =
      pool.map_indexed<std::vector<std::size_t>>(chunks.size(), [&](std::size_t c) {
        std::vector<std::size_t> count(n_buckets, 0);
        for (std::uint32_t v : chunks[c].ci) ++count[v >> shift];
        return count;
      });
  std::vector<std::size_t> bucket_start(n_buckets + 1, 0);
  for (std::size_t b = 0, pos = 0; b < n_buckets; ++b) {
    bucket_start[b] = pos;
    for (std::vector<std::size_t>& count : at) pos += std::exchange(count[b], pos);
    bucket_start[b + 1] = pos;
  }
  TOLM_CHECK(bucket_start[n_buckets] == n, "tolm_core: ci bucket counts do not add up");
  std::vector<std::uint32_t> out(n);
  pool.map_indexed<char>(chunks.size(), [&](std::size_t c) {
    std::vector<std::size_t>& next = at[c];
    for (std::uint32_t v : chunks[c].ci) out[next[v >> shift]++] = v;
    std::vector<std::uint32_t>().swap(chunks[c].ci);
    return char{0};
  });
  pool.map_indexed<char>(n_buckets, [&](std::size_t b) {
    sort_ids(std::span(out.data() + bucket_start[b], bucket_start[b + 1] - bucket_start[b]));
    return char{0};
  });
  return out;
}

template <int W>
WalkResult walk_parallel_or_sequential(WalkerTables<W>& t, std::string_view remainder,
                                       const ScanResult& scan, const TermSet<W>& a_mask,
                                       const WalkSettings& settings) {
  auto sequential = [&] {
    return walk_scanned<W>(t, t.nodes, remainder, scan, a_mask, t.node_depth);
  };
  if (settings.threads < 2) return sequential();
  const std::uint64_t par_min = std::max<std::uint64_t>(settings.par_min, 1);
  if (t.nodes.size() < par_min) return sequential();
  // Held until this function returns, on every path; the cache keeps its own handle.
  const std::shared_ptr<WalkPool> pool = walk_pool(settings.threads, settings.nice);
  if (!pool) return sequential();
  const std::vector<NodeRange> ranges = plan_chunks(t.nodes, par_min, pool->workers());
  if (ranges.size() < 2) return sequential();
  const TermSet<W> admissible = a_mask | t.ignored_mask;
  // Everything the chunks read lives in this frame; map_indexed returns (or rethrows a
  // chunk's failure) only after no chunk still runs.
  std::vector<ChunkResult> chunks =
      pool->map_indexed<ChunkResult>(ranges.size(), [&](std::size_t i) {
        return walk_chunk<W>(t, ranges[i], remainder, a_mask, admissible, scan);
      });
  std::size_t n_ci = 0;
  for (const ChunkResult& c : chunks) n_ci += c.ci.size();
  if (n_ci < kPoolSortFrom) return merge_chunk_results(std::move(chunks));
  std::vector<std::uint32_t> ci = sort_ci_on_pool(*pool, chunks, n_ci);
  WalkResult out = merge_chunk_results(std::move(chunks));  // groups only: the ci moved out
  out.ci = std::move(ci);
  return out;
}

}  // namespace

template <int W>
bool slice_proof(const WalkerTables<W>& t, std::int32_t x, const TermSet<W>& admissible) {
  TOLM_CHECK(t.slices.has_value(), "tolm_core: slice proof without slice tables");
  return with_step(
      t, [&](auto step) { return prove<W>(step, *t.slices, t.lexicon_terms, x, admissible); });
}

template <int W>
WalkResult walk_auto(WalkerTables<W>& t, std::string_view remainder, const TermSet<W>& a_mask,
                     const WalkSettings& settings) {
  // First, so that a remainder the lexer dies on is refused before a counter, the proof
  // cache or the pool is touched.
  const ScanResult scan = scan_remainder<W>(t, remainder);
  if (t.slices) {
    if (cached_proof<W>(t, scan.state, a_mask)) {
      t.sliced_walks.fetch_add(1, std::memory_order_relaxed);
      WalkResult rest =
          walk_scanned<W>(t, t.slices->rest_nodes, remainder, scan, a_mask, t.slices->rest_depth);
      rest.ci = merge_slice_ids(rest.ci, t.slices->ids);
      return rest;
    }
    t.fallback_walks.fetch_add(1, std::memory_order_relaxed);
  }
  return walk_parallel_or_sequential<W>(t, remainder, scan, a_mask, settings);
}

std::vector<std::uint32_t> merge_slice_ids(const std::vector<std::uint32_t>& rest_ci,
                                           const std::vector<std::uint32_t>& slice_ids) {
  // std::merge takes from its first range unless the second's next value is smaller, so an
  // id present in both comes from the rest walk first, and both copies are kept.
  std::vector<std::uint32_t> out(rest_ci.size() + slice_ids.size());
  std::merge(rest_ci.begin(), rest_ci.end(), slice_ids.begin(), slice_ids.end(), out.begin());
  return out;
}

TOLM_INSTANTIATE_WIDTHS(TOLM_WALK_AUTO_ROUTINES)

}  // namespace tolm

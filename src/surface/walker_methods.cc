// walker_methods.cc: walk, walk_payload and slice_stats.
//
// Arguments are converted, and the walk settings read from the environment, with the
// interpreter lock held; the whole walk (remainder scan, slice proof, sequential / sliced /
// parallel walk, ci encoding, blob writing) runs with it released. The kernel locks a walk
// may take there (proof cache, lazy scanner, pool cache) are all released before the lock is
// taken back. Result objects are built after.
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/signatures.h"
#include "surface/walker_methods.h"
#include "walk/v7_blob.h"
#include "walk/walk_auto.h"
#include "walk/walk_result.h"
#include "walk/walk_settings.h"

namespace tolm::py {
namespace {

constexpr const char* kLazyAbortText = "tolm_core lazy walk aborted (state intern cap exceeded)";

struct Detached {
  Bytes ci;
  std::vector<CdGroup> groups;  // walk
  Bytes blob;                   // walk_payload
};

// The walk settings, read from the environment at every walk with the interpreter lock held.
// Python code changes the environment only while holding it, and adding a variable may move
// the table getenv reads, so the walk must not read the environment once the lock is gone.
WalkSettings read_walk_settings() {
  return WalkSettings{
      .threads = parse_setting(std::getenv("TOLM_WALK_THREADS"), kDefaultWalkThreads),
      .par_min = parse_setting(std::getenv("TOLM_WALK_PAR_MIN"), kDefaultWalkParMin),
      .nice = parse_setting(std::getenv("TOLM_WALK_NICE"), kDefaultWalkNice),
  };
}

// The lock-free part. A lazily scanned walker's internal failures (the intern cap, a
// poisoned scanner) become the lazy-walk ValueError; a dense walker's reach Python as they are.
template <int W>
Detached walk_detached(WalkerTables<W>& t, const Bytes& remainder,
                       const std::vector<std::uint64_t>& mask, const WalkSettings& settings,
                       bool payload) {
  const TermSet<W> a_mask = TermSet<W>::from_words(mask);
  Detached out;
  auto body = [&] {
    WalkResult r = walk_auto<W>(t, remainder, a_mask, settings);
    out.ci = encode_ci(r.ci);
    if (payload) {
      out.blob = write_v7_blob(W, r.groups);
    } else {
      out.groups = std::move(r.groups);
    }
  };
  bool lazy_failed = false;
  {
    AllowThreads nogil;
    if (t.lazy) {
      try {
        body();
      } catch (const InternalFailure& e) {
        std::fprintf(stderr, "tolm_core internal failure: %s\n", e.text.c_str());
        std::fflush(stderr);
        lazy_failed = true;
      }
    } else {
      body();
    }
  }
  if (lazy_failed) throw_value(kLazyAbortText);
  return out;
}

Ref event_to_py(const CdEvent& e) {
  Ref mask = new_list(e.mask.size());
  for (std::size_t i = 0; i < e.mask.size(); ++i) list_set(mask, i, new_u64(e.mask[i]));
  Ref t = new_tuple(2);
  tuple_set(t, 0, std::move(mask));
  tuple_set(t, 1, new_u64(e.len));
  return t;
}

Ref group_to_py(CdGroup& g) {
  Ref events = new_list(g.events.size());
  for (std::size_t i = 0; i < g.events.size(); ++i) list_set(events, i, event_to_py(g.events[i]));
  Ref segments = new_list(g.segments.size());
  for (std::size_t i = 0; i < g.segments.size(); ++i) {
    list_set(segments, i, new_bytes(g.segments[i].data(), g.segments[i].size()));
    Bytes().swap(g.segments[i]);  // free as we go
  }
  Ref tail = new_bytes(g.tail.data(), g.tail.size());
  Ref ids = new_list(g.ids.size());
  for (std::size_t i = 0; i < g.ids.size(); ++i) list_set(ids, i, new_u64(g.ids[i]));
  Ref t = new_tuple(4);
  tuple_set(t, 0, std::move(events));
  tuple_set(t, 1, std::move(segments));
  tuple_set(t, 2, std::move(tail));
  tuple_set(t, 3, std::move(ids));
  return t;
}

template <const Signature& kSig, bool kPayload>
PyObject* run_walk(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = walker_borrow(self);
    Bytes remainder = arg<"remainder">(s, byte_string);
    std::vector<std::uint64_t> mask = arg<"a_mask">(s, u64_list);
    const WalkSettings settings = read_walk_settings();
    Detached d = std::visit(
        [&](auto& tables) {
          using T = std::remove_reference_t<decltype(*tables)>;
          return walk_detached<T::kWidth>(*tables, remainder, mask, settings, kPayload);
        },
        kernel_of<WalkerKernel>(self).tables);
    Ref ci = new_bytes(d.ci.data(), d.ci.size());
    Ref second;
    if (kPayload) {
      second = new_bytes(d.blob.data(), d.blob.size());
    } else {
      second = new_list(d.groups.size());
      for (std::size_t i = 0; i < d.groups.size(); ++i)
        list_set(second, i, group_to_py(d.groups[i]));
    }
    Ref result = new_tuple(2);
    tuple_set(result, 0, std::move(ci));
    tuple_set(result, 1, std::move(second));
    return result.release();
  });
}

PyObject* slice_stats(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = walker_borrow(self);
    auto [sliced, fallback] = std::visit(
        [](auto& t) {
          return std::pair{t->sliced_walks.load(std::memory_order_relaxed),
                           t->fallback_walks.load(std::memory_order_relaxed)};
        },
        kernel_of<WalkerKernel>(self).tables);
    Ref result = new_tuple(2);
    tuple_set(result, 0, new_u64(sliced));
    tuple_set(result, 1, new_u64(fallback));
    return result.release();
  });
}

}  // namespace

void add_walk_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(method_def<kWalk>(
      run_walk<kWalk, false>,
      "Walks the vocabulary trie: which tokens fit after the pending lexer bytes under the\n"
      "allowed terminals. Runs with the interpreter lock released.\n"
      "remainder: the pending bytes not yet closed into a lexeme (bytes, bytearray or a list\n"
      "  of ints 0-255; b\"\" at a lexeme boundary), as session_walk_inputs() gives it.\n"
      "a_mask: the allowed terminals as 64-bit words, word 0 first (terminal t is bit t % 64\n"
      "  of word t // 64); missing words count as 0, words past the width are ignored.\n"
      "Returns (ci, groups): the tokens that fit whatever the parser does next, as ascending\n"
      "little-endian int32 ids in one bytes object (np.frombuffer(ci, \"<i4\")), and per group\n"
      "of tokens whose fit depends on the parser stack a tuple (events, segments, tail, ids):\n"
      "events a list of (candidate terminal words, lexeme length in bytes), segments each\n"
      "event's lexeme bytes, tail the pending bytes after them, ids the group's token ids."));
  methods.push_back(method_def<kWalkPayload>(
      run_walk<kWalkPayload, true>,
      "The same walk as walk(), with the groups serialised for RustVerdicts.register_blob()\n"
      "instead of built as Python objects. Runs with the interpreter lock released.\n"
      "remainder: the pending lexer bytes, as for walk().\n"
      "a_mask: the allowed terminals as 64-bit words, word 0 first, as for walk().\n"
      "Returns (ci, blob): ci as walk() gives it (little-endian int32 ids), and blob, the\n"
      "groups as one bytes object to pass to register_blob() unchanged."));
  methods.push_back(method_def<kSliceStats>(
      slice_stats,
      "Returns (sliced_walks, fallback_walks): walks that the slice tables served (their\n"
      "tokens taken without walking them), and walks whose slice proof failed, so that they\n"
      "walked the whole trie. Both stay 0 on a walker built without slices."));
}

}  // namespace tolm::py

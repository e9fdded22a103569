// Sessions under threads (run under ThreadSanitizer in CI): session steps, binds, fills and
// rollbacks on one object from several threads, sharing one Memos, while another thread
// resets the interning and clears the bindings and a third registers blob entries with the
// register_blob core. Each step's answer must be the single-threaded one. Two grammars: one of
// one-byte lexemes, and one of long strings, whose sessions share their keys' bytes in the
// maps' stores, validate ahead on borrowed remainders and roll back into the middle.
//
// In the module every one of these calls but the blob build holds the interpreter lock, so
// they never overlap there; here they do, which exercises the lock orders of
// verdict_tables.h for real: session store, memos, session tables (read) for accepts;
// session store, memos, entry store (read) for fills; the entry store's read lock taken and
// released before the session store for binds; memos alone for the reset and the clear; the
// entry store's write lock alone for registration.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sessions/ab_grammar.h"
#include "sessions/bindings.h"
#include "sessions/lock_order_suppression.h"
#include "sessions/session_accept.h"
#include "sessions/session_store.h"
#include "sessions/undo_log.h"
#include "test_support.h"
#include "verdicts/interning.h"
#include "verdicts/registration.h"
#include "verdicts/rows.h"
#include "walk/v7_blob.h"

namespace tolm {
namespace {

using test_support::AbGrammar;
using test_support::StringGrammar;

constexpr std::size_t kWords = 3;  // rows of 96 ids

// What a session looks like after a step, as compared between the runs.
struct View {
  std::vector<std::uint32_t> chain;
  Bytes remainder;
  std::uint8_t status;
  std::uint32_t n_generated;
  std::int64_t prev_token;
  friend bool operator==(const View&, const View&) = default;
};

template <int W>
View view_of(VerdictsObject<W>& obj, std::uint64_t sid) {
  return with_session(obj, sid, [](Session& s, Memos<W>&, std::uint32_t, SessionStore&) {
    return View{s.chain, s.remainder, s.status, s.n_generated, s.prev_token};
  });
}

RowSink sink_into(std::vector<std::uint32_t>& buf) {
  return RowSink{buf.size(),
                 [](void* ctx, const std::uint32_t* row, std::size_t n, std::int64_t eos) {
                   auto* out = static_cast<std::uint32_t*>(ctx);
                   std::copy(row, row + n, out);
                   if (eos >= 0 && static_cast<std::uint64_t>(eos >> 5) < n)
                     out[eos >> 5] |= 1u << (eos & 31);
                 },
                 buf.data()};
}

// The entries every run starts with: a group that passes where "a" may come next (ids 10,
// 11), one passing anywhere (id 40 + handle), ci ids 1 and 2 + handle.
std::vector<CdGroup> entry_groups(std::uint32_t h, std::uint32_t a_term) {
  CdGroup on_a;
  std::vector<std::uint64_t> mask(1 + a_term / 64, 0);
  mask[a_term / 64] |= std::uint64_t{1} << (a_term % 64);
  on_a.events.push_back(CdEvent{mask, 1});
  on_a.segments.push_back("a");
  on_a.ids = {10, 11};
  CdGroup anywhere;
  anywhere.ids = {40 + h};
  return {on_a, anywhere};
}

constexpr std::uint64_t kEntries = 3;

template <int W>
void add_entries(VerdictsObject<W>& obj, std::uint32_t group_term) {
  for (std::uint32_t h = 0; h < kEntries; ++h) {
    Bytes ci;
    for (std::uint32_t id : {1u, 2u + h})
      for (int k = 0; k < 4; ++k) ci.push_back(static_cast<char>(id >> (8 * k)));
    register_entry(obj.tables, entry_groups(h, group_term), std::move(ci));
  }
}

// What the thread test needs of a grammar: its fixture, start chain, a terminal for the
// entries' group events, and random scripts.
template <int W>
struct AbCase {
  using Grammar = AbGrammar<W>;
  static std::vector<std::uint32_t> start() { return {0, 3}; }
  static constexpr std::uint32_t kGroupTerm = Grammar::kA;
  static constexpr int kRounds = 60;
  static std::vector<std::int64_t> script(std::mt19937& rng) {
    std::vector<std::int64_t> out;
    for (int k = 0; k < 8; ++k) out.push_back(static_cast<std::int64_t>(rng() % 4) - (k == 7));
    return out;
  }
};
template <int W>
struct StringCase {
  using Grammar = StringGrammar<W>;
  static std::vector<std::uint32_t> start() { return {0}; }
  static constexpr std::uint32_t kGroupTerm = Grammar::kS;
  static constexpr int kRounds = 6;
  // A string of a few hundred bytes, closed, and another opened.
  static std::vector<std::int64_t> script(std::mt19937& rng) {
    std::vector<std::int64_t> out{0};
    for (int k = 0, n = 60 + static_cast<int>(rng() % 60); k < n; ++k)
      out.push_back(std::vector<std::int64_t>{1, 2, 3, 7}[rng() % 4]);
    out.push_back(4);
    out.push_back(5);
    return out;
  }
};

// The handle a configuration is bound to: a function of the configuration, so that every
// thread binding it binds it alike and a fill's answer is known whoever bound it last.
std::uint64_t handle_for(const View& v) { return (v.chain.size() + v.remainder.size()) % kEntries; }

// The reference answers, from a fresh single-threaded object: the view after every step of a
// script, and the row of (handle, configuration).
template <int W, class Case>
struct Reference {
  typename Case::Grammar g;
  std::mutex mu;  // the reference object is asked from every thread, one at a time
  std::map<std::tuple<std::uint64_t, std::vector<std::uint32_t>, std::int64_t>,
           std::vector<std::uint32_t>>
      rows;

  Reference() { add_entries(*g.obj, Case::kGroupTerm); }

  std::vector<View> run(const std::vector<std::int64_t>& script,
                        std::vector<std::uint32_t>& results) {
    std::lock_guard<std::mutex> lock(mu);
    const std::uint64_t sid = session_new(*g.obj, Case::start(), 99);
    std::vector<View> views{view_of(*g.obj, sid)};
    for (std::int64_t t : script) {
      results.push_back(session_accept(*g.obj, sid, t) & ~kAcceptUnbound);
      views.push_back(view_of(*g.obj, sid));
    }
    session_free(g.obj->session_store, sid);
    return views;
  }

  // The row of `handle` at a chain, with the eos bit the fill adds for `status`.
  std::vector<std::uint32_t> row(std::uint64_t handle, const View& v) {
    std::lock_guard<std::mutex> lock(mu);
    const std::int64_t eos = (v.status == ACCEPTING || v.status == GRAMMAR_END) ? 99 : -1;
    auto key = std::make_tuple(handle, v.chain, eos);
    auto it = rows.find(key);
    if (it != rows.end()) return it->second;
    std::vector<std::uint32_t> out(kWords, 0);
    g.obj->tables.memos.run([&](Memos<W>& m) {
      const std::uint32_t k = intern_chain(m, g.obj->tables, v.chain);
      fill_row(m, g.obj->tables, handle, k, eos, sink_into(out));
    });
    rows.emplace(key, out);
    return out;
  }
};

template <int W, class Case>
void run_threads() {
  constexpr int kWorkers = 4, kSessionsPerWorker = 2, kRounds = Case::kRounds;
  Reference<W, Case> ref;
  typename Case::Grammar shared;
  add_entries(*shared.obj, Case::kGroupTerm);

  // Each session's script, and the reference views and results after each of its tokens.
  struct Plan {
    std::uint64_t sid;
    std::vector<std::int64_t> script;
    std::vector<View> views;
    std::vector<std::uint32_t> results;
  };
  std::vector<Plan> plans;
  std::mt19937 rng(7);
  for (int i = 0; i < kWorkers * kSessionsPerWorker; ++i) {
    Plan p;
    p.script = Case::script(rng);
    p.views = ref.run(p.script, p.results);
    p.sid = session_new(*shared.obj, Case::start(), 99);
    plans.push_back(std::move(p));
  }

  std::atomic<int> mismatches{0}, workers_left{kWorkers};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWorkers; ++w)
    threads.emplace_back([&, w] {
      std::mt19937 local(100 + w);
      for (int round = 0; round < kRounds; ++round)
        for (int j = 0; j < kSessionsPerWorker; ++j) {
          const Plan& p = plans[w * kSessionsPerWorker + j];
          auto& obj = *shared.obj;
          for (std::size_t step = 0; step < p.script.size(); ++step) {
            const std::uint32_t got = session_accept(obj, p.sid, p.script[step]);
            if ((got & ~kAcceptUnbound) != p.results[step]) ++mismatches;
            if (got == 0) continue;  // a rejection leaves the session as it was
            const View& v = p.views[step + 1];
            if (view_of(obj, p.sid) != v) ++mismatches;
            std::vector<std::uint32_t> out(kWords, 0xA5A5A5A5u);
            std::int64_t h = session_fill(obj, p.sid, sink_into(out));
            if (h < 0) {  // never bound, or the bindings were cleared or reset meanwhile
              session_bind(obj, p.sid, handle_for(v));
              out.assign(kWords, 0xA5A5A5A5u);
              h = session_fill(obj, p.sid, sink_into(out));
            }
            // Another reset may come between the bind and the fill; else the row is the
            // reference's for the handle this configuration is always bound to.
            if (h >= 0 && (static_cast<std::uint64_t>(h) != handle_for(v) ||
                           out != ref.row(static_cast<std::uint64_t>(h), v)))
              ++mismatches;
            if (local() % 4 == 0) {  // undo up to three accepted steps and take them again
              // `at`: where the script stands after the undo (a rejection left no entry).
              std::size_t at = step + 1, undone = 0;
              for (const std::size_t n = 1 + local() % 3; at > 0 && undone < n;)
                if (p.results[--at] != 0) ++undone;
              rollback_log(obj.session_store, p.sid, undone);
              if (view_of(obj, p.sid) != p.views[at]) ++mismatches;
              // Looking ahead on the borrowed remainder leaves the session as it was.
              const std::span<const std::int64_t> ahead(p.script.data() + at, step + 1 - at);
              std::uint64_t want = 0;
              while (want < ahead.size() && p.results[at + want] != 0) ++want;
              if (session_validate(obj, p.sid, ahead) != want) ++mismatches;
              if (view_of(obj, p.sid) != p.views[at]) ++mismatches;
              for (std::size_t u = at; u <= step; ++u)
                if ((session_accept(obj, p.sid, p.script[u]) & ~kAcceptUnbound) != p.results[u])
                  ++mismatches;
            }
          }
          rollback_log(shared.obj->session_store, p.sid, kWholeLog);
          if (view_of(*shared.obj, p.sid) != p.views[0]) ++mismatches;
        }
      --workers_left;
    });
  threads.emplace_back([&] {
    for (int i = 0; workers_left.load() > 0; ++i) {
      if (i % 2) {
        reset_interning(shared.obj->tables.memos);
      } else {
        clear_bindings(*shared.obj);
      }
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    CdGroup g;
    g.ids = {50};
    const Bytes blob = write_v7_blob(W, {g});
    for (int i = 0; workers_left.load() > 0 && i < 2000; ++i) {
      BlobEntry<W> e = build_blob_entry(shared.obj->tables, Bytes(blob), Bytes(),
                                        "key " + std::to_string(i % 100), 96);
      store_blob_entry(shared.obj->tables, e);
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
  const SessionStats st = session_stats(*shared.obj);
  EXPECT_EQ(st.sessions, static_cast<std::uint64_t>(kWorkers * kSessionsPerWorker));
  EXPECT_GT(st.fills_hit, 0u);
}

template <class WidthT>
class SessionThreadsTest : public ::testing::Test {};
TYPED_TEST_SUITE(SessionThreadsTest, test_support::Widths);

TYPED_TEST(SessionThreadsTest, StepsBindsFillsAndRollbacksMatchOneThread) {
  run_threads<TypeParam::value, AbCase<TypeParam::value>>();
}

TYPED_TEST(SessionThreadsTest, LongStringsMatchOneThread) {
  run_threads<TypeParam::value, StringCase<TypeParam::value>>();
}

}  // namespace
}  // namespace tolm

// verdicts_parser.cc: RustVerdicts methods: interning, allowed terminals, end of input and advance.
//
// Each method takes the memos mutex alone, holds it across interning and the query, and builds
// its Python result after releasing it: under a kernel lock only plain C++ values are made,
// since allocating a tuple or list may run the garbage collector, whose finalizers could call
// back into this object and deadlock on the held mutex. Refusals decided under the mutex
// ("unknown kidx" and the like) are thrown inside the section, which unlocks it cleanly, and
// reach Python after the release.
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/signatures.h"
#include "surface/verdicts_methods.h"
#include "verdicts/interning.h"
#include "verdicts/lalr.h"
#include "verdicts/query_checks.h"

namespace tolm::py {
namespace {

template <class Obj>
using MemosOf = Memos<std::remove_reference_t<Obj>::kWidth>;

// The Python results, built after the mutex is released.
template <int W>
Ref finish(const TermSet<W>& mask) {
  Ref list = new_list(W);
  for (int i = 0; i < W; ++i) list_set(list, i, new_u64(mask.words[i]));
  return list;
}

Ref finish(bool b) { return Ref::steal(PyBool_FromLong(b)); }

Ref finish(const std::optional<AdvanceResult>& r) {
  if (!r) return Ref::borrow(Py_None);
  Ref frames = new_list(r->frames.size());
  for (std::size_t i = 0; i < r->frames.size(); ++i) {
    Ref pair = new_tuple(2);
    tuple_set(pair, 0, new_u64(r->frames[i].state));
    tuple_set(pair, 1, new_u64(r->frames[i].sym));
    list_set(frames, i, std::move(pair));
  }
  Ref out = new_tuple(3);
  tuple_set(out, 0, new_u64(r->kidx));
  tuple_set(out, 1, new_u64(r->pops));
  tuple_set(out, 2, std::move(frames));
  return out;
}

// Runs query(memos, tables, kidx) at the node of `stack`, interning its new states: "empty
// stack" and the state check before any lock, then the mutex across interning and query.
template <class Q>
decltype(auto) at_chain(PyObject* self, const std::vector<std::uint32_t>& stack, Q&& query) {
  return with_verdicts(self, [&](auto& obj) {
    const auto& t = obj.tables;
    check_query_chain(t, stack);
    auto result = obj.tables.memos.run(
        [&](MemosOf<decltype(obj)>& m) { return query(m, t, intern_chain(m, t, stack)); });
    return finish(result);
  });
}

// Runs query(memos, tables, kidx) at an interned node; "unknown kidx" and the foreign-chain
// refusal are decided under the mutex, nothing is interned or computed for them.
template <class Q>
decltype(auto) at_node(PyObject* self, std::uint32_t kidx, Q&& query) {
  return with_verdicts(self, [&](auto& obj) {
    const auto& t = obj.tables;
    auto result = obj.tables.memos.run([&](MemosOf<decltype(obj)>& m) {
      check_query_node(m, t, kidx);
      return query(m, t, kidx);
    });
    return finish(result);
  });
}

constexpr auto allowed = [](auto& m, const auto& t, std::uint32_t k) {
  return allowed_terminals(m, t, k);
};
constexpr auto eos = [](auto& m, const auto& t, std::uint32_t k) {
  return end_of_input_ok(m, t, k);
};

PyObject* intern_chain_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kInternChain>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::vector<std::uint32_t> stack = arg<"stack">(s, u32_list);
    // Any state is interned: interning reads no table.
    check_nonempty(stack);
    const std::uint32_t k = with_verdicts(self, [&](auto& obj) {
      const auto& t = obj.tables;
      return obj.tables.memos.run(
          [&](MemosOf<decltype(obj)>& m) { return intern_chain(m, t, stack); });
    });
    return new_u64(k).release();
  });
}

PyObject* intern_child_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kInternChild>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::int64_t parent = arg<"parent">(s, to_i64);
    const std::uint32_t state = arg<"state">(s, to_u32);
    const std::uint32_t k = with_verdicts(self, [&](auto& obj) {
      const auto& t = obj.tables;
      return obj.tables.memos.run([&](MemosOf<decltype(obj)>& m) {
        check_parent(m, parent);
        return intern_node(m, t, parent, state);
      });
    });
    return new_u64(k).release();
  });
}

PyObject* intern_count_method(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = verdicts_borrow(self);
    const std::size_t n = with_verdicts(self, [&](auto& obj) {
      return obj.tables.memos.run([&](MemosOf<decltype(obj)>& m) { return m.nodes.size(); });
    });
    return new_u64(n).release();
  });
}

PyObject* reset_interning_method(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = verdicts_borrow(self);
    with_verdicts(self, [&](auto& obj) { reset_interning(obj.tables.memos); });
    return Ref::borrow(Py_None).release();
  });
}

// allowed_mask and eos_ok: the query at the node of a chain.
template <const Signature& kSig, const auto& kQuery>
PyObject* chain_query_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::vector<std::uint32_t> stack = arg<"stack">(s, u32_list);
    return at_chain(self, stack, kQuery).release();
  });
}

// allowed_mask_at and eos_ok_at: the query at an interned node.
template <const Signature& kSig, const auto& kQuery>
PyObject* node_query_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint32_t kidx = arg<"kidx">(s, to_u32);
    return at_node(self, kidx, kQuery).release();
  });
}

PyObject* advance_frames_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kAdvanceFrames>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint32_t kidx = arg<"kidx">(s, to_u32);
    const std::uint32_t term = arg<"t">(s, to_u32);
    // The advance memo is not consulted: this answer carries the frames, the memo does not.
    return at_node(self, kidx,
                   [&](auto& m, const auto& t, std::uint32_t k) {
                     check_terminal(t, term);
                     return lalr_advance(m, t, k, term);
                   })
        .release();
  });
}

}  // namespace

void add_parser_methods(std::vector<PyMethodDef>& methods) {
  methods.push_back(method_def<kInternChain>(
      intern_chain_method,
      "Interns a parser configuration and returns its kidx, the int that names it\n"
      "until reset_interning(); chains with a common prefix share their nodes.\n"
      "stack: the parser stack's LALR state ids, root (bottom) first, as a list of\n"
      "  ints; not empty."));
  methods.push_back(method_def<kInternChild>(
      intern_child_method,
      "Interns one state on top of an interned node and returns that node's kidx;\n"
      "the same (parent, state) always gives the same kidx.\n"
      "parent: the kidx of the node below, or -1 for a root.\n"
      "state: the LALR state id pushed on top."));
  methods.push_back(method_def<kAllowedMaskAt>(
      node_query_method<kAllowedMaskAt, allowed>,
      "The terminals that may come next at an interned node, as a list of self.width\n"
      "64-bit words, word 0 first (terminal t is bit t % 64 of word t // 64);\n"
      "end_id is never in it (see eos_ok_at()).\n"
      "kidx: the node, from intern_chain(), intern_child() or session_state() since\n"
      "  the last reset_interning()."));
  methods.push_back(method_def<kEosOkAt>(
      node_query_method<kEosOkAt, eos>,
      "True when the input may end at an interned node (end_id is accepted there\n"
      "after its reductions).\n"
      "kidx: the node, from intern_chain(), intern_child() or session_state()."));
  methods.push_back(method_def<kAdvanceFrames>(
      advance_frames_method,
      "Moves an interned node over one terminal: its reductions, then its shift.\n"
      "Returns None when t cannot come next there, else (new kidx, pops, frames):\n"
      "the old chain loses its top pops states and gains frames, a list of (state,\n"
      "symbol) pairs bottom first (a goto's symbol is its production's left-hand\n"
      "side, the shift's is t).\n"
      "kidx: the interned node to move from.\n"
      "t: the terminal number, below n_terminals (end_id: the node after its\n"
      "  reductions, no shift frame)."));
  methods.push_back(method_def<kAllowedMask>(
      chain_query_method<kAllowedMask, allowed>,
      "As allowed_mask_at(), at a chain: the terminals that may come next, as a\n"
      "list of self.width 64-bit words, word 0 first; interns the chain.\n"
      "stack: the LALR state ids, root first, as for intern_chain()."));
  methods.push_back(method_def<kEosOk>(
      chain_query_method<kEosOk, eos>,
      "As eos_ok_at(), at a chain: True when the input may end there; interns the\n"
      "chain.\n"
      "stack: the LALR state ids, root first, as for intern_chain()."));
  methods.push_back(method_def<kInternCount>(
      intern_count_method,
      "The number of interned nodes n (kidx 0 .. n - 1 are valid). The kernel sets\n"
      "no cap: call reset_interning() at a cap of your own."));
  methods.push_back(method_def<kResetInterning>(
      reset_interning_method,
      "Drops every interned node and what is memoized under them, the bindings\n"
      "included; entries and their handles stay valid, and every session re-interns\n"
      "its chain at its next use. Every kidx held outside goes stale. Returns None."));
}

}  // namespace tolm::py

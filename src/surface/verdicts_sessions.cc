// verdicts_sessions.cc: RustVerdicts methods: the session methods.
//
// Each binder matches and converts its arguments (every one before any kernel lock) and calls
// the session kernel (src/sessions), which takes the locks in the object's orders. Under those
// locks only untracked objects are made (the bytes of a remainder, as the state queries return
// it); tuples, lists and the stats dict are built after the release, since allocating one may
// run the garbage collector, whose finalizers could call back into this object.
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "sessions/bindings.h"
#include "sessions/session_accept.h"
#include "sessions/session_store.h"
#include "sessions/session_tables.h"
#include "sessions/undo_log.h"
#include "surface/args.h"
#include "surface/guard.h"
#include "surface/signatures.h"
#include "surface/u32_buffer.h"
#include "surface/verdicts_methods.h"
#include "verdicts/lalr.h"

namespace tolm::py {
namespace {

// The tables' width in 64-bit words, read from the kernel object's type: it sizes the TermSet that
// session_walk_inputs copies out and the list it returns.
template <class Obj>
constexpr int width_of = std::remove_reference_t<Obj>::kWidth;

// A new reference to None; each binder that returns None hands it to Python with release().
Ref none() { return Ref::borrow(Py_None); }

// Both blobs are converted before with_verdicts, so a wrong type is reported without taking any
// kernel lock; the kernel call returns nothing and the method returns None.
PyObject* set_token_bytes_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSetTokenBytes>(args, nargs, kwnames);
    // Taken after the signature match and before any argument conversion, and held until the
    // lambda's result is released, so the kernel object stays borrowed for the whole call.
    SharedBorrow borrow = verdicts_borrow(self);
    const auto blob = arg<"blob">(s, bytes_object);
    const auto offsets = arg<"offsets">(s, bytes_object);
    with_verdicts(self, [&](auto& obj) { set_token_bytes(obj, blob, offsets); });
    return none().release();
  });
}

PyObject* set_dfa_accept_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSetDfaAccept>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const auto accept = arg<"accept">(s, bytes_object);
    // accepts_all goes through the same rows conversion as the constructor's live table: one list
    // of 64-bit words per DFA state.
    const auto accepts_all = arg<"accepts_all">(s, rows);
    with_verdicts(self, [&](auto& obj) { set_dfa_accept(obj, accept, accepts_all); });
    return none().release();
  });
}

PyObject* session_new_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionNew>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::vector<std::uint32_t> chain = arg<"chain">(s, u32_list);
    // Converted as an unsigned 32-bit id, unlike the signed eos_id of fill_bits and hit_pass, so
    // here it cannot carry -1 for none.
    const std::uint32_t eos_id = arg<"eos_id">(s, to_u32);
    const std::uint64_t sid =
        with_verdicts(self, [&](auto& obj) { return session_new(obj, chain, eos_id); });
    return new_u64(sid).release();
  });
}

// A method of one `sid` argument: f(obj, sid) -> Ref.
template <const Signature& kSig, class F>
PyObject* sid_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     F&& f) {
  // The shared shape of the one-`sid` methods: f runs inside with_verdicts with the converted
  // kernel object, and the Ref it returns is released to Python as the result.
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSig>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t sid = arg<"sid">(s, to_u64);
    return with_verdicts(self, [&](auto& obj) { return f(obj, sid); }).release();
  });
}

PyObject* session_free_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return sid_method<kSessionFree>(self, args, nargs, kwnames, [](auto& obj, std::uint64_t sid) {
    // session_free's result becomes a new Python bool: True only when the store held a session
    // under sid.
    return Ref::steal(PyBool_FromLong(session_free(obj.session_store, sid)));
  });
}

PyObject* session_state_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return sid_method<kSessionState>(self, args, nargs, kwnames, [](auto& obj, std::uint64_t sid) {
    // Plain values copied out under the session's locks; only remainder is a Python object, an
    // untracked bytes, so making it there cannot run finalizers.
    struct State {
      std::uint32_t kidx;
      Ref remainder;
      std::uint8_t status;
      std::uint32_t n_generated;
      std::int64_t prev_token;
    };
    // with_session passes the session, the memos, the session's current node and the store; only
    // the session and node are read here.
    State r = with_session(obj, sid, [](Session& s, auto&, std::uint32_t k, SessionStore&) {
      return State{k, new_bytes(s.remainder.data(), s.remainder.size()), s.status, s.n_generated,
                   s.prev_token};
    });
    // Built after with_session has returned and its locks are released, since a tuple is tracked
    // by the garbage collector; the element order is the one documented for session_state().
    Ref out = new_tuple(5);
    tuple_set(out, 0, new_u64(r.kidx));
    tuple_set(out, 1, std::move(r.remainder));
    // status is widened from its 8-bit field; the values 0 to 3 are ACTIVE, ACCEPTING, GRAMMAR_END
    // and COMPLETE.
    tuple_set(out, 2, new_u64(r.status));
    tuple_set(out, 3, new_u64(r.n_generated));
    // Signed, so a session with no accepted token reports -1.
    tuple_set(out, 4, new_i64(r.prev_token));
    return out;
  });
}

PyObject* session_walk_inputs_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  return sid_method<kSessionWalkInputs>(
      self, args, nargs, kwnames, [](auto& obj, std::uint64_t sid) {
        constexpr int W = width_of<decltype(obj)>;
        struct Inputs {
          TermSet<W> allowed;
          Ref remainder;
        };
        Inputs r =
            with_session(obj, sid, [&](Session& s, Memos<W>& m, std::uint32_t k, SessionStore&) {
              return Inputs{allowed_terminals(m, obj.tables, k),
                            new_bytes(s.remainder.data(), s.remainder.size())};
            });
        // One Python int per 64-bit word, word 0 first: with W = 2, terminal 70 is bit 6 of item
        // 1.
        Ref mask = new_list(W);
        for (int i = 0; i < W; ++i) list_set(mask, i, new_u64(r.allowed.words[i]));
        Ref out = new_tuple(2);
        tuple_set(out, 0, std::move(mask));
        tuple_set(out, 1, std::move(r.remainder));
        return out;
      });
}

PyObject* session_accept_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionAccept>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t sid = arg<"sid">(s, to_u64);
    // Read as signed 64-bit so any id reaches session_accept, which decides on rejection; an id
    // without bytes is refused there unless it is the session's eos_id.
    const std::int64_t token = arg<"token">(s, to_i64);
    const std::uint32_t r =
        with_verdicts(self, [&](auto& obj) { return session_accept(obj, sid, token); });
    // r is 0 on rejection, else 1 combined with 2 (COMPLETE) and 4 (UNBOUND); a caller seeing 5
    // must take the miss path before filling.
    return new_u64(r).release();
  });
}

PyObject* session_validate_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionValidate>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t sid = arg<"sid">(s, to_u64);
    // The whole draft is converted to a vector before any lock, so a non-int element fails the
    // call before the session is touched.
    const std::vector<std::int64_t> tokens = arg<"tokens">(s, i64_list);
    // The count of leading tokens accepted one after another; the session itself is left as it
    // was.
    const std::uint64_t n =
        with_verdicts(self, [&](auto& obj) { return session_validate(obj, sid, tokens); });
    return new_u64(n).release();
  });
}

PyObject* session_rollback_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionRollback>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t sid = arg<"sid">(s, to_u64);
    const std::uint64_t n = arg<"n">(s, to_u64);
    // n larger than the session's log undoes everything, the same as session_reset; bindings are
    // not part of the log and stay.
    with_verdicts(self, [&](auto& obj) { rollback_log(obj.session_store, sid, n); });
    return none().release();
  });
}

PyObject* session_reset_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return sid_method<kSessionReset>(self, args, nargs, kwnames, [](auto& obj, std::uint64_t sid) {
    // A reset is a rollback of the whole undo log, which restores the state session_new produced
    // while keeping the session's id and bindings.
    rollback_log(obj.session_store, sid, kWholeLog);
    return none();
  });
}

PyObject* session_bind_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionBind>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t sid = arg<"sid">(s, to_u64);
    const std::uint64_t handle = arg<"handle">(s, to_u64);
    // The binding keys on the session's node and remainder, so any later session that reaches the
    // same configuration fills from this handle.
    with_verdicts(self, [&](auto& obj) { session_bind(obj, sid, handle); });
    return none().release();
  });
}

PyObject* session_fill_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&] {
    const auto s = match_fastcall<kSessionFill>(args, nargs, kwnames);
    SharedBorrow borrow = verdicts_borrow(self);
    const std::uint64_t sid = arg<"sid">(s, to_u64);
    // Before any kernel lock, so a bad buffer is reported even for an unknown session; its
    // errors are raised as they are, without the name. Released after the kernel locks.
    const BufferView out(slot<"out">(s));
    // The handle that was written, or -1 when the configuration is unbound, in which case out was
    // not written.
    const std::int64_t h =
        with_verdicts(self, [&](auto& obj) { return session_fill(obj, sid, out.sink()); });
    return new_i64(h).release();
  });
}

// Takes no arguments beyond self; drops every session's bindings while entries and interned nodes
// stay.
PyObject* clear_bindings_method(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = verdicts_borrow(self);
    with_verdicts(self, [&](auto& obj) { clear_bindings(obj); });
    return none().release();
  });
}

PyObject* session_stats_method(PyObject* self, PyObject*) {
  return guarded<PyObject*>(nullptr, [&] {
    SharedBorrow borrow = verdicts_borrow(self);
    // The counters are copied into a plain struct under the kernel; the dict is built afterwards,
    // since a dict is tracked by the garbage collector.
    const SessionStats st = with_verdicts(self, [&](auto& obj) { return session_stats(obj); });
    Ref dict = Ref::checked(PyDict_New());
    const std::pair<const char*, std::uint64_t> items[] = {
        {"fills_hit", st.fills_hit}, {"fills_miss", st.fills_miss}, {"accepts", st.accepts},
        {"rejects", st.rejects},     {"binds", st.binds},           {"sessions", st.sessions},
        {"bindings", st.bindings},
    };
    // PyDict_SetItemString does not steal its value, so the temporary int's own reference is
    // dropped when its Ref goes out of scope; a -1 return becomes a Python error through check_rc.
    for (const auto& [key, value] : items)
      check_rc(PyDict_SetItemString(dict.get(), key, new_u64(value).get()));
    return dict.release();
  });
}

}  // namespace

// Appends the session group to the method table that verdicts_type assembles; the docstrings below
// are what Python's help() shows for each method.
void add_session_methods(std::vector<PyMethodDef>& methods) {
  // Required before session_new, together with set_dfa_accept: session_accept lexes tokens with
  // both uploads.
  methods.push_back(method_def<kSetTokenBytes>(
      set_token_bytes_method,
      "Uploads every vocabulary token's bytes, which session_accept() lexes; once,\n"
      "before the first session. Returns None.\n"
      "blob: all tokens' bytes back to back, token 0 first (bytes).\n"
      "offsets: n_tokens + 1 little-endian int32 values from 0 up to len(blob): token t\n"
      "  is blob[offsets[t]:offsets[t + 1]]; a token without bytes is never accepted\n"
      "  (a session's eos_id aside)."));
  methods.push_back(method_def<kSetDfaAccept>(
      set_dfa_accept_method,
      "Uploads the session lexer's accepting states, which with the constructor's\n"
      "trans, live and dfa_start make the lexer of session_accept(); once, before\n"
      "the first session. Returns None.\n"
      "accept: one little-endian int32 per DFA state: -1 not accepting, else its\n"
      "  terminal (only the test against -1 is used).\n"
      "accepts_all: per DFA state, the candidate terminals of a lexeme that ends\n"
      "  there, as a list of 64-bit words, word 0 first (RustWalker's accepts_all)."));
  methods.push_back(method_def<kSessionNew>(
      session_new_method,
      "Opens a decoding session and returns its id (sid, an int); needs\n"
      "set_token_bytes() and set_dfa_accept() first.\n"
      "chain: the LALR state ids the parse starts from, root first: [start] for a new\n"
      "  document, start being the tables' start state (the kit's LalrTables.start).\n"
      "eos_id: the model's end-of-sequence token id: allowed where the grammar may\n"
      "  end, and accepting it completes the session."));
  methods.push_back(method_def<kSessionFree>(
      session_free_method,
      "Closes a session, freeing its undo log. Returns True when there was one.\n"
      "sid: the id from session_new()."));
  methods.push_back(method_def<kSessionAccept>(
      session_accept_method,
      "Steps the session by one token: its bytes are lexed after the remainder and\n"
      "the parser moves over every lexeme they close. Returns 0 when the token is\n"
      "rejected (nothing changes), else 1 | 2 (COMPLETE: eos_id was accepted) |\n"
      "4 (UNBOUND: the new configuration has no binding, so session_fill() would\n"
      "return -1; take the miss path).\n"
      "sid: the session id.\n"
      "token: the token id; an id without bytes is rejected, the session's eos_id\n"
      "  aside."));
  methods.push_back(method_def<kSessionValidate>(
      session_validate_method,
      "How many leading tokens of a draft the session would accept one after the\n"
      "other; commits nothing (session_accept() the ones to keep).\n"
      "sid: the session id.\n"
      "tokens: the token ids in order, a list of ints; the first rejected one ends\n"
      "  the count."));
  methods.push_back(method_def<kSessionRollback>(
      session_rollback_method,
      "Undoes the session's last n accepted tokens (all, when it has fewer): its\n"
      "chain, remainder, status, n_generated and prev_token are as before them;\n"
      "bindings stay. Returns None.\n"
      "sid: the session id.\n"
      "n: how many accepted tokens to undo, an int >= 0 (an accepted eos_id counts)."));
  methods.push_back(method_def<kSessionReset>(
      session_reset_method,
      "Undoes every accepted token: the session is as session_new() left it.\n"
      "Returns None.\n"
      "sid: the session id."));
  methods.push_back(method_def<kSessionBind>(
      session_bind_method,
      "Binds the session's configuration (its kidx and remainder) to an entry, for\n"
      "every session that reaches it, until clear_bindings() or reset_interning().\n"
      "Returns None.\n"
      "sid: the session id.\n"
      "handle: the entry registered for the walk of session_walk_inputs(sid)."));
  // session_fill returns -1 for an unbound configuration; the documented recovery is
  // session_walk_inputs, register, session_bind, then fill again.
  methods.push_back(method_def<kSessionFill>(
      session_fill_method,
      "Writes the row of the entry bound to the session's configuration into out,\n"
      "with the bit of its eos_id when the status is ACCEPTING or GRAMMAR_END.\n"
      "Returns the handle, or -1 when the configuration is unbound (out untouched:\n"
      "take the miss path, session_bind(), then fill again).\n"
      "sid: the session id.\n"
      "out: a writable buffer of ceil(V / 32) native uint32 items, e.g. row b of the\n"
      "  (B, ceil(V / 32)) batch bitmask; every item is overwritten, as by fill_bits()."));
  methods.push_back(method_def<kSessionState>(
      session_state_method,
      "Returns (kidx, remainder, status, n_generated, prev_token): the current node,\n"
      "the pending lexer bytes, the status (0 ACTIVE: may not end yet; 1 ACCEPTING:\n"
      "may end or go on; 2 GRAMMAR_END: only eos_id may follow; 3 COMPLETE: eos_id\n"
      "was accepted), the tokens accepted (eos_id not counted) and the last one\n"
      "(-1: none).\n"
      "sid: the session id."));
  methods.push_back(method_def<kSessionWalkInputs>(
      session_walk_inputs_method,
      "Returns (a_mask, remainder): the terminals allowed at the session's node, as\n"
      "a list of self.width 64-bit words, and its pending lexer bytes; the arguments of\n"
      "RustWalker.walk_payload() for the entry that this configuration needs.\n"
      "sid: the session id."));
  methods.push_back(method_def<kClearBindings>(
      clear_bindings_method,
      "Drops every binding, of every session; entries and interned nodes stay.\n"
      "Returns None."));
  methods.push_back(method_def<kSessionStats>(
      session_stats_method,
      "Returns the session counters as a dict: fills_hit (fills that wrote a row),\n"
      "fills_miss (fills that found no binding), accepts and rejects (tokens that\n"
      "session_accept() took and refused), binds (session_bind() calls), sessions\n"
      "(open now), bindings (held now)."));
}

}  // namespace tolm::py

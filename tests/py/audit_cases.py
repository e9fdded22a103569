"""Every method and module function of tolm_core, called validly and with each kind of bad
input, on one set of objects: the table that the poisoning audit (test_poisoning.py) and the
reference-leak check (tests/leaks/leak_check.py) both run.

`Objects` builds the objects once: a walker over the JSON lexer and the first 2,000 gpt2
tokens, a verdicts object of the JSON grammar with its session tables uploaded, one entry
registered from a real walk, an open session bound to it, and their argument values.
`CASES` holds (case id, kind, call): `call(o)` returns (callable, args) for the objects `o`,
so a caller can hold the argument objects and watch their reference counts; kind is "ok" or
the kind of bad input, and `EXPECTED[kind]` the exception it raises (a case may name its own).
`valid_calls(o)` calls every method once with valid arguments and returns what they answer,
in a form that stays the same from call to call on sound objects."""

import array
import functools

from kit import build_trie, json_kit, load_vocab
from kit.sessions import greedy_tokens, token_table

N_TOKENS = 2000
EOS = N_TOKENS  # the end-of-sequence id: one past the token table
CHAIN_TEXT = '{"a": [1, tr'

EXPECTED = {
    "wrong type": TypeError,
    "arity": TypeError,
    "out of range": OverflowError,
    "unknown handle": ValueError,
    "unknown kidx": ValueError,
    "unknown session": ValueError,
    "bad tables": ValueError,
    "bad input": ValueError,
    "read-only out": BufferError,
    "bad out": BufferError,
}


@functools.lru_cache(maxsize=None)
def vocab():
    return tuple(load_vocab("gpt2")[:N_TOKENS])


# The kit's pieces made in Python, once: an Objects is then cheap enough to build per call.
@functools.lru_cache(maxsize=None)
def _nodes():
    return build_trie(list(vocab()))


@functools.lru_cache(maxsize=None)
def _token_table():
    return token_table(list(vocab()))


@functools.lru_cache(maxsize=None)
def _tokens(text):
    return tuple(greedy_tokens(text, list(vocab())))


class Objects:
    """The objects every case runs on, and the argument values the cases pass."""

    def __init__(self):
        import tolm_core
        self.mod = tolm_core
        kit = json_kit()
        self.kit, self.lexer = kit, kit.lexer
        self.nodes = _nodes()
        self.walker_args = self.lexer.walker_args(self.nodes)
        self.w = tolm_core.RustWalker(*self.walker_args)
        self.verdicts_kwargs = dict(kit.kwargs)
        self.v = tolm_core.RustVerdicts(**self.verdicts_kwargs)
        self.token_blob, self.offsets = _token_table()
        self.v.set_token_bytes(self.token_blob, self.offsets)
        self.v.set_dfa_accept(self.lexer.accept, self.lexer.accepts_all)
        self.start = [kit.tables.start]
        self.mask_all = self.lexer.mask(*self.lexer.names)
        self.tokens = list(_tokens(CHAIN_TEXT.encode()))

        # A session partway into a document, its configuration's walk registered and bound.
        self.sid = self.v.session_new(self.start, EOS)
        for t in self.tokens:
            assert self.v.session_accept(self.sid, t) & 1
        self.a_mask, self.remainder = self.v.session_walk_inputs(self.sid)
        self.ci, self.blob = self.w.walk_payload(self.remainder, self.a_mask)
        self.key = b"audit key"
        self.handle = self.v.register_blob(self.blob, self.ci, self.key, N_TOKENS)[0]
        self.v.session_bind(self.sid, self.handle)
        self.chain = [self.start[0]]  # the session's chain, read back through a node query
        self.groups = self.w.walk(b"", self.mask_all)[1][:3]
        self.group_ci = [5, 6]
        self.words = (N_TOKENS + 31) // 32 + 1
        self.out = array.array("I", [0] * self.words)
        self.read_only = bytes(4 * self.words)
        self.u8_out = array.array("B", [0] * self.words)
        self.ci_bytes = self.ci
        self.n_states = kit.tables.n_states

        self.next_token = _tokens(b"ue")[0]  # "tr" + "ue": true

    def kidx(self):
        return self.v.intern_chain(self.start)

    # The stateful methods, each paired with the call that undoes it, so that a case can run
    # any number of times and leave the objects as they were.
    def new_free(self, chain, eos_id):
        return self.v.session_free(self.v.session_new(chain, eos_id))

    def accept_rollback(self, sid, token):
        r = self.v.session_accept(sid, token)
        self.v.session_rollback(sid, 1)
        return r

    def accept_reset(self, chain, token):
        sid = self.v.session_new(chain, EOS)
        self.v.session_accept(sid, token)
        self.v.session_reset(sid)
        return self.v.session_free(sid)

    def clear_rebind(self, sid, handle):
        self.v.clear_bindings()
        self.v.session_bind(sid, handle)

    def reset_rebind(self, sid, handle):
        self.v.reset_interning()
        self.v.session_bind(sid, handle)


def _bad_trans(o):
    # A transition to a state past the table.
    t = bytearray(o.lexer.trans)
    t[0:4] = (10**6).to_bytes(4, "little")
    return bytes(t)


def _bad_nodes():
    return (1).to_bytes(8, "little")  # one node of subtree size 0


def _walker(o, **over):
    names = ["nodes", "trans", "accept", "n_terminals", "accepts_all", "live", "dfa_start",
             "ignored_mask", "literal_mask"]
    kw = dict(zip(names, o.walker_args))
    kw.update(over)
    return o.mod.RustWalker, (), kw


def _verdicts(o, **over):
    kw = dict(o.verdicts_kwargs)
    kw.update(over)
    return o.mod.RustVerdicts, (), kw


def m(name, *args):
    """A call of method `name` of the verdicts object with args built from the objects."""
    return lambda o: (getattr(o.v, name), tuple(a(o) if callable(a) else a for a in args), {})


def wm(name, *args):
    return lambda o: (getattr(o.w, name), tuple(a(o) if callable(a) else a for a in args), {})


def pair(name, *args):
    """A call of one of Objects' paired helpers."""
    return lambda o: (getattr(o, name), tuple(a(o) if callable(a) else a for a in args), {})


def fn(name, *args):
    return lambda o: (getattr(o.mod, name), tuple(a(o) if callable(a) else a for a in args), {})


H = lambda o: o.handle  # noqa: E731
K = lambda o: o.kidx()  # noqa: E731
S = lambda o: o.sid  # noqa: E731
START = lambda o: o.start  # noqa: E731
MASK = lambda o: o.mask_all  # noqa: E731
OUT = lambda o: o.out  # noqa: E731
UNKNOWN_KIDX = 2**32 - 1
UNKNOWN_SID = 10**9
UNKNOWN_HANDLE = 10**9

# (case id, kind, call, exception: None for EXPECTED[kind])
CASES = [
    # ---- RustWalker
    ("RustWalker ok", "ok", lambda o: _walker(o), None),
    ("RustWalker nodes str", "wrong type", lambda o: _walker(o, nodes="x"), None),
    ("RustWalker n_terminals 2**64", "out of range", lambda o: _walker(o, n_terminals=2**64), None),
    ("RustWalker 513 terminals", "bad tables", lambda o: _walker(o, n_terminals=513), None),
    ("RustWalker trans past the states", "bad tables", lambda o: _walker(o, trans=_bad_trans(o)), None),
    ("RustWalker subtree size 0", "bad tables", lambda o: _walker(o, nodes=_bad_nodes()), None),
    ("RustWalker slice bitmap of 3 words", "bad tables",
     lambda o: _walker(o, slices=([0, 0, 0], b"", b"")), None),
    ("RustWalker lazy payload junk", "bad tables",
     lambda o: _walker(o, trans=b"", accept=b"", accepts_all=[], live=[], dfa_start=0,
                       lazy_scanner=([0] * 256, [b"junk"], [[0]])), None),
    ("RustWalker lexicon str lexeme", "wrong type", lambda o: _walker(o, lexicon={0: ["x"]}), None),
    ("RustWalker aliases str", "wrong type", lambda o: _walker(o, aliases="x"), None),
    ("RustWalker missing live", "arity", lambda o: (o.mod.RustWalker, o.walker_args[:5], {}), None),
    ("walk ok", "ok", wm("walk", b'"ab', MASK), None),
    ("walk remainder str", "wrong type", wm("walk", "ab", MASK), None),
    ("walk mask word 2**64", "out of range", wm("walk", b"", [2**64]), None),
    ("walk dead remainder", "bad input", wm("walk", b"\x00", MASK), None),
    ("walk one argument", "arity", wm("walk", b""), None),
    ("walk_payload ok", "ok", wm("walk_payload", b"12", MASK), None),
    ("walk_payload mask str", "wrong type", wm("walk_payload", b"", "ab"), None),
    ("walk_payload dead remainder", "bad input", wm("walk_payload", b"\x00", MASK), None),
    ("slice_stats ok", "ok", wm("slice_stats"), None),
    ("slice_stats an argument", "arity", wm("slice_stats", 1), None),
    # ---- RustVerdicts construction
    ("RustVerdicts ok", "ok", lambda o: _verdicts(o), None),
    ("RustVerdicts n_states str", "wrong type", lambda o: _verdicts(o, n_states="1"), None),
    ("RustVerdicts n_states -1", "out of range", lambda o: _verdicts(o, n_states=-1), None),
    ("RustVerdicts action shape", "bad tables", lambda o: _verdicts(o, action_kind=b"\x01"), None),
    ("RustVerdicts shift past the states", "bad tables",
     lambda o: _verdicts(o, n_states=1, action_kind=b"\x01" * o.kit.tables.n_terminals,
                         action_arg=(7).to_bytes(4, "little") * o.kit.tables.n_terminals,
                         goto=b"\xff\xff\xff\xff" * o.kit.tables.n_nts), None),
    # ---- entries
    ("register ok", "ok", m("register", lambda o: o.groups, lambda o: o.group_ci), None),
    ("register groups str", "wrong type", m("register", "x", []), None),
    ("register ci id 2**31", "out of range", m("register", [], [2**31]), None),
    ("register events without segments", "bad tables",
     m("register", [([([1], 1)], [], b"", [1])], []), None),
    ("register negative ci id", "bad input", m("register", [], [-1]), None),
    ("register_bytes ok", "ok", m("register_bytes", lambda o: o.groups, b"\x05\x00\x00\x00"), None),
    ("register_bytes ci 3 bytes", "bad input", m("register_bytes", [], b"abc"), None),
    ("register_bytes ci str", "wrong type", m("register_bytes", [], "abcd"), None),
    ("register_blob ok", "ok",
     m("register_blob", lambda o: o.blob, lambda o: o.ci, lambda o: o.key, N_TOKENS), None),
    ("register_blob blob str", "wrong type", m("register_blob", "x", b"", b"k", 10), None),
    ("register_blob vocab -1", "out of range", m("register_blob", b"", b"", b"k", -1), None),
    ("register_blob truncated blob", "bad tables", m("register_blob", b"\x01\x01", b"", b"k", 10),
     None),
    ("register_blob ci 3 bytes", "bad input",
     m("register_blob", lambda o: o.blob, b"abc", b"k", 10), None),
    # ---- parser queries
    ("intern_chain ok", "ok", m("intern_chain", START), None),
    ("intern_chain str", "wrong type", m("intern_chain", "ab"), None),
    ("intern_chain state 2**32", "out of range", m("intern_chain", [2**32]), None),
    ("intern_chain empty", "bad input", m("intern_chain", []), None),
    ("intern_child ok", "ok", m("intern_child", K, 1), None),
    ("intern_child unknown parent", "unknown kidx", m("intern_child", UNKNOWN_KIDX, 1), None),
    ("intern_child state 2**32", "out of range", m("intern_child", K, 2**32), None),
    ("intern_count ok", "ok", m("intern_count"), None),
    ("intern_count an argument", "arity", m("intern_count", 1), None),
    ("allowed_mask ok", "ok", m("allowed_mask", START), None),
    ("allowed_mask past the states", "bad input",
     m("allowed_mask", lambda o: o.start + [o.n_states]), None),
    ("allowed_mask str", "wrong type", m("allowed_mask", "ab"), None),
    ("allowed_mask_at ok", "ok", m("allowed_mask_at", K), None),
    ("allowed_mask_at unknown kidx", "unknown kidx", m("allowed_mask_at", UNKNOWN_KIDX), None),
    ("allowed_mask_at kidx 2**32", "out of range", m("allowed_mask_at", 2**32), None),
    ("eos_ok ok", "ok", m("eos_ok", START), None),
    ("eos_ok empty", "bad input", m("eos_ok", []), None),
    ("eos_ok_at ok", "ok", m("eos_ok_at", K), None),
    ("eos_ok_at unknown kidx", "unknown kidx", m("eos_ok_at", UNKNOWN_KIDX), None),
    ("eos_ok_at kidx str", "wrong type", m("eos_ok_at", "0"), None),
    ("advance_frames ok", "ok", m("advance_frames", K, lambda o: o.lexer.index["LBRACE"]), None),
    ("advance_frames unknown kidx", "unknown kidx", m("advance_frames", UNKNOWN_KIDX, 0), None),
    ("advance_frames t 2**32", "out of range", m("advance_frames", K, 2**32), None),
    # ---- passes and rows
    ("cd_pass ok", "ok", m("cd_pass", H, START), None),
    ("cd_pass unknown handle", "unknown handle", m("cd_pass", UNKNOWN_HANDLE, START), None),
    ("cd_pass stack str", "wrong type", m("cd_pass", H, "ab"), None),
    ("cd_pass handle -1", "out of range", m("cd_pass", -1, START), None),
    ("cd_pass_at ok", "ok", m("cd_pass_at", H, K), None),
    ("cd_pass_at unknown handle", "unknown handle", m("cd_pass_at", UNKNOWN_HANDLE, K), None),
    ("cd_pass_at unknown kidx", "unknown kidx", m("cd_pass_at", H, UNKNOWN_KIDX), None),
    ("hit_pass ok", "ok", m("hit_pass", H, K, EOS), None),
    ("hit_pass unknown kidx", "unknown kidx", m("hit_pass", H, UNKNOWN_KIDX, EOS), None),
    ("hit_pass eos str", "wrong type", m("hit_pass", H, K, "1"), None),
    ("hit_pass eos 2**63", "out of range", m("hit_pass", H, K, 2**63), None),
    ("fill_bits ok", "ok", m("fill_bits", H, K, EOS, OUT), None),
    ("fill_bits unknown handle", "unknown handle", m("fill_bits", UNKNOWN_HANDLE, K, EOS, OUT), None),
    ("fill_bits unknown kidx", "unknown kidx", m("fill_bits", H, UNKNOWN_KIDX, EOS, OUT), None),
    ("fill_bits read-only out", "read-only out",
     m("fill_bits", H, K, EOS, lambda o: o.read_only), None),
    ("fill_bits u8 out", "bad out", m("fill_bits", H, K, EOS, lambda o: o.u8_out), None),
    ("fill_bits out without a buffer", "wrong type", m("fill_bits", H, K, EOS, 5), None),
    # ---- session tables
    ("set_token_bytes ok", "ok",
     m("set_token_bytes", lambda o: o.token_blob, lambda o: o.offsets), None),
    ("set_token_bytes offsets not monotone", "bad tables",
     m("set_token_bytes", b"ab", (0).to_bytes(4, "little") + (3).to_bytes(4, "little")), None),
    ("set_token_bytes blob str", "wrong type", m("set_token_bytes", "ab", b"\x00" * 4), None),
    ("set_dfa_accept ok", "ok",
     m("set_dfa_accept", lambda o: o.lexer.accept, lambda o: o.lexer.accepts_all), None),
    ("set_dfa_accept short accept", "bad tables",
     m("set_dfa_accept", b"\xff\xff\xff\xff", lambda o: o.lexer.accepts_all), None),
    ("set_dfa_accept rows str", "wrong type", m("set_dfa_accept", lambda o: o.lexer.accept, "x"),
     None),
    # ---- sessions
    ("session_new and session_free ok", "ok", pair("new_free", START, EOS), None),
    ("session_new empty", "bad input", m("session_new", [], EOS), None),
    ("session_new past the states", "bad input",
     m("session_new", lambda o: [o.n_states], EOS), None),
    ("session_new eos 2**32", "out of range", m("session_new", START, 2**32), None),
    ("session_free unknown", "ok", m("session_free", UNKNOWN_SID), None),
    ("session_free sid float", "wrong type", m("session_free", 1.0), None),
    ("session_free sid -1", "out of range", m("session_free", -1), None),
    ("session_accept and session_rollback ok", "ok",
     pair("accept_rollback", S, lambda o: o.next_token), None),
    ("session_accept unknown session", "unknown session", m("session_accept", UNKNOWN_SID, 0), None),
    ("session_accept token 2**63", "out of range", m("session_accept", S, 2**63), None),
    ("session_validate ok", "ok", m("session_validate", S, lambda o: o.tokens[:2]), None),
    ("session_validate unknown session", "unknown session",
     m("session_validate", UNKNOWN_SID, [0]), None),
    ("session_validate tokens str", "wrong type", m("session_validate", S, "12"), None),
    ("session_rollback unknown session", "unknown session",
     m("session_rollback", UNKNOWN_SID, 1), None),
    ("session_rollback n -1", "out of range", m("session_rollback", S, -1), None),
    ("session_reset ok", "ok", pair("accept_reset", START, lambda o: o.tokens[0]), None),
    ("session_reset unknown session", "unknown session", m("session_reset", UNKNOWN_SID), None),
    ("session_fill ok", "ok", m("session_fill", S, OUT), None),
    ("session_fill unknown session", "unknown session", m("session_fill", UNKNOWN_SID, OUT), None),
    ("session_fill read-only out", "read-only out", m("session_fill", S, lambda o: o.read_only),
     None),
    ("session_fill u8 out", "bad out", m("session_fill", S, lambda o: o.u8_out), None),
    ("session_bind ok", "ok", m("session_bind", S, H), None),
    ("session_bind unknown handle", "unknown handle", m("session_bind", S, UNKNOWN_HANDLE), None),
    ("session_bind unknown session", "unknown session", m("session_bind", UNKNOWN_SID, H), None),
    ("session_state ok", "ok", m("session_state", S), None),
    ("session_state unknown session", "unknown session", m("session_state", UNKNOWN_SID), None),
    ("session_state sid str", "wrong type", m("session_state", "1"), None),
    ("session_walk_inputs ok", "ok", m("session_walk_inputs", S), None),
    ("session_walk_inputs unknown session", "unknown session",
     m("session_walk_inputs", UNKNOWN_SID), None),
    ("clear_bindings ok", "ok", pair("clear_rebind", S, H), None),
    ("clear_bindings an argument", "arity", m("clear_bindings", 1), None),
    ("reset_interning ok", "ok", pair("reset_rebind", S, H), None),
    ("reset_interning an argument", "arity", m("reset_interning", 1), None),
    ("session_stats ok", "ok", m("session_stats"), None),
    ("session_stats an argument", "arity", m("session_stats", 1), None),
    # ---- module functions
    ("encode_mask ok", "ok", fn("encode_mask", lambda o: o.ci, N_TOKENS), None),
    ("encode_mask ci 3 bytes", "bad input", fn("encode_mask", b"abc", N_TOKENS), None),
    ("encode_mask vocab -1", "out of range", fn("encode_mask", b"", -1), None),
    ("encode_mask ci str", "wrong type", fn("encode_mask", "abcd", 10), None),
    ("entry_id_hex ok", "ok", fn("entry_id_hex", b"k", lambda o: o.ci, N_TOKENS), None),
    ("entry_id_hex ci 3 bytes", "bad input", fn("entry_id_hex", b"k", b"abc", N_TOKENS), None),
    ("entry_id_hex key str", "wrong type", fn("entry_id_hex", "k", b"", N_TOKENS), None),
]

# "ok" cases whose calls add to the object by design (every register call adds an entry):
# memory grows with them, so only reference counts are compared for them.
GROWS = {"register ok", "register_bytes ok"}


def expected(kind, exc):
    return exc if exc is not None else EXPECTED[kind]


def valid_calls(o):
    """Calls every method and function once with valid arguments, the stateful ones on a
    session of their own, and leaves the objects as it found them (the shared session bound,
    its entry registered). Returns the answers that do not depend on how often it ran."""
    v, w, mod = o.v, o.w, o.mod
    r = {}
    r["width"] = (w.width, v.width)
    r["walk"] = w.walk(b'"ab', o.mask_all)[0]
    r["walk_payload"] = w.walk_payload(b"12", o.mask_all)
    r["slice_stats"] = w.slice_stats()
    r["RustWalker"] = mod.RustWalker(*o.walker_args).width
    r["RustVerdicts"] = mod.RustVerdicts(**o.verdicts_kwargs).width
    r["register"] = type(v.register(o.groups, o.group_ci))
    r["register_bytes"] = type(v.register_bytes(o.groups, b"\x05\x00\x00\x00"))
    r["register_blob"] = v.register_blob(o.blob, o.ci, o.key, N_TOKENS)
    r["encode_mask"] = mod.encode_mask(o.ci, N_TOKENS)
    r["entry_id_hex"] = mod.entry_id_hex(o.key, o.ci, N_TOKENS)
    v.set_token_bytes(o.token_blob, o.offsets)
    v.set_dfa_accept(o.lexer.accept, o.lexer.accepts_all)

    v.reset_interning()
    k = v.intern_chain(o.start)
    r["intern"] = (k, v.intern_count(), v.intern_child(k, 1), v.intern_count())
    r["allowed"] = (v.allowed_mask(o.start), v.allowed_mask_at(k))
    r["eos"] = (v.eos_ok(o.start), v.eos_ok_at(k))
    r["advance_frames"] = v.advance_frames(k, o.lexer.index["LBRACE"])
    h = o.handle
    r["passes"] = (v.cd_pass(h, o.start), v.cd_pass_at(h, k), v.hit_pass(h, k, EOS))
    out = array.array("I", [0] * o.words)
    v.fill_bits(h, k, EOS, out)
    r["fill_bits"] = out.tobytes()

    sid = v.session_new(o.start, EOS)
    r["session_new"] = v.session_state(sid)
    r["accepts"] = [v.session_accept(sid, t) for t in o.tokens]
    r["session_validate"] = v.session_validate(sid, o.tokens[:1])
    r["session_walk_inputs"] = v.session_walk_inputs(sid)
    v.session_bind(sid, h)
    out = array.array("I", [0] * o.words)
    r["session_fill"] = (v.session_fill(sid, out), out.tobytes())
    v.clear_bindings()
    r["after clear"] = v.session_fill(sid, out)
    v.session_rollback(sid, 2)
    r["rollback"] = v.session_state(sid)
    v.session_reset(sid)
    r["reset"] = v.session_state(sid)
    r["session_free"] = (v.session_free(sid), v.session_free(sid))
    v.session_bind(o.sid, h)  # the shared session's binding, dropped by the clear
    r["shared state"] = v.session_state(o.sid)
    r["session_stats keys"] = sorted(v.session_stats())
    return r

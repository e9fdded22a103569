// signatures.h: the parameters of every constructor, method and module function.
//
// One table for the binders, which read their slots by these names, for the docs, which
// begin with these text signatures, and for the benchmarks' no-op twins, which must match
// their arguments exactly as the real methods do.
#ifndef TOLM_SURFACE_SIGNATURES_H_
#define TOLM_SURFACE_SIGNATURES_H_

#include "surface/signature.h"

namespace tolm::py {

// ---- RustWalker

inline constexpr Signature kWalkerNew = Signature::constructor(
    "RustWalker",
    {"nodes", "trans", "accept", "n_terminals", "accepts_all", "live", "dfa_start", "ignored_mask",
     "literal_mask", "lexicon", "aliases", "slices", "lazy_scanner"},
    9);
// Every method here has only required parameters, none defaulting to None. This one's text
// signature reads "walk($self, remainder, a_mask)" and the matcher's errors name it
// "RustWalker.walk()".
inline constexpr Signature kWalk = Signature::method("RustWalker", "walk", {"remainder", "a_mask"});
inline constexpr Signature kWalkPayload =
    Signature::method("RustWalker", "walk_payload", {"remainder", "a_mask"});
// An empty list makes takes_no_arguments() true, so this method is called with no arguments
// (METH_NOARGS) and its text signature is "slice_stats($self)"; every other method below declared
// with {} is handled the same way.
inline constexpr Signature kSliceStats = Signature::method("RustWalker", "slice_stats", {});

// ---- RustVerdicts

inline constexpr Signature kVerdictsNew = Signature::constructor(
    "RustVerdicts",
    {"action_kind", "action_arg", "n_states", "n_terminals", "goto", "n_nts", "prods", "end_id",
     "ignored_mask", "literal_mask", "trans", "live", "dfa_start", "lexicon"},
    13);

// Entries (verdicts_entries.cc).
inline constexpr Signature kRegister =
    Signature::method("RustVerdicts", "register", {"groups", "ci_ids"});
// The second name must stay "ci": run_register reads this slot as arg<kCi> with kCi "ci", and a
// name missing from this list does not compile.
inline constexpr Signature kRegisterBytes =
    Signature::method("RustVerdicts", "register_bytes", {"groups", "ci"});
// verdicts_register_blob reads all four slots by these names, vocab_size through to_u64;
// reordering the list moves each binder's slot with it.
inline constexpr Signature kRegisterBlob =
    Signature::method("RustVerdicts", "register_blob", {"blob", "ci", "key_repr", "vocab_size"});

// Interning and the parser queries (verdicts_parser.cc).
inline constexpr Signature kInternChain =
    Signature::method("RustVerdicts", "intern_chain", {"stack"});
// The binder reads parent as a signed 64-bit int, so the -1 given for a root passes the matcher;
// state is read as a u32.
inline constexpr Signature kInternChild =
    Signature::method("RustVerdicts", "intern_child", {"parent", "state"});
inline constexpr Signature kInternCount = Signature::method("RustVerdicts", "intern_count", {});
// Takes no arguments, like intern_count above; its binder returns None.
inline constexpr Signature kResetInterning =
    Signature::method("RustVerdicts", "reset_interning", {});
inline constexpr Signature kAllowedMask =
    Signature::method("RustVerdicts", "allowed_mask", {"stack"});
// The _at queries take an interned kidx and share node_query_method, while their chain forms
// kAllowedMask and kEosOk take "stack" and share chain_query_method, so each family must keep
// these exact names.
inline constexpr Signature kAllowedMaskAt =
    Signature::method("RustVerdicts", "allowed_mask_at", {"kidx"});
inline constexpr Signature kEosOk = Signature::method("RustVerdicts", "eos_ok", {"stack"});
inline constexpr Signature kEosOkAt = Signature::method("RustVerdicts", "eos_ok_at", {"kidx"});
// The terminal's parameter is named "t", which advance_frames_method reads as arg<"t">; renaming
// it here alone stops that binder compiling.
inline constexpr Signature kAdvanceFrames =
    Signature::method("RustVerdicts", "advance_frames", {"kidx", "t"});

// Passes and rows (verdicts_passes.cc).
inline constexpr Signature kCdPass =
    Signature::method("RustVerdicts", "cd_pass", {"handle", "stack"});
inline constexpr Signature kCdPassAt =
    Signature::method("RustVerdicts", "cd_pass_at", {"handle", "kidx"});
inline constexpr Signature kHitPass =
    Signature::method("RustVerdicts", "hit_pass", {"handle", "kidx", "eos_id"});
inline constexpr Signature kFillBits =
    Signature::method("RustVerdicts", "fill_bits", {"handle", "kidx", "eos_id", "out"});

// Sessions (verdicts_sessions.cc).
inline constexpr Signature kSetTokenBytes =
    Signature::method("RustVerdicts", "set_token_bytes", {"blob", "offsets"});
inline constexpr Signature kSetDfaAccept =
    Signature::method("RustVerdicts", "set_dfa_accept", {"accept", "accepts_all"});
// Two required parameters, so a call with only chain fails in the matcher with
// "RustVerdicts.session_new()" in its error.
inline constexpr Signature kSessionNew =
    Signature::method("RustVerdicts", "session_new", {"chain", "eos_id"});
inline constexpr Signature kSessionFree =
    Signature::method("RustVerdicts", "session_free", {"sid"});
inline constexpr Signature kSessionAccept =
    Signature::method("RustVerdicts", "session_accept", {"sid", "token"});
inline constexpr Signature kSessionValidate =
    Signature::method("RustVerdicts", "session_validate", {"sid", "tokens"});
inline constexpr Signature kSessionRollback =
    Signature::method("RustVerdicts", "session_rollback", {"sid", "n"});
inline constexpr Signature kSessionReset =
    Signature::method("RustVerdicts", "session_reset", {"sid"});
inline constexpr Signature kSessionBind =
    Signature::method("RustVerdicts", "session_bind", {"sid", "handle"});
inline constexpr Signature kSessionFill =
    Signature::method("RustVerdicts", "session_fill", {"sid", "out"});
inline constexpr Signature kSessionState =
    Signature::method("RustVerdicts", "session_state", {"sid"});
inline constexpr Signature kSessionWalkInputs =
    Signature::method("RustVerdicts", "session_walk_inputs", {"sid"});
// Declared with no parameters, so the text signature is "clear_bindings($self)".
inline constexpr Signature kClearBindings = Signature::method("RustVerdicts", "clear_bindings", {});
inline constexpr Signature kSessionStats = Signature::method("RustVerdicts", "session_stats", {});

// ---- module functions (module_functions.cc)

inline constexpr Signature kEncodeMask = Signature::function("encode_mask", {"ci", "vocab_size"});
// A module function has no class and no $self, so it displays as "entry_id_hex()" with text
// signature "entry_id_hex(key_repr, ci, vocab_size)".
inline constexpr Signature kEntryIdHex =
    Signature::function("entry_id_hex", {"key_repr", "ci", "vocab_size"});

}  // namespace tolm::py

#endif  // TOLM_SURFACE_SIGNATURES_H_

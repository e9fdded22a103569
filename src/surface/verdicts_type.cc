// verdicts_type.cc: the RustVerdicts class: construction and its type object, put together
// from the method groups of verdicts_methods.h.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "surface/args.h"
#include "surface/guard.h"
#include "surface/objects.h"
#include "surface/signatures.h"
#include "surface/verdicts_methods.h"

namespace tolm::py {
namespace {

using VerdictsClass = KernelClass<VerdictKernel, verdicts_borrow>;

// Turns a list of (lhs, rhs_len) pairs into productions in the same order; an empty list gives no
// productions.
std::vector<Production> prods_from(PyObject* o) {
  std::vector<Production> out;
  for (auto [lhs, rhs_len] : u32_pair_list(o)) out.push_back(Production{lhs, rhs_len});
  return out;
}

PyObject* verdicts_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  // Every argument is converted before any table is decoded, and any error leaves the call
  // returning nullptr with the Python exception set.
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    const auto s = match_args<kVerdictsNew>(args, kwds);
    VerdictArgs a;
    a.action_kind = arg<"action_kind">(s, bytes_object);
    a.action_arg = arg<"action_arg">(s, bytes_object);
    a.n_states = arg<"n_states">(s, to_u64);
    a.n_terminals = arg<"n_terminals">(s, to_u64);
    a.gotos = arg<"goto">(s, bytes_object);
    a.n_nts = arg<"n_nts">(s, to_u64);
    a.prods = arg<"prods">(s, prods_from);
    a.end_id = arg<"end_id">(s, to_u32);
    a.ignored_mask = arg<"ignored_mask">(s, u64_list);
    a.literal_mask = arg<"literal_mask">(s, u64_list);
    a.trans = arg<"trans">(s, bytes_object);
    a.live = arg<"live">(s, rows);
    a.dfa_start = arg<"dfa_start">(s, to_i32);
    // Absent means no lexicon; when given, it must be a dict.
    const std::optional<PyObject*> lexicon_dict = optional_arg<"lexicon">(s, require_dict);

    // The lexicon's items are converted between the shape checks and the width rule.
    DecodedVerdicts decoded = decode_verdict_tables(a);
    std::optional<Lexicon> lexicon;
    if (lexicon_dict) lexicon = lexicon_from_dict(*lexicon_dict);
    // The decoded tables, the raw arguments and the optional lexicon are moved into the kernel
    // that the new instance owns.
    return VerdictsClass::instance(
        type, build_verdicts(std::move(a), std::move(decoded), std::move(lexicon)));
  });
}

}  // namespace

PyObject* verdicts_type() {
  // Made once, with the interpreter lock held; never freed.
  static PyObject* type = nullptr;
  if (!type) {
    std::vector<PyMethodDef> methods;
    // The four groups are appended in this order, and their methods appear in the type in that
    // order.
    add_entry_methods(methods);
    add_parser_methods(methods);
    add_pass_methods(methods);
    add_session_methods(methods);
    type = VerdictsClass::make("RustVerdicts", kVerdictsNew, verdicts_new, std::move(methods));
  }
  return type;
}

// Calls verdicts_type, so the type is created on first use here too; the borrow is refused unless
// self is a RustVerdicts instance.
SharedBorrow verdicts_borrow(PyObject* self) {
  return SharedBorrow(self, verdicts_type(), "RustVerdicts", borrows_of<VerdictKernel>);
}

}  // namespace tolm::py

#include "surface/signature.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "surface/signatures.h"

// The binders reach a slot only through kSlotOf (args.h), so what these checks hold for it
// holds for every binder: a name resolves to its own position in the signature, whatever the
// order of the list, and a name that is not a parameter does not compile.

namespace tolm::py {
namespace {

// Whether binders of S could name N (true) or would not compile (false).
template <const Signature& S, ParamName N>
constexpr bool names_a_slot = requires {
  kSlotOf<S, N>;
};

// Whether the Signature f builds is a constant (the rules hold) or fails to compile.
template <auto f>
constexpr bool constant = requires {
  typename std::integral_constant<std::size_t, f().size()>;
};

inline constexpr Signature kAb = Signature::method("C", "m", {"a", "b"});
inline constexpr Signature kBa = Signature::method("C", "m", {"b", "a"});

TEST(Signature, NamesResolveToTheirOwnSlotInEitherOrder) {
  static_assert(kSlotOf<kAb, "a"> == 0 && kSlotOf<kAb, "b"> == 1);
  static_assert(kSlotOf<kBa, "a"> == 1 && kSlotOf<kBa, "b"> == 0);
  // A name that is a prefix or an extension of a parameter's is another name.
  static_assert(!names_a_slot<kAb, "">);
  static_assert(!names_a_slot<kAb, "ab">);
  static_assert(!names_a_slot<kSessionFill, "ou">);
}

TEST(Signature, RealSignaturesRefuseNamesTheyLack) {
  static_assert(names_a_slot<kWalk, "a_mask">);
  static_assert(!names_a_slot<kWalk, "mask">);
  static_assert(!names_a_slot<kWalkPayload, "out">);
  static_assert(!names_a_slot<kRegister, "ci">);  // register_bytes has it, register has ci_ids
  static_assert(names_a_slot<kRegisterBytes, "ci">);
  static_assert(!names_a_slot<kSliceStats, "self">);
  static_assert(kSlotOf<kFillBits, "out"> == 3 && kSlotOf<kSessionFill, "out"> == 1);
  static_assert(kSlotOf<kVerdictsNew, "lexicon"> == 13);
  static_assert(kSlotOf<kWalkerNew, "lazy_scanner"> == 12);
}

TEST(Signature, RequiredAndOptionalFollowTheCount) {
  static_assert(RequiredParameterOf<kWalkerNew, "literal_mask">);
  static_assert(!RequiredParameterOf<kWalkerNew, "lexicon">);
  static_assert(OptionalParameterOf<kWalkerNew, "lexicon">);
  static_assert(!OptionalParameterOf<kWalkerNew, "literal_mask">);
  static_assert(!OptionalParameterOf<kWalkerNew, "mask">);
  static_assert(!RequiredParameterOf<kWalkerNew, "mask">);
  static_assert(RequiredParameterOf<kFillBits, "out">);  // a method has no optional parameter
}

TEST(Signature, BrokenListsAreNotConstants) {
  static_assert(constant<[] { return Signature::method("C", "m", {"a", "b"}); }>);
  static_assert(!constant<[] { return Signature::method("C", "m", {"a", "b", "a"}); }>);
  static_assert(!constant<[] { return Signature::constructor("C", {"a"}, 2); }>);
  static_assert(!constant<[] {
    return Signature::function("f", {"p0", "p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9",
                                     "p10", "p11", "p12", "p13", "p14", "p15", "p16"});
  }>);
}

}  // namespace
}  // namespace tolm::py

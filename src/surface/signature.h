// signature.h: the parameters of one callable, and the lookup of a parameter's slot by name.
//
// A Signature declares every parameter of a constructor, method or module function once, as
// a constant (signatures.h holds them all). The matcher (args.h) fills one slot per parameter
// in this order, the binders read a slot by the parameter's name (arg<"stack">(s, u32_list)),
// and its text signature heads the callable's __doc__, so the three cannot disagree. A name is
// looked up at compile time: one that is not a parameter of the signature does not compile,
// and a reordered list moves every binder's slot with it. No Python here, so the lookup can be
// tested without the interpreter.
#ifndef TOLM_SURFACE_SIGNATURE_H_
#define TOLM_SURFACE_SIGNATURE_H_

#include <array>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tolm::py {

// Every parameter is positional-or-keyword; the optional ones come last and default to None.
// A list longer than kMaxParams, a name given twice or more required parameters than
// parameters does not compile as a constant.
class Signature {
 public:
  static constexpr std::size_t kMaxParams = 16;

  // A method of class `cls`: every parameter required. Display "cls.name()", text signature
  // "name($self, a, b)".
  static constexpr Signature method(const char* cls, const char* name,
                                    std::initializer_list<const char*> params) {
    return Signature(Kind::kMethod, cls, name, params, params.size());
  }
  // The constructor of class `cls`: the first n_required parameters required, the rest
  // default to None. Display "cls.__new__()", text signature "cls(a, b=None)".
  static constexpr Signature constructor(const char* cls, std::initializer_list<const char*> params,
                                         std::size_t n_required) {
    return Signature(Kind::kConstructor, cls, "__new__", params, n_required);
  }
  // A module function: every parameter required. Display "name()", text signature
  // "name(a, b)".
  static constexpr Signature function(const char* name, std::initializer_list<const char*> params) {
    return Signature(Kind::kFunction, nullptr, name, params, params.size());
  }

  constexpr std::size_t size() const { return n_; }
  constexpr std::size_t n_required() const { return n_required_; }
  constexpr const char* name(std::size_t i) const { return names_[i]; }
  // The position of the parameter called `param`, or size() when there is none.
  constexpr std::size_t index_of(std::string_view param) const {
    for (std::size_t i = 0; i < n_; ++i)
      if (param == names_[i]) return i;
    return n_;
  }
  // The callable's own name: "walk", "__new__", "encode_mask".
  constexpr const char* callable_name() const { return name_; }
  // A method without parameters is called with none (METH_NOARGS); every other callable
  // takes the fast call with keywords.
  constexpr bool takes_no_arguments() const { return kind_ == Kind::kMethod && n_ == 0; }

  // The name the matcher's errors give the callee: "RustWalker.walk()" or "encode_mask()".
  std::string display() const {
    std::string out;
    if (cls_) out = std::string(cls_) + ".";
    return out + name_ + "()";
  }
  // The interpreter's text-signature form, without the "--" marker.
  std::string text_signature() const {
    std::string out = kind_ == Kind::kConstructor ? cls_ : name_;
    out += "(";
    if (kind_ == Kind::kMethod) out += n_ == 0 ? "$self" : "$self, ";
    for (std::size_t i = 0; i < n_; ++i) {
      if (i > 0) out += ", ";
      out += names_[i];
      if (i >= n_required_) out += "=None";
    }
    return out + ")";
  }
  // A __doc__: the text signature, a line holding "--", an empty line, then free_text.
  std::string doc(std::string_view free_text) const {
    std::string out = text_signature() + "\n--\n\n";
    out += free_text;
    return out;
  }

 private:
  enum class Kind { kMethod, kConstructor, kFunction };

  constexpr Signature(Kind kind, const char* cls, const char* name,
                      std::initializer_list<const char*> params, std::size_t n_required)
      : kind_(kind), cls_(cls), name_(name), n_(params.size()), n_required_(n_required) {
    // Not a constant expression, so a constant Signature that breaks a rule fails to compile.
    if (params.size() > kMaxParams || n_required > params.size()) throw "bad signature";
    std::size_t i = 0;
    for (const char* p : params) {
      for (std::size_t j = 0; j < i; ++j)
        if (std::string_view(p) == names_[j]) throw "a parameter named twice";
      names_[i++] = p;
    }
  }

  Kind kind_;
  const char* cls_;
  const char* name_;
  std::array<const char*, kMaxParams> names_{};
  std::size_t n_;
  std::size_t n_required_;
};

// A parameter name as a template argument: the "stack" of arg<"stack">(s, u32_list).
template <std::size_t N>
struct ParamName {
  consteval ParamName(const char (&s)[N]) {
    for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
  char text[N] = {};
};

// N names a parameter of S; a required one; an optional one.
template <const Signature& S, ParamName N>
concept ParameterOf = S.index_of(N.view()) < S.size();
template <const Signature& S, ParamName N>
concept RequiredParameterOf = ParameterOf<S, N> && S.index_of(N.view()) < S.n_required();
template <const Signature& S, ParamName N>
concept OptionalParameterOf = ParameterOf<S, N> && S.index_of(N.view()) >= S.n_required();

// The slot of parameter N of S: the one way a binder turns a name into a position.
template <const Signature& S, ParamName N>
requires ParameterOf<S, N>
inline constexpr std::size_t kSlotOf = S.index_of(N.view());

}  // namespace tolm::py

#endif  // TOLM_SURFACE_SIGNATURE_H_

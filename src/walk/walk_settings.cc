// walk_settings.cc: parsing the text of the walk settings.
//
// The value is decoded as UTF-8 into code points first, so that a malformed byte anywhere
// (not only in the trimmed part) gives the default, and so that multi-byte white space such
// as U+00A0 or U+3000 around the digits is trimmed like a plain space.
#include "walk/walk_settings.h"

#include <limits>
#include <optional>
#include <string_view>
#include <vector>

namespace tolm {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut-off sequence.
std::optional<std::vector<char32_t>> decode_utf8(std::string_view bytes) {
  std::vector<char32_t> out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    std::size_t len;
    char32_t cp;
    char32_t min;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;  // a continuation byte in lead position, or 0xF8..0xFF
    }
    if (bytes.size() - i < len) return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += len;
  }
  return out;
}

constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::optional<std::uint64_t> parse_decimal(const std::vector<char32_t>& text) {
  std::size_t lo = 0;
  std::size_t hi = text.size();
  while (lo < hi && is_white_space(text[lo])) ++lo;
  while (hi > lo && is_white_space(text[hi - 1])) --hi;
  if (lo < hi && text[lo] == U'+') ++lo;
  if (lo == hi) return std::nullopt;  // empty, or "+" alone
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (std::size_t i = lo; i < hi; ++i) {
    const char32_t c = text[i];
    if (c < U'0' || c > U'9') return std::nullopt;  // '-', inner space, '_', 'x', '.', ...
    const auto digit = static_cast<std::uint64_t>(c - U'0');
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::uint64_t parse_setting(const char* raw, std::uint64_t default_value) {
  if (raw == nullptr) return default_value;
  const auto text = decode_utf8(raw);
  if (!text) return default_value;
  return parse_decimal(*text).value_or(default_value);
}

}  // namespace tolm

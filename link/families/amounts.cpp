/*
 * Turns amounts into text or whole numbers, and code text into integers. ScaledText multiplies in
 * long double and formats through FormatGeneral; ScaledInteger parses that text back, so a value
 * counts as whole by its printed form. ParseInt64 works apart from them.
 */
#include "link/families/amounts.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ekvo/numbers.h"

namespace ekvo {

std::string FormatGeneral(long double value, char decimalSeparator) {
  return number::General(value, decimalSeparator, kSmallestPlainExponent);
}

std::string ScaledText(double value, int scale, char decimalSeparator) {
  return FormatGeneral(static_cast<long double>(value) * static_cast<long double>(scale), decimalSeparator);
}

std::optional<int32_t> ScaledInteger(double value, int scale) {
  // Whatever the separator, a text with one is no integer.
  const std::string text = ScaledText(value, scale, '.');
  int32_t result = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, result);
  // 12.5 at scale 1 stops at the point and gives nullopt; so does a value past int32_t.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return result;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  text = text.substr(begin, end - begin);
  // Blank text counts as 0, not as an error.
  if (text.empty()) return 0;
  if (text[0] == '+') {
    // from_chars takes no leading plus, so it is dropped here; "+-5" and a lone "+" are refused.
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return std::nullopt;
  }
  int64_t result = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return result;
}

}  // namespace ekvo

/*
 * Turns amounts into decimal text or exact integers, and reads integers from text. FormatGeneral
 * rounds to fifteen significant digits; ScaledText and ScaledInteger build on it, so binary noise
 * is gone before the test for a whole number. The overload without a separator, and with it the
 * scaled pair, takes the separator from the global link.
 */
#include "link/goods/amounts.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "link/link.h"

namespace ekvo {

namespace {

constexpr int kSignificantDigits = 15;

}  // namespace

std::string FormatGeneral(long double value, char decimalSeparator) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value < 0 ? "-INF" : "INF";
  if (value == 0) return "0";

  // Fifteen significant digits and the decimal exponent of the first one,
  // after rounding: "d.dddddddddddddde±x".
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*Le", kSignificantDigits - 1, value);
  std::string text(buf);
  const bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  const size_t e = text.find('e');
  const int exponent = std::atoi(text.c_str() + e + 1);
  // Position 1 is skipped whatever it holds, because the decimal point printed by snprintf follows
  // the C locale.
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // 0.00001 has exponent -5 and stays plain; 0.000001 becomes 1E-6.
  if (exponent >= kSignificantDigits || exponent < -5) {
    out += digits[0];
    if (digits.size() > 1) {
      out += decimalSeparator;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
    return out;
  }
  if (exponent < 0) {
    out += '0';
    out += decimalSeparator;
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  // For 1200 the digits are 12 and whole is 4, so two zeros are appended; 1234.5 is split after
  // its fourth digit.
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += decimalSeparator;
    out += digits.substr(whole);
  }
  return out;
}

std::string FormatGeneral(long double value) { return FormatGeneral(value, link().DecimalSeparator); }

std::string ScaledText(double value, int scale) {
  return FormatGeneral(static_cast<long double>(value) * static_cast<long double>(scale));
}

// 0.29 * 100 is slightly below 29 in binary but prints as 29 and passes. 12.345 * 100 gives
// 1234.5, where parsing stops at the separator, so the result is empty, as it is for NAN, INF or a
// value beyond 32 bits.
std::optional<int32_t> ScaledInteger(double value, int scale) {
  const std::string text = ScaledText(value, scale);
  int32_t result = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, result);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return result;
}

std::optional<int64_t> ParseInt64(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  text = text.substr(begin, end - begin);
  if (text.empty()) return 0;
  // from_chars takes no plus sign, so it is removed here; without the next test "+-5" would then
  // pass as -5.
  if (text[0] == '+') {
    text.remove_prefix(1);
    if (text.empty() || text[0] == '-') return std::nullopt;
  }
  int64_t result = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return result;
}

}  // namespace ekvo

// The general decimal format of a number, one for every part that shows
// one: at most 15 significant digits, trailing zeros removed, no separator
// for a whole number, the given decimal separator otherwise, and scientific
// notation ("1,5E20", "1E-6") when the integer part has more than 15 digits
// or the first significant digit lies below the smallest plain decimal
// place. NaN and the infinities give "NAN", "INF" and "-INF".
//
// Where the small numbers turn scientific is each caller's rule: the link's
// texts write 0,00001 out and 0,000001 as "1E-6" (smallest plain exponent
// -5); the window writes 0,0001 out and 0,00001 as "1E-5" (-4).
// Header-only, no state.
#pragma once

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace ekvo::number {

inline constexpr int kSignificantDigits = 15;

inline std::string General(long double value, char separator, int smallestPlainExponent) {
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
  std::string digits = text.substr(0, 1) + text.substr(2, e - 2);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  if (exponent >= kSignificantDigits || exponent < smallestPlainExponent) {
    out += digits[0];
    if (digits.size() > 1) {
      out += separator;
      out += digits.substr(1);
    }
    out += 'E';
    out += std::to_string(exponent);
    return out;
  }
  if (exponent < 0) {
    out += '0';
    out += separator;
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const size_t whole = static_cast<size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out += digits.substr(0, whole);
    out += separator;
    out += digits.substr(whole);
  }
  return out;
}

}  // namespace ekvo::number

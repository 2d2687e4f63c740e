// Money, quantities and goods codes as the goods routines pass them on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ekvo {

// The general decimal format of a double: at most 15 significant digits,
// trailing zeros removed, no separator for a whole number, the given decimal
// separator otherwise, scientific notation ("1.5E20", "1E-6") when the
// integer part has more than 15 digits or the magnitude is below 0.00001.
// NaN and the infinities give "NAN", "INF" and "-INF".
// (ekvo/numbers.h with the link's rule for small numbers).
// The link's texts use its decimal separator (Link::DecimalSeparator, the
// user's locale).
std::string FormatGeneral(long double value, char decimalSeparator);
inline constexpr int kSmallestPlainExponent = -5;

// value × scale in extended precision, formatted in the general format and
// read back as a signed 32-bit integer; nothing when the text is no such
// integer (a fraction remained, scientific notation, out of range, NaN).
// 0.29 with scale 100 gives 29; 12.345 with scale 100 gives nothing.
std::optional<int32_t> ScaledInteger(double value, int scale);

// The general-format text of value × scale as the keyboard-command models
// get it (no integer check).
std::string ScaledText(double value, int scale, char decimalSeparator);

// A goods code or number given as text: blanks trimmed, empty gives 0,
// otherwise a signed 64-bit decimal integer (an optional sign, digits);
// nothing when it is not one.
std::optional<int64_t> ParseInt64(std::string_view text);

}  // namespace ekvo

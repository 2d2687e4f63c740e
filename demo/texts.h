// The window's pure pieces: version lists per model, the input conversions
// of the goods panels, number formats, the decimal separator, the path
// display and the error-file decoding. No widgets and no automation here,
// so tests can drive them with tables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ekvodemo {

// Version items offered for a model; empty when the trimmed model text is
// not one of the seven models (the list then stays as it is).
std::span<const char* const> VersionsOf(std::string_view trimmedModel);

// Whether the version text names a model that numbers its articles itself
// (finds them by goods code): it contains a version code of such a model
// ("8201", model 800.02).
bool NumbersOwnArticles(std::string_view versionText);

// The model items of ComboBox3 and the port and rate items.
std::span<const char* const> ModelItems();
std::span<const char* const> RateItems();

// Trims blanks and control characters at both ends, as the edit boxes'
// inputs are taken.
std::string Trim(std::string_view text);

// A whole signed decimal number of 32 or 64 bits (optional sign, digits
// only; nothing else, no blanks).
std::optional<int32_t> ToInt32(std::string_view text);
std::optional<int64_t> ToInt64(std::string_view text);

// A decimal number written with the window's separator; a point or a comma
// is accepted as well, as the price boxes turn both into the separator when
// they are left. Infinite and not-a-number texts are refused.
std::optional<double> ToDecimal(std::string_view text, char separator);

// Every "," and then every "." of the text replaced by the separator.
std::string WithSeparator(std::string_view text, char separator);

// Shortest general form with up to 15 significant digits and the given
// separator: 1.11 -> "1,11", 1e15 -> "1E15", 0.00001 -> "1E-5".
std::string FormatDecimal(double value, char separator);

// The decimal separator of the user's locale (LC_ALL, LC_NUMERIC, LANG),
// "," when it cannot be read or is more than one character.
char DecimalSeparatorOfLocale();

// A path as the labels show it: a blank behind every backslash and a
// zero-width break opportunity behind every slash, so a long path wraps.
std::string PathForLabel(std::string_view path);

// Windows-1251 bytes (the library's error files) as UTF-8 lines; CR LF, LF
// or CR end a line; a last line without an end counts.
std::vector<std::string> Cp1251Lines(std::string_view bytes);

// The property panel: the first property whose name begins the item text,
// the Label47 caption and how its value is shown.
enum class ValueFormat { Text, Integer, Decimal, Path };
struct PropertyRow {
  const char* name;
  const char* methods;  // caption of Label47
  ValueFormat format;
};
const PropertyRow* MatchProperty(std::string_view itemText);
std::span<const char* const> PropertyItems();

// The program's version and build date for the caption: "2.1, 14.12.2026".
std::string VersionAndDate();

}  // namespace ekvodemo

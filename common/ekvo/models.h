// The registers the link serves, one row per model: family, accepted
// versions and what each implies, rates, name lengths, capacities, the
// model+version strings a keyboard register reports, and which characters a
// model's names keep. Header-only and free of link state, so the tools, the
// simulator's option checks and the window read the same facts as the link.
// Adding a version is one row; adding a model is one row here and its
// family's routines.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "ekvo/charset.h"

namespace ekvo {

// The three protocol families: binary frames with the 700.01 command set,
// binary frames with the 800.02 command set, text keyboard commands (the
// 7x8x family: 700.02, 700.03, 800.01, 800.04, 800.05).
enum class Family : uint8_t { Ecr700_01, Ecr800_02, Keys7x8x };

// One firmware version code that OpenSes accepts, and what it implies.
struct VersionRow {
  // The code as the caller passes it: "7205", "1B".
  std::string_view code = {};
  // The twelve-character model+version string a keyboard register with this
  // firmware reports ("700.02+72-05"); the link reads the configuration of
  // these registers from them and knows their record layouts. Empty for the
  // older keyboard firmware and the binary models.
  std::string_view modelVers = {};
  // The goods report keeps discount and mark-up sums per article
  // (GetGoodsDM). On a keyboard register this also means the K923
  // indicator byte is read at identification and the goods base is deleted
  // with K511 instead of article by article.
  bool discounts = false;
  // The register may use 18-digit bar codes (8-byte goods codes): the
  // bar-code bit of its K923 indicator byte counts.
  bool longBarCodes = false;
  // An unknown register of this firmware that refuses K611 has no
  // field-by-field programming (KK612/KK615/KK614) to fall back to.
  bool noFieldCommands = false;
};

// What the link takes for a keyboard register whose model+version string
// is not a known one (it then reads no configuration).
struct AssumedConfig {
  // A version text containing this gets oldConfigFlags; empty: none does.
  std::string_view oldVersionMark = {};
  uint8_t oldConfigFlags = 0;
  uint8_t configFlags = 0;
  int32_t goodsCapacity = 0;
  int32_t nameLength = 0;
  int32_t deptNameLength = 0;
};

inline constexpr int32_t kRates4800To38400[] = {4800, 9600, 19200, 38400};
inline constexpr int32_t kRates4800To115200[] = {4800, 9600, 19200, 38400, 57600, 115200};

// Goods codes: 48 bits in every record; 18 digits on a keyboard register
// with long bar codes.
inline constexpr int64_t kCode48Max = (int64_t{1} << 48) - 1;
inline constexpr int64_t kLongBarCodeMax = 999999999999999999;

struct ModelRow {
  std::string_view code;  // "700.01" ... "800.05"
  Family family;
  std::span<const VersionRow> versions;  // in the order the window lists them
  std::string_view defaultVersion;       // what the tools assume when none is given
  std::span<const int32_t> rates;        // the baud rates OpenSes accepts
  // Byte 3 of the answer to the model query (K916) that names this model.
  std::string_view identChars;
  // Characters of an article name the goods record holds (the keyboard
  // models: the most the link types; the register's own length, read from
  // its configuration, may be less).
  int32_t nameLength;
  // Articles the goods base holds where the model fixes it (800.02 has
  // 1000); 0: the register says (keyboard) or no fixed figure (700.01).
  int32_t goodsCapacity;
  // Article numbers 1..articleMax; 0: the model numbers none (800.02 finds
  // its articles by goods code).
  int64_t articleMax;
  // Departments depMin..depMax; 0, 0: the model keeps none.
  int32_t depMin, depMax;
  bool keepsTaxGroup;    // false: the register takes it from the department
  bool keepsSingleSale;
  AssumedConfig assumed;  // keyboard models only

  constexpr bool keyedByCode() const { return articleMax == 0; }
  // Programming an article blank (name " ", price 0, department 1, goods
  // code 0) empties it: a keyboard register holds an article under every
  // number up to its capacity, and its read-out leaves blank ones out. The
  // binary models can only delete the whole goods base.
  constexpr bool emptiesArticleByProgramming() const { return family == Family::Keys7x8x; }
  constexpr bool acceptsRate(int32_t rate) const {
    for (int32_t r : rates)
      if (r == rate) return true;
    return false;
  }
  // The row of a version code (whole string, case-sensitive); null for none.
  constexpr const VersionRow* findVersion(std::string_view version) const {
    for (const VersionRow& v : versions)
      if (v.code == version) return &v;
    return nullptr;
  }
  constexpr bool acceptsVersion(std::string_view version) const { return findVersion(version) != nullptr; }
  // Whether the register keeps byte c (code page 1251) of a name as it is.
  constexpr bool keepsNameChar(uint8_t c) const { return StoredNameChar(family == Family::Keys7x8x, c) == c; }
};

namespace models_detail {

inline constexpr VersionRow k700_01[] = {{"7101", {}, true}};
inline constexpr VersionRow k700_02[] = {
    {"1B", {}, false, false, true},
    {"2B"},
    {"4B"},
    {"7201", "700.02+72-01"},
    {"7202", "700.02+72-02", true},
    {"7203", "700.02+72-03", true},
    {"7205", "700.02+72-05", true, true},
    {"7207", "700.02+72-07", true, true},
    {"7208", "700.02+72-08", true, true},
    {"7209", "700.02+72-09", true, true},
    {"7210", "700.02+72-10", true, true},
};
inline constexpr VersionRow k700_03[] = {
    {"1B", {}, false, false, true},
    {"5B"},
    {"7301", "700.03+73-01"},
};
inline constexpr VersionRow k800_01[] = {
    {"72"},
    {"8101", "800.01+81-01", true},
    {"8102", "800.01+81-02", true},
    {"8103", "800.01+81-03", true, true},
};
inline constexpr VersionRow k800_02[] = {{"8201"}};
inline constexpr VersionRow k800_04[] = {
    {"7B"},
    {"8401", "800.04+84-01"},
    {"8402", "800.04+84-02", true, true},
};
inline constexpr VersionRow k800_05[] = {
    {"8B"},
    {"8501", "800.05+85-01"},
    {"8502", "800.05+85-02", true, true},
};

}  // namespace models_detail

// The accepted models in the order in which OpenSes tests them (and the
// window lists them).
inline constexpr ModelRow kModels[] = {
    {"700.01", Family::Ecr700_01, models_detail::k700_01, "7101", kRates4800To38400, {}, 22, 0, 16777215, 0, 255,
     true, true, {}},
    {"700.02", Family::Keys7x8x, models_detail::k700_02, "7210", kRates4800To38400, "2F", 24, 0, 32767, 1, 16, false,
     true, {"4B", 243, 147, 2000, 11, 11}},
    {"700.03", Family::Keys7x8x, models_detail::k700_03, "7301", kRates4800To38400, "3", 24, 0, 32767, 1, 16, false,
     true, {"5B", 243, 147, 4000, 11, 11}},
    {"800.01", Family::Keys7x8x, models_detail::k800_01, "8103", kRates4800To38400, "6E", 24, 0, 32767, 1, 16, false,
     true, {{}, 146, 146, 2000, 17, 17}},
    {"800.02", Family::Ecr800_02, models_detail::k800_02, "8201", kRates4800To115200, {}, 20, 1000, 0, 0, 0, true,
     false, {}},
    {"800.04", Family::Keys7x8x, models_detail::k800_04, "8402", kRates4800To38400, "8", 24, 0, 32767, 1, 16, false,
     true, {{}, 146, 146, 2400, 14, 12}},
    {"800.05", Family::Keys7x8x, models_detail::k800_05, "8502", kRates4800To38400, "7", 24, 0, 32767, 1, 16, false,
     true, {{}, 147, 147, 5000, 17, 17}},
};

// The row of a model code (whole string, case-sensitive); null for none.
constexpr const ModelRow* FindModel(std::string_view code) {
  for (const ModelRow& row : kModels)
    if (row.code == code) return &row;
  return nullptr;
}

// The first model of a family.
constexpr const ModelRow& FamilyRow(Family family) {
  for (const ModelRow& row : kModels)
    if (row.family == family) return row;
  return kModels[0];
}

// The model a keyboard register names with byte 3 of its K916 answer; null
// for a character no model uses.
constexpr const ModelRow* ModelOfIdentChar(uint8_t character) {
  for (const ModelRow& row : kModels)
    for (char c : row.identChars)
      if (static_cast<uint8_t>(c) == character) return &row;
  return nullptr;
}

// The version row of a known model+version string ("800.01+81-03"); null
// for one the link does not know.
constexpr const VersionRow* FindModelVers(std::string_view modelVers) {
  if (modelVers.empty()) return nullptr;
  for (const ModelRow& row : kModels)
    for (const VersionRow& v : row.versions)
      if (v.modelVers == modelVers) return &v;
  return nullptr;
}
constexpr bool IsKnownModelVers(std::string_view modelVers) { return FindModelVers(modelVers) != nullptr; }

// The version row of a model and version code; null when either is unknown.
constexpr const VersionRow* FindVersion(std::string_view model, std::string_view version) {
  const ModelRow* row = FindModel(model);
  return row != nullptr ? row->findVersion(version) : nullptr;
}

// The number of known model+version strings.
constexpr size_t KnownModelVersCount() {
  size_t n = 0;
  for (const ModelRow& row : kModels)
    for (const VersionRow& v : row.versions)
      if (!v.modelVers.empty()) ++n;
  return n;
}

static_assert(KnownModelVersCount() == 16);
static_assert(FindModel("800.02")->keyedByCode() && !FindModel("700.01")->keyedByCode());
static_assert(ModelOfIdentChar('E')->code == "800.01" && ModelOfIdentChar('1') == nullptr);

}  // namespace ekvo

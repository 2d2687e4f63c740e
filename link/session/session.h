// The accepted models, versions and rates, the session check with which
// every export but OpenSes, CloseSes, GetLastErr and GetLastErrorPath
// begins, and the helpers the exports share.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "automation/bstr.h"
#include "link/transport/channels.h"

namespace ekvo {

enum class Family { Ecr700_01, Ecr800_02, Keys7x8x };

struct ModelRow {
  std::string_view code;
  Family family;
  Channel channel;  // the rates a model accepts are those of its channel
  std::span<const std::string_view> versions;

  bool acceptsRate(int32_t rate) const { return ChannelRateAllowed(channel, rate); }
  bool acceptsVersion(std::string_view version) const;
};

// The row of a model code (whole string, case-sensitive); null for none.
const ModelRow* FindModel(std::string_view code);
// The row of the family (the first model of it).
const ModelRow& FamilyRow(Family family);

// The sixteen model+version strings whose configuration the link reads.
extern const std::array<std::string_view, 16> KnownModelVers;
bool IsKnownModelVers(std::string_view modelVers);

// "Функция " + name + "   ОШИБКИ:" in code page 1251.
std::string ExportHeader(std::string_view exportName);

// The session check: ErrCode := 0; with no session the header line, type 4
// code 403, and null. Then the version test against the model's row: 404
// and null when it fails. Otherwise the session's model row.
const ModelRow* CheckSession(std::string_view exportName);
// Only the first half: 403 when no session is open.
bool CheckSessionOpen(std::string_view exportName);

// Clears Port, Rate, ReopenRate, Model and Version; with flags also
// DiscountsInReport and LongBarCode.
void ClearSession(bool flags);

// Automation strings at the boundary: a null BSTR is the empty string.
std::string AnsiFromBstr(BSTR text);
// Frees what *var holds and stores a new string (code page 1251 text).
void StoreBstr(BSTR* var, std::string_view ansi);

}  // namespace ekvo

#include "link/session/session.h"

#include <algorithm>

#include "link/errors/errlog.h"
#include "link/link.h"
#include "platform/codepage.h"

namespace ekvo {

namespace {

constexpr std::string_view kVersions700_01[] = {"7101"};
constexpr std::string_view kVersions700_02[] = {"1B",   "2B",   "4B",   "7201", "7202", "7203",
                                                "7205", "7207", "7208", "7209", "7210"};
constexpr std::string_view kVersions700_03[] = {"1B", "5B", "7301"};
constexpr std::string_view kVersions800_01[] = {"72", "8101", "8102", "8103"};
constexpr std::string_view kVersions800_02[] = {"8201"};
constexpr std::string_view kVersions800_04[] = {"7B", "8401", "8402"};
constexpr std::string_view kVersions800_05[] = {"8B", "8501", "8502"};

// The accepted models in the order in which they are tested.
const ModelRow kModels[] = {
    {"700.01", Family::Ecr700_01, Channel::C, kVersions700_01},
    {"700.02", Family::Keys7x8x, Channel::B, kVersions700_02},
    {"700.03", Family::Keys7x8x, Channel::B, kVersions700_03},
    {"800.01", Family::Keys7x8x, Channel::B, kVersions800_01},
    {"800.02", Family::Ecr800_02, Channel::A, kVersions800_02},
    {"800.04", Family::Keys7x8x, Channel::B, kVersions800_04},
    {"800.05", Family::Keys7x8x, Channel::B, kVersions800_05},
};

}  // namespace

const std::array<std::string_view, 16> KnownModelVers = {
    "700.02+72-01", "700.02+72-02", "700.02+72-03", "700.02+72-05", "700.02+72-07", "700.02+72-08",
    "700.02+72-09", "700.02+72-10", "700.03+73-01", "800.01+81-01", "800.01+81-02", "800.01+81-03",
    "800.04+84-01", "800.04+84-02", "800.05+85-01", "800.05+85-02",
};

bool ModelRow::acceptsVersion(std::string_view version) const {
  return std::find(versions.begin(), versions.end(), version) != versions.end();
}

const ModelRow* FindModel(std::string_view code) {
  for (const ModelRow& row : kModels)
    if (row.code == code) return &row;
  return nullptr;
}

const ModelRow& FamilyRow(Family family) {
  for (const ModelRow& row : kModels)
    if (row.family == family) return row;
  return kModels[0];
}

bool IsKnownModelVers(std::string_view modelVers) {
  return std::find(KnownModelVers.begin(), KnownModelVers.end(), modelVers) != KnownModelVers.end();
}

std::string ExportHeader(std::string_view exportName) {
  return Ansi("Функция ") + std::string(exportName) + "   " + Ansi("ОШИБКИ:");
}

namespace {

void failCheck(std::string_view exportName, int16_t code) {
  LogLine(ExportHeader(exportName), true);
  LogError(4, code);
  link().errors.ErrCode = code;
}

}  // namespace

bool CheckSessionOpen(std::string_view exportName) {
  link().errors.ErrCode = 0;
  if (link().session.open()) return true;
  failCheck(exportName, 403);
  return false;
}

const ModelRow* CheckSession(std::string_view exportName) {
  if (!CheckSessionOpen(exportName)) return nullptr;
  const Session& s = link().session;
  const ModelRow* row = FindModel(s.Model);
  if (row == nullptr || !row->acceptsVersion(s.Version)) {
    failCheck(exportName, 404);
    return nullptr;
  }
  return row;
}

void ClearSession(bool flags) {
  Session& s = link().session;
  s.Port = 0;
  s.Rate = 0;
  s.ReopenRate = 0;
  s.Model.clear();
  s.Version.clear();
  if (flags) {
    s.DiscountsInReport = 0;
    s.LongBarCode = 0;
  }
}

std::string AnsiFromBstr(BSTR text) {
  if (text == nullptr) return {};
  return platform::utf16ToCp1251(std::u16string_view(text, SysStringLen(text)));
}

void StoreBstr(BSTR* var, std::string_view ansi) {
  if (var == nullptr) return;
  SysFreeString(*var);
  *var = nullptr;
  if (ansi.empty()) return;
  const std::u16string wide = platform::cp1251ToUtf16(ansi);
  *var = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

}  // namespace ekvo

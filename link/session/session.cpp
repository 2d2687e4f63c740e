/*
 * Gates the exports on a usable session and converts their strings. CheckSession first has
 * CheckSessionOpen clear ErrCode and look for an open session, then matches model and version
 * against the model table; either refusal goes through RefuseCall, which writes the report and
 * sets the code. The string helpers turn BSTRs into code page 1251 text and back.
 */
#include "ekvo/errors.h"
#include "link/session/session.h"

#include <algorithm>

#include "link/errors/errlog.h"
#include "link/link.h"
#include "platform/codepage.h"

namespace ekvo {

std::string ExportHeader(std::string_view exportName) {
  return Ansi("Функция ") + std::string(exportName) + "   " + Ansi("ОШИБКИ:");
}

bool RefuseCall(Link& l, std::string_view exportName, int16_t code) {
  StartReport(l.errors, ExportHeader(exportName));
  LogError(err::kTypeApplication, code);
  l.errors.ErrCode = code;
  return false;
}

bool CheckSessionOpen(Link& l, std::string_view exportName) {
  l.errors.ErrCode = 0;
  if (l.session.open()) return true;
  RefuseCall(l, exportName, err::kNoSession);
  return false;
}

const ModelRow* CheckSession(Link& l, std::string_view exportName) {
  if (!CheckSessionOpen(l, exportName)) return nullptr;
  const Session& s = l.session;
  const ModelRow* row = FindModel(s.Model);
  if (row == nullptr || !row->acceptsVersion(s.Version)) {
    RefuseCall(l, exportName, err::kUnknownModel);
    return nullptr;
  }
  return row;
}

void ClearSession(Session& s, bool flags) {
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
  // The length comes from the BSTR itself, so a zero character inside the text does not cut it
  // short.
  return platform::utf16ToCp1251(std::u16string_view(text, SysStringLen(text)));
}

void StoreBstr(BSTR* var, std::string_view ansi) {
  if (var == nullptr) return;
  SysFreeString(*var);
  *var = nullptr;
  // Empty text is stored as a null BSTR, which AnsiFromBstr reads back as empty.
  if (ansi.empty()) return;
  const std::u16string wide = platform::cp1251ToUtf16(ansi);
  *var = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
}

}  // namespace ekvo

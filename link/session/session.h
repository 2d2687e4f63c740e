// The session check with which every export but OpenSes, CloseSes,
// GetLastErr and GetLastErrorPath begins, and the helpers the exports
// share. The accepted models, versions and rates are the model table's
// (ekvo/models.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/bstr.h"
#include "ekvo/models.h"
#include "link/link.h"

namespace ekvo {

// "Функция " + name + "   ОШИБКИ:" in code page 1251.
std::string ExportHeader(std::string_view exportName);

// The session check: ErrCode := 0; with no session the header line, type 4
// code 403, and null. Then the version test against the model's row: 404
// and null when it fails. Otherwise the session's model row.
const ModelRow* CheckSession(Link& l, std::string_view exportName);
// Only the first half: 403 when no session is open.
bool CheckSessionOpen(Link& l, std::string_view exportName);

// A failure the export finds itself: its header, the type-4 description,
// ErrCode := code. Returns false.
bool RefuseCall(Link& l, std::string_view exportName, int16_t code);

// Clears Port, Rate, ReopenRate, Model and Version; with flags also
// DiscountsInReport and LongBarCode.
void ClearSession(Session& s, bool flags);

// Automation strings at the boundary: a null BSTR is the empty string.
std::string AnsiFromBstr(BSTR text);
// Frees what *var holds and stores a new string (code page 1251 text).
void StoreBstr(BSTR* var, std::string_view ansi);

}  // namespace ekvo

// GetLastErr, GetLastErrorPath, EkvoTakeLogFailure, EkvoUnwrittenReport and
// EkvoKeyErrorAnswer:
// reading the last error. None of them sets ErrCode or writes to the log.

#include <string>
#include <string_view>

#include "EkvoLink.h"
#include "link/errors/errlog.h"
#include "link/link.h"
#include "platform/codepage.h"

namespace {

// Frees what *var held and stores a new automation string.
void storeText(BSTR* var, const std::u16string& text) {
  SysFreeString(*var);
  *var = SysAllocStringLen(text.data(), static_cast<uint32_t>(text.size()));
}

}  // namespace

extern "C" {

EKVO_API void EKVO_STDCALL GetLastErr(BSTR* ErrText) {
  if (ErrText == nullptr) return;
  ekvo::Link& l = ekvo::link();
  ekvo::guardExportVoid(l.errors, [&] {
    storeText(ErrText, ekvo::platform::cp1251ToUtf16(ekvo::LastErrText(l.errors.ErrCode)));
  });
}

// The path is the file system's bytes (UTF-8), not a 1251 text: a folder
// named in any script comes out right.
EKVO_API void EKVO_STDCALL GetLastErrorPath(BSTR* Path) {
  if (Path == nullptr) return;
  ekvo::guardExportVoid(ekvo::link().errors, [&] { storeText(Path, ekvo::platform::utf8ToUtf16(ekvo::LastErrorFile())); });
}

EKVO_API uint8_t EkvoTakeLogFailure(BSTR* Text) {
  if (Text == nullptr) return 0;
  ekvo::Link& l = ekvo::link();
  return ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    std::string& failure = l.errors.LogFailure;
    if (failure.empty()) return 0;
    storeText(Text, ekvo::platform::utf8ToUtf16(failure));
    failure.clear();
    return 1;
  });
}

EKVO_API uint8_t EkvoUnwrittenReport(int32_t* Code, BSTR* Text) {
  if (Code == nullptr || Text == nullptr) return 0;
  ekvo::Link& l = ekvo::link();
  return ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    std::string lines;
    int32_t code = 0;
    if (!ekvo::takeUnwrittenReport(lines, code)) return 0;
    *Code = code;
    storeText(Text, ekvo::platform::cp1251ToUtf16(lines));
    return 1;
  });
}

EKVO_API uint8_t EkvoKeyErrorAnswer(BSTR* Answer) {
  if (Answer == nullptr) return 0;
  ekvo::Link& l = ekvo::link();
  return ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    const std::string& answer = l.errors.QuotedKeyAnswer;
    if (answer.empty()) return 0;
    storeText(Answer, ekvo::platform::cp1251ToUtf16(answer));
    return 1;
  });
}

}  // extern "C"

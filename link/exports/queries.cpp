// EcrType, RepState, GetEcrNumber and EcrCommand: the session check, then
// the driver of the session's family.
#include <array>
#include <string>

#include "EkvoLink.h"
#include "link/errors/errlog.h"
#include "link/families/driver.h"
#include "link/link.h"
#include "link/session/session.h"
#include "link/trace/trace.h"

extern "C" {

uint8_t EKVO_STDCALL EcrType(BSTR* ModelVers) {
  ekvo::trace::Call call("EcrType");
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    link().session.GoodsCursor = 0;
    const ModelRow* row = CheckSession("EcrType");
    if (row == nullptr) return 0;
    std::string text;
    if (!DriverOf(row->family).identify(text)) return 0;
    StoreBstr(ModelVers, text);
    return 1;
  }));
}

uint8_t EKVO_STDCALL RepState(uint8_t* Rep501, uint8_t* Rep502, uint8_t* Rep503) {
  ekvo::trace::Call call("RepState");
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    link().session.GoodsCursor = 0;
    const ModelRow* row = CheckSession("RepState");
    if (row == nullptr) return 0;
    std::array<uint8_t, 3> flags{};
    if (!DriverOf(row->family).reportFlags(flags)) return 0;
    if (Rep501 != nullptr) *Rep501 = flags[0];
    if (Rep502 != nullptr) *Rep502 = flags[1];
    if (Rep503 != nullptr) *Rep503 = flags[2];
    return 1;
  }));
}

void EKVO_STDCALL GetEcrNumber(BSTR* EcrNumber) {
  ekvo::trace::Call call("GetEcrNumber");
  ekvo::guardExportVoid([&] {
    using namespace ekvo;
    link().errors.ErrCode = 0;
    StoreBstr(EcrNumber, {});
    const ModelRow* row = CheckSession("GetEcrNumber");
    if (row == nullptr) return;
    std::string number;
    DriverOf(row->family).factoryNumber(number);
    StoreBstr(EcrNumber, number);
  });
}

uint8_t EKVO_STDCALL EcrCommand(BSTR Command) {
  ekvo::trace::Call call("EcrCommand", Command);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    const ModelRow* row = CheckSession("EcrCommand");
    if (row == nullptr) return 0;
    return DriverOf(row->family).command(AnsiFromBstr(Command)) ? 1 : 0;
  }));
}

}  // extern "C"

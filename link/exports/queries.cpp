// EcrType, RepState, GetEcrNumber and EcrCommand: the session check, then
// the driver of the session's family.
#include <array>
#include <string>

#include "EkvoLink.h"
#include "link/errors/errlog.h"
#include "link/families/family.h"
#include "link/link.h"
#include "link/session/session.h"
#include "link/trace/trace.h"

extern "C" {

// The driver fills a local text first, so ModelVers is written only after identify succeeds.
// GoodsCursor is reset before the session check, and so even by a refused call.
uint8_t EKVO_STDCALL EcrType(BSTR* ModelVers) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "EcrType");
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    l.session.GoodsCursor = 0;
    const ModelRow* row = CheckSession(l, "EcrType");
    if (row == nullptr) return 0;
    std::string text;
    if (!FamilyOf(*row).driver.identify(l, text)) return 0;
    StoreBstr(ModelVers, text);
    return 1;
  }));
}

uint8_t EKVO_STDCALL RepState(uint8_t* Rep501, uint8_t* Rep502, uint8_t* Rep503) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "RepState");
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    l.session.GoodsCursor = 0;
    const ModelRow* row = CheckSession(l, "RepState");
    if (row == nullptr) return 0;
    std::array<uint8_t, 3> flags{};
    if (!FamilyOf(*row).driver.reportFlags(l, flags)) return 0;
    // The flags come in report order: index 0 is 501, 1 is 502, 2 is 503. The caller may pass null
    // for one it does not want.
    if (Rep501 != nullptr) *Rep501 = flags[0];
    if (Rep502 != nullptr) *Rep502 = flags[1];
    if (Rep503 != nullptr) *Rep503 = flags[2];
    return 1;
  }));
}

void EKVO_STDCALL GetEcrNumber(BSTR* EcrNumber) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "GetEcrNumber");
  ekvo::guardExportVoid(l.errors, [&] {
    using namespace ekvo;
    l.errors.ErrCode = 0;
    // There is no return value to show failure. Clearing EcrNumber ahead of the session check
    // keeps a number from an earlier call from passing for this one.
    StoreBstr(EcrNumber, {});
    const ModelRow* row = CheckSession(l, "GetEcrNumber");
    if (row == nullptr) return;
    std::string number;
    // The result is not tested: number starts empty, so a driver that fills in nothing leaves the
    // output empty.
    FamilyOf(*row).driver.factoryNumber(l, number);
    StoreBstr(EcrNumber, number);
  });
}

// Hands the converted text to the driver without parsing it and, unlike EcrType and RepState, does
// not reset GoodsCursor.
uint8_t EKVO_STDCALL EcrCommand(BSTR Command) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "EcrCommand", Command);
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    const ModelRow* row = CheckSession(l, "EcrCommand");
    if (row == nullptr) return 0;
    return FamilyOf(*row).driver.command(l, AnsiFromBstr(Command)) ? 1 : 0;
  }));
}

}  // extern "C"

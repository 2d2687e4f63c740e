// EcrType, RepState, GetEcrNumber and EcrCommand: the session check, then
// the routine of the session's family.
#include <array>
#include <string>

#include "EkvoLink.h"
#include "link/errors/errlog.h"
#include "link/link.h"
#include "link/trace/trace.h"
#include "link/queries/queries.h"
#include "link/session/session.h"
#include "link/session/startup.h"

extern "C" {

// Asks the register for its model+version text on every call. A failed session check or family
// routine returns 0 before StoreBstr runs, so the caller's string stays as it was.
uint8_t EKVO_STDCALL EcrType(BSTR* ModelVers) {
  ekvo::trace::Call call("EcrType");
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    Session& s = link().session;
    // Reset ahead of the session check, so even a call refused for want of a session sets the
    // cursor back to 0.
    s.GoodsCursor = 0;
    const ModelRow* row = CheckSession("EcrType");
    if (row == nullptr) return 0;
    std::string text;
    switch (row->family) {
      case Family::Ecr700_01:
        if (!Ecr700_01(s.Port, s.Rate, text)) return 0;
        break;
      case Family::Ecr800_02:
        if (!Ecr800_02(s.Port, s.Rate, text)) return 0;
        break;
      case Family::Keys7x8x: {
        Identification id;
        if (!Ecr7x8x(id)) return 0;
        StoreIdentification(id);
        text = id.ModelVers;
        break;
      }
    }
    // A null ModelVers is accepted: StoreBstr then does nothing and the call still returns 1.
    StoreBstr(ModelVers, text);
    return 1;
  }));
}

uint8_t EKVO_STDCALL RepState(uint8_t* Rep501, uint8_t* Rep502, uint8_t* Rep503) {
  ekvo::trace::Call call("RepState");
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    Session& s = link().session;
    s.GoodsCursor = 0;
    const ModelRow* row = CheckSession("RepState");
    if (row == nullptr) return 0;
    uint8_t flags[3] = {0, 0, 0};
    switch (row->family) {
      case Family::Ecr700_01: {
        // The routine fills eight flags, but this export has room for three, so the other five are
        // dropped here.
        std::array<uint8_t, 8> all{};
        if (!RepState700_01(s.Port, s.Rate, all)) return 0;
        flags[0] = all[0];
        flags[1] = all[1];
        flags[2] = all[2];
        break;
      }
      case Family::Ecr800_02:
        // The register has no such query: nothing is asked and nothing logged.
        return 0;
      case Family::Keys7x8x:
        if (!RepState7x8x(flags[0], flags[1], flags[2])) return 0;
        break;
    }
    // The outputs are written only once the read has succeeded, so a refused or failed read leaves
    // the caller's bytes unchanged. Each pointer may be null on its own.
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
    // Emptied before the session check, so a refused call leaves a null string instead of an older
    // number. StoreBstr frees the old value, so the variable must hold null or a valid BSTR on
    // entry.
    StoreBstr(EcrNumber, {});
    const ModelRow* row = CheckSession("GetEcrNumber");
    if (row == nullptr) return;
    const Session& s = link().session;
    std::string number;
    switch (row->family) {
      case Family::Ecr700_01:
        // There is no result to test: a failure shows as an empty number, which StoreBstr turns
        // into null, and in ErrCode.
        GetEcrNmb700_01(number, s.Port, s.Rate);
        break;
      case Family::Ecr800_02:
        GetEcrNmb800_02(number, s.Port, s.Rate);
        break;
      case Family::Keys7x8x:
        GetEcrNmb7x8x(number);
        break;
    }
    StoreBstr(EcrNumber, number);
  });
}

uint8_t EKVO_STDCALL EcrCommand(BSTR Command) {
  ekvo::trace::Call call("EcrCommand", Command);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    const ModelRow* row = CheckSession("EcrCommand");
    if (row == nullptr) return 0;
    const Session& s = link().session;
    // A null Command becomes an empty string here and is not refused.
    const std::string command = AnsiFromBstr(Command);
    switch (row->family) {
      case Family::Ecr700_01:
        return EcrCmnd700_01(s.Port, s.Rate, command) ? 1 : 0;
      case Family::Ecr800_02:
        return EcrCmnd800_02(s.Port, s.Rate, command) ? 1 : 0;
      case Family::Keys7x8x:
        return EcrCmnd7x8x(command) ? 1 : 0;
    }
    return 0;
  }));
}

}  // extern "C"

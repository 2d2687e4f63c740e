// OpenSes, CloseSes and GetBarLen: the checks every family shares, then
// the start-up of the session's family.
#include <string>

#include "EkvoLink.h"
#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/link.h"
#include "link/trace/trace.h"
#include "link/session/session.h"
#include "link/families/driver.h"
#include "link/transport/channels.h"
#include "platform/host.h"

namespace ekvo {

namespace {

bool closeSession(std::string_view model, std::string_view version) {
  Link& l = link();
  l.errors.ErrCode = 0;
  l.session.DeviceVersion.clear();
  const ModelRow* row = FindModel(model);
  if (row == nullptr) return false;
  if (!row->acceptsVersion(version)) return RefuseCall("CloseSes", err::kUnknownModel);
  // Every channel closes the one open port, whatever family opened it.
  const bool closed = CloseChannel(ChannelOf(row->family));
  if (closed) {
    ClearSession(false);
    // assign(1, '-') rather than = "-": g++ 12 at -O2 takes the literal's
    // copy for an overlapping one (a false -Wrestrict).
    l.session.KeyPassword.assign(1, '-');
  }
  return closed;
}

bool refuse(std::string_view header, int16_t code, bool clearFlags) {
  LogLine(header, true);
  LogError(err::kTypeApplication, code);
  link().errors.ErrCode = code;
  ClearSession(clearFlags);
  return false;
}

bool openSession(int32_t ncom, int32_t rate, const std::string& model, const std::string& version) {
  Link& l = link();
  Session& s = l.session;
  l.errors.ErrCode = 0;

  // A re-open keeps the version text already read from the register; only
  // an explicit CloseSes by the caller discards it.
  const std::string deviceVersion = s.DeviceVersion;
  closeSession(model, version);
  s.DeviceVersion = deviceVersion;
  s.LongBarCode = 0;

  const std::string header = ExportHeader("OpenSes");
  if (!PortInRange(ncom)) return refuse(header, err::kBadArguments, true);
  const ModelRow* row = FindModel(model);
  if (row == nullptr) return refuse(header, err::kUnknownModel, true);

  const OpenRules rules = DriverOf(row->family).openRules();
  if (!row->acceptsVersion(version)) return refuse(header, err::kUnknownModel, rules.clearFlagsOnError);
  if (!row->acceptsRate(rate))
    return refuse(rules.bareRateHeader ? Ansi("ОШИБКИ:") : header, err::kBadArguments, rules.clearFlagsOnError);

  // A port that cannot be opened fails with no error code and no report.
  if (OpenChannel(ChannelOf(row->family), ncom, rate) == 0) {
    ClearSession(rules.clearFlagsOnError);
    return false;
  }
  s.Port = ncom;
  s.Rate = rate;
  s.ReopenRate = rate;
  s.Model = model;
  s.Version = version;

  return DriverOf(row->family).start(*row);
}

}  // namespace

}  // namespace ekvo

extern "C" {

uint8_t EKVO_STDCALL OpenSes(int32_t ncom, int32_t rate, BSTR EcrModel, BSTR EcrVers) {
  ekvo::trace::Call call("OpenSes", ncom, rate, EcrModel, EcrVers);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    return ekvo::openSession(ncom, rate, ekvo::AnsiFromBstr(EcrModel), ekvo::AnsiFromBstr(EcrVers)) ? 1 : 0;
  }));
}

uint8_t EKVO_STDCALL CloseSes(BSTR EcrModel, BSTR EcrVers) {
  ekvo::trace::Call call("CloseSes", EcrModel, EcrVers);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    return ekvo::closeSession(ekvo::AnsiFromBstr(EcrModel), ekvo::AnsiFromBstr(EcrVers)) ? 1 : 0;
  }));
}

uint8_t EKVO_STDCALL GetBarLen(int32_t* CodeLen) {
  return ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    ekvo::Link& l = ekvo::link();
    l.errors.ErrCode = 0;
    if (!l.session.open()) {
      ekvo::LogLine(ekvo::ExportHeader("GetBarLen"), true);
      ekvo::LogError(ekvo::err::kTypeApplication, ekvo::err::kNoSession);
      l.errors.ErrCode = ekvo::err::kNoSession;
      return 0;
    }
    if (CodeLen != nullptr) *CodeLen = l.session.LongBarCode == 1 ? 18 : 13;
    return 1;
  });
}

void EkvoSetMessageHandler(EkvoMessageHandler Handler, void* Context) {
  ekvo::platform::setMessageHandler(Handler, Context);
}

}  // extern "C"

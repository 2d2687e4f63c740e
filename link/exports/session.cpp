// OpenSes, CloseSes and GetBarLen: the checks every family shares, then
// the start-up of the session's family.
#include <string>

#include "EkvoLink.h"
#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/link.h"
#include "link/trace/trace.h"
#include "link/session/session.h"
#include "link/families/family.h"
#include "link/transport/channels.h"
#include "platform/host.h"

namespace ekvo {

namespace {

bool closeSession(Link& l, std::string_view model, std::string_view version) {
  l.errors.ErrCode = 0;
  l.session.DeviceVersion.clear();
  const ModelRow* row = FindModel(model);
  if (row == nullptr) return false;
  if (!row->acceptsVersion(version)) return RefuseCall(l, "CloseSes", err::kUnknownModel);
  // Every channel closes the one open port, whatever family opened it.
  const bool closed = CloseChannel(PortOf(l), FamilyOf(*row).channel);
  if (closed) {
    ClearSession(l.session, false);
    // assign(1, '-') rather than = "-": g++ 12 at -O2 takes the literal's
    // copy for an overlapping one (a false -Wrestrict).
    l.session.KeyPassword.assign(1, '-');
  }
  return closed;
}

bool refuse(Link& l, std::string_view header, int16_t code, bool clearFlags) {
  StartReport(l.errors, header);
  LogError(err::kTypeApplication, code);
  l.errors.ErrCode = code;
  ClearSession(l.session, clearFlags);
  return false;
}

bool openSession(Link& l, int32_t ncom, int32_t rate, const std::string& model, const std::string& version) {
  Session& s = l.session;
  l.errors.ErrCode = 0;

  // A re-open keeps the version text already read from the register; only
  // an explicit CloseSes by the caller discards it.
  const std::string deviceVersion = s.DeviceVersion;
  closeSession(l, model, version);
  s.DeviceVersion = deviceVersion;
  s.LongBarCode = 0;

  const std::string header = ExportHeader("OpenSes");
  if (!PortInRange(ncom)) return refuse(l, header, err::kBadArguments, true);
  const ModelRow* row = FindModel(model);
  if (row == nullptr) return refuse(l, header, err::kUnknownModel, true);

  const OpenRules rules = FamilyOf(*row).driver.openRules();
  if (!row->acceptsVersion(version)) return refuse(l, header, err::kUnknownModel, rules.clearFlagsOnError);
  if (!row->acceptsRate(rate))
    return refuse(l, rules.bareRateHeader ? Ansi("ОШИБКИ:") : header, err::kBadArguments, rules.clearFlagsOnError);

  // A port that cannot be opened fails with no error code and no report.
  if (OpenChannel(PortOf(l), FamilyOf(*row).channel, ncom, rate) == 0) {
    ClearSession(s, rules.clearFlagsOnError);
    return false;
  }
  // A new session may be another register: what the last one showed of
  // its sequence bytes is not this one's.
  l.channel.SeqEchoes = 0;
  s.Port = ncom;
  s.Rate = rate;
  s.ReopenRate = rate;
  s.Model = model;
  s.Version = version;

  return FamilyOf(*row).driver.start(l, *row);
}

}  // namespace

}  // namespace ekvo

extern "C" {

uint8_t EKVO_STDCALL OpenSes(int32_t ncom, int32_t rate, BSTR EcrModel, BSTR EcrVers) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "OpenSes", ncom, rate, EcrModel, EcrVers);
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    return ekvo::openSession(l, ncom, rate, ekvo::AnsiFromBstr(EcrModel), ekvo::AnsiFromBstr(EcrVers)) ? 1 : 0;
  }));
}

uint8_t EKVO_STDCALL CloseSes(BSTR EcrModel, BSTR EcrVers) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "CloseSes", EcrModel, EcrVers);
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    return ekvo::closeSession(l, ekvo::AnsiFromBstr(EcrModel), ekvo::AnsiFromBstr(EcrVers)) ? 1 : 0;
  }));
}

uint8_t EKVO_STDCALL GetBarLen(int32_t* CodeLen) {
  ekvo::Link& l = ekvo::link();
  return ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    l.errors.ErrCode = 0;
    if (!l.session.open()) {
      ekvo::StartReport(l.errors, ekvo::ExportHeader("GetBarLen"));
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

// Placeholder until the binary frame exchange exists: the 800.02 password
// cannot be read yet, so a session of that model is never completed.
#include "link/errors/errlog.h"
#include "link/link.h"
#include "link/session/session.h"
#include "link/session/startup.h"

namespace ekvo {

bool GetPSW800_02(int32_t, int32_t, int32_t&) {
  LogLine(ExportHeader("OpenSes"), true);
  LogError(4, 405);
  link().errors.ErrCode = 405;
  return false;
}

}  // namespace ekvo

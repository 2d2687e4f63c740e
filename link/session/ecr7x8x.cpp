// Placeholder until the keyboard-command exchange exists: a register of
// this family cannot be identified yet, so its session is never completed.
#include "link/errors/errlog.h"
#include "link/link.h"
#include "link/session/session.h"
#include "link/session/startup.h"

namespace ekvo {

bool Ecr7x8x(Identification&) {
  LogLine(ExportHeader("OpenSes"), true);
  LogError(4, 405);
  link().errors.ErrCode = 405;
  return false;
}

}  // namespace ekvo

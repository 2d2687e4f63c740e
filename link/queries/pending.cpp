// Placeholders for the family routines that are not written yet: each
// refuses with "function not available for this version" (405) so that no
// caller is told a success that did not happen. Remove a placeholder when
// its routine lands.
#include "link/errors/errlog.h"
#include "link/link.h"
#include "link/queries/queries.h"
#include "link/session/session.h"

namespace ekvo {

namespace {

bool notYet(std::string_view name) {
  LogLine(ExportHeader(name), true);
  LogError(4, 405);
  link().errors.ErrCode = 405;
  return false;
}

}  // namespace

bool RepState7x8x(uint8_t&, uint8_t&, uint8_t&) { return notYet("RepState"); }
void GetEcrNmb7x8x(std::string&) { notYet("GetEcrNumber"); }
bool EcrCmnd7x8x(std::string_view) { return notYet("EcrCommand"); }

}  // namespace ekvo

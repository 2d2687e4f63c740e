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

bool Ecr700_01(int32_t, int32_t, std::string&) { return notYet("EcrType"); }
bool Ecr800_02(int32_t, int32_t, std::string&) { return notYet("EcrType"); }
bool RepState700_01(int32_t, int32_t, std::array<uint8_t, 8>&) { return notYet("RepState"); }
bool RepState7x8x(uint8_t&, uint8_t&, uint8_t&) { return notYet("RepState"); }
void GetEcrNmb700_01(std::string&, int32_t, int32_t) { notYet("GetEcrNumber"); }
void GetEcrNmb800_02(std::string&, int32_t, int32_t) { notYet("GetEcrNumber"); }
void GetEcrNmb7x8x(std::string&) { notYet("GetEcrNumber"); }
bool EcrCmnd700_01(int32_t, int32_t, std::string_view) { return notYet("EcrCommand"); }
bool EcrCmnd800_02(int32_t, int32_t, std::string_view) { return notYet("EcrCommand"); }
bool EcrCmnd7x8x(std::string_view) { return notYet("EcrCommand"); }

}  // namespace ekvo

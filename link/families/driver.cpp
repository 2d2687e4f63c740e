/*
 * Picks the driver for a register family; Keys7x8x and values without a case get the keyboard
 * driver.
 */
#include "link/families/driver.h"

namespace ekvo {

const FamilyDriver& DriverOf(Family family) {
  switch (family) {
    case Family::Ecr700_01:
      return Ecr700_01Driver();
    case Family::Ecr800_02:
      return Ecr800_02Driver();
    case Family::Keys7x8x:
      break;
  }
  return Keys7x8xDriver();
}

}  // namespace ekvo

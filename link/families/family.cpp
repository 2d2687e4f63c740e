/*
 * Maps a family to its descriptor; Keys7x8x and a value matching no case both end at the
 * keyboard-command family.
 */
#include "link/families/family.h"

namespace ekvo {

const FamilyDescriptor& FamilyOf(Family family) {
  switch (family) {
    case Family::Ecr700_01:
      return Ecr700_01Family();
    case Family::Ecr800_02:
      return Ecr800_02Family();
    case Family::Keys7x8x:
      break;
  }
  return Keys7x8xFamily();
}

}  // namespace ekvo

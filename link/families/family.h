// What the shared code needs to know of a register family, in one
// descriptor that each family keeps in its own folder beside its driver:
// the channel its port opens as, the rules of its frames and its key frame
// (the binary families), the writer of its error descriptions and its
// driver. The exports find it from the session's model row.
#pragma once

#include <cstdint>
#include <string_view>

#include "ekvo/models.h"
#include "link/families/driver.h"
#include "link/transport/channels.h"
#include "link/transport/frame_codec.h"

namespace ekvo {

// The frame a binary register takes a key in: its command byte, the answer
// it may carry, and whether data in the answer means the key was refused.
struct KeyFrame {
  uint8_t command;
  int32_t answerLen;
  bool dataRefuses;
};

struct FamilyDescriptor {
  Family family;
  Channel channel;
  // The binary families' frame exchange and key frame; null for the
  // keyboard-command family, which speaks no frames.
  const frame::FrameRules* frameRules;
  const KeyFrame* keyFrame;
  // The binary families' writer of an error description (LogError or
  // LogError800_02); null for the keyboard-command family.
  void (*logError)(uint8_t errType, int16_t code, std::string_view detail);
  const FamilyDriver& driver;
};

const FamilyDescriptor& FamilyOf(Family family);
inline const FamilyDescriptor& FamilyOf(const ModelRow& row) { return FamilyOf(row.family); }

// The three, each defined beside its family's driver.
const FamilyDescriptor& Ecr700_01Family();
const FamilyDescriptor& Ecr800_02Family();
const FamilyDescriptor& Keys7x8xFamily();

}  // namespace ekvo

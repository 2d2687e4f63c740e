// The state of the link: the session record, the channel state, the error
// state and the caches of the goods read-out, in one context (Link). The
// exports behave as one process-wide session: only they take the process's
// context (the function link below) and pass it down. The drivers and
// routines take the Link they work on, transport only its port and line
// (LinkPort, FrameLine, KeyLine), the trace what it writes. Every record
// takes its load value when the library is loaded; unloading frees the
// texts and closes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/errors/errlog.h"
#include "link/transport/channels.h"

namespace ekvo {

// The one session with a register. Texts are code page 1251.
struct Session {
  int32_t Port = 0;
  int32_t Rate = 0;
  int32_t ReopenRate = 0;
  std::string Model;
  std::string Version;
  std::string ModelVers;
  std::string DeviceVersion;
  std::string KeyPassword = "-";
  uint8_t DiscountsInReport = 0;
  uint8_t LongBarCode = 0;
  uint8_t ConfigFlags = 0;
  int32_t GoodsCapacity = 0;
  int32_t NameLength = 0;
  int32_t DeptNameLength = 0;
  int32_t GoodsCursor = 0;
  int32_t Attempts = 1;

  bool open() const { return !Model.empty() && !Version.empty(); }
};

// The keyboard-family goods read-out keeps the register's configuration
// (K928) and department table (K920) between calls; a flag is set only
// after a good answer and both are cleared whenever channel B closes.
inline constexpr size_t kGoodsCacheSize = 600;
struct GoodsCache {
  bool ConfigCached = false;
  bool DeptCached = false;
  std::array<uint8_t, kGoodsCacheSize> ConfigCache{};
  std::array<uint8_t, kGoodsCacheSize> DeptCache{};
  // Bytes of the last answer stored in each (closing CR included).
  int32_t ConfigLength = 0;
  int32_t DeptLength = 0;
};

struct Link {
  Session session;
  ChannelState channel;
  ErrorState errors;
  GoodsCache goods;
  char DecimalSeparator = ',';
  // The last SetGoods of a keyboard register was taken only through the
  // field-by-field commands, which set price, quantity and single sale and
  // leave name, code and department as the register had them.
  bool LastSetByFields = false;

  Link() = default;
  Link(Link&&) = default;
  Link& operator=(Link&&) = default;
  ~Link();
};

// The instance of this process. In the library only the exports call it.
Link& link();

// The link's port as transport takes it: a close of channel B clears the
// keyboard-family goods caches.
LinkPort PortOf(Link& l);

// Puts every record back to its load value as if the library had just been
// loaded; an open port is closed (for tests that reuse a process).
void resetLinkToLoadState();

// The decimal separator of the user's locale, read at load.
char DecimalSeparator();

}  // namespace ekvo

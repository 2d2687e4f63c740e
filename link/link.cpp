#include "link/link.h"

#include "platform/host.h"

namespace ekvo {

namespace {

Link makeLoaded() {
  Link l;
  const char sep = platform::localeDecimalSeparator();
  l.DecimalSeparator = sep != 0 ? sep : ',';
  return l;
}

Link& instance() {
  static Link l = makeLoaded();
  return l;
}

// Load values are taken when the library is loaded, not at the first call.
[[maybe_unused]] const bool loaded = (instance(), true);

}  // namespace

Link& link() { return instance(); }

char DecimalSeparator() { return instance().DecimalSeparator; }

LinkPort PortOf(Link& l) {
  return {l.channel, [&goods = l.goods] {
            goods.ConfigCached = false;
            goods.DeptCached = false;
          }};
}

// The port left open when the library is unloaded: kept here, so it stays
// the process's (and is no leak) until the process ends.
platform::SerialDevice* portLeftOpen = nullptr;

Link::~Link() {
  // Unloading the library closes nothing: an open port stays with the
  // process until it ends.
  if (channel.PortHandle) portLeftOpen = channel.PortHandle.release();
}

void resetLinkToLoadState() {
  Link& l = instance();
  l.channel.PortHandle.reset();
  l = makeLoaded();
}

}  // namespace ekvo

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

Link::~Link() {
  // Unloading the library closes nothing: an open port stays with the
  // process until it ends.
  (void)channel.PortHandle.release();
}

void resetLinkToLoadState() {
  Link& l = instance();
  l.channel.PortHandle.reset();
  l = makeLoaded();
}

}  // namespace ekvo

// Host services other than the serial line: clock, sleeps, priority, the
// message box, locale separators and the log directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ekvo::platform {

// Milliseconds on a monotonic clock.
uint64_t tickMs();
// Sleeps the calling thread.
void sleepMs(int ms);

// What BoostPriority changed, so that RestorePriority can put it back.
struct SavedPriority {
  bool schedulingChanged = false;
  int policy = 0;
  int schedPriority = 0;
  bool niceChanged = false;
  int nice = 0;
};
// Tries once the strongest raise the process is allowed: real-time
// scheduling of the calling thread, else a lower nice value. Refusal is not
// an error; nothing is changed then.
SavedPriority boostPriority();
void restorePriority(const SavedPriority& saved);

// Shows a message to the operator. The text is UTF-8. The default writes it
// as one line to standard error and returns at once; a host may install its
// own handler.
using MessageHandler = void (*)(const char* utf8Text, void* context);
void setMessageHandler(MessageHandler handler, void* context);
void showMessage(std::string_view utf8Text);

// Separators of the user's locale (LC_ALL, LC_NUMERIC, LC_TIME, LANG), read
// with newlocale without touching the process locale. Zero when the locale
// gives none.
char localeDecimalSeparator();
char localeDateSeparator();
char localeTimeSeparator();

// The directory for the error logs with its trailing "/": $EKVO_LOG_DIR when
// set, else the directory of the host program's executable.
std::string logDirectory();

}  // namespace ekvo::platform

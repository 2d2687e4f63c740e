// Error codes, the two error log files and the writers that describe an
// error in Russian. Texts handed to the log are code page 1251.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ekvo {

// Raised inside the library when a log file cannot be created, opened or
// written. Exports catch it at their boundary (see guardExport).
class LogWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "EcrOffline.LastError" and the daily "EcrOffline.<date>.error" in the log
// directory.
std::string LastErrorFile();
std::string DailyErrorFile();

// Appends text to the last-error file and then to the daily file; startNew
// deletes the last-error file first. Throws LogWriteError.
void LogLine(std::string_view text, bool startNew = false);

// The three writers: type line, code line(s), the error answer of a
// keyboard register (LogKeyError), the detail and the closing underscores.
void LogError(uint8_t errType, int16_t code, std::string_view detail = {});
void LogError800_02(uint8_t errType, int16_t code, std::string_view detail = {});
void LogKeyError(uint8_t errType, int16_t code, std::string_view detail = {});

// The status-byte and result-byte lines, 700.01 and 800.02 meanings.
enum class ByteMeanings { Ecr700_01, Ecr800_02 };
void LogStatusByte(int16_t code, ByteMeanings meanings);
void LogResultByte(int16_t code, ByteMeanings meanings);

// The text GetLastErr gives for an error code: the decimal number, or for
// a negative code "-" and the numbers of the set status bits.
std::string LastErrText(int32_t code);

// Converts a UTF-8 literal of the source to the code page of the log.
std::string Ansi(std::string_view utf8);

// Runs the body of an export: a LogWriteError (or any other exception) ends
// it with failure, and its text is kept for EkvoTakeLogFailure.
template <class R, class F>
R guardExport(R failure, F&& body) noexcept;

void keepLogFailure(const char* what) noexcept;

template <class R, class F>
R guardExport(R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    keepLogFailure(e.what());
  } catch (...) {
    keepLogFailure("unknown failure");
  }
  return failure;
}

}  // namespace ekvo

namespace ekvo {

template <class F>
void guardExportVoid(F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    keepLogFailure(e.what());
  } catch (...) {
    keepLogFailure("unknown failure");
  }
}

}  // namespace ekvo

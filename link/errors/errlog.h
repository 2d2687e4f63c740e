// Error codes, the two error log files and the writers that describe an
// error in Russian. Texts handed to the log are code page 1251. What the
// writers read and keep of the link's error state they are given
// (ErrorState, part of the link's context).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ekvo {

// The error state of the link.
struct ErrorState {
  int32_t ErrCode = 0;
  std::string KeyErrorAnswer;
  // The register's error answer that the last report quotes ("Код ошибки
  // ЭККА = ..."); empty when it quotes none.
  std::string QuotedKeyAnswer;
  // Text of the last failure to write the log files (UTF-8), until a host
  // takes it.
  std::string LogFailure;
};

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
// The first line of a new report (LogLine with startNew): the register's
// answer that the last report quoted is no longer quoted.
void StartReport(ErrorState& errors, std::string_view firstLine);

// The three writers: type line, code line(s), the error answer of a
// keyboard register (LogKeyError: errors.KeyErrorAnswer, which it notes as
// quoted), the detail and the closing underscores.
void LogError(uint8_t errType, int16_t code, std::string_view detail = {});
void LogError800_02(uint8_t errType, int16_t code, std::string_view detail = {});
void LogKeyError(ErrorState& errors, uint8_t errType, int16_t code, std::string_view detail = {});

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
// it with failure, and its text is kept in errors for EkvoTakeLogFailure.
template <class R, class F>
R guardExport(ErrorState& errors, R failure, F&& body) noexcept;

void keepLogFailure(ErrorState& errors, const char* what) noexcept;

template <class R, class F>
R guardExport(ErrorState& errors, R failure, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    keepLogFailure(errors, e.what());
  } catch (...) {
    keepLogFailure(errors, "unknown failure");
  }
  return failure;
}

}  // namespace ekvo

namespace ekvo {

template <class F>
void guardExportVoid(ErrorState& errors, F&& body) noexcept {
  try {
    body();
  } catch (const std::exception& e) {
    keepLogFailure(errors, e.what());
  } catch (...) {
    keepLogFailure(errors, "unknown failure");
  }
}

}  // namespace ekvo

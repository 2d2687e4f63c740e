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
  // The last keyboard exchange heard only noise on the line, no line of a
  // register (a register at another rate): its report says so.
  bool KeyLineNoise = false;
  // The last keyboard exchange found the connection closed by the network
  // line's converter: the report's line that says so (UTF-8), else empty.
  std::string KeyLineHangUp;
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
// deletes the last-error file first. Throws LogWriteError; inside an export
// the throw waits for the end of the report (ExportLogScope).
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

// A report whose lines cannot be written inside an export is still made
// whole in memory: the first failed write stops the writing, the rest of the
// report's lines are only kept, and the description writer that closes the
// report then raises LogWriteError as the failed write would have. So the
// routine stops where it always stopped, and the host can still be told
// what the report said (EkvoUnwrittenReport). Outside an export a failed
// write raises at once.
class ExportLogScope {
 public:
  explicit ExportLogScope(ErrorState& errors) noexcept;
  ~ExportLogScope();
  ExportLogScope(const ExportLogScope&) = delete;
  ExportLogScope& operator=(const ExportLogScope&) = delete;
  // The failed write of this export that no writer raised (a report with
  // no description, such as a single line); null when there was none.
  const char* pendingFailure();

 private:
  ErrorState& errors_;
  bool outerPending_;
  std::string outerFailure_;
  std::string lost_;
};

// Called by the description writers at the end of a report: raises the
// report's failed write, keeping the report and its code for
// EkvoUnwrittenReport.
void finishReport(int32_t code);

// The last report that could not be written (code page 1251 lines joined by
// LF) and the code it describes; false when there is none. Taken once.
bool takeUnwrittenReport(std::string& lines, int32_t& code) noexcept;

// Runs the body of an export: a LogWriteError (or any other exception) ends
// it with failure, and its text is kept in errors for EkvoTakeLogFailure.
template <class R, class F>
R guardExport(ErrorState& errors, R failure, F&& body) noexcept;

void keepLogFailure(ErrorState& errors, const char* what) noexcept;

template <class R, class F>
R guardExport(ErrorState& errors, R failure, F&& body) noexcept {
  try {
    ExportLogScope scope(errors);
    R result = body();
    if (const char* lost = scope.pendingFailure()) {
      keepLogFailure(errors, lost);
      return failure;
    }
    return result;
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
    ExportLogScope scope(errors);
    body();
    if (const char* lost = scope.pendingFailure()) keepLogFailure(errors, lost);
  } catch (const std::exception& e) {
    keepLogFailure(errors, e.what());
  } catch (...) {
    keepLogFailure(errors, "unknown failure");
  }
}

}  // namespace ekvo

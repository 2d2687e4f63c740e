// The link's error codes and error types, as named constants. The codes
// are what ErrCode holds after a failure and what GetLastErr gives as text;
// the type travels with a code to the log writers and picks the type line.
// Header-only: the tools read the same names.
#pragma once

#include <cstdint>

namespace ekvo::err {

// ---- error types

inline constexpr uint8_t kTypeStatus = 1;       // non-zero device status byte
inline constexpr uint8_t kTypeResult = 2;       // non-zero result byte of the operation
inline constexpr uint8_t kTypeInterface = 3;    // interface errors
inline constexpr uint8_t kTypeApplication = 4;  // errors of the calling program
inline constexpr uint8_t kTypeExchange = 5;     // data exchange errors
inline constexpr uint8_t kTypeControl = 6;      // found by an additional check

// ---- interface errors (type 3)

inline constexpr int16_t kBadCommandLength = 301;  // wrong length of a command for the register
inline constexpr int16_t kPortNotOpen = 302;       // the serial port cannot be opened

// ---- application errors (type 4)

inline constexpr int16_t kBadArguments = 401;        // wrong arguments for the function
inline constexpr int16_t kFiscalPrintLock = 402;     // in the message tables only
inline constexpr int16_t kNoSession = 403;           // no session is open
inline constexpr int16_t kUnknownModel = 404;        // unknown model or version
inline constexpr int16_t kNotForVersion = 405;       // the function is not for this version

// ---- exchange errors (type 5)

inline constexpr int16_t kWriteFailed = 501;     // I/O error sending the command
inline constexpr int16_t kNoAck = 502;           // I/O error waiting for ACK or NAK (register off?)
inline constexpr int16_t kNak = 503;             // the register answered NAK
inline constexpr int16_t kNoSynOrDle = 504;      // I/O error waiting for SYN or the leading DLE
inline constexpr int16_t kStxReadFailed = 505;   // I/O error waiting for STX
inline constexpr int16_t kNoStx = 506;           // no STX came
inline constexpr int16_t kReadFailed = 507;      // I/O error reading the answer's data
inline constexpr int16_t kNoEtx = 508;           // no ETX came
inline constexpr int16_t kBadChecksum = 509;     // wrong checksum of the register's frame
inline constexpr int16_t kNoLeadingDle = 510;    // no leading DLE came
inline constexpr int16_t kBufferOverflow = 511;  // the answer overflowed the receive buffer
inline constexpr int16_t kTimeout = 513;         // the operation timed out (no line to the register?)

// ---- additional control (type 6)

inline constexpr int16_t kSumNotRegistered = 601;  // in the message tables only

// ---- keyboard-command family (type 2, the family's own numbering)

inline constexpr int16_t kKeyModelVersRead = 1;    // reading the model+version failed
inline constexpr int16_t kKeyUnknownModelVers = 2; // unknown model+version
inline constexpr int16_t kKeyConfigRead = 3;       // reading the configuration (K928) failed
inline constexpr int16_t kKeyIndicatorRead = 4;    // reading the discount/mark-up indicator failed
inline constexpr int16_t kKeyReportFlagsRead = 5;  // reading the report indicators failed
inline constexpr int16_t kKeyArticleRead = 6;      // reading an article (K925) failed
inline constexpr int16_t kKeyDeptRead = 7;         // reading the department table (K920) failed
inline constexpr int16_t kKeyNoDiscounts = 8;      // GetGdsDM7x8x is not for this version
inline constexpr int16_t kKeyPasswordRead = 9;     // reading the command password failed
inline constexpr int16_t kKeyProgramFailed = 10;   // programming the article failed
inline constexpr int16_t kKeyZapFailed = 11;       // deleting an article failed
inline constexpr int16_t kKeyReportsPending = 12;  // not every Z-report is printed: no deletion
inline constexpr int16_t kKeyDeleteFailed = 13;    // deleting the goods base (K511) failed
inline constexpr int16_t kKeyCommandFailed = 14;   // the keyboard command failed
// The step the report of a failed factory-number read names; the writer has
// no line for it (the fallback line), and ErrCode gets kKeyArticleRead.
inline constexpr int16_t kKeyFactoryNumberStep = 15;

// ---- result bytes of the binary registers (type 2) that the tools act on

// Model 700.01.
inline constexpr int16_t kResult700NoData = 1;        // no data blocks
inline constexpr int16_t kResult700NotFound = 17;     // article not found
inline constexpr int16_t kResult700BaseNotEmpty = 22; // the goods base must be empty (load command)
inline constexpr int16_t kResult700NoInfo = 56;       // the information asked for is not there
// Model 800.02.
inline constexpr int16_t kResult800NoData = 1;        // no data blocks
inline constexpr int16_t kResult800NoSuchCode = 10;   // no article with that goods code

// The line of an error report (in UTF-8, before the count) that says
// frames came during a time-out, none of them the answer to the command.
inline constexpr const char* kSkippedFramesLine = "Пришли кадры, не являющиеся ответом на команду: ";
// The line of an error report (in UTF-8, before the converter's words in
// quotes, when it said some) that says the converter of a network line
// closed or reset the connection.
inline constexpr const char* kConverterClosedLine = "Преобразователь закрыл соединение";
// The line of a keyboard register's error report (in UTF-8) that says
// only noise came on the line, bytes that formed no line of the register.
inline constexpr const char* kNoiseOnlyLine = "С линии пришли только помехи, ни одной строки ЭККА";

}  // namespace ekvo::err

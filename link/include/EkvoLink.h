/*
 * EkvoLink: the link between shop software and an electronic cash register
 * over a serial line.
 *
 * One session with one register per process. Every export returns at once
 * with its result (no export raises a C++ exception); on failure the error
 * code is left for GetLastErr and a description in Russian is written to two
 * files in the log directory (the host program's directory, or
 * $EKVO_LOG_DIR): "EcrOffline.LastError" with the latest failure only and a
 * daily "EcrOffline.<dd.mm.yy>.error". The exports must be called one at a
 * time, from one thread.
 *
 * Strings are automation strings (BSTR, allocated by libAutomation.so);
 * a null BSTR is the empty string. An output string variable is freed and
 * replaced by a new string of that allocator.
 *
 * Error codes: 0 success; 1..14 keyboard-family step failures; 1..255 a
 * result byte of the register; 301 bad command length; 302 the port cannot
 * be opened; 401 bad arguments; 403 no session; 404 unknown model or
 * version; 501..513 exchange errors; negative: the register's status bits.
 */
#ifndef EKVOLINK_H
#define EKVOLINK_H

#include <stdint.h>

#include "automation/bstr.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(EKVO_BUILDING_LINK)
#define EKVO_API __attribute__((visibility("default")))
#else
#define EKVO_API
#endif
/* The calling convention of the design; x86-64 Linux has only one. */
#define EKVO_STDCALL

/* ---- Session ---------------------------------------------------------- */

/*
 * OpenSes: opens the session with the register of model EcrModel ("700.01",
 * "700.02", "700.03", "800.01", "800.02", "800.04", "800.05") and firmware
 * version EcrVers on serial port ncom (1..18) at rate baud. Any open session
 * is closed first. Models 800.02 and the keyboard-command models talk to the
 * register before succeeding (password; model, version and configuration).
 * Returns non-zero on success. Errors: 401 (port or rate), 404 (model or
 * version), the register's errors; a port that cannot be opened fails with
 * no error code.
 */
EKVO_API uint8_t EKVO_STDCALL OpenSes(int32_t ncom, int32_t rate, BSTR EcrModel, BSTR EcrVers);

/*
 * CloseSes: closes the open port and clears the session. Any valid
 * model+version pair closes whatever is open. Returns non-zero on success;
 * 404 for a version outside the model's list; an unknown model fails
 * silently with error code 0.
 */
EKVO_API uint8_t EKVO_STDCALL CloseSes(BSTR EcrModel, BSTR EcrVers);

/* ---- Errors ------------------------------------------------------------ */

/*
 * GetLastErr: *ErrText := the last error code as text ("0", "14", "513";
 * for the register's status bits "-" and the bit numbers, e.g. "-12").
 */
EKVO_API void EKVO_STDCALL GetLastErr(BSTR* ErrText);

/* GetLastErrorPath: *Path := the full path of the last-error file. */
EKVO_API void EKVO_STDCALL GetLastErrorPath(BSTR* Path);

/* ---- Device queries ---------------------------------------------------- */

/*
 * EcrType: *ModelVers := the register's model+version text. Written only on
 * success. Errors: 403 (no session), 404, exchange and register errors,
 * 1..4 (keyboard-command identification).
 */
EKVO_API uint8_t EKVO_STDCALL EcrType(BSTR* ModelVers);

/*
 * RepState: the flags (0/1) of the Z-reports 501, 502, 503, written only on
 * success. Not available on model 800.02 (fails with error code 0).
 * Errors: 403, 404, exchange and register errors, 5.
 */
EKVO_API uint8_t EKVO_STDCALL RepState(uint8_t* Rep501, uint8_t* Rep502, uint8_t* Rep503);

/*
 * GetEcrNumber: *EcrNumber := the register's factory number; empty on
 * failure. Errors: 403, 404, exchange and register errors, 6.
 */
EKVO_API void EKVO_STDCALL GetEcrNumber(BSTR* EcrNumber);

/*
 * EcrCommand: makes the register execute Command as if typed on its own
 * keyboard. Returns non-zero on success. Errors: 403, 404, 401 (empty
 * command on the binary models), exchange and register errors, 0 for a key
 * the register refused (model 800.02), 14 (keyboard-command models).
 */
EKVO_API uint8_t EKVO_STDCALL EcrCommand(BSTR Command);

/*
 * GetBarLen: *CodeLen := 18 when the register uses 18-digit bar codes, else
 * 13; written only on success. Asks nothing of the register. Errors: 403.
 */
EKVO_API uint8_t EKVO_STDCALL GetBarLen(int32_t* CodeLen);

/* ---- Host services (ours) ---------------------------------------------- */

/*
 * EkvoSetMessageHandler: the function that shows the link's messages to the
 * operator (UTF-8 text). Null restores the default, which writes the text
 * as one line to standard error and returns at once.
 */
typedef void (*EkvoMessageHandler)(const char* Utf8Text, void* Context);
EKVO_API void EkvoSetMessageHandler(EkvoMessageHandler Handler, void* Context);

/*
 * EkvoTakeLogFailure: when an export failed because the error log could not
 * be written, *Text := what failed (the file and the system's error text),
 * the failure is cleared and the result is non-zero. Otherwise the result is
 * 0 and *Text is left alone.
 */
EKVO_API uint8_t EkvoTakeLogFailure(BSTR* Text);

#ifdef __cplusplus
}
#endif

#endif /* EKVOLINK_H */

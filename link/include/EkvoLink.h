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
#ifndef __cplusplus
#include <uchar.h> /* char16_t */
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Automation strings (libAutomation.so) ----------------------------- */

/*
 * BSTR: an automation string laid out as on Windows: a 32-bit byte length
 * just before the pointer, UTF-16 code units, a 16-bit NUL after them. A
 * null BSTR is the empty string. Callers make the input strings and free
 * the output strings with the allocator of libAutomation.so (link with
 * -lAutomation), declared here as in automation/bstr.h.
 */
typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

/* SysAllocString: a new string holding the NUL-terminated text; null for a null text. */
BSTR SysAllocString(const OLECHAR* text);
/*
 * SysAllocStringLen: a new string of len code units copied from text (or
 * left zeroed when text is null); null when the memory cannot be had.
 */
BSTR SysAllocStringLen(const OLECHAR* text, uint32_t len);
/* SysFreeString: frees a string of this allocator; null is ignored. */
void SysFreeString(BSTR s);
/* SysStringLen: the number of code units; 0 for null. */
uint32_t SysStringLen(BSTR s);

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

/* ---- Goods base -------------------------------------------------------- */

/*
 * SetGoods: programs article Artic into the register's goods base: goods
 * (bar) code GoodsCode (decimal text of a 64-bit integer; empty or blank is
 * 0), Name, Price, Quantity in stock, department Dep, TaxGroup (1..6) and
 * the single-sale flag Sale1 (low byte of the slot). Model 800.02 uses no
 * article number, department or single-sale flag; the keyboard-command
 * models take the tax group from the department. Prices with more than two
 * and quantities with more than three decimals are refused on the binary
 * models. Resets the read-out position. Errors: 401 (arguments; a goods
 * code that is no number even without a session), 403, 404, 302, exchange
 * and register errors, 9 and 10 (keyboard-command models).
 */
EKVO_API uint8_t EKVO_STDCALL SetGoods(int32_t Artic, BSTR GoodsCode, BSTR Name, double Price, double Quantity,
                                       int32_t Dep, int32_t TaxGroup, uint32_t Sale1);

/*
 * GetGoods: reads one article with its sales and pay-outs. Number is decimal
 * text: the article number (700.01, keyboard-command models) or the goods
 * code (800.02); Next (low byte) reads the article after the last one read
 * instead. Outputs are written only on success, except on model 800.02 when
 * the article was read and its sales report failed (sales then 0). A read
 * past the last article fails with the register's result 1 ("no data
 * blocks"); an answer shorter than its record with 507. Errors: 401, 403,
 * 404, 302, exchange and register errors, 3, 6, 7 (keyboard-command models).
 */
EKVO_API uint8_t EKVO_STDCALL GetGoods(BSTR Number, uint32_t Next, int32_t* Artic, BSTR* GoodsCode, BSTR* Name,
                                       double* Price, double* Quantity, int32_t* Dep, int32_t* TaxGroup,
                                       double* Qnt_Sale, double* Sum_Sale, double* Qnt_Disburse,
                                       double* Sum_Disburse, uint8_t* Sale1);

/*
 * GetGoodsDM: GetGoods with an integer Number and the discount and mark-up
 * sums on sales and pay-outs; model 700.01 and the keyboard-command
 * versions that keep them. Outputs written only on success. Errors: as
 * GetGoods, 405 (no discount data on this model or version), 8.
 */
EKVO_API uint8_t EKVO_STDCALL GetGoodsDM(int32_t Number, uint32_t Next, int32_t* Artic, BSTR* GoodsCode, BSTR* Name,
                                         double* Price, double* Quantity, int32_t* Dep, int32_t* TaxGroup,
                                         double* Qnt_Sale, double* Sum_Sale, double* Qnt_Disburse,
                                         double* Sum_Disburse, uint8_t* Sale1, double* DscntSum_Sale,
                                         double* MrkupSum_Sale, double* DscntSum_Disburse,
                                         double* MrkupSum_Disburse);

/*
 * DellAllGds: deletes the register's whole goods base. The keyboard-command
 * models first require the Z-reports 501, 502 and 503 to be printed.
 * Errors: 403, 404, 401, 302, exchange and register errors, 9, 11, 12, 13
 * (keyboard-command models).
 */
EKVO_API uint8_t EKVO_STDCALL DellAllGds(void);

/*
 * LoadGds700_01: loads one article into a model 700.01 register as part of
 * a goods load: Next (low byte) false for the first article of the load,
 * true for a following one. The article is always a weighed one without
 * stock control. Errors: 403, 404 (another model), 401, exchange and
 * register errors.
 */
EKVO_API uint8_t EKVO_STDCALL LoadGds700_01(int32_t Artic, BSTR GoodsCode, BSTR Name, double Price, double Quantity,
                                            int32_t Dep, int32_t TaxGroup, uint32_t Sale1, uint32_t Next);

/*
 * ArtCode700_01: looks an article up on a model 700.01 register by its
 * number (*Artic above 0) or else by its goods code (*GoodsCode, decimal
 * text), and on success overwrites *Artic and *GoodsCode with what the
 * register stores and writes every other field and flag. Makes no session
 * test: it speaks to the session's port as it stands, and without a session
 * (no port) it is refused with 401 before anything is sent. Errors: 401,
 * exchange and register errors (17: no such article).
 */
EKVO_API uint8_t EKVO_STDCALL ArtCode700_01(int32_t* Artic, BSTR* GoodsCode, BSTR* Name, double* Price,
                                            double* Quantity, int32_t* Dep, int32_t* TaxGroup, double* Qnt_Sale,
                                            double* Sum_Sale, double* Qnt_Disburse, double* Sum_Disburse,
                                            double* SumDiscount_Sale, double* SumMarkup_Sale,
                                            double* SumDiscount_Disburse, double* SumMarkup_Disburse,
                                            uint8_t* Weight, uint8_t* Sale1, uint8_t* Ctrl_rest);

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

/*
 * EkvoUnwrittenReport: when the last error report of the link could not be
 * written to the log (see EkvoTakeLogFailure), *Code := the error code that
 * report describes, *Text := its lines as they would have stood in the file
 * (without time stamps, a line feed after each), the report is cleared and
 * the result is non-zero. Otherwise the result is 0 and both are left alone.
 * Sets no error code and writes nothing to the log.
 */
EKVO_API uint8_t EkvoUnwrittenReport(int32_t* Code, BSTR* Text);

/*
 * EkvoKeyErrorAnswer: when the last error report of the link quotes the
 * error answer with which a keyboard-command register refused a command
 * (as it refuses the read past its last article), *Answer := that answer
 * and the result is non-zero. Otherwise the result is 0 and *Answer is left
 * alone. Sets no error code and writes nothing to the log.
 */
EKVO_API uint8_t EkvoKeyErrorAnswer(BSTR* Answer);

/*
 * EkvoSetGoodsByFields: non-zero when the last SetGoods succeeded only
 * because a keyboard-command register took the field-by-field commands
 * after it did not take the full programming command. Those commands set
 * the price, the quantity and the single-sale flag only: the article's
 * name, goods code and department are what the register held before, so a
 * caller that must know the article is as it sent it reads it back.
 * 0 after any other SetGoods. Sets no error code and writes nothing.
 */
EKVO_API uint8_t EkvoSetGoodsByFields(void);

/*
 * EkvoGoodsCapacity: when a session is open with a keyboard-command
 * register of a known firmware, *Capacity := the article numbers its goods
 * base holds, as the register's configuration gave them when the session
 * was opened, and the result is non-zero. Otherwise (a firmware the link
 * does not know is not asked for its configuration) the result is 0 and
 * *Capacity is left alone. Asks the register nothing, sets no error code
 * and writes nothing.
 */
EKVO_API uint8_t EkvoGoodsCapacity(int32_t* Capacity);

#ifdef __cplusplus
}
#endif

#endif /* EKVOLINK_H */

// Automation strings (BSTR) laid out as on Windows: a 32-bit byte length
// just before the pointer, UTF-16 code units, a 16-bit NUL after them.
// A null BSTR is the empty string.
#pragma once

#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>  // char16_t
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef char16_t OLECHAR;
typedef OLECHAR* BSTR;

#if defined(AUTOMATION_BUILDING)
#define AUTOMATION_API __attribute__((visibility("default")))
#else
#define AUTOMATION_API
#endif

// A new string holding the NUL-terminated text; null for a null text.
AUTOMATION_API BSTR SysAllocString(const OLECHAR* text);
// A new string of len code units copied from text (or left zeroed when text
// is null); null when the memory cannot be had.
AUTOMATION_API BSTR SysAllocStringLen(const OLECHAR* text, uint32_t len);
// Frees a string of this allocator; null is ignored.
AUTOMATION_API void SysFreeString(BSTR s);
// Number of code units; 0 for null.
AUTOMATION_API uint32_t SysStringLen(BSTR s);

#ifdef __cplusplus
}
#endif

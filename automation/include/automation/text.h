// UTF-8 (the bus) to and from UTF-16 automation strings (the link).
#pragma once

#include <string>
#include <string_view>

#include "automation/bstr.h"

// Exported by libAutomation.so: every host of the link converts with it.
// Each name carries the export mark itself: a mark on the namespace is not
// passed on to every compiler's definitions of its functions.
namespace automation {

// Appends one code point as UTF-8.
AUTOMATION_API void AppendUtf8(std::string& out, char32_t c);
// Invalid UTF-8 becomes U+FFFD.
AUTOMATION_API std::u16string Utf8ToUtf16(std::string_view text);
// An unpaired surrogate becomes U+FFFD.
AUTOMATION_API std::string Utf16ToUtf8(std::u16string_view text);
// A null BSTR is the empty string.
AUTOMATION_API std::string BstrToUtf8(BSTR s);

// Owns one automation string; out() hands its address to a function that
// frees what it holds and stores a new one (an output of the link).
class AUTOMATION_API OwnedBstr {
 public:
  OwnedBstr() = default;
  explicit OwnedBstr(std::string_view utf8);  // empty text: a null BSTR
  ~OwnedBstr() { SysFreeString(p_); }
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  BSTR get() const { return p_; }
  BSTR* out() { return &p_; }
  void clear() {
    SysFreeString(p_);
    p_ = nullptr;
  }
  // A copy of another string (null stays null); throws std::bad_alloc.
  void assign(BSTR other);
  std::string utf8() const { return BstrToUtf8(p_); }

 private:
  BSTR p_ = nullptr;
};

}  // namespace automation

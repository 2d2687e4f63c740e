/*
 * Both conversions run the same loop: decode one step at the current position, append it in the
 * other encoding, or U+FFFD when the step's value is negative, and advance by the step's length.
 * BSTRs pass through that loop too, their length coming from SysStringLen, so a zero unit inside
 * the text does not end it.
 */
#include "automation/text.h"

#include <new>

#include "ekvo/text.h"

namespace automation {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

}  // namespace

void AppendUtf8(std::string& out, char32_t c) { ekvo::utf8::Append(out, c); }

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const ekvo::utf8::Step step = ekvo::utf8::Next(p + i, text.size() - i);
    ekvo::utf16::Append(out, step.value < 0 ? kReplacement : static_cast<char32_t>(step.value));
    i += step.length;
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const ekvo::utf16::Step step = ekvo::utf16::Next(text, i);
    AppendUtf8(out, step.value < 0 ? kReplacement : static_cast<char32_t>(step.value));
    i += step.length;
  }
  return out;
}

std::string BstrToUtf8(BSTR s) {
  if (s == nullptr) return {};
  return Utf16ToUtf8(std::u16string_view(s, SysStringLen(s)));
}

OwnedBstr::OwnedBstr(std::string_view utf8) {
  if (utf8.empty()) return;
  const std::u16string w = Utf8ToUtf16(utf8);
  p_ = SysAllocStringLen(w.data(), static_cast<uint32_t>(w.size()));
  if (p_ == nullptr) throw std::bad_alloc();
}

// The copy is made before the old string is freed: a failed allocation leaves the held string as
// it was, and passing this object's own get() works.
void OwnedBstr::assign(BSTR other) {
  BSTR copy = nullptr;
  if (other != nullptr) {
    copy = SysAllocStringLen(other, SysStringLen(other));
    if (copy == nullptr) throw std::bad_alloc();
  }
  SysFreeString(p_);
  p_ = copy;
}

}  // namespace automation

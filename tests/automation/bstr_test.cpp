// Automation strings keep the Windows layout: a 32-bit byte length before
// the text and a 16-bit NUL after it.
#include <gtest/gtest.h>

#include <cstring>

#include "automation/bstr.h"

namespace {

uint32_t prefix(BSTR s) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const char*>(s) - 4, 4);
  return n;
}

TEST(Bstr, LayoutAndLengths) {
  BSTR s = SysAllocString(u"Хлеб");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(SysStringLen(s), 4u);
  EXPECT_EQ(prefix(s), 8u);
  EXPECT_EQ(s[4], 0);
  SysFreeString(s);

  // Embedded NULs count; a null text gives zeroed units.
  const char16_t withNul[] = {u'1', 0, u'2'};
  BSTR t = SysAllocStringLen(withNul, 3);
  EXPECT_EQ(SysStringLen(t), 3u);
  EXPECT_EQ(t[1], 0);
  EXPECT_EQ(t[2], u'2');
  SysFreeString(t);
  BSTR z = SysAllocStringLen(nullptr, 2);
  EXPECT_EQ(z[0], 0);
  EXPECT_EQ(SysStringLen(z), 2u);
  SysFreeString(z);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocStringLen(u"x", 0x7FFFFFFF), nullptr);
}

}  // namespace

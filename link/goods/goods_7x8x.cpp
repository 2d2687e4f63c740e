// The goods routines of the keyboard-command family.
//
// Not built yet: each routine fails.
#include "link/goods/goods.h"

namespace ekvo {

bool SetGds7x8x(int32_t, int64_t, std::string_view, double, double, int32_t, bool) { return false; }
bool Dell7x8x() { return false; }
bool ZapGds7x8x(int32_t) { return false; }
bool GetGds7x8x(int32_t, bool, GoodsRecord&) { return false; }
bool GetGdsDM7x8x(int32_t, bool, GoodsRecord&) { return false; }

}  // namespace ekvo

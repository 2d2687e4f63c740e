// One article as the goods routines of every family read it out.
#pragma once

#include <cstdint>
#include <string>

namespace ekvo {

// One article as a read-out gives it: every field any family reads. Money
// and quantities are already divided (kopecks / 100, thousandths / 1000).
struct GoodsRecord {
  int32_t Artic = 0;
  int64_t Code = 0;
  std::string Name;  // code page 1251, blanks kept
  double Price = 0;
  double Quantity = 0;
  int32_t Dep = 0;
  int32_t TaxGroup = 0;
  double Qnt_Sale = 0;
  double Sum_Sale = 0;
  double Qnt_Disburse = 0;
  double Sum_Disburse = 0;
  uint8_t Sale1 = 0;
  double DscntSum_Sale = 0;
  double MrkupSum_Sale = 0;
  double DscntSum_Disburse = 0;
  double MrkupSum_Disburse = 0;
  uint8_t Weight = 0;
  uint8_t Ctrl_rest = 0;
};

}  // namespace ekvo

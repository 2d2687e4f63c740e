// SetGoods, GetGoods, GetGoodsDM, DellAllGds, LoadGds700_01 and
// ArtCode700_01: argument and session checks, then the routine of the
// session's family.
//
// Not built yet: each export fails without touching its outputs.
#include "EkvoLink.h"
#include "link/errors/errlog.h"

extern "C" {

uint8_t EKVO_STDCALL SetGoods(int32_t, BSTR, BSTR, double, double, int32_t, int32_t, uint32_t) { return 0; }

uint8_t EKVO_STDCALL GetGoods(BSTR, uint32_t, int32_t*, BSTR*, BSTR*, double*, double*, int32_t*, int32_t*, double*,
                              double*, double*, double*, uint8_t*) {
  return 0;
}

uint8_t EKVO_STDCALL GetGoodsDM(int32_t, uint32_t, int32_t*, BSTR*, BSTR*, double*, double*, int32_t*, int32_t*,
                                double*, double*, double*, double*, uint8_t*, double*, double*, double*, double*) {
  return 0;
}

uint8_t EKVO_STDCALL DellAllGds(void) { return 0; }

uint8_t EKVO_STDCALL LoadGds700_01(int32_t, BSTR, BSTR, double, double, int32_t, int32_t, uint32_t, uint32_t) {
  return 0;
}

uint8_t EKVO_STDCALL ArtCode700_01(int32_t*, BSTR*, BSTR*, double*, double*, int32_t*, int32_t*, double*, double*,
                                   double*, double*, double*, double*, double*, double*, uint8_t*, uint8_t*,
                                   uint8_t*) {
  return 0;
}

}  // extern "C"

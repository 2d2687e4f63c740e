// TOffLine: the OffLine object. A thin adapter: each method calls its export
// of the link once, turns the success flag into Value and keeps the outputs
// in the property cache, from which the read-only properties answer. The
// cache is one per process, shared by every object, never reset.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "automation/text.h"

namespace ekvoserver {

// The link could not write its error log: the method ends with this (an
// automation exception with the link's text) instead of an answer.
class LogFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Every entry is written by the methods named in the comments. The string
// entries and the numbers the link writes "in place" are handed to the link
// by address, so what it wrote stays here even when the call then fails.
struct PropertyCache {
  int32_t LastErr = 0;               // every method with Value; GetEcrNumber_
  automation::OwnedBstr ErrPath;     // GetLastErrPath_
  automation::OwnedBstr ModelVers;   // EcrType_ (in place)
  int32_t Rep501 = 0, Rep502 = 0, Rep503 = 0;  // RepState_ on success, 1 or 0
  int32_t Artic = 0;                 // GetGoods_, GetGoodsDM_, ArtCode700_01_ (in place)
  automation::OwnedBstr GoodsCode;   // as Artic
  automation::OwnedBstr Name;        // GetGoods_, GetGoodsDM_, ArtCode700_01_ (in place)
  double Price = 0, Quantity = 0;
  int32_t Dep = 0, TaxGroup = 0;
  double Qnt_Sale = 0, Sum_Sale = 0, Qnt_Disburse = 0, Sum_Disburse = 0;
  int32_t Sale1 = 0;                 // on success, 1 or 0
  double DscntSum_Sale = 0, MrkupSum_Sale = 0, DscntSum_Disburse = 0, MrkupSum_Disburse = 0;
  int32_t Weight = 0, Ctrl_rest = 0; // ArtCode700_01_ on success, 1 or 0
  automation::OwnedBstr EcrNumber;   // GetEcrNumber_, also when empty
  int32_t BarLen = 0;                // OpenSes_ after success, GetBarLen_ (in place)
};

// The outputs of a goods read-out in the order of the parameter list.
struct GoodsOut {
  int32_t Artic = 0;
  std::string GoodsCode, Name;
  double Price = 0, Quantity = 0;
  int32_t Dep = 0, TaxGroup = 0;
  double Qnt_Sale = 0, Sum_Sale = 0, Qnt_Disburse = 0, Sum_Disburse = 0;
  int32_t Sale1 = 0;
  double DscntSum_Sale = 0, MrkupSum_Sale = 0, DscntSum_Disburse = 0, MrkupSum_Disburse = 0;  // DM and ArtCode
  int32_t Weight = 0, Ctrl_rest = 0;                                                         // ArtCode
};

struct RepFlags {
  bool Rep501 = false, Rep502 = false, Rep503 = false;
};

// The methods take and give UTF-8; strings travel to the link as automation
// strings. A failed register operation is Value false (LastErr 1); a
// LogFailure or another exception leaves the method at once.
class TOffLine {
 public:
  explicit TOffLine(PropertyCache& cache) : c_(cache) {}

  bool OpenSes_(int32_t ncom, int32_t rate, const std::string& EcrModel, const std::string& EcrVers);
  bool CloseSes_(const std::string& EcrModel, const std::string& EcrVers);
  bool EcrType_(std::string& ModelVers);
  bool RepState_(RepFlags& flags);  // in/out: kept on failure
  bool SetGoods_(int32_t Artic, const std::string& GoodsCode, const std::string& Name, double Price, double Quantity,
                 int32_t Dep, int32_t TaxGroup, int32_t Sale1);
  bool GetGoods_(const std::string& Number, int32_t Next, GoodsOut& out);
  bool GetGoodsDM_(int32_t Number, int32_t Next, GoodsOut& out);
  bool DelAllGds_();
  bool LoadGds700_01_(int32_t Artic, const std::string& GoodsCode, const std::string& Name, double Price,
                      double Quantity, int32_t Dep, int32_t TaxGroup, int32_t Sale1, int32_t Next);
  bool ArtCode700_01_(int32_t Inp_Artic, const std::string& Inp_GoodsCode, GoodsOut& out);
  std::string GetLastErr_();
  std::string GetLastErrPath_();
  bool EcrCommand_(const std::string& Command);
  std::string GetEcrNumber_();
  bool GetBarLen_(int32_t& CodeLen);

  const PropertyCache& cache() const { return c_; }

 private:
  bool finish(uint8_t result);
  void copyGoods(GoodsOut& out, bool discounts) const;
  PropertyCache& c_;
};

// Throws LogFailure when the last export could not write its error log.
void CheckLogFailure();

}  // namespace ekvoserver

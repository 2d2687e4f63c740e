// What every register family does behind the exports: the start of a
// session, the device queries, the goods base. The exports check the
// session and call the driver of its family (link/families/family.h); each
// family keeps its routines and tables in its own folder beside its driver:
//
//   families/ecr700_01/   model 700.01, binary frames on channel C
//   families/ecr800_02/   model 800.02, binary frames on channel A
//   families/keys7x8x/    models 700.02, 700.03, 800.01, 800.04, 800.05,
//                         keyboard commands on channel B
//   families/binary/      what the two binary families share
//
// Every routine writes its own report and sets ErrCode on failure. Texts
// are code page 1251.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ekvo/models.h"
#include "link/families/goods_record.h"
#include "link/link.h"

namespace ekvo {

// How OpenSes treats a family where the families differ.
struct OpenRules {
  bool bareRateHeader;     // a refused rate is reported under "ОШИБКИ:" alone
  bool clearFlagsOnError;  // a refused version or rate also clears the flags
};

// SetGoods' arguments once the goods code is read.
struct GoodsArticle {
  int32_t artic = 0;
  int64_t code = 0;
  std::string name;  // code page 1251 as the caller gave it
  double price = 0;
  double quantity = 0;
  int32_t dep = 0;
  int32_t taxGroup = 0;
  uint32_t sale1 = 0;  // as the caller gave it
};

// Where a read-out goes: the article's fields, then its sales. A family
// that reads the two apart writes the article even when the sales fail.
class GoodsOutput {
 public:
  virtual void article(const GoodsRecord& r) const = 0;
  virtual void sales(double qntSale, double sumSale, double qntDisburse, double sumDisburse) const = 0;
  void all(const GoodsRecord& r) const {
    article(r);
    sales(r.Qnt_Sale, r.Sum_Sale, r.Qnt_Disburse, r.Sum_Disburse);
  }

 protected:
  ~GoodsOutput() = default;
};

// Each call works on the link it is given (the exports pass the process's).
class FamilyDriver {
 public:
  virtual OpenRules openRules() const = 0;
  // The start-up after OpenSes opened the port and stored port, rate,
  // model and version. On failure the driver leaves the session cleared.
  virtual bool start(Link& l, const ModelRow& row) const = 0;

  // EcrType: the model+version text.
  virtual bool identify(Link& l, std::string& modelVers) const = 0;
  // RepState: the flags of reports 501, 502 and 503. False without a word
  // when the register has no such query.
  virtual bool reportFlags(Link& l, std::array<uint8_t, 3>& flags) const = 0;
  // GetEcrNumber: left empty on failure.
  virtual void factoryNumber(Link& l, std::string& number) const = 0;
  // EcrCommand.
  virtual bool command(Link& l, std::string_view keys) const = 0;

  // SetGoods.
  virtual bool setGoods(Link& l, const GoodsArticle& article) const = 0;
  // GetGoods: number as the caller gave it (the goods code on 800.02).
  virtual bool getGoods(Link& l, int64_t number, bool next, const GoodsOutput& out) const = 0;
  // GetGoodsDM, whose session test has found a session open (the version
  // is tested where the family needs it).
  virtual bool getGoodsDM(Link& l, int32_t number, bool next, GoodsRecord& out) const = 0;
  // DellAllGds.
  virtual bool deleteGoods(Link& l) const = 0;

 protected:
  ~FamilyDriver() = default;
};

// Values as the exports pass them on.
inline bool LowByte(uint32_t value) { return (value & 0xFF) != 0; }
inline int32_t Low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

}  // namespace ekvo

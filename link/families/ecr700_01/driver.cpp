// Model 700.01 behind the exports.
#include "link/families/driver.h"
#include "link/families/ecr700_01/ecr700_01.h"
#include "link/link.h"
#include "link/session/session.h"

namespace ekvo {

namespace {

// The register counts its articles from 0.
int32_t registerNumber(int64_t number) { return Low32(number > 0 ? number - 1 : number); }

class Driver final : public FamilyDriver {
 public:
  OpenRules openRules() const override { return {false, false}; }
  bool start(const ModelRow&) const override { return true; }

  bool identify(std::string& modelVers) const override {
    const Session& s = link().session;
    return Ecr700_01(s.Port, s.Rate, modelVers);
  }
  bool reportFlags(std::array<uint8_t, 3>& flags) const override {
    const Session& s = link().session;
    std::array<uint8_t, 8> all{};
    if (!RepState700_01(s.Port, s.Rate, all)) return false;
    flags = {all[0], all[1], all[2]};
    return true;
  }
  void factoryNumber(std::string& number) const override {
    const Session& s = link().session;
    GetEcrNmb700_01(number, s.Port, s.Rate);
  }
  bool command(std::string_view keys) const override {
    const Session& s = link().session;
    return EcrCmnd700_01(s.Port, s.Rate, keys);
  }

  bool setGoods(const GoodsArticle& a) const override {
    const Session& s = link().session;
    return SetGds700_01(s.Port, s.Rate, a.artic, a.code, a.name, a.price, a.quantity, a.dep, a.taxGroup, true,
                        LowByte(a.sale1), false);
  }
  bool getGoods(int64_t number, bool next, const GoodsOutput& out) const override {
    const Session& s = link().session;
    GoodsRecord r;
    if (!GetGds700_01(s.Port, s.Rate, registerNumber(number), next, r)) return false;
    out.all(r);
    return true;
  }
  bool getGoodsDM(int32_t number, bool next, GoodsRecord& out) const override {
    if (CheckSession("GetGoodsDM") == nullptr) return false;
    const Session& s = link().session;
    return GetGds700_01(s.Port, s.Rate, registerNumber(number), next, out);
  }
  bool deleteGoods() const override {
    const Session& s = link().session;
    return Dell700_01(s.Port, s.Rate);
  }
};

}  // namespace

const FamilyDriver& Ecr700_01Driver() {
  static const Driver driver;
  return driver;
}

}  // namespace ekvo

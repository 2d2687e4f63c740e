// Model 700.01 behind the exports, and its family descriptor.
#include "link/errors/errlog.h"
#include "link/families/ecr700_01/ecr700_01.h"
#include "link/families/ecr700_01/frame_rules.h"
#include "link/families/family.h"
#include "link/session/session.h"

namespace ekvo {

namespace {

// The register counts its articles from 0.
int32_t registerNumber(int64_t number) { return Low32(number > 0 ? number - 1 : number); }

class Driver final : public FamilyDriver {
 public:
  OpenRules openRules() const override { return {false, false}; }
  bool start(Link&, const ModelRow&) const override { return true; }

  bool identify(Link& l, std::string& modelVers) const override {
    const Session& s = l.session;
    return Ecr700_01(l, s.Port, s.Rate, modelVers);
  }
  bool reportFlags(Link& l, std::array<uint8_t, 3>& flags) const override {
    const Session& s = l.session;
    std::array<uint8_t, 8> all{};
    if (!RepState700_01(l, s.Port, s.Rate, all)) return false;
    flags = {all[0], all[1], all[2]};
    return true;
  }
  void factoryNumber(Link& l, std::string& number) const override {
    const Session& s = l.session;
    GetEcrNmb700_01(l, number, s.Port, s.Rate);
  }
  bool command(Link& l, std::string_view keys) const override {
    const Session& s = l.session;
    return EcrCmnd700_01(l, s.Port, s.Rate, keys);
  }

  bool setGoods(Link& l, const GoodsArticle& a) const override {
    const Session& s = l.session;
    // Model 700.01 keeps the single-sale flag as one bit of its record's
    // flags byte (0x40), which any Boolean True sets: a low byte of Sale1
    // other than 0 means a single sale, unlike the keyboard registers'
    // digit.
    return SetGds700_01(l, s.Port, s.Rate, a.artic, a.code, a.name, a.price, a.quantity, a.dep, a.taxGroup, true,
                        LowByte(a.sale1), false);
  }
  bool getGoods(Link& l, int64_t number, bool next, const GoodsOutput& out) const override {
    const Session& s = l.session;
    GoodsRecord r;
    if (!GetGds700_01(l, s.Port, s.Rate, registerNumber(number), next, r)) return false;
    out.all(r);
    return true;
  }
  bool getGoodsDM(Link& l, int32_t number, bool next, GoodsRecord& out) const override {
    if (CheckSession(l, "GetGoodsDM") == nullptr) return false;
    const Session& s = l.session;
    return GetGds700_01(l, s.Port, s.Rate, registerNumber(number), next, out);
  }
  bool deleteGoods(Link& l) const override {
    const Session& s = l.session;
    return Dell700_01(l, s.Port, s.Rate);
  }
};

}  // namespace

// Channel C; a key is typed with "@" and the register answers no data.
const FamilyDescriptor& Ecr700_01Family() {
  static const Driver driver;
  static constexpr KeyFrame keyFrame{'@', 0, false};
  static const FamilyDescriptor family{Family::Ecr700_01, Channel::C, &kFrameRules700_01, &keyFrame, LogError,
                                       driver};
  return family;
}

}  // namespace ekvo

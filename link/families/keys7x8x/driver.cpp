// The keyboard-command family behind the exports.
#include <cmath>

#include "ekvo/errors.h"
#include "link/families/driver.h"
#include "link/families/keys7x8x/keys7x8x.h"
#include "link/link.h"
#include "link/session/session.h"
#include "link/transport/channels.h"

namespace ekvo {

namespace {

// The session's version keeps discount and mark-up sums (the model table).
bool keepsDiscounts() {
  const Session& s = link().session;
  const VersionRow* version = FindVersion(s.Model, s.Version);
  return version != nullptr && version->discounts;
}

class Driver final : public FamilyDriver {
 public:
  OpenRules openRules() const override { return {true, true}; }

  // The identification, which the goods routines depend on.
  bool start(const ModelRow&) const override {
    Identification id;
    if (!Ecr7x8x(id)) {
      CloseChannel(Channel::B);
      ClearSession(true);
      return false;
    }
    StoreIdentification(id);
    return true;
  }

  bool identify(std::string& modelVers) const override {
    Identification id;
    if (!Ecr7x8x(id)) return false;
    StoreIdentification(id);
    modelVers = id.ModelVers;
    return true;
  }
  bool reportFlags(std::array<uint8_t, 3>& flags) const override {
    return RepState7x8x(flags[0], flags[1], flags[2]);
  }
  void factoryNumber(std::string& number) const override { GetEcrNmb7x8x(number); }
  bool command(std::string_view keys) const override { return EcrCmnd7x8x(keys); }

  bool setGoods(const GoodsArticle& a) const override {
    // "NAN" or "INF" would be typed into the register as a price.
    if (!std::isfinite(a.price) || !std::isfinite(a.quantity)) return RefuseCall("SetGoods", err::kBadArguments);
    return SetGds7x8x(a.artic, a.code, a.name, a.price, a.quantity, a.dep, (a.sale1 & 0xFF) == 1);
  }
  bool getGoods(int64_t number, bool next, const GoodsOutput& out) const override {
    GoodsRecord r;
    if (!GetGds7x8x(Low32(number), next, r)) return false;
    out.all(r);
    return true;
  }
  bool getGoodsDM(int32_t number, bool next, GoodsRecord& out) const override {
    if (!keepsDiscounts()) return RefuseCall("GetGoodsDM", err::kNotForVersion);
    return GetGdsDM7x8x(number, next, out);
  }
  bool deleteGoods() const override { return Dell7x8x(); }
};

}  // namespace

const FamilyDriver& Keys7x8xDriver() {
  static const Driver driver;
  return driver;
}

}  // namespace ekvo

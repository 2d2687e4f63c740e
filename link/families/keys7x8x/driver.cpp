// The keyboard-command family behind the exports, and its family
// descriptor.
#include <cmath>

#include "ekvo/errors.h"
#include "link/families/family.h"
#include "link/families/keys7x8x/keys7x8x.h"
#include "link/session/session.h"
#include "link/transport/channels.h"

namespace ekvo {

namespace {

// The session's version keeps discount and mark-up sums (the model table).
bool keepsDiscounts(const Session& s) {
  const VersionRow* version = FindVersion(s.Model, s.Version);
  return version != nullptr && version->discounts;
}

class Driver final : public FamilyDriver {
 public:
  OpenRules openRules() const override { return {true, true}; }

  // The identification, which the goods routines depend on.
  bool start(Link& l, const ModelRow&) const override {
    Identification id;
    if (!Ecr7x8x(l, id)) {
      CloseChannel(PortOf(l), Channel::B);
      ClearSession(l.session, true);
      return false;
    }
    StoreIdentification(l.session, id);
    return true;
  }

  bool identify(Link& l, std::string& modelVers) const override {
    Identification id;
    if (!Ecr7x8x(l, id)) return false;
    StoreIdentification(l.session, id);
    modelVers = id.ModelVers;
    return true;
  }
  bool reportFlags(Link& l, std::array<uint8_t, 3>& flags) const override {
    return RepState7x8x(l, flags[0], flags[1], flags[2]);
  }
  void factoryNumber(Link& l, std::string& number) const override { GetEcrNmb7x8x(l, number); }
  bool command(Link& l, std::string_view keys) const override { return EcrCmnd7x8x(l, keys); }

  bool setGoods(Link& l, const GoodsArticle& a) const override {
    // "NAN" or "INF" would be typed into the register as a price: the call
    // is refused before anything is sent.
    if (!std::isfinite(a.price) || !std::isfinite(a.quantity)) return RefuseCall(l, "SetGoods", err::kBadArguments);
    // The keyboard registers take the single-sale flag as a digit of the
    // command (K611, KK614), and 1 is the one that means a single sale: a
    // low byte of Sale1 other than 1 (2, 255) programs an ordinary article,
    // unlike model 700.01's flag bit.
    return SetGds7x8x(l, a.artic, a.code, a.name, a.price, a.quantity, a.dep, (a.sale1 & 0xFF) == 1);
  }
  bool getGoods(Link& l, int64_t number, bool next, const GoodsOutput& out) const override {
    GoodsRecord r;
    if (!GetGds7x8x(l, Low32(number), next, r)) return false;
    out.all(r);
    return true;
  }
  bool getGoodsDM(Link& l, int32_t number, bool next, GoodsRecord& out) const override {
    if (!keepsDiscounts(l.session)) return RefuseCall(l, "GetGoodsDM", err::kNotForVersion);
    return GetGdsDM7x8x(l, number, next, out);
  }
  bool deleteGoods(Link& l) const override { return Dell7x8x(l); }
};

}  // namespace

// Channel B, keyboard commands in text lines: no frames.
const FamilyDescriptor& Keys7x8xFamily() {
  static const Driver driver;
  static const FamilyDescriptor family{Family::Keys7x8x, Channel::B, nullptr, nullptr, nullptr, driver};
  return family;
}

}  // namespace ekvo

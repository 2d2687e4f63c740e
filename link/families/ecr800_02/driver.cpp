// Model 800.02 behind the exports, and its family descriptor.
#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/families/ecr800_02/ecr800_02.h"
#include "link/families/ecr800_02/frame_rules.h"
#include "link/families/family.h"
#include "link/session/session.h"

namespace ekvo {

namespace {

class Driver final : public FamilyDriver {
 public:
  OpenRules openRules() const override { return {true, false}; }

  // The keyboard password, which the commands that change the register
  // carry.
  bool start(Link& l, const ModelRow& row) const override {
    Session& s = l.session;
    s.GoodsCapacity = row.goodsCapacity;
    s.NameLength = row.nameLength;
    int32_t password = 0;
    if (!GetPSW800_02(l, s.Port, s.Rate, password)) {
      ClearSession(s, false);
      return false;
    }
    s.KeyPassword = password == 0 ? std::string() : std::to_string(password) + "=";
    return true;
  }

  bool identify(Link& l, std::string& modelVers) const override {
    const Session& s = l.session;
    return Ecr800_02(l, s.Port, s.Rate, modelVers);
  }
  // The register has no such query: nothing is asked and nothing logged.
  bool reportFlags(Link&, std::array<uint8_t, 3>&) const override { return false; }
  void factoryNumber(Link& l, std::string& number) const override {
    const Session& s = l.session;
    GetEcrNmb800_02(l, number, s.Port, s.Rate);
  }
  bool command(Link& l, std::string_view keys) const override {
    const Session& s = l.session;
    return EcrCmnd800_02(l, s.Port, s.Rate, keys);
  }

  bool setGoods(Link& l, const GoodsArticle& a) const override {
    const Session& s = l.session;
    return SetGds800_02(l, s.Port, s.Rate, a.code, a.name, a.price, a.quantity, a.taxGroup, false);
  }

  // The article (number is its goods code), its sales report, and the
  // article read again by its code so that the register's article position
  // stands on it for the next read. Article fields are written once the
  // article is read; the sales values 0 unless the report is the article's.
  bool getGoods(Link& l, int64_t number, bool next, const GoodsOutput& out) const override {
    const Session& s = l.session;
    Article800_02 article;
    if (!GetGds800_02(l, s.Port, s.Rate, number, next, article)) return false;
    GoodsRecord r;
    r.Artic = Low32(article.code);
    r.Code = article.code;
    r.Name = article.name;
    r.Price = article.price;
    r.Quantity = article.quantity;
    r.TaxGroup = article.taxGroup;
    out.article(r);

    Sales800_02 report;
    const bool reported = GdsRep800_02(l, s.Port, s.Rate, article.code, false, report);
    if (reported && report.code == article.code) {
      out.sales(report.qntSale, report.sumSale, report.qntDisburse, report.sumDisburse);
    } else {
      out.sales(0, 0, 0, 0);
    }

    // Its result and error code are not the caller's: ErrCode stays as the
    // report left it (a failed re-read still writes its own report).
    const int32_t errCode = l.errors.ErrCode;
    Article800_02 again;
    GetGds800_02(l, s.Port, s.Rate, article.code, false, again);
    l.errors.ErrCode = errCode;
    return reported;
  }
  // The register keeps no discount and mark-up sums.
  bool getGoodsDM(Link& l, int32_t, bool, GoodsRecord&) const override {
    return RefuseCall(l, "GetGoodsDM", err::kNotForVersion);
  }
  bool deleteGoods(Link& l) const override {
    const Session& s = l.session;
    return Dell800_02(l, s.Port, s.Rate);
  }
};

}  // namespace

// Channel A; a key is typed with "<", and data in the answer means the
// register refused it.
const FamilyDescriptor& Ecr800_02Family() {
  static const Driver driver;
  static constexpr KeyFrame keyFrame{'<', 10, true};
  static const FamilyDescriptor family{Family::Ecr800_02, Channel::A, &kFrameRules800_02, &keyFrame, LogError800_02,
                                       driver};
  return family;
}

}  // namespace ekvo

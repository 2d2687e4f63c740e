// Model 800.02 behind the exports.
#include "ekvo/errors.h"
#include "link/families/driver.h"
#include "link/families/ecr800_02/ecr800_02.h"
#include "link/link.h"
#include "link/session/session.h"

namespace ekvo {

namespace {

class Driver final : public FamilyDriver {
 public:
  OpenRules openRules() const override { return {true, false}; }

  // The keyboard password, which the commands that change the register
  // carry.
  bool start(const ModelRow& row) const override {
    Session& s = link().session;
    s.GoodsCapacity = row.goodsCapacity;
    s.NameLength = row.nameLength;
    int32_t password = 0;
    if (!GetPSW800_02(s.Port, s.Rate, password)) {
      ClearSession(false);
      return false;
    }
    s.KeyPassword = password == 0 ? std::string() : std::to_string(password) + "=";
    return true;
  }

  bool identify(std::string& modelVers) const override {
    const Session& s = link().session;
    return Ecr800_02(s.Port, s.Rate, modelVers);
  }
  // The register has no such query: nothing is asked and nothing logged.
  bool reportFlags(std::array<uint8_t, 3>&) const override { return false; }
  void factoryNumber(std::string& number) const override {
    const Session& s = link().session;
    GetEcrNmb800_02(number, s.Port, s.Rate);
  }
  bool command(std::string_view keys) const override {
    const Session& s = link().session;
    return EcrCmnd800_02(s.Port, s.Rate, keys);
  }

  bool setGoods(const GoodsArticle& a) const override {
    const Session& s = link().session;
    return SetGds800_02(s.Port, s.Rate, a.code, a.name, a.price, a.quantity, a.taxGroup, false);
  }

  // The article (number is its goods code), its sales report, and the
  // article read again by its code so that the register's article position
  // stands on it for the next read. Article fields are written once the
  // article is read; the sales values 0 unless the report is the article's.
  bool getGoods(int64_t number, bool next, const GoodsOutput& out) const override {
    const Session& s = link().session;
    Article800_02 article;
    if (!GetGds800_02(s.Port, s.Rate, number, next, article)) return false;
    GoodsRecord r;
    r.Artic = Low32(article.code);
    r.Code = article.code;
    r.Name = article.name;
    r.Price = article.price;
    r.Quantity = article.quantity;
    r.TaxGroup = article.taxGroup;
    out.article(r);

    Sales800_02 report;
    const bool reported = GdsRep800_02(s.Port, s.Rate, article.code, false, report);
    if (reported && report.code == article.code) {
      out.sales(report.qntSale, report.sumSale, report.qntDisburse, report.sumDisburse);
    } else {
      out.sales(0, 0, 0, 0);
    }

    // Its result and error code are not the caller's: ErrCode stays as the
    // report left it (a failed re-read still writes its own report).
    Link& l = link();
    const int32_t errCode = l.errors.ErrCode;
    Article800_02 again;
    GetGds800_02(s.Port, s.Rate, article.code, false, again);
    l.errors.ErrCode = errCode;
    return reported;
  }
  // The register keeps no discount and mark-up sums.
  bool getGoodsDM(int32_t, bool, GoodsRecord&) const override {
    return RefuseCall("GetGoodsDM", err::kNotForVersion);
  }
  bool deleteGoods() const override {
    const Session& s = link().session;
    return Dell800_02(s.Port, s.Rate);
  }
};

}  // namespace

const FamilyDriver& Ecr800_02Driver() {
  static const Driver driver;
  return driver;
}

}  // namespace ekvo

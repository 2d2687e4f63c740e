// SetGoods, GetGoods, GetGoodsDM, DellAllGds, LoadGds700_01 and
// ArtCode700_01: argument and session checks, then the driver of the
// session's family (the routines of model 700.01 for its own two exports).
// Outputs are written only where a read succeeded (and, on model 800.02,
// the article fields when only its sales report failed).
#include <cmath>
#include <string>
#include <string_view>

#include "EkvoLink.h"
#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/families/amounts.h"
#include "link/families/family.h"
#include "link/families/ecr700_01/ecr700_01.h"
#include "link/link.h"
#include "link/trace/trace.h"
#include "link/session/session.h"

namespace ekvo {

namespace {

// A null pointer means the caller does not want that output, and it is skipped. T is deduced from
// both arguments, so a field whose type differs from its output is a compile error and not a
// silent conversion.
template <class T>
void put(T* out, const T& value) {
  if (out != nullptr) *out = value;
}

// The discount and mark-up sums GetGoodsDM and ArtCode700_01 give.
void putDiscounts(const GoodsRecord& r, double* discountSale, double* markupSale, double* discountDisburse,
                  double* markupDisburse) {
  // All four pointers are double*, so the compiler would not notice two of them swapped. The order
  // is sale discount, sale mark-up, then the same pair for disbursements, and both callers keep to
  // it.
  put(discountSale, r.DscntSum_Sale);
  put(markupSale, r.MrkupSum_Sale);
  put(discountDisburse, r.DscntSum_Disburse);
  put(markupDisburse, r.MrkupSum_Disburse);
}

// The outputs GetGoods, GetGoodsDM and ArtCode700_01 share.
struct Outputs final : GoodsOutput {
  // These are the caller's own pointers, any of which may be null. Nothing is copied, so an
  // Outputs object must not outlive the export call that built it.
  int32_t* Artic;
  BSTR* GoodsCode;
  BSTR* Name;
  double* Price;
  double* Quantity;
  int32_t* Dep;
  int32_t* TaxGroup;
  double* Qnt_Sale;
  double* Sum_Sale;
  double* Qnt_Disburse;
  double* Sum_Disburse;
  uint8_t* Sale1;

  // The parameters stand in the order of the exports' own output lists. Several neighbours share
  // the type double*, so a changed order here would still compile and send sums to the wrong
  // outputs.
  Outputs(int32_t* artic, BSTR* goodsCode, BSTR* name, double* price, double* quantity, int32_t* dep,
          int32_t* taxGroup, double* qntSale, double* sumSale, double* qntDisburse, double* sumDisburse,
          uint8_t* sale1)
      : Artic(artic), GoodsCode(goodsCode), Name(name), Price(price), Quantity(quantity), Dep(dep),
        TaxGroup(taxGroup), Qnt_Sale(qntSale), Sum_Sale(sumSale), Qnt_Disburse(qntDisburse),
        Sum_Disburse(sumDisburse), Sale1(sale1) {}

  // The article half is separate from the sales half so that a driver can deliver one without the
  // other.
  void article(const GoodsRecord& r) const override {
    put(Artic, r.Artic);
    // The record holds the code as a number while callers receive text, so leading zeros they once
    // passed in do not come back.
    StoreBstr(GoodsCode, std::to_string(r.Code));
    StoreBstr(Name, r.Name);
    put(Price, r.Price);
    put(Quantity, r.Quantity);
    put(Dep, r.Dep);
    put(TaxGroup, r.TaxGroup);
    put(Sale1, r.Sale1);
  }
  // Takes plain numbers and no GoodsRecord, so sales figures can be delivered without filling a
  // record.
  void sales(double qntSale, double sumSale, double qntDisburse, double sumDisburse) const override {
    put(Qnt_Sale, qntSale);
    put(Sum_Sale, sumSale);
    put(Qnt_Disburse, qntDisburse);
    put(Sum_Disburse, sumDisburse);
  }
};

}  // namespace

}  // namespace ekvo

extern "C" {

uint8_t EKVO_STDCALL SetGoods(int32_t Artic, BSTR GoodsCode, BSTR Name, double Price, double Quantity, int32_t Dep,
                              int32_t TaxGroup, uint32_t Sale1) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "SetGoods", Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Sale1);
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    l.errors.ErrCode = 0;
    // The exports SetGoods, DellAllGds, LoadGds700_01 and ArtCode700_01 put this to 0, while
    // GetGoods and GetGoodsDM leave it alone. It is done before the checks, so a refused call
    // resets it too.
    l.session.GoodsCursor = 0;
    // Cleared ahead of the checks so that EkvoSetGoodsByFields cannot report the way an earlier
    // SetGoods went after this one is refused.
    l.LastSetByFields = false;
    // The goods code is tested before the session.
    const auto code = ParseInt64(AnsiFromBstr(GoodsCode));
    // True when the text gave no number, not when the number is 0. Being first, it reports bad
    // arguments even if no session is open.
    if (!code) return RefuseCall(l, "SetGoods", err::kBadArguments);
    // Yields the model's row, or null when the call must stop; the row then selects the family
    // driver.
    const ModelRow* row = CheckSession(l, "SetGoods");
    if (row == nullptr) return 0;
    GoodsArticle article;
    article.artic = Artic;
    article.code = *code;
    article.name = AnsiFromBstr(Name);
    article.price = Price;
    article.quantity = Quantity;
    article.dep = Dep;
    article.taxGroup = TaxGroup;
    // Goes over without LowByte, while LoadGds700_01 passes its own Sale1 through it.
    article.sale1 = Sale1;
    return FamilyOf(*row).driver.setGoods(l, article) ? 1 : 0;
  }));
}

// Speaks of the latest SetGoods only, and gives 0 if that call was refused by its checks.
uint8_t EkvoSetGoodsByFields(void) { return ekvo::link().LastSetByFields ? 1 : 0; }

// A plain query: each refusal returns 0, leaves *Capacity untouched, and sets no error code and
// writes no report.
uint8_t EkvoGoodsCapacity(int32_t* Capacity) {
  const ekvo::Session& s = ekvo::link().session;
  // A capacity below 1 counts as not known, so a caller that gets 1 back can rely on a positive
  // figure.
  if (Capacity == nullptr || !s.open() || s.GoodsCapacity < 1) return 0;
  const ekvo::ModelRow* row = ekvo::FindModel(s.Model);
  // Only the Keys7x8x family gives a capacity; the other families answer 0 here.
  if (row == nullptr || row->family != ekvo::Family::Keys7x8x) return 0;
  // A firmware the link does not know is not asked for its configuration:
  // the capacity the model's table assumes for it is no figure of its own.
  if (!ekvo::IsKnownModelVers(s.ModelVers)) return 0;
  *Capacity = s.GoodsCapacity;
  return 1;
}

uint8_t EKVO_STDCALL GetGoods(BSTR Number, uint32_t Next, int32_t* Artic, BSTR* GoodsCode, BSTR* Name,
                              double* Price, double* Quantity, int32_t* Dep, int32_t* TaxGroup, double* Qnt_Sale,
                              double* Sum_Sale, double* Qnt_Disburse, double* Sum_Disburse, uint8_t* Sale1) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "GetGoods", Number, Next);
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    // Tested before the session, as in SetGoods, so a bad number is reported as such with no
    // session open.
    const auto number = ParseInt64(AnsiFromBstr(Number));
    if (!number) return RefuseCall(l, "GetGoods", err::kBadArguments);
    const ModelRow* row = CheckSession(l, "GetGoods");
    if (row == nullptr) return 0;
    // Handed to the driver, which writes through it, so the driver decides which halves the caller
    // gets. GetGoodsDM differs: its driver fills a record and the export copies it out.
    const Outputs out{Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Qnt_Sale, Sum_Sale, Qnt_Disburse,
                      Sum_Disburse, Sale1};
    return FamilyOf(*row).driver.getGoods(l, *number, LowByte(Next), out) ? 1 : 0;
  }));
}

uint8_t EKVO_STDCALL GetGoodsDM(int32_t Number, uint32_t Next, int32_t* Artic, BSTR* GoodsCode, BSTR* Name,
                                double* Price, double* Quantity, int32_t* Dep, int32_t* TaxGroup, double* Qnt_Sale,
                                double* Sum_Sale, double* Qnt_Disburse, double* Sum_Disburse, uint8_t* Sale1,
                                double* DscntSum_Sale, double* MrkupSum_Sale, double* DscntSum_Disburse,
                                double* MrkupSum_Disburse) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "GetGoodsDM", Number, Next);
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    // The open session and the model are tested in two steps, so that a model without a row is
    // refused with kNotForVersion.
    if (!CheckSessionOpen(l, "GetGoodsDM")) return 0;
    const ModelRow* row = FindModel(l.session.Model);
    if (row == nullptr) return RefuseCall(l, "GetGoodsDM", err::kNotForVersion);
    // The driver fills this local record, so when it fails the return comes before any of the
    // caller's variables is written.
    GoodsRecord r;
    if (!FamilyOf(*row).driver.getGoodsDM(l, Number, LowByte(Next), r)) return 0;
    const Outputs out{Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Qnt_Sale, Sum_Sale, Qnt_Disburse,
                      Sum_Disburse, Sale1};
    out.all(r);
    putDiscounts(r, DscntSum_Sale, MrkupSum_Sale, DscntSum_Disburse, MrkupSum_Disburse);
    return 1;
  }));
}

uint8_t EKVO_STDCALL DellAllGds(void) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "DellAllGds");
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    l.session.GoodsCursor = 0;
    const ModelRow* row = CheckSession(l, "DellAllGds");
    if (row == nullptr) return 0;
    // The driver's answer is the result: 1 when it reports success, 0 otherwise.
    return FamilyOf(*row).driver.deleteGoods(l) ? 1 : 0;
  }));
}

uint8_t EKVO_STDCALL LoadGds700_01(int32_t Artic, BSTR GoodsCode, BSTR Name, double Price, double Quantity,
                                   int32_t Dep, int32_t TaxGroup, uint32_t Sale1, uint32_t Next) {
  ekvo::Link& l = ekvo::link();
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "LoadGds700_01", Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Sale1, Next);
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    l.session.GoodsCursor = 0;
    if (!CheckSessionOpen(l, "LoadGds700_01")) return 0;
    const ModelRow* row = FindModel(l.session.Model);
    // The null test must come first, as the family is read through row. A model with no row and a
    // model of another family get the same refusal.
    if (row == nullptr || row->family != Family::Ecr700_01) {
      // One line and no description; the version is not tested.
      StartReport(l.errors, Ansi("Ошибки:  Функция LoadGds700_01 доступна только для ЭКВО-700.01"));
      // Set by hand because this path reports with StartReport alone and does not go through
      // RefuseCall.
      l.errors.ErrCode = err::kUnknownModel;
      return 0;
    }
    LoadArticle a;
    a.artic = Artic;
    // Passed on as text, where SetGoods parses its code before the driver sees it; judging it is
    // left to the loading routine.
    a.codeText = AnsiFromBstr(GoodsCode);
    a.name = AnsiFromBstr(Name);
    a.price = Price;
    a.quantity = Quantity;
    a.dep = Dep;
    a.taxGroup = TaxGroup;
    a.sale1 = LowByte(Sale1);
    a.next = LowByte(Next);
    // The qualifier names the family's routine, which shares its name with this export.
    return ekvo::LoadGds700_01(l, a);
  }));
}

uint8_t EKVO_STDCALL ArtCode700_01(int32_t* Artic, BSTR* GoodsCode, BSTR* Name, double* Price, double* Quantity,
                                   int32_t* Dep, int32_t* TaxGroup, double* Qnt_Sale, double* Sum_Sale,
                                   double* Qnt_Disburse, double* Sum_Disburse, double* SumDiscount_Sale,
                                   double* SumMarkup_Sale, double* SumDiscount_Disburse, double* SumMarkup_Disburse,
                                   uint8_t* Weight, uint8_t* Sale1, uint8_t* Ctrl_rest) {
  ekvo::Link& l = ekvo::link();
  // Artic and GoodsCode are inputs as well as outputs, so they are read here, before the guarded
  // body starts. Both null tests are needed for that; a null is traced as 0 or an empty BSTR.
  ekvo::trace::Call call({l.errors.ErrCode, l.session.KeyPassword}, "ArtCode700_01", Artic != nullptr ? *Artic : 0, GoodsCode != nullptr ? *GoodsCode : BSTR{});
  return call.Return(ekvo::guardExport<uint8_t>(l.errors, 0, [&]() -> uint8_t {
    using namespace ekvo;
    l.session.GoodsCursor = 0;
    l.errors.ErrCode = 0;
    // The two inputs are copied out before the read, because the same variables are overwritten
    // with the record's values on success. A null pointer counts as 0, or as an empty code.
    const int32_t artic = Artic != nullptr ? *Artic : 0;
    const std::string codeText = GoodsCode != nullptr ? AnsiFromBstr(*GoodsCode) : std::string();
    GoodsRecord r;
    // On failure the caller's Artic and GoodsCode keep the values they came in with.
    if (!ekvo::ArtCode700_01(l, artic, codeText, r)) return 0;
    const Outputs out{Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Qnt_Sale, Sum_Sale, Qnt_Disburse,
                      Sum_Disburse, Sale1};
    out.all(r);
    putDiscounts(r, SumDiscount_Sale, SumMarkup_Sale, SumDiscount_Disburse, SumMarkup_Disburse);
    // Weight and Ctrl_rest are given by this export alone, so they are stored here and are not
    // part of Outputs.
    put(Weight, r.Weight);
    put(Ctrl_rest, r.Ctrl_rest);
    return 1;
  }));
}

}  // extern "C"

// SetGoods, GetGoods, GetGoodsDM, DellAllGds, LoadGds700_01 and
// ArtCode700_01: argument and session checks, then the routine of the
// session's family. Outputs are written only where a read succeeded (and,
// on model 800.02, the article fields when only its sales report failed).
#include <cmath>
#include <string>
#include <string_view>

#include "EkvoLink.h"
#include "ekvo/errors.h"
#include "link/errors/errlog.h"
#include "link/goods/amounts.h"
#include "link/goods/goods.h"
#include "link/goods/goods_binary.h"
#include "link/link.h"
#include "link/trace/trace.h"
#include "link/session/session.h"

namespace ekvo {

namespace {

// Flags arrive in 32-bit slots of which just the low byte counts: 0x100 is false, 0x101 is true.
bool lowByte(uint32_t slot) { return (slot & 0xFF) != 0; }
// Keeps the low 32 bits instead of saturating: 4294967301, which is 2^32 + 5, becomes 5.
int32_t low32(int64_t value) { return static_cast<int32_t>(static_cast<uint32_t>(value)); }

// A failure the export finds itself: its header, the type-4 description.
bool refuse(std::string_view exportName, int16_t code) {
  LogLine(ExportHeader(exportName), true);
  LogError(err::kTypeApplication, code);
  link().errors.ErrCode = code;
  return false;
}

// A null pointer means the caller does not want that value, so it is skipped without an error.
template <class T>
void put(T* out, const T& value) {
  if (out != nullptr) *out = value;
}

// The outputs GetGoods and GetGoodsDM share.
struct Outputs {
  // The pointers belong to the caller and are only borrowed for the call. The exports fill this
  // struct by position, and neighbouring fields often share a type, so a changed field order would
  // compile and still deliver values to the wrong outputs.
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

  // Kept apart from sales() because model 800.02 delivers the article before its sales report has
  // been asked for.
  void article(const GoodsRecord& r) const {
    put(Artic, r.Artic);
    // The code goes out as decimal text because it can exceed 32 bits: 1000000000000 arrives whole
    // here, while an int32_t could not hold it.
    StoreBstr(GoodsCode, std::to_string(r.Code));
    StoreBstr(Name, r.Name);
    put(Price, r.Price);
    put(Quantity, r.Quantity);
    put(Dep, r.Dep);
    put(TaxGroup, r.TaxGroup);
    put(Sale1, r.Sale1);
  }
  // The order is quantity before sum, the reverse of the fields in Sales800_02. All four are
  // doubles, so the compiler would not notice a swap.
  void sales(double qntSale, double sumSale, double qntDisburse, double sumDisburse) const {
    put(Qnt_Sale, qntSale);
    put(Sum_Sale, sumSale);
    put(Qnt_Disburse, qntDisburse);
    put(Sum_Disburse, sumDisburse);
  }
  void all(const GoodsRecord& r) const {
    article(r);
    sales(r.Qnt_Sale, r.Sum_Sale, r.Qnt_Disburse, r.Sum_Disburse);
  }
};

// The read-out of model 800.02: the article, its sales report, and the
// article read again by its code so that the register's article position
// stands on it for the next read. Article fields are written once the
// article is read; the sales values 0 unless the report is the article's.
bool getGoods800_02(const Session& s, int64_t number, bool next, const Outputs& out) {
  Article800_02 article;
  // A failed first read returns before any output is touched.
  if (!GetGds800_02(s.Port, s.Rate, number, next, article)) return false;
  GoodsRecord r;
  // This model has no separate article number, so Artic gets the low 32 bits of the goods code and
  // GoodsCode the whole of it. Dep and Sale1 are not in the answer and go out as the record's
  // default 0.
  r.Artic = low32(article.code);
  r.Code = article.code;
  r.Name = article.name;
  r.Price = article.price;
  r.Quantity = article.quantity;
  r.TaxGroup = article.taxGroup;
  out.article(r);

  Sales800_02 report;
  // The report is asked for by the code just read, not by number: with next set, number does not
  // name the article that was returned.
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
  // A report for a different code still counts as success, with zero sales; only a failed report
  // makes the export fail, after the article fields have already been written.
  return reported;
}

// The session's model is of family f.
bool sessionFamily(const Session& s, Family f) {
  // A model that is not in the table gives a null row and counts as belonging to no family.
  const ModelRow* row = FindModel(s.Model);
  return row != nullptr && row->family == f;
}

// The session's version keeps discount and mark-up sums (the model table).
bool keepsDiscounts(const Session& s) {
  // An unknown model and version pair has no row and is treated as keeping no discounts.
  const VersionRow* version = FindVersion(s.Model, s.Version);
  return version != nullptr && version->discounts;
}

}  // namespace

}  // namespace ekvo

extern "C" {

// Clears the error code and the read-out cursor before any check, so even a refused call loses the
// position of a running read-out. Then the goods code is parsed, the session checked and the
// family's routine called, each with the subset of arguments it can use.
uint8_t EKVO_STDCALL SetGoods(int32_t Artic, BSTR GoodsCode, BSTR Name, double Price, double Quantity, int32_t Dep,
                              int32_t TaxGroup, uint32_t Sale1) {
  ekvo::trace::Call call("SetGoods", Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Sale1);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    Link& l = link();
    l.errors.ErrCode = 0;
    l.session.GoodsCursor = 0;
    // The goods code is tested before the session.
    const auto code = ParseInt64(AnsiFromBstr(GoodsCode));
    if (!code) return refuse("SetGoods", err::kBadArguments);
    const ModelRow* row = CheckSession("SetGoods");
    if (row == nullptr) return 0;
    const Session& s = l.session;
    const std::string name = AnsiFromBstr(Name);
    switch (row->family) {
      case Family::Ecr800_02:
        return SetGds800_02(s.Port, s.Rate, *code, name, Price, Quantity, TaxGroup, false);
      case Family::Ecr700_01:
        // The constant true and the closing false are the weight and stock-control flags: the
        // export has no arguments for them, so the article is programmed as weighed and without
        // stock control.
        return SetGds700_01(s.Port, s.Rate, Artic, *code, name, Price, Quantity, Dep, TaxGroup, true,
                            lowByte(Sale1), false);
      case Family::Keys7x8x:
        // "NAN" or "INF" would be typed into the register as a price.
        if (!std::isfinite(Price) || !std::isfinite(Quantity)) return refuse("SetGoods", err::kBadArguments);
        // Only the exact value 1 sets the flag here, whereas model 700.01 accepts any non-zero low
        // byte: 2 is false here and true there.
        return SetGds7x8x(Artic, *code, name, Price, Quantity, Dep, (Sale1 & 0xFF) == 1);
    }
    return 0;
  }));
}

// Leaves the read-out cursor alone, unlike the exports that change the goods base, so that a call
// with Next can continue from the last article read.
uint8_t EKVO_STDCALL GetGoods(BSTR Number, uint32_t Next, int32_t* Artic, BSTR* GoodsCode, BSTR* Name,
                              double* Price, double* Quantity, int32_t* Dep, int32_t* TaxGroup, double* Qnt_Sale,
                              double* Sum_Sale, double* Qnt_Disburse, double* Sum_Disburse, uint8_t* Sale1) {
  ekvo::trace::Call call("GetGoods", Number, Next);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    Link& l = link();
    // Number is parsed even when Next is set, so text that is no number is refused in both modes;
    // a blank one counts as 0.
    const auto number = ParseInt64(AnsiFromBstr(Number));
    if (!number) return refuse("GetGoods", err::kBadArguments);
    const ModelRow* row = CheckSession("GetGoods");
    if (row == nullptr) return 0;
    const Session& s = l.session;
    const bool next = lowByte(Next);
    const Outputs out{Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Qnt_Sale, Sum_Sale, Qnt_Disburse,
                      Sum_Disburse, Sale1};
    GoodsRecord r;
    switch (row->family) {
      case Family::Ecr700_01: {
        // The register counts its articles from 0.
        const int64_t n = *number > 0 ? *number - 1 : *number;
        // Article 5 is asked for as 4. Zero and negative numbers pass unchanged, so 0 and 1 both
        // ask for the register's article 0.
        if (!GetGds700_01(s.Port, s.Rate, low32(n), next, r)) return 0;
        out.all(r);
        return 1;
      }
      case Family::Ecr800_02:
        return getGoods800_02(s, *number, next, out);
      case Family::Keys7x8x:
        // The number goes on without the shift by one that model 700.01 needs.
        if (!GetGds7x8x(low32(*number), next, r)) return 0;
        out.all(r);
        return 1;
    }
    return 0;
  }));
}

// Works in two stages because support depends on the version as well as the family. Both readers
// fill the same record, and the outputs are written once after the branches, so a failed read
// leaves them untouched.
uint8_t EKVO_STDCALL GetGoodsDM(int32_t Number, uint32_t Next, int32_t* Artic, BSTR* GoodsCode, BSTR* Name,
                                double* Price, double* Quantity, int32_t* Dep, int32_t* TaxGroup, double* Qnt_Sale,
                                double* Sum_Sale, double* Qnt_Disburse, double* Sum_Disburse, uint8_t* Sale1,
                                double* DscntSum_Sale, double* MrkupSum_Sale, double* DscntSum_Disburse,
                                double* MrkupSum_Disburse) {
  ekvo::trace::Call call("GetGoodsDM", Number, Next);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    if (!CheckSessionOpen("GetGoodsDM")) return 0;
    const Session& s = link().session;
    const bool next = lowByte(Next);
    GoodsRecord r;
    if (sessionFamily(s, Family::Ecr700_01)) {
      if (CheckSession("GetGoodsDM") == nullptr) return 0;
      // Testing for a positive number also keeps the subtraction from overflowing at the lowest
      // 32-bit value.
      const int32_t n = Number > 0 ? Number - 1 : Number;
      if (!GetGds700_01(s.Port, s.Rate, n, next, r)) return 0;
    } else if (keepsDiscounts(s)) {
      if (!GetGdsDM7x8x(Number, next, r)) return 0;
    } else {
      return refuse("GetGoodsDM", err::kNotForVersion);
    }
    const Outputs out{Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Qnt_Sale, Sum_Sale, Qnt_Disburse,
                      Sum_Disburse, Sale1};
    out.all(r);
    put(DscntSum_Sale, r.DscntSum_Sale);
    put(MrkupSum_Sale, r.MrkupSum_Sale);
    put(DscntSum_Disburse, r.DscntSum_Disburse);
    put(MrkupSum_Disburse, r.MrkupSum_Disburse);
    return 1;
  }));
}

// The cursor is cleared before the session check, since a position in the old goods base means
// nothing once articles are deleted; a refused call clears it too.
uint8_t EKVO_STDCALL DellAllGds(void) {
  ekvo::trace::Call call("DellAllGds");
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    Link& l = link();
    l.session.GoodsCursor = 0;
    const ModelRow* row = CheckSession("DellAllGds");
    if (row == nullptr) return 0;
    const Session& s = l.session;
    switch (row->family) {
      case Family::Ecr700_01:
        return Dell700_01(s.Port, s.Rate);
      case Family::Ecr800_02:
        return Dell800_02(s.Port, s.Rate);
      case Family::Keys7x8x:
        return Dell7x8x();
    }
    // Reached only for a family that has no case above; it fails without writing a report here.
    return 0;
  }));
}

uint8_t EKVO_STDCALL LoadGds700_01(int32_t Artic, BSTR GoodsCode, BSTR Name, double Price, double Quantity,
                                   int32_t Dep, int32_t TaxGroup, uint32_t Sale1, uint32_t Next) {
  ekvo::trace::Call call("LoadGds700_01", Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Sale1, Next);
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    Link& l = link();
    l.session.GoodsCursor = 0;
    if (!CheckSessionOpen("LoadGds700_01")) return 0;
    if (!sessionFamily(l.session, Family::Ecr700_01)) {
      // One line and no description; the version is not tested.
      LogLine(Ansi("Ошибки:  Функция LoadGds700_01 доступна только для ЭКВО-700.01"), true);
      l.errors.ErrCode = err::kUnknownModel;
      return 0;
    }
    LoadArticle a;
    a.artic = Artic;
    // The code stays text at this point. The routine receives it as the caller wrote it, for use
    // in its report, so a bad code is not refused before the session tests as it is in SetGoods.
    a.codeText = AnsiFromBstr(GoodsCode);
    a.name = AnsiFromBstr(Name);
    a.price = Price;
    a.quantity = Quantity;
    a.dep = Dep;
    a.taxGroup = TaxGroup;
    a.sale1 = lowByte(Sale1);
    a.next = lowByte(Next);
    // The qualifier selects the routine in the namespace, which shares its name with this export.
    return ekvo::LoadGds700_01(a);
  }));
}

uint8_t EKVO_STDCALL ArtCode700_01(int32_t* Artic, BSTR* GoodsCode, BSTR* Name, double* Price, double* Quantity,
                                   int32_t* Dep, int32_t* TaxGroup, double* Qnt_Sale, double* Sum_Sale,
                                   double* Qnt_Disburse, double* Sum_Disburse, double* SumDiscount_Sale,
                                   double* SumMarkup_Sale, double* SumDiscount_Disburse, double* SumMarkup_Disburse,
                                   uint8_t* Weight, uint8_t* Sale1, uint8_t* Ctrl_rest) {
  // Artic and GoodsCode are inputs as well as outputs and may be null, so the trace dereferences
  // them only after a test and otherwise shows 0 and a null string.
  ekvo::trace::Call call("ArtCode700_01", Artic != nullptr ? *Artic : 0, GoodsCode != nullptr ? *GoodsCode : BSTR{});
  return call.Return(ekvo::guardExport<uint8_t>(0, [&]() -> uint8_t {
    using namespace ekvo;
    Link& l = link();
    l.session.GoodsCursor = 0;
    l.errors.ErrCode = 0;
    // Both inputs are copied before the lookup because the same variables are overwritten on
    // success, when the caller's string is replaced. A null pointer reads as 0 or as empty text.
    const int32_t artic = Artic != nullptr ? *Artic : 0;
    const std::string codeText = GoodsCode != nullptr ? AnsiFromBstr(*GoodsCode) : std::string();
    GoodsRecord r;
    if (!ekvo::ArtCode700_01(artic, codeText, r)) return 0;
    const Outputs out{Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Qnt_Sale, Sum_Sale, Qnt_Disburse,
                      Sum_Disburse, Sale1};
    out.all(r);
    put(SumDiscount_Sale, r.DscntSum_Sale);
    put(SumMarkup_Sale, r.MrkupSum_Sale);
    put(SumDiscount_Disburse, r.DscntSum_Disburse);
    put(SumMarkup_Disburse, r.MrkupSum_Disburse);
    put(Weight, r.Weight);
    put(Ctrl_rest, r.Ctrl_rest);
    return 1;
  }));
}

}  // extern "C"

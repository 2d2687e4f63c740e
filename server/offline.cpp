/*
 * Carries each method to its export of the link: UTF-8 arguments become automation strings, the
 * export runs, a log failure is looked for, and the results go to the cache and the caller. Many
 * exports write straight into the cache through c_, so those entries can change even when the
 * method then reports failure. finish closes the methods that have a success flag; the others call
 * CheckLogFailure themselves. The check has to follow its export directly, before another export
 * runs.
 */
#include "server/offline.h"

#include "EkvoLink.h"

namespace ekvoserver {

using automation::OwnedBstr;

namespace {

// A long that the link takes as a flag: non-zero is 1.
uint32_t flag(int32_t v) { return v != 0 ? 1u : 0u; }
// A flag byte the link wrote, as the cache keeps it: 1 when exactly 1.
int32_t cacheFlag(uint8_t b) { return b == 1 ? 1 : 0; }

}  // namespace

// A non-zero answer means the export just called could not write its log. The exception then
// replaces the method's result, even if the export itself succeeded.
void CheckLogFailure() {
  OwnedBstr text;
  if (EkvoTakeLogFailure(text.out()) != 0) throw LogFailure(text.utf8());
}

// The log check comes first, so on a LogFailure LastErr keeps the value of an earlier call.
// Otherwise any non-zero byte is success: 1 gives true and LastErr 0, while 0 gives false and
// LastErr 1.
bool TOffLine::finish(uint8_t result) {
  CheckLogFailure();
  const bool ok = result != 0;
  c_.LastErr = ok ? 0 : 1;
  return ok;
}

// Reads from the cache, so it must run after the export has filled it. Sale1, Weight and Ctrl_rest
// are left to the callers, which first reduce the link's bytes to 1 or 0. Without discounts the
// four sums in out stay as they were.
void TOffLine::copyGoods(GoodsOut& out, bool discounts) const {
  out.Artic = c_.Artic;
  out.GoodsCode = c_.GoodsCode.utf8();
  out.Name = c_.Name.utf8();
  out.Price = c_.Price;
  out.Quantity = c_.Quantity;
  out.Dep = c_.Dep;
  out.TaxGroup = c_.TaxGroup;
  out.Qnt_Sale = c_.Qnt_Sale;
  out.Sum_Sale = c_.Sum_Sale;
  out.Qnt_Disburse = c_.Qnt_Disburse;
  out.Sum_Disburse = c_.Sum_Disburse;
  if (discounts) {
    out.DscntSum_Sale = c_.DscntSum_Sale;
    out.MrkupSum_Sale = c_.MrkupSum_Sale;
    out.DscntSum_Disburse = c_.DscntSum_Disburse;
    out.MrkupSum_Disburse = c_.MrkupSum_Disburse;
  }
}

bool TOffLine::OpenSes_(int32_t ncom, int32_t rate, const std::string& EcrModel, const std::string& EcrVers) {
  OwnedBstr model(EcrModel), vers(EcrVers);
  if (!finish(OpenSes(ncom, rate, model.get(), vers.get()))) return false;
  // BarLen follows the new session; when this fails it keeps its value.
  (void)GetBarLen(&c_.BarLen);
  // finish is not used for this second export, because a failed GetBarLen would then set LastErr
  // to 1 for a session that did open. A log failure still throws, with the session open and
  // LastErr already 0.
  CheckLogFailure();
  return true;
}

bool TOffLine::CloseSes_(const std::string& EcrModel, const std::string& EcrVers) {
  OwnedBstr model(EcrModel), vers(EcrVers);
  return finish(CloseSes(model.get(), vers.get()));
}

bool TOffLine::EcrType_(std::string& ModelVers) {
  ModelVers.clear();
  if (!finish(EcrType(c_.ModelVers.out()))) return false;
  ModelVers = c_.ModelVers.utf8();
  return true;
}

bool TOffLine::RepState_(RepFlags& flags) {
  // Local bytes keep a failed call from touching either the caller's flags or the cache.
  uint8_t f501 = 0, f502 = 0, f503 = 0;
  if (!finish(RepState(&f501, &f502, &f503))) return false;
  // The caller's flags accept any non-zero byte but the cache only exactly 1: a byte of 2 gives
  // true here and 0 in the cached entry.
  flags = {f501 != 0, f502 != 0, f503 != 0};
  c_.Rep501 = cacheFlag(f501);
  c_.Rep502 = cacheFlag(f502);
  c_.Rep503 = cacheFlag(f503);
  return true;
}

bool TOffLine::SetGoods_(int32_t Artic, const std::string& GoodsCode, const std::string& Name, double Price,
                         double Quantity, int32_t Dep, int32_t TaxGroup, int32_t Sale1) {
  OwnedBstr code(GoodsCode), name(Name);
  // flag reduces Sale1 to what the link takes: 0 stays 0, while 5 or -1 becomes 1.
  return finish(SetGoods(Artic, code.get(), name.get(), Price, Quantity, Dep, TaxGroup, flag(Sale1)));
}

bool TOffLine::GetGoods_(const std::string& Number, int32_t Next, GoodsOut& out) {
  // Only the strings are cleared; on failure the numbers in out keep what the caller put there.
  out.GoodsCode.clear();
  out.Name.clear();
  OwnedBstr number(Number);
  // The link writes this flag as one byte, whereas the cache entry is an int32_t, so it cannot be
  // written in place like the numbers.
  uint8_t sale = 0;
  if (!finish(GetGoods(number.get(), flag(Next), &c_.Artic, c_.GoodsCode.out(), c_.Name.out(), &c_.Price,
                       &c_.Quantity, &c_.Dep, &c_.TaxGroup, &c_.Qnt_Sale, &c_.Sum_Sale, &c_.Qnt_Disburse,
                       &c_.Sum_Disburse, &sale)))
    return false;
  out.Sale1 = cacheFlag(sale);
  copyGoods(out, false);
  c_.Sale1 = out.Sale1;
  return true;
}

bool TOffLine::GetGoodsDM_(int32_t Number, int32_t Next, GoodsOut& out) {
  out.GoodsCode.clear();
  out.Name.clear();
  uint8_t sale = 0;
  if (!finish(GetGoodsDM(Number, flag(Next), &c_.Artic, c_.GoodsCode.out(), c_.Name.out(), &c_.Price, &c_.Quantity,
                         &c_.Dep, &c_.TaxGroup, &c_.Qnt_Sale, &c_.Sum_Sale, &c_.Qnt_Disburse, &c_.Sum_Disburse,
                         &sale, &c_.DscntSum_Sale, &c_.MrkupSum_Sale, &c_.DscntSum_Disburse, &c_.MrkupSum_Disburse)))
    return false;
  out.Sale1 = cacheFlag(sale);
  copyGoods(out, true);
  c_.Sale1 = out.Sale1;
  return true;
}

bool TOffLine::DelAllGds_() { return finish(DellAllGds()); }

bool TOffLine::LoadGds700_01_(int32_t Artic, const std::string& GoodsCode, const std::string& Name, double Price,
                              double Quantity, int32_t Dep, int32_t TaxGroup, int32_t Sale1, int32_t Next) {
  OwnedBstr code(GoodsCode), name(Name);
  return finish(
      LoadGds700_01(Artic, code.get(), name.get(), Price, Quantity, Dep, TaxGroup, flag(Sale1), flag(Next)));
}

bool TOffLine::ArtCode700_01_(int32_t Inp_Artic, const std::string& Inp_GoodsCode, GoodsOut& out) {
  out.GoodsCode.clear();
  out.Name.clear();
  // The link reads its search key from these two entries and overwrites
  // them with the article it finds.
  c_.Artic = Inp_Artic;
  OwnedBstr key(Inp_GoodsCode);
  // The key goes into the cache entry itself, as the link reads and replaces it through the
  // pointer from out() below. That pointer must therefore still lead to this string, not to an
  // emptied one.
  c_.GoodsCode.assign(key.get());
  uint8_t weight = 0, sale = 0, ctrl = 0;
  if (!finish(ArtCode700_01(&c_.Artic, c_.GoodsCode.out(), c_.Name.out(), &c_.Price, &c_.Quantity, &c_.Dep,
                            &c_.TaxGroup, &c_.Qnt_Sale, &c_.Sum_Sale, &c_.Qnt_Disburse, &c_.Sum_Disburse,
                            &c_.DscntSum_Sale, &c_.MrkupSum_Sale, &c_.DscntSum_Disburse, &c_.MrkupSum_Disburse,
                            &weight, &sale, &ctrl)))
    return false;
  copyGoods(out, true);
  // Each flag is stored in the cache and in out from one converted value, so reply and property
  // agree after a success.
  out.Weight = c_.Weight = cacheFlag(weight);
  out.Sale1 = c_.Sale1 = cacheFlag(sale);
  out.Ctrl_rest = c_.Ctrl_rest = cacheFlag(ctrl);
  return true;
}

std::string TOffLine::GetLastErr_() {
  OwnedBstr text;
  // Leaves the cache alone, so asking for the error text does not alter LastErr.
  GetLastErr(text.out());
  CheckLogFailure();
  return text.utf8();
}

std::string TOffLine::GetLastErrPath_() {
  OwnedBstr path;
  GetLastErrorPath(path.out());
  CheckLogFailure();
  // Stored only after the check, so a log failure leaves the earlier ErrPath in place.
  c_.ErrPath.assign(path.get());
  return path.utf8();
}

bool TOffLine::EcrCommand_(const std::string& Command) {
  OwnedBstr command(Command);
  return finish(EcrCommand(command.get()));
}

std::string TOffLine::GetEcrNumber_() {
  OwnedBstr number;
  GetEcrNumber(number.out());
  CheckLogFailure();
  c_.EcrNumber.assign(number.get());
  // This export's result is judged by its text: length 0 counts as failure and sets LastErr to 1.
  // The empty string is cached too, replacing an earlier number.
  c_.LastErr = SysStringLen(number.get()) == 0 ? 1 : 0;
  return number.utf8();
}

bool TOffLine::GetBarLen_(int32_t& CodeLen) {
  // The link writes directly to the cached BarLen, while CodeLen is set only on success.
  if (!finish(GetBarLen(&c_.BarLen))) return false;
  CodeLen = c_.BarLen;
  return true;
}

}  // namespace ekvoserver

/*
 * Bridges the bus interface to the TOffLine object: each call arrives in an override of the
 * generated adaptor, goes to o_ with its arguments unchanged, and its outputs return as one value
 * or as a tuple that begins with the success flag. All overrides pass through run, which asks
 * admit_ first and lets RunMember translate exceptions. The property getters make no call on the
 * link; they read the cache that the methods filled, so a client sees there what the latest
 * methods left, perhaps called through another object. A false result is an ordinary reply; only
 * exceptions become bus errors.
 */
#include "server/members.h"

namespace ekvoserver {

// offLine is kept by reference and must outlive the adaptor. admit must hold a callable, because
// run invokes it without testing for an empty function.
OffLineAdaptor::OffLineAdaptor(sdbus::IObject& object, TOffLine& offLine, std::function<void()> admit)
    : IOffLine_adaptor(object), o_(offLine), admit_(std::move(admit)) {}

// Every member: the caller admitted, then the body run to its end with its
// exceptions turned into the interface's errors.
template <class F>
auto OffLineAdaptor::run(F&& body) {
  // This stands outside RunMember, so what admit_ throws leaves here untranslated, and a refused
  // caller reaches neither the link nor the cache.
  admit_();
  // decltype does not execute body, it only names the type, which must be default-constructible
  // and assignable; a body returning void would not compile. As run's own return type is deduced
  // too, its definition must stay above the members that use it.
  decltype(body()) result{};
  RunMember([&] { result = body(); });
  return result;
}

// The twelve outputs shared by GetGoods_, GetGoodsDM_ and ArtCode700_01_.
OffLineAdaptor::Goods OffLineAdaptor::goods(const GoodsOut& g) {
  // The order must match the Goods tuple. Neighbouring doubles share a type, so two swapped ones
  // would still compile and send wrong values.
  return {g.Artic,    g.GoodsCode, g.Name,         g.Price,        g.Quantity, g.Dep,
          g.TaxGroup, g.Qnt_Sale,  g.Sum_Sale,     g.Qnt_Disburse, g.Sum_Disburse, g.Sale1};
}

bool OffLineAdaptor::OpenSes_(const int32_t& ncom, const int32_t& rate, const std::string& EcrModel,
                              const std::string& EcrVers) {
  return run([&] { return o_.OpenSes_(ncom, rate, EcrModel, EcrVers); });
}

bool OffLineAdaptor::CloseSes_(const std::string& EcrModel, const std::string& EcrVers) {
  return run([&] { return o_.CloseSes_(EcrModel, EcrVers); });
}

std::tuple<bool, std::string> OffLineAdaptor::EcrType_() {
  return run([&] {
    // Stays empty when EcrType_ fails, so the client then receives false and an empty string.
    std::string modelVers;
    const bool v = o_.EcrType_(modelVers);
    return std::tuple{v, modelVers};
  });
}

std::tuple<bool, bool, bool, bool> OffLineAdaptor::RepState_(const bool& Rep501, const bool& Rep502,
                                                             const bool& Rep503) {
  return run([&] {
    // The caller's flags seed f, and RepState_ leaves them alone on failure: a failed call with
    // true, false, true answers false, true, false, true.
    RepFlags f{Rep501, Rep502, Rep503};
    const bool v = o_.RepState_(f);
    return std::tuple{v, f.Rep501, f.Rep502, f.Rep503};
  });
}

bool OffLineAdaptor::SetGoods_(const int32_t& Artic, const std::string& GoodsCode, const std::string& Name,
                               const double& Price, const double& Quantity, const int32_t& Dep,
                               const int32_t& TaxGroup, const int32_t& Sale1) {
  return run([&] { return o_.SetGoods_(Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Sale1); });
}

std::tuple<bool, int32_t, std::string, std::string, double, double, int32_t, int32_t, double, double, double, double,
           int32_t>
OffLineAdaptor::GetGoods_(const std::string& Number, const int32_t& Next) {
  return run([&] {
    // Starts with zeros and empty strings and is filled only on success, so a failed read-out
    // answers false with blank outputs even if the link has already written to the cache.
    GoodsOut g;
    const bool v = o_.GetGoods_(Number, Next, g);
    // tuple_cat flattens the flag and the twelve goods values into the 13 elements of the declared
    // return type.
    return std::tuple_cat(std::tuple{v}, goods(g));
  });
}

std::tuple<bool, int32_t, std::string, std::string, double, double, int32_t, int32_t, double, double, double, double,
           int32_t, double, double, double, double>
OffLineAdaptor::GetGoodsDM_(const int32_t& Number, const int32_t& Next) {
  return run([&] {
    GoodsOut g;
    const bool v = o_.GetGoodsDM_(Number, Next, g);
    // One flag, twelve goods values and four sums give the 17 elements, with the sums after Sale1.
    return std::tuple_cat(std::tuple{v}, goods(g),
                          std::tuple{g.DscntSum_Sale, g.MrkupSum_Sale, g.DscntSum_Disburse, g.MrkupSum_Disburse});
  });
}

bool OffLineAdaptor::DelAllGds_() {
  return run([&] { return o_.DelAllGds_(); });
}

bool OffLineAdaptor::LoadGds700_01_(const int32_t& Artic, const std::string& GoodsCode, const std::string& Name,
                                    const double& Price, const double& Quantity, const int32_t& Dep,
                                    const int32_t& TaxGroup, const int32_t& Sale1, const int32_t& Next) {
  return run([&] { return o_.LoadGds700_01_(Artic, GoodsCode, Name, Price, Quantity, Dep, TaxGroup, Sale1, Next); });
}

std::tuple<bool, int32_t, std::string, std::string, double, double, int32_t, int32_t, double, double, double, double,
           double, double, double, double, int32_t, int32_t, int32_t>
OffLineAdaptor::ArtCode700_01_(const int32_t& Inp_Artic, const std::string& Inp_GoodsCode) {
  return run([&] {
    GoodsOut g;
    // The reply has 1 + 11 + 4 + 3 = 19 elements; goods() ends with Sale1, so it cannot supply the
    // middle part.
    const bool v = o_.ArtCode700_01_(Inp_Artic, Inp_GoodsCode, g);
    // The eleven outputs of a read-out (Sale1 comes later here), the sums,
    // then the flags weight, single sale, stock control.
    return std::tuple{v,
                      g.Artic,
                      g.GoodsCode,
                      g.Name,
                      g.Price,
                      g.Quantity,
                      g.Dep,
                      g.TaxGroup,
                      g.Qnt_Sale,
                      g.Sum_Sale,
                      g.Qnt_Disburse,
                      g.Sum_Disburse,
                      g.DscntSum_Sale,
                      g.MrkupSum_Sale,
                      g.DscntSum_Disburse,
                      g.MrkupSum_Disburse,
                      g.Weight,
                      g.Sale1,
                      g.Ctrl_rest};
  });
}

std::string OffLineAdaptor::GetLastErr_() {
  return run([&] { return o_.GetLastErr_(); });
}

std::string OffLineAdaptor::GetLastErrPath_() {
  return run([&] { return o_.GetLastErrPath_(); });
}

bool OffLineAdaptor::EcrCommand_(const std::string& Command) {
  return run([&] { return o_.EcrCommand_(Command); });
}

std::string OffLineAdaptor::GetEcrNumber_() {
  // There is no success flag here: an empty string is the sign of failure, and LastErr is then 1.
  return run([&] { return o_.GetEcrNumber_(); });
}

std::tuple<bool, int32_t> OffLineAdaptor::GetBarLen_() {
  return run([&] {
    // Remains 0 in a failed reply, whatever the link wrote to the cached BarLen.
    int32_t codeLen = 0;
    const bool v = o_.GetBarLen_(codeLen);
    return std::tuple{v, codeLen};
  });
}

// The read-only properties answer from the cache.
int32_t OffLineAdaptor::LastErr() {
  return run([&] { return c().LastErr; });
}
// Only GetLastErrPath_ refreshes this entry, so a client that wants the current path calls that
// method first.
std::string OffLineAdaptor::ErrPath() {
  return run([&] { return c().ErrPath.utf8(); });
}
std::string OffLineAdaptor::ModelVers() {
  return run([&] { return c().ModelVers.utf8(); });
}
int32_t OffLineAdaptor::Rep501() {
  return run([&] { return c().Rep501; });
}
int32_t OffLineAdaptor::Rep502() {
  return run([&] { return c().Rep502; });
}
int32_t OffLineAdaptor::Rep503() {
  return run([&] { return c().Rep503; });
}
// After a failed ArtCode700_01_ this can still be the article number that was searched for, since
// the search key is placed in the same entry.
int32_t OffLineAdaptor::Artic() {
  return run([&] { return c().Artic; });
}
std::string OffLineAdaptor::GoodsCode() {
  return run([&] { return c().GoodsCode.utf8(); });
}
std::string OffLineAdaptor::Name() {
  return run([&] { return c().Name.utf8(); });
}
double OffLineAdaptor::Price() {
  return run([&] { return c().Price; });
}
double OffLineAdaptor::Quantity() {
  return run([&] { return c().Quantity; });
}
int32_t OffLineAdaptor::Dep() {
  return run([&] { return c().Dep; });
}
int32_t OffLineAdaptor::TaxGroup() {
  return run([&] { return c().TaxGroup; });
}
double OffLineAdaptor::Qnt_Sale() {
  return run([&] { return c().Qnt_Sale; });
}
double OffLineAdaptor::Sum_Sale() {
  return run([&] { return c().Sum_Sale; });
}
double OffLineAdaptor::Qnt_Disburse() {
  return run([&] { return c().Qnt_Disburse; });
}
double OffLineAdaptor::Sum_Disburse() {
  return run([&] { return c().Sum_Disburse; });
}
// Written only after a successful read-out, so following a failed one it can belong to an earlier
// article than Price or Quantity.
int32_t OffLineAdaptor::Sale1() {
  return run([&] { return c().Sale1; });
}
// GetGoods_ does not refresh the four discount and markup sums; after it they still come from the
// last GetGoodsDM_ or ArtCode700_01_.
double OffLineAdaptor::DscntSum_Sale() {
  return run([&] { return c().DscntSum_Sale; });
}
double OffLineAdaptor::MrkupSum_Sale() {
  return run([&] { return c().MrkupSum_Sale; });
}
double OffLineAdaptor::DscntSum_Disburse() {
  return run([&] { return c().DscntSum_Disburse; });
}
double OffLineAdaptor::MrkupSum_Disburse() {
  return run([&] { return c().MrkupSum_Disburse; });
}
int32_t OffLineAdaptor::Weight() {
  return run([&] { return c().Weight; });
}
int32_t OffLineAdaptor::Ctrl_rest() {
  return run([&] { return c().Ctrl_rest; });
}
std::string OffLineAdaptor::EcrNumber() {
  return run([&] { return c().EcrNumber.utf8(); });
}
// A successful OpenSes_ refreshes this as well, so it can be read without calling GetBarLen_
// first.
int32_t OffLineAdaptor::BarLen() {
  return run([&] { return c().BarLen; });
}

}  // namespace ekvoserver

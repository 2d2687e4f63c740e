// The members of EkvoServer.IOffLine as the server exports them: the adaptor
// generated from the introspection XML kept beside this file, and the
// handlers' bodies.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <functional>
#include <string>
#include <tuple>

#include "generated/offline_adaptor.h"
#include "server/offline.h"

namespace ekvoserver {

inline constexpr const char* kInterface = "EkvoServer.IOffLine";
inline constexpr const char* kObjectPath = "/EkvoServer/OffLine";
inline constexpr const char* kProgId = "EkvoServer.OffLine";
// The class factory on the well-known name, and the interface with which a
// client lets its own server go.
inline constexpr const char* kFactoryPath = "/EkvoServer/Factory";
inline constexpr const char* kFactoryInterface = "EkvoServer.Factory";
inline constexpr const char* kInstanceInterface = "EkvoServer.Instance";
inline constexpr const char* kErrorException = "EkvoServer.Error.Exception";
inline constexpr const char* kErrorUnexpected = "EkvoServer.Error.Unexpected";
// Every error the server sends starts its message with its source, so any
// client (busctl, Python, the client API) sees where it came from:
// "EkvoServer.OffLine: cannot create the error log file ...".
inline constexpr const char* kErrorSource = "EkvoServer.OffLine: ";

// The members of EkvoServer.IOffLine on an object of the bus. Their
// registration (names, signatures, argument names, property flags) is
// generated from the interface XML at build time; only the bodies below are
// written here: convert, call the object once, give its outputs back.
// admit runs before every member and refuses a caller by throwing.
class OffLineAdaptor final : public EkvoServer::IOffLine_adaptor {
 public:
  OffLineAdaptor(sdbus::IObject& object, TOffLine& offLine, std::function<void()> admit);

 private:
  using Goods = std::tuple<int32_t, std::string, std::string, double, double, int32_t, int32_t, double, double,
                           double, double, int32_t>;
  static Goods goods(const GoodsOut& g);
  template <class F>
  auto run(F&& body);
  const PropertyCache& c() const { return o_.cache(); }

  bool OpenSes_(const int32_t& ncom, const int32_t& rate, const std::string& EcrModel,
                const std::string& EcrVers) override;
  bool CloseSes_(const std::string& EcrModel, const std::string& EcrVers) override;
  std::tuple<bool, std::string> EcrType_() override;
  std::tuple<bool, bool, bool, bool> RepState_(const bool& Rep501, const bool& Rep502, const bool& Rep503) override;
  bool SetGoods_(const int32_t& Artic, const std::string& GoodsCode, const std::string& Name, const double& Price,
                 const double& Quantity, const int32_t& Dep, const int32_t& TaxGroup, const int32_t& Sale1) override;
  std::tuple<bool, int32_t, std::string, std::string, double, double, int32_t, int32_t, double, double, double, double,
             int32_t>
  GetGoods_(const std::string& Number, const int32_t& Next) override;
  std::tuple<bool, int32_t, std::string, std::string, double, double, int32_t, int32_t, double, double, double, double,
             int32_t, double, double, double, double>
  GetGoodsDM_(const int32_t& Number, const int32_t& Next) override;
  bool DelAllGds_() override;
  bool LoadGds700_01_(const int32_t& Artic, const std::string& GoodsCode, const std::string& Name, const double& Price,
                      const double& Quantity, const int32_t& Dep, const int32_t& TaxGroup, const int32_t& Sale1,
                      const int32_t& Next) override;
  std::tuple<bool, int32_t, std::string, std::string, double, double, int32_t, int32_t, double, double, double, double,
             double, double, double, double, int32_t, int32_t, int32_t>
  ArtCode700_01_(const int32_t& Inp_Artic, const std::string& Inp_GoodsCode) override;
  std::string GetLastErr_() override;
  std::string GetLastErrPath_() override;
  bool EcrCommand_(const std::string& Command) override;
  std::string GetEcrNumber_() override;
  std::tuple<bool, int32_t> GetBarLen_() override;

  int32_t LastErr() override;
  std::string ErrPath() override;
  std::string ModelVers() override;
  int32_t Rep501() override;
  int32_t Rep502() override;
  int32_t Rep503() override;
  int32_t Artic() override;
  std::string GoodsCode() override;
  std::string Name() override;
  double Price() override;
  double Quantity() override;
  int32_t Dep() override;
  int32_t TaxGroup() override;
  double Qnt_Sale() override;
  double Sum_Sale() override;
  double Qnt_Disburse() override;
  double Sum_Disburse() override;
  int32_t Sale1() override;
  double DscntSum_Sale() override;
  double MrkupSum_Sale() override;
  double DscntSum_Disburse() override;
  double MrkupSum_Disburse() override;
  int32_t Weight() override;
  int32_t Ctrl_rest() override;
  std::string EcrNumber() override;
  int32_t BarLen() override;

  TOffLine& o_;
  std::function<void()> admit_;
};

// Runs one member to its end. The link's log failure becomes the automation
// exception EkvoServer.Error.Exception with the link's text, any other
// exception EkvoServer.Error.Unexpected with its description, both behind
// the source; errors of the bus pass as they are. Nothing a member throws
// ends the server.
template <class F>
void RunMember(F&& body) {
  try {
    body();
  } catch (const LogFailure& e) {
    throw sdbus::Error(kErrorException, kErrorSource + std::string(e.what()));
  } catch (const sdbus::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw sdbus::Error(kErrorUnexpected, kErrorSource + std::string(e.what()));
  } catch (...) {
    throw sdbus::Error(kErrorUnexpected, kErrorSource + std::string("unknown exception"));
  }
}

}  // namespace ekvoserver

#include "server/members.h"

namespace ekvoserver {

namespace {

using sdbus::MethodCall;
using sdbus::MethodReply;
using Names = std::vector<std::string>;

const Names kGoodsOutNames = {"Artic",    "GoodsCode",    "Name",         "Price",
                              "Quantity", "Dep",          "TaxGroup",     "Qnt_Sale",
                              "Sum_Sale", "Qnt_Disburse", "Sum_Disburse", "Sale1"};

Names concat(Names a, const Names& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The twelve outputs shared by GetGoods_ and GetGoodsDM_.
void putGoods(MethodReply& r, const GoodsOut& g) {
  r << g.Artic << g.GoodsCode << g.Name << g.Price << g.Quantity << g.Dep << g.TaxGroup << g.Qnt_Sale << g.Sum_Sale
    << g.Qnt_Disburse << g.Sum_Disburse << g.Sale1;
}

MemberEntry method(std::string name, std::string in, Names inNames, std::string out, Names outNames,
                   std::function<MethodReply(MethodCall&)> handler) {
  MemberEntry e;
  e.name = std::move(name);
  e.inSignature = std::move(in);
  e.inNames = std::move(inNames);
  e.outSignature = std::move(out);
  e.outNames = std::move(outNames);
  e.method = std::move(handler);
  return e;
}

template <class T>
MemberEntry property(std::string name, const char* type, T getter) {
  MemberEntry e;
  e.name = std::move(name);
  e.property = true;
  e.outSignature = type;
  e.get = [getter](sdbus::PropertyGetReply& reply) { reply << getter(); };
  return e;
}

}  // namespace

std::vector<MemberEntry> OffLineMembers(TOffLine& o) {
  const PropertyCache& c = o.cache();
  std::vector<MemberEntry> m;
  m.push_back(method("OpenSes_", "iiss", {"ncom", "rate", "EcrModel", "EcrVers"}, "b", {"Value"}, [&o](MethodCall& call) {
    int32_t ncom, rate;
    std::string model, vers;
    call >> ncom >> rate >> model >> vers;
    const bool v = o.OpenSes_(ncom, rate, model, vers);
    auto r = call.createReply();
    r << v;
    return r;
  }));
  m.push_back(method("CloseSes_", "ss", {"EcrModel", "EcrVers"}, "b", {"Value"}, [&o](MethodCall& call) {
    std::string model, vers;
    call >> model >> vers;
    const bool v = o.CloseSes_(model, vers);
    auto r = call.createReply();
    r << v;
    return r;
  }));
  m.push_back(method("EcrType_", "", {}, "bs", {"Value", "ModelVers"}, [&o](MethodCall& call) {
    std::string modelVers;
    const bool v = o.EcrType_(modelVers);
    auto r = call.createReply();
    r << v << modelVers;
    return r;
  }));
  m.push_back(method("RepState_", "bbb", {"Rep501", "Rep502", "Rep503"}, "bbbb", {"Value", "Rep501", "Rep502", "Rep503"},
                     [&o](MethodCall& call) {
                       RepFlags f;
                       call >> f.Rep501 >> f.Rep502 >> f.Rep503;
                       const bool v = o.RepState_(f);
                       auto r = call.createReply();
                       r << v << f.Rep501 << f.Rep502 << f.Rep503;
                       return r;
                     }));
  m.push_back(method("SetGoods_", "issddiii",
                     {"Artic", "GoodsCode", "Name", "Price", "Quantity", "Dep", "TaxGroup", "Sale1"}, "b", {"Value"},
                     [&o](MethodCall& call) {
                       int32_t artic, dep, tax, sale1;
                       std::string code, name;
                       double price, qty;
                       call >> artic >> code >> name >> price >> qty >> dep >> tax >> sale1;
                       const bool v = o.SetGoods_(artic, code, name, price, qty, dep, tax, sale1);
                       auto r = call.createReply();
                       r << v;
                       return r;
                     }));
  m.push_back(method("GetGoods_", "si", {"Number", "Next"}, "bissddiiddddi", concat({"Value"}, kGoodsOutNames),
                     [&o](MethodCall& call) {
                       std::string number;
                       int32_t next;
                       call >> number >> next;
                       GoodsOut g;
                       const bool v = o.GetGoods_(number, next, g);
                       auto r = call.createReply();
                       r << v;
                       putGoods(r, g);
                       return r;
                     }));
  m.push_back(method("GetGoodsDM_", "ii", {"Number", "Next"}, "bissddiiddddidddd",
                     concat(concat({"Value"}, kGoodsOutNames),
                            {"DscntSum_Sale", "MrkupSum_Sale", "DscntSum_Disburse", "MrkupSum_Disburse"}),
                     [&o](MethodCall& call) {
                       int32_t number, next;
                       call >> number >> next;
                       GoodsOut g;
                       const bool v = o.GetGoodsDM_(number, next, g);
                       auto r = call.createReply();
                       r << v;
                       putGoods(r, g);
                       r << g.DscntSum_Sale << g.MrkupSum_Sale << g.DscntSum_Disburse << g.MrkupSum_Disburse;
                       return r;
                     }));
  m.push_back(method("DelAllGds_", "", {}, "b", {"Value"}, [&o](MethodCall& call) {
    const bool v = o.DelAllGds_();
    auto r = call.createReply();
    r << v;
    return r;
  }));
  m.push_back(method("LoadGds700_01_", "issddiiii",
                     {"Artic", "GoodsCode", "Name", "Price", "Quantity", "Dep", "TaxGroup", "Sale1", "Next"}, "b",
                     {"Value"}, [&o](MethodCall& call) {
                       int32_t artic, dep, tax, sale1, next;
                       std::string code, name;
                       double price, qty;
                       call >> artic >> code >> name >> price >> qty >> dep >> tax >> sale1 >> next;
                       const bool v = o.LoadGds700_01_(artic, code, name, price, qty, dep, tax, sale1, next);
                       auto r = call.createReply();
                       r << v;
                       return r;
                     }));
  m.push_back(method(
      "ArtCode700_01_", "is", {"Inp_Artic", "Inp_GoodsCode"}, "bissddiiddddddddiii",
      {"Value", "Artic", "GoodsCode", "Name", "Price", "Quantity", "Dep", "TaxGroup", "Qnt_Sale", "Sum_Sale",
       "Qnt_Disburse", "Sum_Disburse", "SumDiscount_Sale", "SumMarkup_Sale", "SumDiscount_Disburse",
       "SumMarkup_Disburse", "Weight", "Sale1", "Ctrl_rest"},
      [&o](MethodCall& call) {
        int32_t artic;
        std::string code;
        call >> artic >> code;
        GoodsOut g;
        const bool v = o.ArtCode700_01_(artic, code, g);
        auto r = call.createReply();
        r << v << g.Artic << g.GoodsCode << g.Name << g.Price << g.Quantity << g.Dep << g.TaxGroup << g.Qnt_Sale
          << g.Sum_Sale << g.Qnt_Disburse << g.Sum_Disburse << g.DscntSum_Sale << g.MrkupSum_Sale
          << g.DscntSum_Disburse << g.MrkupSum_Disburse << g.Weight << g.Sale1 << g.Ctrl_rest;
        return r;
      }));
  m.push_back(method("GetLastErr_", "", {}, "s", {"Value"}, [&o](MethodCall& call) {
    const std::string v = o.GetLastErr_();
    auto r = call.createReply();
    r << v;
    return r;
  }));
  m.push_back(method("GetLastErrPath_", "", {}, "s", {"Value"}, [&o](MethodCall& call) {
    const std::string v = o.GetLastErrPath_();
    auto r = call.createReply();
    r << v;
    return r;
  }));
  m.push_back(property("LastErr", "i", [&c] { return c.LastErr; }));
  m.push_back(property("ErrPath", "s", [&c] { return c.ErrPath.utf8(); }));
  m.push_back(property("ModelVers", "s", [&c] { return c.ModelVers.utf8(); }));
  m.push_back(property("Rep501", "i", [&c] { return c.Rep501; }));
  m.push_back(property("Rep502", "i", [&c] { return c.Rep502; }));
  m.push_back(property("Rep503", "i", [&c] { return c.Rep503; }));
  m.push_back(property("Artic", "i", [&c] { return c.Artic; }));
  m.push_back(property("GoodsCode", "s", [&c] { return c.GoodsCode.utf8(); }));
  m.push_back(property("Name", "s", [&c] { return c.Name.utf8(); }));
  m.push_back(property("Price", "d", [&c] { return c.Price; }));
  m.push_back(property("Quantity", "d", [&c] { return c.Quantity; }));
  m.push_back(property("Dep", "i", [&c] { return c.Dep; }));
  m.push_back(property("TaxGroup", "i", [&c] { return c.TaxGroup; }));
  m.push_back(property("Qnt_Sale", "d", [&c] { return c.Qnt_Sale; }));
  m.push_back(property("Sum_Sale", "d", [&c] { return c.Sum_Sale; }));
  m.push_back(property("Qnt_Disburse", "d", [&c] { return c.Qnt_Disburse; }));
  m.push_back(property("Sum_Disburse", "d", [&c] { return c.Sum_Disburse; }));
  m.push_back(property("Sale1", "i", [&c] { return c.Sale1; }));
  m.push_back(property("DscntSum_Sale", "d", [&c] { return c.DscntSum_Sale; }));
  m.push_back(property("MrkupSum_Sale", "d", [&c] { return c.MrkupSum_Sale; }));
  m.push_back(property("DscntSum_Disburse", "d", [&c] { return c.DscntSum_Disburse; }));
  m.push_back(property("MrkupSum_Disburse", "d", [&c] { return c.MrkupSum_Disburse; }));
  m.push_back(property("Weight", "i", [&c] { return c.Weight; }));
  m.push_back(property("Ctrl_rest", "i", [&c] { return c.Ctrl_rest; }));
  m.push_back(method("EcrCommand_", "s", {"Command"}, "b", {"Value"}, [&o](MethodCall& call) {
    std::string command;
    call >> command;
    const bool v = o.EcrCommand_(command);
    auto r = call.createReply();
    r << v;
    return r;
  }));
  m.push_back(method("GetEcrNumber_", "", {}, "s", {"Value"}, [&o](MethodCall& call) {
    const std::string v = o.GetEcrNumber_();
    auto r = call.createReply();
    r << v;
    return r;
  }));
  m.push_back(property("EcrNumber", "s", [&c] { return c.EcrNumber.utf8(); }));
  m.push_back(property("BarLen", "i", [&c] { return c.BarLen; }));
  m.push_back(method("GetBarLen_", "", {}, "bi", {"Value", "CodeLen"}, [&o](MethodCall& call) {
    int32_t codeLen = 0;
    const bool v = o.GetBarLen_(codeLen);
    auto r = call.createReply();
    r << v << codeLen;
    return r;
  }));
  return m;
}

}  // namespace ekvoserver

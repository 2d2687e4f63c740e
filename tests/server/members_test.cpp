// The interface XML in the tree is the one source of the members: the
// server's table, the XML built into the program and the client's lookup
// must all say the same.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "automation/client.h"
#include "automation/typeinfo.h"
#include "server/members.h"
#include "server/registration.h"
#include "testkit/private_bus.h"

namespace {

using automation::ParamInfo;

// Binary mode keeps the bytes as they are on disk, because the first test compares this text byte
// for byte with the copy built into the program. A file that cannot be opened raises no error
// here: the result is an empty string, which that test rules out before it compares.
std::string treeXml() {
  std::ifstream in(EKVO_OFFLINE_XML, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The adaptor generated from the XML, registered on an object of a private
// bus and described by the bus library from what was registered (not from
// the XML), offers exactly the XML's members.
TEST(Members, ServerTableFollowsTheXml) {
  const std::string xml = treeXml();
  ASSERT_FALSE(xml.empty());
  EXPECT_EQ(xml, ekvoserver::kOffLineXml) << "the program's built-in XML is not the tree's";
  const automation::TypeInfo info = automation::ParseIntrospection(xml, ekvoserver::kInterface);

  // mkdtemp replaces the six X characters in place, so it needs this writable string, and dir
  // holds the real path afterwards.
  std::string dir = (std::filesystem::temp_directory_path() / "ekvo-members-XXXXXX").string();
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  // Declared outside the block because the answer is parsed after the bus and both connections are
  // gone.
  std::string live;
  {
    // The bus comes first in the block, so everything declared after it, connections and objects
    // included, is destroyed before it. Its directory is removed only once the block has ended.
    ekvotest::PrivateBus bus(dir);
    auto server = sdbus::createSessionBusConnection();
    auto object = sdbus::createObject(*server, ekvoserver::kObjectPath);
    ekvoserver::PropertyCache cache;
    ekvoserver::TOffLine offLine(cache);
    ekvoserver::OffLineAdaptor adaptor(*object, offLine, [] {});
    // The adaptor's constructor adds the members to the object, and this call then publishes them,
    // so it has to come after the adaptor is built.
    object->finishRegistration();
    // The server's loop runs on a thread of its own. Without it the blocking Introspect call
    // below, made from this thread, would get no answer.
    server->enterEventLoopAsync();
    auto client = sdbus::createSessionBusConnection();
    // The server requests no well-known name here, so the proxy addresses it by its unique one.
    auto proxy = sdbus::createProxy(*client, server->getUniqueName(), ekvoserver::kObjectPath);
    proxy->callMethod("Introspect").onInterface("org.freedesktop.DBus.Introspectable").storeResultsTo(live);
    server->leaveEventLoop();
  }
  std::filesystem::remove_all(dir);
  const automation::TypeInfo table = automation::ParseIntrospection(live, ekvoserver::kInterface);
  // With equal counts, finding each XML member in the table below also proves that the table has
  // no extra ones.
  ASSERT_EQ(table.members.size(), info.members.size());
  for (const automation::MemberInfo& m : info.members) {
    SCOPED_TRACE(m.name);
    const automation::MemberInfo* row = table.find(m.name);
    ASSERT_NE(row, nullptr);
    // The fields compared are those that plain introspection data can express. dispId and help are
    // not compared here.
    EXPECT_EQ(row->name, m.name);
    EXPECT_EQ(row->property, m.property);
    EXPECT_EQ(row->resultType, m.resultType);
    EXPECT_EQ(row->inSignature, m.inSignature);
    EXPECT_EQ(row->outSignature, m.outSignature);
    EXPECT_EQ(row->inNames, m.inNames);
    EXPECT_EQ(row->outNames, m.outNames);
  }
}

TEST(Members, TypeLibraryAnnotations) {
  const automation::TypeInfo info = automation::ParseIntrospection(treeXml());
  EXPECT_EQ(info.interfaceName, "EkvoServer.IOffLine");
  // Comparing whole maps makes a surplus annotation fail just like a missing or changed one, while
  // their order in the XML does not matter.
  const std::map<std::string, std::string> expected = {
      {"EkvoServer.TypeLib.Name", "EkvoServer"},
      {"EkvoServer.TypeLib.HelpString", "EkvoServer Library"},
      {"EkvoServer.TypeLib.Version", "2.1"},
      {"EkvoServer.TypeLib.Lcid", "0x409"},
      {"EkvoServer.TypeLib.Id", "{922725AC-AE57-495E-A7D3-B3E7C77914EB}"},
      {"EkvoServer.Interface.Id", "{2682CB3B-1650-47A6-9BB9-195483557E45}"},
      {"EkvoServer.Interface.HelpString", "Dispatch interface for OffLine Object"},
      {"EkvoServer.Interface.Flags", "dual oleautomation dispatchable"},
      {"EkvoServer.Class.Name", "OffLine"},
      {"EkvoServer.Class.Id", "{F2703772-D64B-4DFA-9B68-117FAFB30C09}"},
      {"EkvoServer.Class.HelpString", "OffLine Object"},
      {"EkvoServer.Class.ProgId", "EkvoServer.OffLine"},
  };
  EXPECT_EQ(info.annotations, expected) << "the fixed identifiers never change";

  // DISPIDs 1..39 and 201, 202, each once, in slot order.
  std::vector<int32_t> ids;
  for (const auto& m : info.members) ids.push_back(m.dispId);
  std::vector<int32_t> want;
  for (int32_t i = 1; i <= 39; ++i) want.push_back(i);
  want.push_back(201);
  want.push_back(202);
  // Comparing the vectors as a whole catches a gap, a duplicate and two swapped members alike. The
  // expected length is 39 + 2 = 41.
  EXPECT_EQ(ids, want);

  // The members whose shape the late-bound callers rely on.
  struct Shape {
    const char* name;
    // D-Bus type code of a method's return value or of a property: b Boolean, i 32-bit integer, d
    // double, s string.
    char result;
    std::string params;  // name:dir, dir i/o/b (in/out)
  };
  // The return value stands only in result, not in params, so GetLastErr_ has 's' and an empty
  // list. The last three rows are properties.
  const Shape shapes[] = {
      {"OpenSes_", 'b', "ncom:i rate:i EcrModel:i EcrVers:i"},
      {"RepState_", 'b', "Rep501:b Rep502:b Rep503:b"},
      {"GetGoods_", 'b',
       "Number:i Next:i Artic:o GoodsCode:o Name:o Price:o Quantity:o Dep:o TaxGroup:o Qnt_Sale:o Sum_Sale:o "
       "Qnt_Disburse:o Sum_Disburse:o Sale1:o"},
      {"ArtCode700_01_", 'b',
       "Inp_Artic:i Inp_GoodsCode:i Artic:o GoodsCode:o Name:o Price:o Quantity:o Dep:o TaxGroup:o Qnt_Sale:o "
       "Sum_Sale:o Qnt_Disburse:o Sum_Disburse:o SumDiscount_Sale:o SumMarkup_Sale:o SumDiscount_Disburse:o "
       "SumMarkup_Disburse:o Weight:o Sale1:o Ctrl_rest:o"},
      {"GetLastErr_", 's', ""},
      {"GetEcrNumber_", 's', ""},
      {"GetBarLen_", 'b', "CodeLen:o"},
      {"LastErr", 'i', ""},
      {"Price", 'd', ""},
      {"EcrNumber", 's', ""},
  };
  for (const Shape& s : shapes) {
    const automation::MemberInfo* m = info.find(s.name);
    ASSERT_NE(m, nullptr) << s.name;
    EXPECT_EQ(m->resultType, s.result) << s.name;
    std::string params;
    // Rebuilds the table's notation, with a space before each parameter but the first: GetBarLen_
    // gives "CodeLen:o", RepState_ gives "Rep501:b Rep502:b Rep503:b". Names, directions and order
    // are checked this way, parameter types are not.
    for (const ParamInfo& p : m->params)
      params += (params.empty() ? "" : " ") + p.name + ":" +
                (p.dir == ParamInfo::Dir::In ? "i" : p.dir == ParamInfo::Dir::Out ? "o" : "b");
    EXPECT_EQ(params, s.params) << s.name;
  }
}

// Every member, argument and return value says what it is, in the
// standard documentation annotation that D-Bus tools show.
TEST(Members, EveryMemberIsDocumented) {
  const automation::TypeInfo info = automation::ParseIntrospection(treeXml());
  for (const auto& m : info.members) {
    SCOPED_TRACE(m.name);
    EXPECT_GE(m.help.size(), 10u) << "the member's help text";
    // A property has no separate return argument, so only methods must carry this text.
    if (!m.property) {
      EXPECT_FALSE(m.resultHelp.empty()) << "Value's help text";
    }
    for (const ParamInfo& p : m.params) EXPECT_FALSE(p.help.empty()) << p.name;
  }
  EXPECT_EQ(info.find("Sale1")->help, "Single-sale flag of the last goods read-out, 1 or 0.");
  const automation::MemberInfo* get = info.find("GetGoods_");
  // Index 1 is Next, since the parameters of GetGoods_ begin with Number and Next. Searching for a
  // fragment leaves the rest of the wording free to change.
  EXPECT_NE(get->params[1].help.find("the next one after the last read"), std::string::npos) << "Next";
}

TEST(Members, ClientFindsEveryMemberInAnyCase) {
  const automation::TypeInfo info = automation::ParseIntrospection(treeXml());
  for (const auto& m : info.members) {
    std::string upper = m.name, lower = m.name;
    // The cast to unsigned char is needed because toupper and tolower are undefined for negative
    // values other than EOF, which a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // GetBarLen_, for example, is also looked up as GETBARLEN_ and getbarlen_, and each must lead
    // to the XML's own spelling. The name check would also fail if two members differed only in
    // case.
    for (const std::string& spelling : {m.name, upper, lower}) {
      const automation::MemberInfo* found = info.find(spelling);
      ASSERT_NE(found, nullptr) << spelling;
      EXPECT_EQ(found->name, m.name);
    }
  }
  // Near misses must not match, as the lookup forgives case and nothing else: a missing or added
  // underscore, a doubled letter, a trailing space and the empty name all give null.
  for (const char* unknown : {"", "OpenSes", "DellAllGds_", "LastErr_", "BarLen "}) EXPECT_EQ(info.find(unknown), nullptr) << unknown;
}

// Without our annotations (a live introspection of the bus library) the
// object's interface is its largest one, the return value is the out
// argument Value and an argument both in and out is in/out.
TEST(Members, PlainIntrospectionStillDescribesTheMembers) {
  // The first two interfaces have one member each and the third has three, two methods and a
  // property, so the third is the largest although it comes last.
  const char* xml = R"(<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
 <interface name="org.freedesktop.DBus.Peer"><method name="Ping"/></interface>
 <interface name="EkvoServer.Instance"><method name="Release"/></interface>
 <interface name="EkvoServer.IOffLine">
  <method name="RepState_">
   <arg type="b" name="Rep501" direction="in"/><arg type="b" name="Rep502" direction="in"/>
   <arg type="b" name="Value" direction="out"/><arg type="b" name="Rep501" direction="out"/>
   <arg type="b" name="Rep502" direction="out"/>
  </method>
  <method name="EcrType_"><arg type="b" name="Value" direction="out"/><arg type="s" name="ModelVers" direction="out"/></method>
  <property name="BarLen" type="i" access="read"/>
 </interface>
</node>)";
  const automation::TypeInfo info = automation::ParseIntrospection(xml);
  EXPECT_EQ(info.interfaceName, "EkvoServer.IOffLine");
  const auto* rep = info.find("repstate_");
  ASSERT_NE(rep, nullptr);
  EXPECT_EQ(rep->resultType, 'b');
  // RepState_ has five arguments, two in and three out. Value becomes the result and the two pairs
  // of equal names merge, which leaves two parameters.
  ASSERT_EQ(rep->params.size(), 2u);
  EXPECT_EQ(rep->params[0].dir, ParamInfo::Dir::InOut);
  const auto* type = info.find("EcrType_");
  ASSERT_NE(type, nullptr);
  // Of the two out arguments Value is the result, so only ModelVers remains as a parameter.
  ASSERT_EQ(type->params.size(), 1u);
  EXPECT_EQ(type->params[0].dir, ParamInfo::Dir::Out);
  ASSERT_NE(info.find("barlen"), nullptr);
  EXPECT_TRUE(info.find("barlen")->property);

  // Each input fails in its own way: no document at all, an unclosed element, nothing but an empty
  // standard interface, and a property whose type is an array of integers.
  for (const char* bad : {"", "<node>", "<node><interface name=\"org.freedesktop.DBus.Peer\"/></node>",
                          "<node><interface name=\"X.Y\"><property name=\"P\" type=\"ai\"/></interface></node>"})
    EXPECT_THROW(automation::ParseIntrospection(bad), std::runtime_error) << bad;
}

TEST(Members, ExecLineQuoting) {
  // A path without special characters stays bare, and one with a space is put in single quotes. A
  // single quote cannot stand inside single quotes, so it closes them, adds an escaped quote and
  // opens them again: it's becomes 'it'\''s'.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/EkvoServer", "/usr/bin/EkvoServer"},
      {"/opt/ekvo link/EkvoServer", "'/opt/ekvo link/EkvoServer'"},
      {"/tmp/it's/EkvoServer", "'/tmp/it'\\''s/EkvoServer'"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(ekvoserver::QuoteExec(path), quoted);
}

}  // namespace

namespace {

// What a member throws becomes the interface's bus errors, their messages
// led by the server's name as source; the client turns those into HRESULTs
// and takes the source from the message.
TEST(Members, ExceptionsBecomeAutomationErrors) {
  struct Case {
    std::function<void()> body;
    const char* name;
    const char* description;
    int32_t hresult;
    // Empty when the message must carry no source prefix, as for an error that already came from
    // the bus.
    const char* source;
  };
  // LogFailure has an error name of its own. Other exceptions share the Unexpected name and keep
  // their what() text, and a thrown value that is no std::exception, such as the 5, gets a fixed
  // text instead.
  const Case cases[] = {
      {[] { throw ekvoserver::LogFailure("cannot create the error log file /x: No such file or directory"); },
       "EkvoServer.Error.Exception", "cannot create the error log file /x: No such file or directory",
       automation::DISP_E_EXCEPTION_, "EkvoServer.OffLine"},
      {[] { throw std::bad_alloc(); }, "EkvoServer.Error.Unexpected", "std::bad_alloc", automation::E_UNEXPECTED_,
       "EkvoServer.OffLine"},
      {[] { throw std::runtime_error("boom"); }, "EkvoServer.Error.Unexpected", "boom", automation::E_UNEXPECTED_,
       "EkvoServer.OffLine"},
      {[] { throw 5; }, "EkvoServer.Error.Unexpected", "unknown exception", automation::E_UNEXPECTED_,
       "EkvoServer.OffLine"},
      // An error of the bus passes as it is.
      {[] { throw sdbus::Error("org.freedesktop.DBus.Error.AccessDenied", "no"); },
       "org.freedesktop.DBus.Error.AccessDenied", "no", automation::E_ACCESSDENIED_, ""},
  };
  for (const Case& c : cases) {
    try {
      ekvoserver::RunMember(c.body);
      // Reached only if RunMember swallowed the exception. One of another type than sdbus::Error
      // would pass the handler below and fail the test as well.
      ADD_FAILURE() << c.name;
    } catch (const sdbus::Error& e) {
      EXPECT_EQ(e.getName(), c.name);
      const std::string source = c.source;
      EXPECT_EQ(e.getMessage(), source.empty() ? c.description : source + ": " + c.description)
          << "the message a plain D-Bus caller sees names the source";
      // ErrorFromBus splits "EkvoServer.OffLine: boom" into the source and the description "boom",
      // and what() joins them again. The ProgID passed differs from the expected source, so a
      // source taken from it would show.
      const automation::Error a = automation::ErrorFromBus(e.getName(), e.getMessage(), "Some.Other");
      EXPECT_EQ(a.hresult(), c.hresult) << c.name;
      EXPECT_EQ(a.description(), c.description);
      EXPECT_EQ(a.source(), c.source) << "taken from the message, not from the ProgID";
      EXPECT_EQ(std::string(a.what()), e.getMessage()) << "the source once, never twice";
    }
  }
  // A body that returns normally must come through without an error.
  EXPECT_NO_THROW(ekvoserver::RunMember([] {}));

  // ServiceUnknown and NoReply share one HRESULT, as both can mean that the server is gone. A name
  // outside the known ones falls back to E_FAIL_.
  const std::pair<const char*, int32_t> bus[] = {
      {"org.freedesktop.DBus.Error.InvalidArgs", automation::DISP_E_TYPEMISMATCH_},
      {"org.freedesktop.DBus.Error.UnknownMethod", automation::DISP_E_MEMBERNOTFOUND_},
      {"org.freedesktop.DBus.Error.ServiceUnknown", automation::RPC_E_DISCONNECTED_},
      {"org.freedesktop.DBus.Error.NoReply", automation::RPC_E_DISCONNECTED_},
      {"org.freedesktop.DBus.Error.Timeout", automation::RPC_E_TIMEOUT_},
      {"org.example.Other", automation::E_FAIL_},
  };
  for (const auto& [name, hr] : bus) EXPECT_EQ(automation::ErrorFromBus(name, "m", "P.Q").hresult(), hr) << name;

  // Only a bus name before the first ": " is a source.
  const std::pair<const char*, const char*> sources[] = {
      {"EkvoServer.OffLine: text: more", "EkvoServer.OffLine"},
      {"Invalid arguments 'ssss' to call X.Y(): expecting 'iiss'", ""},
      {"OffLine: text", ""},
      {"a..b: text", ""},
      {".a.b: text", ""},
      {"EkvoServer.OffLine:text", ""},
      {"", ""},
  };
  // The ProgID P.Q never stands in for a missing source: where the message names none, the source
  // stays empty.
  for (const auto& [message, source] : sources)
    EXPECT_EQ(automation::ErrorFromBus("EkvoServer.Error.Unexpected", message, "P.Q").source(), source) << message;
}

}  // namespace

// The OffLine object through the bus: real server processes started by the
// client API against simulated registers.
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/binary_register.h"
#include "tests/server/bus_fixture.h"

extern char** environ;

namespace {

using automation::Arg;
using automation::Error;
using automation::Object;
using automation::Value;
using ekvotest::eventually;
using ekvotest::ProcessGone;

const char* kProgId = "EkvoServer.OffLine";

class OffLine : public ekvotest::BusTest {};

int32_t I(const Value& v) { return std::get<int32_t>(v); }
bool B(const Value& v) { return std::get<bool>(v); }
std::string S(const Value& v) { return std::get<std::string>(v); }

struct Family {
  const char* sim;
  int32_t rate;
  const char* model;
  const char* version;
  bool repState;  // 800.02 has no report flags
  bool goods;     // programs article 7 and reads it back through the object
};

// Every method and property against a register of each family: the
// conversions of the object, the cache and the end of the server on release.
TEST_F(OffLine, EveryMemberAgainstEachFamily) {
  const Family families[] = {
      {"700.01", 9600, "700.01", "7101", true, false},
      {"800.02", 9600, "800.02", "8201", false, false},
      {"800.01", 9600, "800.01", "8103", true, true},
  };
  int port = 1;
  for (const Family& f : families) {
    SCOPED_TRACE(f.model);
    std::shared_ptr<ekvosim::Register> reg = ekvosim::makeRegister(f.sim);
    if (std::string(f.sim) == "700.01") {
      auto binary = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
      binary->setReportFlags({1, 0, 1, 0, 0, 0, 0, 0});
      reg = binary;
    }
    ekvosim::Simulator sim(dir_, port, reg);
    Object o = Object::create(kProgId);
    const pid_t server = o.serverPid();
    ASSERT_GT(server, 0);

    // A fresh process: every property 0 or empty, LastErr 0.
    for (const auto& m : o.members()) {
      if (!m.property) continue;
      const Value v = o.get(m.name);
      EXPECT_TRUE(v == Value(0) || v == Value(0.0) || v == Value(std::string())) << m.name;
    }

    // A failure sets LastErr; reading the error does not change it.
    EXPECT_FALSE(B(o.call("OpenSes_", {0, f.rate, f.model, f.version})));
    EXPECT_EQ(I(o.get("LastErr")), 1);
    EXPECT_EQ(S(o.call("GetLastErr_")), "401");
    const std::string path = S(o.call("GetLastErrPath_"));
    EXPECT_EQ(path, dir_ + "EcrOffline.LastError");
    EXPECT_EQ(S(o.get("ErrPath")), path);
    EXPECT_EQ(I(o.get("LastErr")), 1) << "GetLastErr_ and GetLastErrPath_ leave LastErr";

    // OpenSes_ refreshes BarLen without GetBarLen_.
    ASSERT_TRUE(B(o.call("openses_", {port, f.rate, f.model, f.version}))) << S(o.call("GetLastErr_"));
    EXPECT_EQ(I(o.get("LastErr")), 0);
    const int32_t barLen = I(o.get("BarLen"));
    EXPECT_TRUE(barLen == 13 || barLen == 18) << barLen;
    Value codeLen = -7;
    EXPECT_TRUE(B(o.call("GetBarLen_", {Arg::ref(codeLen)})));
    EXPECT_EQ(codeLen, Value(barLen));

    Value mv = std::string("stale");
    ASSERT_TRUE(B(o.call("EcrType_", {Arg::ref(mv)})));
    EXPECT_FALSE(S(mv).empty());
    EXPECT_EQ(o.get("ModelVers"), mv);

    // RepState_: true flags are -1 (true) in the parameters, 1 in the cache;
    // on failure the in/out parameters keep the caller's values.
    Value r1 = true, r2 = false, r3 = true;
    const bool repOk = B(o.call("RepState_", {Arg::ref(r1), Arg::ref(r2), Arg::ref(r3)}));
    EXPECT_EQ(repOk, f.repState);
    if (std::string(f.sim) == "700.01") {
      EXPECT_EQ(r1, Value(true));
      EXPECT_EQ(r2, Value(false));
      EXPECT_EQ(r3, Value(true));
    }
    if (repOk) {
      EXPECT_EQ(I(o.get("Rep501")), B(r1) ? 1 : 0);
      EXPECT_EQ(I(o.get("Rep502")), B(r2) ? 1 : 0);
      EXPECT_EQ(I(o.get("Rep503")), B(r3) ? 1 : 0);
    } else {
      EXPECT_EQ(r1, Value(true));
      EXPECT_EQ(r2, Value(false));
      EXPECT_EQ(r3, Value(true));
      EXPECT_EQ(I(o.get("LastErr")), 1);
      EXPECT_EQ(I(o.get("Rep501")), 0);
    }

    const std::string number = S(o.call("GetEcrNumber_"));
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(S(o.get("EcrNumber")), number);
    EXPECT_EQ(I(o.get("LastErr")), 0) << "a factory number is success";

    // The goods methods: whatever the register answers, Value and LastErr
    // agree, a failure empties the string outputs, a success fills the cache.
    std::vector<Value> outs(16, Value(std::string("x")));
    std::vector<Arg> getArgs = {"1", 0};
    for (int i = 0; i < 12; ++i) getArgs.push_back(Arg::ref(outs[static_cast<size_t>(i)]));
    const bool got = B(o.call("GetGoods_", getArgs));
    EXPECT_EQ(I(o.get("LastErr")), got ? 0 : 1);
    if (got) {
      EXPECT_EQ(outs[0], o.get("Artic"));
      EXPECT_EQ(outs[2], o.get("Name"));
      EXPECT_TRUE(outs[11] == Value(0) || outs[11] == Value(1)) << "Sale1 is a long 0 or 1";
      EXPECT_EQ(outs[11], o.get("Sale1"));
    } else {
      EXPECT_EQ(outs[1], Value(std::string())) << "GoodsCode emptied";
      EXPECT_EQ(outs[2], Value(std::string())) << "Name emptied";
    }
    const bool set = B(o.call("SetGoods_", {7, "4820000000007", "Хлеб", 12.5, 10.0, 1, 1, 5}));
    EXPECT_EQ(I(o.get("LastErr")), set ? 0 : 1);
    if (f.goods) {
      ASSERT_TRUE(set) << S(o.call("GetLastErr_"));
      getArgs[0] = Arg("7");
      ASSERT_TRUE(B(o.call("GetGoods_", getArgs))) << S(o.call("GetLastErr_"));
      EXPECT_EQ(outs[0], Value(7));
      EXPECT_EQ(outs[1], Value(std::string("4820000000007")));
      EXPECT_EQ(S(outs[2]).rfind("ХЛЕБ", 0), 0u) << S(outs[2]);
      EXPECT_EQ(outs[3], Value(12.5));
      EXPECT_EQ(outs[4], Value(10.0));
      EXPECT_EQ(outs[11], Value(1)) << "Sale1 5 went as flag 1 and came back as the long 1";
      const char* props[] = {"Artic", "GoodsCode", "Name", "Price", "Quantity", "Dep", "TaxGroup",
                             "Qnt_Sale", "Sum_Sale", "Qnt_Disburse", "Sum_Disburse", "Sale1"};
      for (size_t i = 0; i < 12; ++i) EXPECT_EQ(o.get(props[i]), outs[i]) << props[i];
      // GetGoodsDM_ takes the number as a long.
      std::vector<Arg> dmArgs = {7, 0};
      for (size_t i = 0; i < 16; ++i) dmArgs.push_back(Arg::ref(outs[i]));
      ASSERT_TRUE(B(o.call("GetGoodsDM_", dmArgs))) << S(o.call("GetLastErr_"));
      EXPECT_EQ(outs[0], Value(7));
      for (size_t i = 12; i < 16; ++i) EXPECT_EQ(outs[i], Value(0.0)) << i;
    }
    if (std::string(f.model) == "700.01") {
      // ArtCode700_01_ looks the article up by its goods code and answers
      // (and caches) the article found, not the input 0.
      ASSERT_TRUE(set) << S(o.call("GetLastErr_"));
      Value a[18];
      std::vector<Arg> args = {0, "4820000000007"};
      for (auto& v : a) args.push_back(Arg::ref(v));
      ASSERT_TRUE(B(o.call("ArtCode700_01_", args))) << S(o.call("GetLastErr_"));
      EXPECT_EQ(a[0], Value(7));
      EXPECT_EQ(o.get("Artic"), Value(7));
      EXPECT_EQ(a[1], Value(std::string("4820000000007")));
      EXPECT_EQ(S(a[2]).rfind("Хлеб", 0), 0u) << S(a[2]);
      EXPECT_EQ(a[3], Value(12.5));
      const char* props[] = {"Artic",         "GoodsCode",     "Name",          "Price",
                             "Quantity",      "Dep",           "TaxGroup",      "Qnt_Sale",
                             "Sum_Sale",      "Qnt_Disburse",  "Sum_Disburse",  "DscntSum_Sale",
                             "MrkupSum_Sale", "DscntSum_Disburse", "MrkupSum_Disburse", "Weight",
                             "Sale1",         "Ctrl_rest"};
      for (size_t i = 0; i < 18; ++i) EXPECT_EQ(o.get(props[i]), a[i]) << props[i];
      for (size_t i = 15; i < 18; ++i) EXPECT_TRUE(a[i] == Value(0) || a[i] == Value(1)) << props[i] << " is a long 0 or 1";
      EXPECT_EQ(a[16], Value(1)) << "single sale as programmed";
    }
    const bool cmd = B(o.call("EcrCommand_", {""}));
    EXPECT_EQ(I(o.get("LastErr")), cmd ? 0 : 1);

    ASSERT_TRUE(B(o.call("CloseSes_", {f.model, f.version})));
    EXPECT_EQ(o.get("ModelVers"), mv) << "the cache outlives the session";
    EXPECT_EQ(o.get("EcrNumber"), Value(number));

    o.release();
    EXPECT_TRUE(eventually([&] { return ProcessGone(server); })) << "the server ends on release";
    ++port;
  }
}

// Functions that the goods methods call fail before any session with 403,
// so their argument conversions can be checked without a register.
TEST_F(OffLine, GoodsMethodsWithoutSession) {
  Object o = Object::create(kProgId);
  struct Case {
    const char* member;
    std::vector<Arg> args;
    const char* code;  // null: the goods routines' own choice
  };
  std::vector<Value> outs(20, Value(std::string("keep")));
  auto refs = [&](size_t n) {
    std::vector<Arg> a;
    for (size_t i = 0; i < n; ++i) a.push_back(Arg::ref(outs[i]));
    return a;
  };
  auto with = [](std::vector<Arg> head, std::vector<Arg> tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const Case cases[] = {
      {"SetGoods_", {1, "123", "Name", 1.5, 2.0, 1, 1, -1}, nullptr},
      {"GetGoods_", with({"5", 1}, refs(12)), nullptr},
      {"GetGoodsDM_", with({5, 0}, refs(16)), nullptr},
      {"DelAllGds_", {}, nullptr},
      {"LoadGds700_01_", {1, "123", "Name", 1.5, 2.0, 1, 1, 0, 1}, nullptr},
      {"ArtCode700_01_", with({0, "4820000000007"}, refs(18)), nullptr},
      {"EcrType_", refs(1), "403"},
      {"EcrCommand_", {"K"}, "403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    std::fill(outs.begin(), outs.end(), Value(std::string("keep")));
    EXPECT_FALSE(B(o.call(c.member, c.args)));
    EXPECT_EQ(I(o.get("LastErr")), 1);
    const std::string code = S(o.call("GetLastErr_"));
    if (c.code != nullptr) {
      EXPECT_EQ(code, c.code);
    }
    // Failed: every string output emptied, numbers not taken from the cache.
    for (size_t i = 0; i < c.args.size(); ++i)
      if (c.args[i].slot != nullptr) {
        EXPECT_NE(*c.args[i].slot, Value(std::string("keep"))) << i;
      }
  }
  // An empty factory number is the failure of GetEcrNumber_.
  ASSERT_TRUE(B(o.call("CloseSes_", {"700.01", "7101"})));
  ASSERT_EQ(I(o.get("LastErr")), 0);
  EXPECT_EQ(S(o.call("GetEcrNumber_")), "");
  EXPECT_EQ(I(o.get("LastErr")), 1);
  EXPECT_EQ(S(o.get("EcrNumber")), "");

  // ArtCode700_01_ makes no session test: the cache holds its inputs (or
  // what the link wrote over them).
  Value a[18];
  std::vector<Arg> args = {42, "4820000000007"};
  for (auto& v : a) args.push_back(Arg::ref(v));
  o.call("ArtCode700_01_", args);
  EXPECT_EQ(I(o.get("Artic")), 42);
  EXPECT_EQ(S(o.get("GoodsCode")), "4820000000007");
}

// Each client gets a process of its own with its own cache and session; the
// second client's session on the same port is refused by the link.
TEST_F(OffLine, TwoClientsTwoProcesses) {
  auto sim = startRegister(1, "700.01");
  Object a = Object::create(kProgId);
  Object b = Object::create(kProgId);
  EXPECT_NE(a.serverPid(), b.serverPid());
  EXPECT_NE(a.busName(), b.busName());

  ASSERT_TRUE(B(a.call("OpenSes_", {1, 9600, "700.01", "7101"})));
  Value mv;
  ASSERT_TRUE(B(a.call("EcrType_", {Arg::ref(mv)})));
  EXPECT_FALSE(B(b.call("OpenSes_", {1, 9600, "700.01", "7101"}))) << "the port is the first client's";
  EXPECT_EQ(S(b.call("GetLastErr_")), "0") << "a port that cannot be opened leaves no error code";
  EXPECT_EQ(I(b.get("LastErr")), 1);
  EXPECT_EQ(I(a.get("LastErr")), 0);
  EXPECT_EQ(S(b.get("ModelVers")), "");
  EXPECT_EQ(a.get("ModelVers"), mv);
  EXPECT_TRUE(B(a.call("EcrType_", {Arg::ref(mv)}))) << "the first session goes on";

  // Another peer on the bus cannot use a client's object.
  const auto r = busctl({"call", a.busName(), "/EkvoServer/OffLine", "EkvoServer.IOffLine", "GetLastErr_"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("Access denied"), std::string::npos) << r.err;
}

// A client killed with SIGKILL leaves no server behind.
TEST_F(OffLine, KilledClientLeavesNoServer) {
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::string exe = EKVO_CLIENT_HELPER, prog = kProgId;
  char* argv[] = {exe.data(), prog.data(), nullptr};
  pid_t client = -1;
  ASSERT_EQ(posix_spawn(&client, argv[0], &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(in[0]);
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const pid_t server = std::atoi(line.c_str());
  ASSERT_GT(server, 0) << "the helper printed " << line;
  EXPECT_FALSE(ProcessGone(server));

  kill(client, SIGKILL);
  int status;
  waitpid(client, &status, 0);
  close(in[1]);
  EXPECT_TRUE(eventually([&] { return ProcessGone(server); }));
}

// The server killed under its client: the next call fails with an
// automation error at once instead of hanging. (Waiting for the call's
// ten-minute time-out instead would outlast the test's own limit in the
// suite, so no clock is needed to tell.)
TEST_F(OffLine, ServerKilledUnderTheClient) {
  Object o = Object::create(kProgId);
  EXPECT_EQ(S(o.call("GetLastErr_")), "0");
  kill(o.serverPid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return ProcessGone(o.serverPid()); }));
  EXPECT_EQ(ekvotest::ErrorOf([&] { o.call("GetLastErr_"); }).hresult(), automation::RPC_E_DISCONNECTED_);
  EXPECT_EQ(ekvotest::ErrorOf([&] { o.get("LastErr"); }).hresult(), automation::RPC_E_DISCONNECTED_);
}

// Calls the client refuses before the bus, and the bus's refusal of a call
// with the wrong types; the server goes on serving.
TEST_F(OffLine, BadCalls) {
  Object o = Object::create(kProgId);
  struct Case {
    const char* member;
    std::vector<Arg> args;
    int32_t hresult;
  };
  Value slot;
  const Case cases[] = {
      {"NoSuchMember", {}, automation::DISP_E_UNKNOWNNAME_},
      {"OpenSes", {1, 9600, "700.01", "7101"}, automation::DISP_E_UNKNOWNNAME_},
      {"OpenSes_", {1, 9600, "700.01"}, automation::DISP_E_BADPARAMCOUNT_},
      {"GetLastErr_", {1}, automation::DISP_E_BADPARAMCOUNT_},
      {"LastErr", {1}, automation::DISP_E_BADPARAMCOUNT_},
      {"OpenSes_", {"1", 9600, "700.01", "7101"}, automation::DISP_E_TYPEMISMATCH_},
      {"OpenSes_", {1.5, 9600, "700.01", "7101"}, automation::DISP_E_TYPEMISMATCH_},
      {"OpenSes_", {1, 9600, 700, "7101"}, automation::DISP_E_TYPEMISMATCH_},
      {"SetGoods_", {1, "1", "n", "1.5", 1.0, 1, 1, 0}, automation::DISP_E_TYPEMISMATCH_},
      {"RepState_", {Arg::ref(slot), 2.5, true}, automation::DISP_E_TYPEMISMATCH_},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ekvotest::ErrorOf([&] { o.call(c.member, c.args); }).hresult(), c.hresult) << c.member;
  EXPECT_EQ(ekvotest::ErrorOf([&] { o.get("Nothing"); }).hresult(), automation::DISP_E_UNKNOWNNAME_);

  // Conversions that an automation client may rely on: 2.0 for a long, a
  // long for a double, a long for a Boolean.
  EXPECT_FALSE(B(o.call("OpenSes_", {0.0 + 2, 9600, "700.01", "7101"})));
  Value r = 1;
  EXPECT_FALSE(B(o.call("RepState_", {Arg::ref(r), 0, -1})));
  EXPECT_EQ(r, Value(true));
  EXPECT_EQ(S(o.call("GetLastErr_")), "403");

  // Wrong types sent straight over the bus are refused there.
  const auto bad = busctl({"call", o.busName(), "/EkvoServer/OffLine", "EkvoServer.IOffLine", "OpenSes_", "ssss", "a",
                           "b", "c", "d"});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(S(o.call("GetLastErr_")), "403") << "the server goes on serving";
}

// The link cannot write its error log: an automation exception with the
// link's text; LastErr keeps what it had; the server goes on.
TEST_F(OffLine, LogFailureIsAnAutomationException) {
  const std::string missing = dir_ + "no-such-folder";
  setenv("EKVO_LOG_DIR", missing.c_str(), 1);
  Object o = Object::create(kProgId);
  setenv("EKVO_LOG_DIR", dir_.c_str(), 1);
  const Error e = ekvotest::ErrorOf([&] { o.call("OpenSes_", {0, 9600, "700.01", "7101"}); });
  EXPECT_EQ(e.hresult(), automation::DISP_E_EXCEPTION_);
  EXPECT_EQ(e.source(), "EkvoServer.OffLine");
  EXPECT_NE(e.description().find(missing), std::string::npos) << e.description();
  EXPECT_EQ(I(o.get("LastErr")), 0) << "the exception left before LastErr";
  EXPECT_NO_THROW(o.call("GetLastErr_")) << "the server goes on";
}

// With more than one processor the server runs on the first it may use.
TEST_F(OffLine, ServerBoundToOneProcessor) {
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  Object o = Object::create(kProgId);
  cpu_set_t its;
  ASSERT_EQ(sched_getaffinity(o.serverPid(), sizeof its, &its), 0);
  if (CPU_COUNT(&mine) > 1) {
    ASSERT_EQ(CPU_COUNT(&its), 1);
    int first = 0;
    while (!CPU_ISSET(first, &mine)) ++first;
    EXPECT_TRUE(CPU_ISSET(first, &its));
  } else {
    EXPECT_TRUE(CPU_EQUAL(&mine, &its)) << "one processor: left as it was";
  }
}

TEST_F(OffLine, CreateFailures) {
  EXPECT_EQ(ekvotest::ErrorOf([] { Object::create("../../etc/passwd"); }).hresult(), automation::CO_E_CLASSSTRING_);
  EXPECT_EQ(ekvotest::ErrorOf([] { Object::create("EkvoServer"); }).hresult(), automation::CO_E_CLASSSTRING_);
  EXPECT_EQ(ekvotest::ErrorOf([] { Object::create("No.Such"); }).hresult(), automation::REGDB_E_CLASSNOTREG_);
  // A registration whose program does not start.
  std::ofstream(bus_->dataHome() + "/dbus-1/services/Broken.Server.service")
      << "[D-BUS Service]\nName=Broken.Server\nExec=" << dir_ << "missing-program -Automation\n";
  EXPECT_EQ(ekvotest::ErrorOf([] { Object::create("Broken.Server"); }).hresult(),
            automation::CO_E_SERVER_EXEC_FAILURE_);
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + dir_ + "no-bus").c_str(), 1);
  EXPECT_EQ(ekvotest::ErrorOf([] { Object::create("EkvoServer.OffLine"); }).hresult(),
            automation::RPC_E_SERVER_UNAVAILABLE_);
}

}  // namespace

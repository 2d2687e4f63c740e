// ekvo and ekvo-sim as a person or a script runs them: real processes over
// the real serial path. Registers are either ekvo-sim processes (readiness
// by their ready line, stopped by process id) or simulators in this process
// when a test needs to see what reached the register.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"
#include "sim/binary_register.h"
#include "sim/key_register.h"
#include "sim/registers.h"
#include "tests/cli/processes.h"
#include "tests/support/fixture.h"
#include "tests/support/sim_process.h"

namespace {

namespace fs = std::filesystem;

// Streams the whole file buffer in one go, so newlines and zero bytes come through unchanged. A
// file that cannot be opened gives an empty string, not an error; a check on the contents then
// fails at the caller.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

using ekvotest::Has;
using ekvotest::Outcome;
using ekvotest::RunProgram;
using ekvotest::SimProcess;

// The fixture for every test here. dir() ends in a slash, which is why file names are appended to
// it directly, and both the port links (com1, com2 and so on) and the files written by a test land
// in that folder. Simulators started by startSimulator() live in this process, so a test can ask
// the register object what it received.
class Tools : public ekvotest::LinkTest {
 protected:
  // Runs ekvo with the session on port 1 of the test's folder.
  Outcome ekvo(std::vector<std::string> args, std::vector<std::string> env = {}, const std::string& input = "",
               bool terminal = false) {
    // The program's own path goes in front as argv[0]. Callers therefore pass just the options and
    // the command, and args is taken by value so that the insertion leaves their vector alone.
    args.insert(args.begin(), EKVO_EXE);
    // No configuration file of the machine's: a test names its own.
    env.insert(env.begin(),
               {"EKVO_PORT=1", "EKVO_MODEL=700.01", "EKVO_RATE=9600", "EKVO_VERSION=", "EKVO_REGISTER=",
                "EKVO_CONFIG=/dev/null", "EKVO_TRACE="});
    // The defaults stand before the caller's entries, and for a name given twice the tests count
    // on the later entry: with EKVO_PORT=1 here and EKVO_PORT=3 from the test, ekvo is expected to
    // use port 3. Adding the defaults at the end would undo each override.
    return RunProgram(args, env, dir(), input, terminal);
  }
  // Returns the full path, ready to be used as an argument. An existing file is replaced, which
  // lets a loop rewrite bad.conf for each case. The stream closes when the function returns, so
  // the contents are on disk before the caller starts a process. Folders are not made: a name such
  // as conf/ekvo/ekvo.conf needs its folder first.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream out(dir() + name, std::ios::binary);
    out << text;
    return dir() + name;
  }
};


// Builds rows numbered 1 to count by plain arithmetic, so each call gives the same rows and
// expected texts can be worked out by hand. Prices are in hundredths and quantities in
// thousandths. Row 3, for example, has code 4820000000003, price 3 * 3737 = 11211, listed as
// 112.11, quantity 3003, listed as 3.003, department 3 and tax group 1 + 3 % 6 = 4.
std::vector<ekvo::goods::GoodsRow> SampleRows(int count) {
  std::vector<ekvo::goods::GoodsRow> rows;
  for (int i = 1; i <= count; ++i) {
    ekvo::goods::GoodsRow r;
    r.article = i;
    r.code = 4820000000000 + i;
    // Every third name contains a comma, so the CSV writer and reader have to quote it. The
    // longest names with four digits, such as that of row 1998, have 20 characters and stay within
    // the 22 that model 700.01 allows.
    r.name = "Товар №" + std::to_string(i) + (i % 3 == 0 ? ", весовой" : "");
    // The remainder keeps prices below 10000.00. Row 267 still has 9977.79; row 268 reaches
    // 1001516 and wraps to 1516, that is 15.16.
    r.price = (i * 3737) % 1000000;
    r.quantity = i * 1000 + i % 1000;
    // Departments run from 0 to 255: row 255 has department 255 and row 256 starts again at 0. The
    // tax group below cycles through 1 to 6 in the same way, so row 6 is back at group 1.
    r.department = i % 256;
    r.taxGroup = 1 + i % 6;
    r.singleSale = i % 7 == 0;
    // The figures of what was sold differ from row to row, so a listing that mixed up two columns
    // or two rows would not match. They belong to the register that did the selling; a test that
    // programs these rows into another register has to expect zeros instead.
    r.soldQty = i * 10;
    r.soldSum = i * 123;
    r.paidQty = (i % 5) * 1000;
    r.paidSum = (i % 5) * 250;
    r.discountSale = (i % 3) * 10;
    r.markupSale = (i % 4) * 20;
    r.discountPayout = (i % 2) * 5;
    r.markupPayout = i % 9;
    rows.push_back(r);
  }
  return rows;
}

// Turns rows into the goods base of a simulator in this process, keyed by article number. The sold
// and paid figures and the discounts and markups are not carried over, so a listing of such a base
// shows zeros there even though SampleRows filled them in.
ekvosim::GoodsBase BaseOf(const std::vector<ekvo::goods::GoodsRow>& rows) {
  ekvosim::GoodsBase base;
  for (const ekvo::goods::GoodsRow& r : rows) {
    ekvosim::SimArticle a;
    a.artic = static_cast<int32_t>(r.article);
    a.code = static_cast<uint64_t>(r.code);
    // Rows hold names in UTF-8 while the simulated register stores CP1251. The result is
    // dereferenced without a check, so each name passed in must be expressible in CP1251, as the
    // Cyrillic letters and the № sign of SampleRows are.
    a.name = *ekvo::goods::Utf8ToCp1251(r.name);
    a.price = r.price;
    a.quantity = r.quantity;
    a.dep = r.department;
    a.taxGroup = r.taxGroup;
    a.singleSale = r.singleSale;
    base.put(static_cast<uint64_t>(r.article), a);
  }
  return base;
}

// ---- ekvo-sim

TEST_F(Tools, SimSaysWhereItIsWritesTheEnvironmentAndCleansUpOnStop) {
  const std::string envFile = dir() + "sim.env";
  // Both signals go through the whole cycle with the same folder, port and environment file. The
  // second round therefore also depends on the first having left nothing behind that would block a
  // new start.
  for (int signal : {SIGTERM, SIGINT}) {
    SimProcess sim({"--port", "4", "--ports-dir", dir(), "--model", "800.01", "--version", "8102", "--ready-file",
                    envFile});
    // The streamed calls run just when the assertion fails: stop() ends the simulator and puts its
    // exit status in the message, followed by what it wrote to standard error.
    ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
    EXPECT_EQ(sim.lines()[0], "ready " + dir() + "com4\n");
    ASSERT_EQ(sim.lines().size(), 2u);
    EXPECT_EQ(sim.lines()[1], "EKVO_PORTS_DIR='" + dir() + "' EKVO_PORT=4 EKVO_MODEL=800.01 EKVO_VERSION=8102\n");
    const std::string file = ReadAll(envFile);
    // The file holds the same assignments as the second output line, but one to a line. The
    // newline at the start of the pattern requires at least one line before them.
    EXPECT_TRUE(Has(file, "\nEKVO_PORTS_DIR='" + dir() + "'\nEKVO_PORT=4\nEKVO_MODEL=800.01\nEKVO_VERSION=8102\n"))
        << file;
    EXPECT_TRUE(fs::is_symlink(dir() + "com4"));
    if (signal == SIGTERM) {
      // The environment it printed is the one ekvo needs.
      const Outcome info = RunProgram({EKVO_EXE, "info"},
                                      {"EKVO_PORT=4", "EKVO_MODEL=800.01", "EKVO_VERSION=8102", "EKVO_RATE="}, dir());
      EXPECT_EQ(info.status, 0) << info.err;
      // The register gives its firmware as 81-02, while the option and the environment write the
      // same version as 8102.
      EXPECT_TRUE(Has(info.out, "Register says:   800.01+81-02")) << info.out;
    }
    EXPECT_EQ(sim.stop(signal), 0) << sim.err();
    // symlink_status looks at the link itself. Plain exists() follows the link, so a leftover com4
    // that points to a pseudo-terminal already gone would count as absent and go unnoticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() + "com4")));
    EXPECT_FALSE(fs::exists(envFile));
  }
}

// With EKVO_PORTS_DIR empty and no --ports-dir, the simulator has to find a folder by itself. No
// port or version is named either, so the expected line also fixes the defaults: port 1, and
// version 7101 for model 700.01.
TEST_F(Tools, SimMakesItsOwnPortsFolderWhenNoneIsNamed) {
  SimProcess sim({"--model", "700.01"}, {"EKVO_PORTS_DIR="});
  ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
  const std::string port = sim.portPath();
  const std::string folder = fs::path(port).parent_path().string();
  EXPECT_EQ(fs::path(port).filename(), "com1");
  // parent_path() drops the trailing slash that dir() has. Without adding it back the two strings
  // would differ in every case and the check would say nothing.
  EXPECT_NE(folder + "/", dir());
  EXPECT_EQ(sim.lines()[1], "EKVO_PORTS_DIR='" + folder + "' EKVO_PORT=1 EKVO_MODEL=700.01 EKVO_VERSION=7101\n");
  EXPECT_EQ(sim.stop(), 0);
  EXPECT_FALSE(fs::exists(folder));
}

// Each case must end with the expected status and message, print nothing on standard output and
// leave no port link. Status 2 stands for a mistake on the command line, status 1 for a goods file
// that cannot be read or used.
TEST_F(Tools, SimRefusesWhatItCannotPlay) {
  const std::string badGoods = write("bad.csv", "article,name,price\n1,A,1.234\n2,B,x\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {{"--model", "700.01", "--version", "7205"}, 2, "--version is for the keyboard models"},
      {{"--model", "700.02", "--version", "72_05"}, 2, "bad version \"72_05\""},
      {{"--model", "999.99"}, 2, "unknown model \"999.99\""},
      {{"--model", "quiet", "--goods", badGoods}, 2, "model quiet keeps no goods base"},
      {{"--model", "700.01", "--goods", badGoods}, 1, "line 2: price"},
      {{"--model", "700.01", "--goods", dir() + "missing.csv"}, 1, "cannot read"},
      {{"--capacity", "0"}, 2, "--capacity"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), EKVO_SIM_EXE);
    args.insert(args.end(), {"--ports-dir", dir()});
    const Outcome o = RunProgram(args, {}, dir());
    // After the insertion args[0] is the program and args[1] the first option, so args[2] is the
    // value under test, such as 7205's model or the bad capacity.
    EXPECT_EQ(o.status, c.status) << args[2] << o.err;
    EXPECT_TRUE(Has(o.err, c.message)) << o.err;
    // One run has to report every bad line, not just the first. The table has room for one message
    // per case, so the second line of this file is looked for here.
    if (std::string(c.message) == "line 2: price") {
      EXPECT_TRUE(Has(o.err, "line 3: price")) << o.err;
    }
    EXPECT_TRUE(o.out.empty());
    // com1 is the link for port 1, which the simulator takes when no --port is given. A refused
    // start must not have made it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir() + "com1")));
  }
}

// ---- ekvo: the session, usage, queries

TEST_F(Tools, InfoShowsTheRegister) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  // Sixteen bytes with the number in the first eight. The zero bytes after it are padding and must
  // not show up in the output, where 12345678 is expected.
  reg->setFactoryNumber({'1', '2', '3', '4', '5', '6', '7', '8', 0, 0, 0, 0, 0, 0, 0, 0});
  // The first three flags belong to reports 501, 502 and 503, in that order. The values 1, 0, 1
  // must come out as printed, not printed, printed in the text, as true, false, true in the JSON
  // and in the short list of the reports command.
  reg->setReportFlags({1, 0, 1, 0, 0, 0, 0, 0});
  auto sim = startSimulator(1, reg);
  const Outcome text = ekvo({"info"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out,
            "Model:           700.01, version 7101 (port 1, 9600 baud)\n"
            "Register says:   700.01 7101\n"
            "Factory number:  12345678\n"
            "Z-reports:       501 printed, 502 not printed, 503 printed\n"
            "Bar codes:       13 digits\n");
  // The same facts as in the text, but with the types a script needs: port, rate and bar code
  // length are numbers, the flags are booleans, and model, version and factory number are strings.
  const Outcome json = ekvo({"info", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\"port\": 1, \"rate\": 9600, \"model\": \"700.01\", \"version\": \"7101\", \"model_version\": "
            "\"700.01 7101\", \"factory_number\": \"12345678\", \"z_reports_printed\": {\"501\": true, \"502\": false, "
            "\"503\": true}, \"bar_code_length\": 13}\n");
  const Outcome reports = ekvo({"reports"});
  EXPECT_EQ(reports.status, 0) << reports.err;
  EXPECT_EQ(reports.out, "501  printed\n502  not printed\n503  printed\n");
}

// Settings are tried from three places: options before the command, the environment, and options
// after the command. The simulator sits on port 3 with model 800.02 while the fixture names port 1
// and 700.01, so a setting that did not get through would miss the register.
TEST_F(Tools, OptionsComeFromTheCommandLineOrTheEnvironment) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr800_02);
  auto sim = startSimulator(3, reg);
  // The environment says port 1 and model 700.01: the command line wins.
  const Outcome flags = ekvo({"--port", "3", "--model", "800.02", "--rate", "115200", "info"});
  EXPECT_EQ(flags.status, 0) << flags.err;
  EXPECT_TRUE(Has(flags.out, "Model:           800.02, version 8201 (port 3, 115200 baud)")) << flags.out;
  EXPECT_TRUE(Has(flags.out, "Z-reports:       not reported by model 800.02")) << flags.out;
  // A model without Z-report flags gives null in JSON, which a script can tell apart from false.
  // The text output says in words that they are not reported.
  const Outcome env = ekvo({"info", "--json"}, {"EKVO_PORT=3", "EKVO_MODEL=800.02", "EKVO_RATE=57600"});
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_TRUE(Has(env.out, "\"rate\": 57600, \"model\": \"800.02\"")) << env.out;
  EXPECT_TRUE(Has(env.out, "\"z_reports_printed\": null")) << env.out;
  // Options after the command are taken as well.
  const Outcome after = ekvo({"reports", "--model", "800.02", "--port", "3"});
  // Status 1 and not 2: the command line is correct and the model is known, but this model cannot
  // answer the question.
  EXPECT_EQ(after.status, 1);
  EXPECT_EQ(after.err, "ekvo: reports: model 800.02 does not report its Z-report flags\n");
}

TEST_F(Tools, ANamedRegisterOfTheConfigurationFile) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr800_02);
  auto sim = startSimulator(3, reg);
  // The user's file, found through XDG_CONFIG_HOME; it also names the ports
  // folder, which the test's environment then leaves out.
  fs::create_directories(dir() + "conf/ekvo");
  // Both sections use port 3, where the simulator is, and differ in rate and model. The rate and
  // model in the output thus show which section was taken and which single keys were overridden.
  write("conf/ekvo/ekvo.conf",
        "[ports]\n"
        "dir = " + dir() + "\n"
        "[register front]\n"
        "port = 3\n"
        "rate = 57600\n"
        "model = 800.02\n"
        "[register back]\n"
        "port = 3\n"
        "rate = 19200\n"
        "model = 700.01\n");
  // The empty entries cancel the fixture's own values, because an empty variable counts as not
  // set. With EKVO_PORT=1 or EKVO_MODEL=700.01 still in place, the environment would win over the
  // file and its values would not be seen. EKVO_CONFIG is emptied too, so that the search goes to
  // XDG_CONFIG_HOME.
  const std::vector<std::string> fromFile = {"EKVO_CONFIG=", "XDG_CONFIG_HOME=" + dir() + "conf", "EKVO_PORTS_DIR=",
                                             "EKVO_PORT=", "EKVO_MODEL=", "EKVO_RATE="};
  const Outcome named = ekvo({"-r", "front", "info", "--json"}, fromFile);
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_TRUE(Has(named.out, "{\"port\": 3, \"rate\": 57600, \"model\": \"800.02\"")) << named.out;
  // EKVO_REGISTER names it too; the command line and EKVO_* win over the
  // file, key by key.
  std::vector<std::string> byEnv = fromFile;
  // These come after the empty entries and so replace them. The expected result is a mixture: port
  // 3 and model 800.02 from section front, but rate 9600 from the environment in place of 57600.
  byEnv.insert(byEnv.end(), {"EKVO_REGISTER=front", "EKVO_RATE=9600"});
  const Outcome env = ekvo({"info", "--json"}, byEnv);
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_TRUE(Has(env.out, "{\"port\": 3, \"rate\": 9600, \"model\": \"800.02\"")) << env.out;
  // Section back alone would give model 700.01 at 19200 baud, which does not fit the 800.02
  // simulator. The two options replace those keys, and the port still comes from the file.
  const Outcome flag = ekvo({"-r", "back", "--model", "800.02", "--rate", "9600", "info", "--json"}, fromFile);
  EXPECT_EQ(flag.status, 0) << flag.err;
  EXPECT_TRUE(Has(flag.out, "{\"port\": 3, \"rate\": 9600, \"model\": \"800.02\"")) << flag.out;

  // A name not in the file is a usage mistake, status 2. The message lists the registers the file
  // does have, in the order of their sections, and nothing goes to standard output.
  const Outcome unknown = ekvo({"-r", "side", "info"}, fromFile);
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err, "ekvo: no register \"side\": " + dir() + "conf/ekvo/ekvo.conf names front, back\n");
  EXPECT_EQ(unknown.out, "");
  // A missing file has its own message with the path that was looked up. The fixture's port and
  // model are set in this run, yet naming a register with -r still needs a file to find it in.
  const Outcome none = ekvo({"-r", "front", "info"}, {"EKVO_CONFIG=", "XDG_CONFIG_HOME=" + dir() + "nothing"});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err, "ekvo: no register \"front\": there is no configuration file (" + dir() +
                          "nothing/ekvo/ekvo.conf)\n");
}

// The whole file is checked, not just the part in use: the info command here names no register,
// yet a bad key in [register front] stops it. The simulator on port 1, where the session would
// have gone, must have received no byte.
TEST_F(Tools, ABadConfigurationFileStopsTheToolBeforeThePort) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  struct Case {
    const char* text;
    std::string message;
  };
  const std::string file = dir() + "bad.conf";
  // Each message starts with the file and the line of the bad key, counted from 1, then names the
  // key, its section and what is wrong with it. The port case shows the range: 30 is refused
  // because ports go from 1 to 18.
  const Case cases[] = {
      {"[register front]\nport = 3\nbaud = 9600\n",
       file + ":3: unknown key \"baud\" in [register front] (the keys there: port, rate, model, version, capacity)"},
      {"[ports]\ndir = ports\n", file + ":2: key \"dir\" in [ports]: \"ports\" is not an absolute path (/... or ~/...)"},
      {"[register front]\nport = 30\n",
       file + ":2: key \"port\" in [register front]: \"30\" is not a port number from 1 to 18"},
  };
  for (const Case& c : cases) {
    write("bad.conf", c.text);
    const Outcome o = ekvo({"info"}, {"EKVO_CONFIG=" + file});
    EXPECT_EQ(o.status, 2) << c.text;
    EXPECT_EQ(o.err, "ekvo: bad configuration file: " + c.message + "\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(sim->fromLink().empty());
}

TEST_F(Tools, ConfigurationMistakesAreToldWithTheFileAndTheLine) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::string file = dir() + "bad.conf";
  // A folder with the name of a configuration file, for the last case. It can be found, but it
  // cannot be read as text, and the message has to say so.
  fs::create_directories(dir() + "folder.conf");
  struct Case {
    // A std::string, not a const char*, because one case carries a zero byte in the middle. As a C
    // string the text would end there and the NUL message could not be provoked.
    std::string text;  // of bad.conf
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string message;
  };
  const std::vector<std::string> named = {"-r", "front", "info"};
  const Case cases[] = {
      {"[register front]\nport = 1\nmodel = 700.01\n[register  front]\nport = 2\n", named, {},
       file + ":4: section [register front] is given twice (first on line 1)"},
      {"[register front]\nport = 1\n\n[register\tfront]\n", named, {},
       file + ":4: section [register front] is given twice (first on line 1)"},
      {"[register front]\nport = 1" + std::string(1, '\0') + "\nmodel = 700.01\n", named, {},
       file + ":2: a NUL byte: this is not a text file"},
      {"[register front]\nport = 1\n\n[printer]\n# paper\nwidth = 80\n", named, {},
       file + ":4: unknown section [printer] (the sections: [ports], [log], [port N], [register NAME], [agent], "
              "[chain])"},
      {"[ports]\ndir = /p\n[register front]\nmodel = 700.01\n", named, {"EKVO_PORT="},
       file + ":3: section [register front] has no port: add port = 1..18 (or set EKVO_PORT)"},
      {"", {"info"}, {"EKVO_CONFIG=" + dir() + "folder.conf"},
       dir() + "folder.conf: cannot be read: it is a folder, not a configuration file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    write("bad.conf", c.text);
    // The common entry comes first and the case's own entries after it. The folder case relies on
    // this order: its EKVO_CONFIG replaces the path of bad.conf.
    std::vector<std::string> env = {"EKVO_CONFIG=" + file};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const Outcome o = ekvo(c.args, env);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, "ekvo: bad configuration file: " + c.message + "\n");
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(sim->fromLink().empty());
  // EKVO_PORT completes a register without a port.
  write("bad.conf", "[register front]\nmodel = 700.01\n");
  const Outcome given = ekvo({"-r", "front", "info"}, {"EKVO_CONFIG=" + file, "EKVO_PORT=1"});
  EXPECT_EQ(given.status, 0) << given.err;
}

// The flag prints the tool's and the library's versions without any register being there. The
// firmware version of a register is a separate option, --firmware, and giving --version a value
// must lead to a message that names it, whether the value follows as its own argument or after an
// equals sign.
TEST_F(Tools, VersionIsTheToolsAndTheFirmwareIsAnOption) {
  const Outcome v = ekvo({"--version"});
  EXPECT_EQ(v.status, 0) << v.err;
  // rfind with position 0 can match at the very start and nowhere else, so a result of 0 means
  // that the text begins with the given string. The same test for a beginning is used throughout
  // these tests. What follows the bracket is a path that depends on the build, so the comparison
  // stops at its first slash.
  EXPECT_EQ(v.out.rfind("ekvo " EKVO_TOOL_VERSION "\nlibEkvoLink " EKVO_TOOL_VERSION " (/", 0), 0u) << v.out;
  // The option's old use is refused, not taken for the version flag.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version", "7102", "info"},
                                               std::vector<std::string>{"--version=4B", "info"}}) {
    const Outcome old = ekvo(args);
    EXPECT_EQ(old.status, 2);
    EXPECT_EQ(old.err, "ekvo: --version prints the version of ekvo; the register's firmware version is --firmware "
                       "(or EKVO_VERSION)\n");
    EXPECT_EQ(old.out, "");
  }
}

TEST_F(Tools, FailuresAreOneLineAndAnExitStatus) {
  // The silent register is on port 2, so port 1 has no link. The table uses this for the message
  // about a missing com1, and the runs after it use port 2 to see a register that gives no answer.
  auto quiet = startSimulator(2, std::make_shared<ekvosim::QuietRegister>());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;  // the start of standard error
  };
  // Status 1 is for commands that were understood but failed, status 2 for a command line that
  // makes no sense. The firmware case runs on port 1, which does not exist, and still expects
  // error 404: an unknown combination of model and version is told before the port is missed.
  const Case cases[] = {
      {{"info"}, 1, "ekvo: info: cannot open port 1: " + dir() + "com1 does not exist"},
      {{"--model", "700.9", "info"}, 2, "ekvo: unknown model \"700.9\""},
      {{"--firmware", "7102", "info"}, 1,
       "ekvo: info: cannot open the session with model 700.01 version 7102 on port 1 at 9600 baud: error 404: 404 - "
       "Неизвестная модель или версия ЭККА"},
      {{"--port", "19", "info"}, 2, "--port: Value 19 not in range"},
      {{}, 2, "A subcommand is required"},
      {{"goods"}, 2, "A subcommand is required"},
      {{"frobnicate"}, 2, "ekvo: unknown command \"frobnicate\""},
  };
  for (const Case& c : cases) {
    const Outcome o = ekvo(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err.rfind(c.firstLine, 0), 0u) << "want: " << c.firstLine << "\n got: " << o.err;
  }
  // The library's report comes after the line, in UTF-8.
  const Outcome silent = ekvo({"--port", "2", "key", "5"});
  EXPECT_EQ(silent.status, 1);
  EXPECT_TRUE(Has(silent.err, "ekvo: key: the register did not take \"5\": error 5")) << silent.err;
  EXPECT_TRUE(Has(silent.err, "Ошибки при \"Выполнении клавиатурной команды ЭККА\":")) << silent.err;
  // And stays there for `ekvo errors`.
  const Outcome errors = ekvo({"errors"});
  EXPECT_EQ(errors.status, 0);
  EXPECT_EQ(errors.out.rfind(dir() + "EcrOffline.LastError:\n", 0), 0u) << errors.out;
  EXPECT_TRUE(Has(errors.out, "Ошибки при \"Выполнении клавиатурной команды ЭККА\":")) << errors.out;
  // The report is printed with plain newlines, without carriage returns.
  EXPECT_FALSE(Has(errors.out, "\r"));
}

// No simulator is started here, so help has to work without a port. The loop covers the main help
// and the single commands; after it, the help of goods load must also describe the columns of the
// file.
TEST_F(Tools, EveryCommandHasHelpWithExamples) {
  const std::vector<std::vector<std::string>> commands = {
      {"--help"}, {"info", "--help"}, {"reports", "--help"}, {"key", "--help"}, {"errors", "--help"},
      {"goods", "list", "--help"}, {"goods", "load", "--help"}, {"goods", "delete", "--help"}};
  for (const auto& args : commands) {
    const Outcome o = ekvo(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_TRUE(Has(o.out, "Example")) << args[0] << "\n" << o.out;
  }
  EXPECT_TRUE(Has(ekvo({"goods", "load", "--help"}).out, "single_sale  0 or 1"));
  const Outcome sim = RunProgram({EKVO_SIM_EXE, "--help"}, {}, dir());
  EXPECT_EQ(sim.status, 0);
  EXPECT_TRUE(Has(sim.out, "--goods") && Has(sim.out, "--capacity") && Has(sim.out, "Examples:")) << sim.out;
}

TEST_F(Tools, KeyTypesTheCommand) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const Outcome o = ekvo({"key", "640"});
  EXPECT_EQ(o.status, 0) << o.err;
  // Each character of the argument is one key: "640" arrives as the three keys 6, 4 and 0, in that
  // order, and the message counts them.
  EXPECT_EQ(reg->keys(), (ekvosim::Bytes{'6', '4', '0'}));
  // What the register's answer means on this model.
  EXPECT_EQ(o.out, "The register took the 3 keys of \"640\". Model 700.01 only acknowledges each key: what the keys "
                   "did shows on its display.\n");
}

// ---- ekvo goods: what is refused before the register hears anything

TEST_F(Tools, ABadGoodsFileIsRefusedBeforeAnythingIsSent) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::string file = write("goods.csv",
                                 "article,code,name,price,quantity,department,tax_group,single_sale\n"
                                 "1,4820000000017,Хлеб белый,12.50,10,1,1,0\n"
                                 "2,4820000000024,Молоко,12.345,10,1,1,0\n"
                                 "3,4820000000031,Очень длинное название товара,5,1,1,1,0\n"
                                 "4,4820000000048,Сыр,50,1,1,9,0\n");
  const Outcome o = ekvo({"goods", "load", file});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            "ekvo: goods load: " + file + " refused, nothing was sent to the register (3 problems):\n"
            "  line 3: price \"12.345\" is not a price with at most 2 decimals\n"
            "  line 4: the name \"Очень длинное название товара\" has 29 characters, 22 at most on model 700.01\n"
            "  line 5: tax_group \"9\" is not a tax group from 1 to 6\n");
  EXPECT_TRUE(sim->fromLink().empty());
  // The same file, checked for another model, fails elsewhere.
  const Outcome k = ekvo({"--model", "800.01", "goods", "load", "--check", file});
  // The limits follow the model: 24 characters for a name here against 22 on 700.01. With --check
  // the file is only examined, and problems still give status 1.
  EXPECT_EQ(k.status, 1);
  EXPECT_TRUE(Has(k.err, "line 3: price")) << k.err;
  EXPECT_TRUE(Has(k.err, "line 4: the name \"Очень длинное название товара\" has 29 characters, 24 at most on model "
                         "800.01"))
      << k.err;
  EXPECT_FALSE(Has(k.err, "line 5:")) << k.err;  // the keyboard models take the tax group from the department
  // The file is as bad as before, but the option that does not fit the model is told first, as a
  // usage mistake with status 2.
  const Outcome usage = ekvo({"--model", "800.02", "goods", "load", "--load", file});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "ekvo: goods load: --load works on model 700.01 only\n");
  EXPECT_TRUE(sim->fromLink().empty());
}

TEST_F(Tools, DeleteAsksFirst) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  // Standard input is no terminal here, so there is nobody to ask. The command refuses and names
  // --yes instead of waiting for an answer, and the register hears nothing.
  const Outcome noTerminal = ekvo({"goods", "delete"});
  EXPECT_EQ(noTerminal.status, 2);
  EXPECT_EQ(noTerminal.err, "ekvo: goods delete: this deletes every article of the register: confirm with --yes\n");
  EXPECT_TRUE(sim->fromLink().empty());
  // At a terminal it asks; only "yes", as the prompt says, deletes.
  reg->setGoods(BaseOf(SampleRows(3)));
  // None of these is the exact word yes: a single y and capitals followed by another word count as
  // a refusal too. The last argument of ekvo() gives the process a terminal, without which the
  // question would not be asked.
  for (const char* answer : {"no\n", "y\n", "YES please\n"}) {
    const Outcome no = ekvo({"goods", "delete"}, {}, answer, true);
    EXPECT_EQ(no.status, 1);
    EXPECT_TRUE(Has(no.err, "Delete every article of the register (model 700.01 on port 1)? Type yes to go on: "))
        << no.err;
    EXPECT_TRUE(Has(no.err, "Nothing deleted.")) << no.err;
    EXPECT_TRUE(sim->fromLink().empty());
  }
  const Outcome yes = ekvo({"goods", "delete"}, {}, "yes\n", true);
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_TRUE(reg->goods().empty());
}

// ---- ekvo goods: walks and loads

TEST_F(Tools, AListingOf2000ArticlesLoadsBackIntoAnEmptyRegisterWithNothingLost) {
  // Two simulator processes take part: port 1 starts with 2000 articles including their sales
  // figures, port 2 starts empty. The rows go from the first into a CSV file and from there into
  // the second, and each listing is compared with the expected text byte by byte.
  const std::vector<ekvo::goods::GoodsRow> rows = SampleRows(2000);
  const std::string start = write("start.csv", ekvo::goods::WriteGoodsCsv(rows, true));
  SimProcess full({"--port", "1", "--ports-dir", dir(), "--goods", start});
  ASSERT_TRUE(full.ready()) << full.stop() << full.err();
  SimProcess empty({"--port", "2", "--ports-dir", dir()});
  ASSERT_TRUE(empty.ready()) << empty.stop() << empty.err();

  // Piped: the listing and nothing on standard error.
  const Outcome listed = ekvo({"goods", "list", "--csv"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.err, "");
  // Equality with the text the library writes for the original rows covers the order, the number
  // formats, the quoting of names with commas and the sales figures at once.
  EXPECT_EQ(listed.out, ekvo::goods::WriteGoodsCsv(rows, true));

  const std::string file = write("listed.csv", listed.out);
  const Outcome loaded = ekvo({"--port", "2", "goods", "load", file});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "2000 articles programmed into the register (model 700.01, port 2)\n");
  EXPECT_EQ(loaded.err, "");

  // What a register sold stays with that register: the copy has every
  // article with nothing sold yet.
  std::vector<ekvo::goods::GoodsRow> programmed = rows;
  // The expected copy is the original with its eight sales fields set to zero; all other fields
  // stay, so a loss in any of them would still be found.
  for (ekvo::goods::GoodsRow& r : programmed) {
    r.soldQty = r.soldSum = r.paidQty = r.paidSum = 0;
    r.discountSale = r.markupSale = r.discountPayout = r.markupPayout = 0;
  }
  const Outcome copy = ekvo({"--port", "2", "goods", "list", "--csv"});
  ASSERT_EQ(copy.status, 0) << copy.err;
  EXPECT_EQ(copy.out, ekvo::goods::WriteGoodsCsv(programmed, true));

  // On a terminal: a progress bar that reaches the whole base, with the
  // rate and the time left, cleared at the end.
  const Outcome shown = ekvo({"goods", "list"}, {}, "", true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Each update of the bar goes back to the start of the line and erases it with the sequence \r
  // ESC [ K before drawing anew. The full bar with 2000/2000 must have been shown at some point.
  EXPECT_TRUE(Has(shown.err, "\r\033[K[########################] 2000/2000 100%  ")) << shown.err.substr(0, 400);
  EXPECT_TRUE(Has(shown.err, "/s  0:00 left")) << shown.err.substr(0, 400);
  // The last four characters are exactly that erasing sequence, so no remains of the bar stay on
  // the terminal beside the listing. The listing itself has 2001 lines: the heading and 2000
  // articles.
  EXPECT_EQ(shown.err.substr(shown.err.size() - 4), "\r\033[K");
  EXPECT_EQ(std::count(shown.out.begin(), shown.out.end(), '\n'), 2001);
  EXPECT_TRUE(Has(shown.out, "Товар №2000")) << shown.out.substr(shown.out.size() - 300);
}

TEST_F(Tools, ListShowsFromCountJsonAndStopsAtAFailure) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  // BaseOf leaves out the sales figures, which is why the expected JSON shows them all as zero.
  reg->setGoods(BaseOf(SampleRows(5)));
  auto sim = startSimulator(1, reg);
  // Starting at article 2 and stopping after two gives articles 2 and 3 out of five. The code is a
  // string in JSON while the article is a number, and the last object has no comma after it.
  const Outcome part = ekvo({"goods", "list", "--from", "2", "--count", "2", "--json"});
  ASSERT_EQ(part.status, 0) << part.err;
  EXPECT_EQ(part.out,
            "[\n  {\"article\": 2, \"code\": \"4820000000002\", \"name\": \"Товар №2\", \"price\": 74.74, \"quantity\": "
            "2.002, \"department\": 2, \"tax_group\": 3, \"single_sale\": false, \"sold_qty\": 0.000, \"sold_sum\": "
            "0.00, \"paid_qty\": 0.000, \"paid_sum\": 0.00, \"discount_sale\": 0.00, \"markup_sale\": 0.00, "
            "\"discount_payout\": 0.00, \"markup_payout\": 0.00},\n  {\"article\": 3, \"code\": \"4820000000003\", "
            "\"name\": \"Товар №3, весовой\", \"price\": 112.11, \"quantity\": 3.003, \"department\": 3, "
            "\"tax_group\": 4, \"single_sale\": false, \"sold_qty\": 0.000, \"sold_sum\": 0.00, \"paid_qty\": "
            "0.000, \"paid_sum\": 0.00, \"discount_sale\": 0.00, \"markup_sale\": 0.00, \"discount_payout\": 0.00, "
            "\"markup_payout\": 0.00}\n]\n");

  // A register that fails in the middle of a walk is a failure, not the
  // end of its goods base: the articles read so far are shown.
  ekvosim::BinaryFault fine;
  ekvosim::BinaryFault broken;
  broken.result = 2;
  // Pushed faults are used up one per command, in order. A fault left at its defaults lets the
  // command through, so three of them and then one with result 2 make the fourth article the one
  // that fails.
  for (int i = 0; i < 3; ++i) reg->pushFault(fine);
  reg->pushFault(broken);
  const Outcome cut = ekvo({"goods", "list", "--csv"});
  EXPECT_EQ(cut.status, 1);
  // The header, three rows and the line that says the listing is not whole.
  EXPECT_EQ(std::count(cut.out.begin(), cut.out.end(), '\n'), 5) << cut.out;
  // Only the first line of standard error is compared, since the library's longer report follows
  // it. The line names the article that failed, the error and how many articles were read before
  // it.
  EXPECT_EQ(cut.err.substr(0, cut.err.find('\n')),
            "ekvo: goods list: reading article 4 failed: error 2: 2 - Неисправность (таймаут) микросхемы DataFlash "
            "(the 3 articles read before it are shown)");
}

TEST_F(Tools, LoadStopsAtTheRowTheRegisterRefuses) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  reg->setCapacity(5);
  auto sim = startSimulator(1, reg);
  const std::string file = write("goods.csv", ekvo::goods::WriteGoodsCsv(SampleRows(8), false));
  const Outcome o = ekvo({"goods", "load", file});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
            "ekvo: goods load: line 7 (article 6) was refused: error 53: 53 - Товар не имеет ни артикула, ни кода, или "
            "артикул больше допустимого; 5 of 8 rows are in the register (those above it)");
  EXPECT_TRUE(Has(o.err, "\nОшибки при \"Программирование товара\":\n")) << o.err;
  EXPECT_EQ(reg->goods().size(), 5u);
  // Five accepted rows and the refused one make six commands. A seventh would mean that the load
  // had gone on after the refusal.
  EXPECT_EQ(reg->commandCount('1'), 6);
}

// With --load the rows go through the register's load command '6', used once for all of them, and
// not through command '1' for each row. The file name "-" makes ekvo read the rows from standard
// input.
TEST_F(Tools, LoadWithTheLoadCommandOf700_01) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::vector<ekvo::goods::GoodsRow> rows = SampleRows(4);
  const Outcome o = ekvo({"goods", "load", "--load", "-"}, {}, ekvo::goods::WriteGoodsCsv(rows, false));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(reg->commandCount('6'), 1);
  EXPECT_EQ(reg->commandCount('1'), 0);
  const ekvosim::GoodsBase base = reg->goods();
  ASSERT_EQ(base.size(), 4u);
  for (const ekvo::goods::GoodsRow& r : rows) {
    const ekvosim::SimArticle* a = base.find(static_cast<uint64_t>(r.article));
    ASSERT_NE(a, nullptr);
    // The register keeps the name in CP1251 with blanks behind it; both are undone before
    // comparing with the UTF-8 name of the row.
    EXPECT_EQ(ekvo::goods::Cp1251ToUtf8(std::string(ekvo::goods::TrimRight(a->name))), r.name);
    EXPECT_EQ(a->price, r.price);
    EXPECT_EQ(a->quantity, r.quantity);
    EXPECT_EQ(a->taxGroup, r.taxGroup);
    EXPECT_EQ(a->singleSale, r.singleSale);
  }
}

TEST_F(Tools, KeyboardRegisterListSkipsEmptyArticlesAndLoads) {
  // A keyboard register with room for 12 articles, of which numbers 2, 5 and 12 get filled. The
  // gaps show that empty numbers are skipped, and the article at the very end shows that the walk
  // reaches the last number.
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  profile.goodsCapacity = 12;
  auto reg = std::make_shared<ekvosim::KeyRegister>(profile);
  auto sim = startSimulator(1, reg);
  const std::vector<std::string> session = {"EKVO_MODEL=800.01"};
  // There is no tax_group column because this model takes the group from the department. The
  // listing below therefore shows the groups 1, 2 and 6, equal to the departments. Short numbers
  // such as 50.5 and 4 come back in full form as 50.500 and 4.00.
  const std::string file = write("goods.csv",
                                 "article,code,name,price,quantity,department,single_sale\n"
                                 "2,4820000000017,ХЛЕБ БЕЛЫЙ,14.50,120,1,0\n"
                                 "5,4820000000024,\"МОЛОКО 2,5%\",32.40,50.5,2,1\n"
                                 "12,0,ПАКЕТ,4,1000,6,0\n");
  const Outcome loaded = ekvo({"goods", "load", file}, session);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  // One K611 command for each row of the file.
  EXPECT_EQ(reg->commandCount("K611"), 3);
  EXPECT_EQ(reg->goods().size(), 3u);

  const Outcome listed = ekvo({"goods", "list", "--csv"}, session);
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "article,code,name,price,quantity,department,tax_group,single_sale,sold_qty,sold_sum,paid_qty,paid_sum,"
            "discount_sale,markup_sale,discount_payout,markup_payout\n"
            "2,4820000000017,ХЛЕБ БЕЛЫЙ,14.50,120.000,1,1,0,0.000,0.00,0.000,0.00,0.00,0.00,0.00,0.00\n"
            "5,4820000000024,\"МОЛОКО 2,5%\",32.40,50.500,2,2,1,0.000,0.00,0.000,0.00,0.00,0.00,0.00,0.00\n"
            "12,0,ПАКЕТ,4.00,1000.000,6,6,0,0.000,0.00,0.000,0.00,0.00,0.00,0.00,0.00\n");
  // With --all empty numbers are listed too: from 4, three of them, gives 4, 5 and 6, of which
  // just 5 is filled. With the heading that makes four lines.
  const Outcome all = ekvo({"goods", "list", "--all", "--from", "4", "--count", "3"}, session);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 4) << all.out;
  EXPECT_TRUE(Has(all.out, "МОЛОКО 2,5%")) << all.out;

  // On a terminal the progress line's total is the capacity the register
  // told at the opening: each number is read once, with no search for the
  // end first (a read beyond it costs the register's idle line).
  const int reads = reg->commandCount("K925");
  const Outcome shown = ekvo({"goods", "list"}, session, "", true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(Has(shown.err, "] 12/12 100%")) << shown.err;
  EXPECT_EQ(reg->commandCount("K925") - reads, 13);  // 1 to 12, and the refused 13
}

// With --yes there is no question, so the command works without a terminal, where DeleteAsksFirst
// sees it refuse.
TEST_F(Tools, DeleteWithYes) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  reg->setGoods(BaseOf(SampleRows(3)));
  auto sim = startSimulator(1, reg);
  const Outcome o = ekvo({"goods", "delete", "--yes"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "The goods base of the register is empty.\n");
  EXPECT_TRUE(reg->goods().empty());
}

// A keyboard register refuses to delete its goods base while Z-reports are
// not printed; that refusal reaches the user whatever becomes of the log: a
// log folder named but missing is made (for the user alone), and one that
// cannot be made still leaves the code and the report on the screen.
TEST_F(Tools, ARefusalIsToldWhenTheLogFolderIsMissingOrCannotBeMade) {
  ekvosim::KeyProfile profile = ekvosim::keyProfile("800.01", "81-03");
  // In binary 0x05 is 101: the lowest bit is report 501, the next 502, the third 503. The cleared
  // middle bit is what makes the register refuse.
  profile.reportFlags = 0x05;  // 502 not printed
  auto reg = std::make_shared<ekvosim::KeyRegister>(profile);
  auto sim = startSimulator(1, reg);
  // A regular file where a folder would have to be. No folder can be made beneath it, not even by
  // root, so the case with plain/logs fails to write its log for every user.
  write("plain", "not a folder");
  struct Case {
    std::string logs;
    bool written;
  };
  const Case cases[] = {
      {dir() + "missing/logs", true},
      {dir() + "plain/logs", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logs);
    const Outcome o = ekvo({"goods", "delete", "--yes"}, {"EKVO_MODEL=800.01", "EKVO_LOG_DIR=" + c.logs});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err.rfind("ekvo: goods delete: the register did not delete its goods base: error 12: 12 - ", 0), 0u)
        << o.err;
    EXPECT_TRUE(Has(o.err, "Выданы не все z-отчеты")) << o.err;
    // The notice about the log must appear in the case that cannot write it and must be absent in
    // the other, so one comparison serves both.
    EXPECT_EQ(Has(o.err, "the error log could not be written: "), !c.written) << o.err;
    // The question about the model belongs to a line that stayed silent. Here the register did
    // reply, with error 12, and the hint would lead the user astray.
    EXPECT_FALSE(Has(o.err, "is the model right")) << "the register answered";
    if (c.written) {
      // An exact comparison: the new folder has read, write and enter rights for its owner and
      // nothing for the group or others.
      EXPECT_EQ(fs::status(c.logs).permissions(), fs::perms::owner_all);
      EXPECT_TRUE(Has(ReadAll(c.logs + "/EcrOffline.LastError"), "Dell7x8x"));
    }
  }
}

// ---- lose nothing, say what happened

// The goods file of one model's register to start from: Cyrillic names the
// model keeps as they are, nothing sold yet.
std::string StartFile(const ekvo::goods::ModelRules& rules) {
  const bool keys = rules.family == ekvo::Family::Keys7x8x;
  // Keyboard models store capitals and cannot type ё, so their names are given in that form from
  // the start and can come back unchanged. The other models get mixed case and ё. Both lists
  // contain a comma and double quotes, which the CSV has to quote and double.
  const std::vector<std::string> names =
      keys ? std::vector<std::string>{"ХЛЕБ БЕЛЫЙ", "МОЛОКО 2,5%", "СЫР \"РОССИЙСКИЙ\"", "ЧАЙ ЧЕРНЫЙ №1", "TEA"}
           : std::vector<std::string>{"Хлеб белый", "Молоко 2,5%", "Сыр \"Российский\"", "Чай чёрный №1", "Tea"};
  std::vector<ekvo::goods::GoodsRow> rows;
  for (size_t i = 0; i < names.size(); ++i) {
    ekvo::goods::GoodsRow r;
    // Gives the articles 2, 5, 8, 11 and 14. The gaps make a walk pass over unused numbers, and
    // the highest still fits a register with room for 20.
    r.article = static_cast<int64_t>(i) * 3 + 2;
    r.code = 4820000000017 + static_cast<int64_t>(i) * 1000;
    r.name = names[i];
    r.price = 1250 + static_cast<int64_t>(i) * 101;
    // Quantities are 0, 1.500, 3.000, 4.500 and 6.000, so an article with no stock is among them.
    r.quantity = static_cast<int64_t>(i) * 1500;
    // On keyboard models the departments are 1 to 5 and the tax group repeats the department,
    // because that is what their listing shows. Elsewhere the two are independent: departments 0,
    // 7, 14, 21 and 28 with tax groups 1 to 5.
    r.department = keys ? 1 + static_cast<int32_t>(i) : static_cast<int32_t>(i) * 7;
    r.taxGroup = keys ? r.department : 1 + static_cast<int32_t>(i);
    // The flag is set on the second and fourth rows, and on none if the model does not keep it;
    // otherwise the file would ask for something a listing cannot give back.
    r.singleSale = rules.keepsSingleSale && i % 2 == 1;
    rows.push_back(r);
  }
  return ekvo::goods::WriteGoodsCsv(rows, false, &rules);
}

// A listing loads back identically on every model: one test per model, so
// the models' sessions run side by side.
class AListingLoadsBack : public Tools, public ::testing::WithParamInterface<size_t> {};

// Lists a filled register, loads that listing into an empty one of the same model and lists that
// one. The parameter is an index into AllRules(), so both simulators and all sessions take their
// model from the same entry.
TEST_P(AListingLoadsBack, IdenticallyOnTheModel) {
  const ekvo::goods::ModelRules& rules = ekvo::goods::AllRules()[GetParam()];
  const int port = 1;
  SCOPED_TRACE(rules.model);
  const std::string start = write(std::string("start-") + rules.model + ".csv", StartFile(rules));
  std::vector<std::string> common = {"--ports-dir", dir(), "--model", rules.model};
  // The room is cut to 20 articles except on the 800.02 family. A keyboard model's walk reads
  // number after number up to its capacity, so a small one keeps it short while still holding
  // article 14.
  if (rules.family != ekvo::Family::Ecr800_02) common.insert(common.end(), {"--capacity", "20"});
  std::vector<std::string> fullArgs = common, emptyArgs = common;
  fullArgs.insert(fullArgs.end(), {"--port", std::to_string(port), "--goods", start});
  emptyArgs.insert(emptyArgs.end(), {"--port", std::to_string(port + 1)});
  SimProcess full(fullArgs), empty(emptyArgs);
  ASSERT_TRUE(full.ready() && empty.ready()) << full.stop() << full.err() << empty.stop() << empty.err();
  const std::vector<std::string> session = {"EKVO_MODEL=" + std::string(rules.model)};

  const Outcome first = ekvo({"--port", std::to_string(port), "goods", "list", "--csv"}, session);
  ASSERT_EQ(first.status, 0) << first.err;
  // The heading and five articles. Were some missing already, the two listings could still be
  // equal and the final comparison would prove little.
  EXPECT_EQ(std::count(first.out.begin(), first.out.end(), '\n'), 6) << first.out;
  EXPECT_TRUE(Has(first.out, rules.family == ekvo::Family::Keys7x8x ? "ЧАЙ ЧЕРНЫЙ №1" : "Чай чёрный №1")) << first.out;
  const std::string file = write(std::string("listed-") + rules.model + ".csv", first.out);
  const Outcome loaded = ekvo({"--port", std::to_string(port + 1), "goods", "load", file}, session);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  // A keyboard model's listing shows each department's tax group, which a
  // load leaves to the department: said once.
  EXPECT_EQ(loaded.err, rules.keepsTaxGroup ? ""
                                            : fmt::format("ekvo: goods load: note: model {} takes the tax group from "
                                                          "the department: the tax group of 4 rows is left out (the "
                                                          "department's applies)\n",
                                                          rules.model));
  const Outcome second = ekvo({"--port", std::to_string(port + 1), "goods", "list", "--csv"}, session);
  ASSERT_EQ(second.status, 0) << second.err;
  // The texts can be equal in full because the start file has nothing sold, so there are no sales
  // figures for the second register to lack.
  EXPECT_EQ(second.out, first.out);
}

// One test for each entry of AllRules(): the end of the range is excluded, so the last index is
// size - 1, and a model added to the rules is tested without a change here.
INSTANTIATE_TEST_SUITE_P(EveryModel, AListingLoadsBack, ::testing::Range<size_t>(0, ekvo::goods::AllRules().size()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           // GoogleTest accepts letters, digits and underscores in the name of a
                           // parameterised test, so 700.01 becomes 700_01.
                           std::string name = ekvo::goods::AllRules()[info.param].model;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

TEST_F(Tools, AKeyboardModelRefusesNamesItsKeysCannotTypeUnlessTransliterated) {
  // The first name contains ё and the second the quotation marks « and », neither of which the
  // keys can type. The third is fine apart from its small letters. That gives two names to
  // transliterate and three to store in capitals.
  const std::string file = write("names.csv", "article,name,price\n1,Чай чёрный,1\n2,Конфеты «Ромашка»,2\n3,Хлеб,3\n");
  SimProcess sim({"--port", "1", "--ports-dir", dir(), "--model", "800.01", "--capacity", "5"});
  ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
  const std::vector<std::string> session = {"EKVO_MODEL=800.01"};
  // The refusal must be the same for a mere check and for a real load. The second option just
  // stands in the place of --check and does not alter what is tested.
  for (const char* check : {"--check", "--no-progress"}) {
    const Outcome refused = ekvo({"goods", "load", check, file}, session);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_TRUE(Has(refused.err, "line 2: the name \"Чай чёрный\" has \"ё\" (U+0451), which the keys of model "
                                 "800.01 cannot type; --transliterate types it as \"Е\""))
        << refused.err;
    EXPECT_TRUE(Has(refused.err, "line 3: the name \"Конфеты «Ромашка»\" has \"«\"")) << refused.err;
  }
  const Outcome loaded = ekvo({"goods", "load", "--transliterate", file}, session);
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_TRUE(Has(loaded.err, "note: --transliterate changed the names of 2 rows for the keys of model 800.01"))
      << loaded.err;
  EXPECT_TRUE(Has(loaded.err, "note: model 800.01 keeps capital letters only: the names of 3 rows are stored in "
                              "capitals"))
      << loaded.err;
  const Outcome listed = ekvo({"goods", "list", "--csv"}, session);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // In the listing « and » have become plain double quotes, which CSV doubles inside a quoted
  // field: КОНФЕТЫ "РОМАШКА" is written with two quotes at each place and one more around the
  // whole.
  EXPECT_TRUE(Has(listed.out, ",ЧАЙ ЧЕРНЫЙ,") && Has(listed.out, ",\"КОНФЕТЫ \"\"РОМАШКА\"\"\",") &&
              Has(listed.out, ",ХЛЕБ,"))
      << listed.out;
}

TEST_F(Tools, A800_02ListingLeavesOutWhatTheModelDoesNotKeepAndLoadsElsewhere) {
  const ekvo::goods::ModelRules& rules800 = *ekvo::goods::RulesFor("800.02");
  const std::string start = write("start.csv", StartFile(rules800));
  SimProcess sim({"--port", "1", "--ports-dir", dir(), "--model", "800.02", "--goods", start});
  ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
  const std::vector<std::string> session = {"EKVO_MODEL=800.02"};
  const Outcome csv = ekvo({"goods", "list", "--csv"}, session);
  ASSERT_EQ(csv.status, 0) << csv.err;
  // No article number, department or single-sale flag: empty, not made up.
  EXPECT_TRUE(Has(csv.out, "\n,4820000000017,Хлеб белый,12.50,0.000,,1,,0.000,0.00,0.000,0.00\n")) << csv.out;
  const Outcome json = ekvo({"goods", "list", "--json", "--count", "1"}, session);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(Has(json.out, "{\"article\": null, \"code\": \"4820000000017\", \"name\": \"Хлеб белый\", \"price\": "
                            "12.50, \"quantity\": 0.000, \"department\": null, \"tax_group\": 1, \"single_sale\": "
                            "null,"))
      << json.out;
  // The 800.02 file is refused by a model that numbers its articles, for
  // that reason; a 700.01 file checks fine for 800.02.
  const std::string file = write("800.csv", csv.out);
  const Outcome to700 = ekvo({"goods", "load", "--check", file});
  EXPECT_EQ(to700.status, 1);
  EXPECT_TRUE(Has(to700.err, "line 2: the article number is empty")) << to700.err;
  const std::string file700 = write("700.csv", StartFile(*ekvo::goods::RulesFor("700.01")));
  const Outcome to800 = ekvo({"goods", "load", "--check", file700}, session);
  EXPECT_EQ(to800.status, 0) << to800.err;
  EXPECT_EQ(to800.out, file700 + ": 5 articles, fit for model 800.02\n");
}

TEST_F(Tools, AWalkEndsAtTheRegistersEndOrSaysWhatBoundEndedIt) {
  // An 800.02 that holds more than the usual 1000 articles.
  std::vector<ekvo::goods::GoodsRow> rows = SampleRows(1200);
  const std::string start = write("start.csv", ekvo::goods::WriteGoodsCsv(rows, false, ekvo::goods::RulesFor("800.02")));
  SimProcess sim({"--port", "1", "--ports-dir", dir(), "--model", "800.02", "--capacity", "5000", "--goods", start});
  ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
  const std::vector<std::string> session = {"EKVO_MODEL=800.02"};
  const Outcome all = ekvo({"goods", "list", "--csv"}, session);
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(all.err, "");
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 1201);

  struct Case {
    std::vector<std::string> args;
    std::string message;
    long lines;
  };
  // The line counts include the heading: 11 lines for 10 articles, 2 for one. A bound that cuts
  // the listing short is told on standard error but is no failure, so the status stays 0. In the
  // last case the bound equals the number of articles, nothing is cut off, and there must be no
  // message.
  const Case cases[] = {
      {{"--count", "10"}, "ekvo: goods list: --count 10 ended the walk before the register's last article (10 "
                          "articles read)\n", 11},
      {{"--capacity", "1"}, "ekvo: goods list: --capacity 1 ended the walk before the register's last article (1 "
                            "article read)\n", 2},
      {{"--count", "1200"}, "", 1201},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"goods", "list", "--csv"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Outcome o = ekvo(args, session);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, c.message);
    EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), c.lines);
  }
}

TEST_F(Tools, AFailedCommandPrintsNoResult) {
  auto quiet = startSimulator(1, std::make_shared<ekvosim::QuietRegister>());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"info"},
                                               std::vector<std::string>{"info", "--json"}}) {
    const Outcome o = ekvo(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    // The first query that gets no answer ends it.
    EXPECT_EQ(o.err.rfind("ekvo: info: model and version: error ", 0), 0u) << o.err;
    // Counts how often a line of the info command starts, moving on one character past each hit.
    // More than one would mean that the command went on asking a register that gave no answer.
    size_t failures = 0;
    for (size_t at = o.err.find("ekvo: info:"); at != std::string::npos; at = o.err.find("ekvo: info:", at + 1)) {
      ++failures;
    }
    EXPECT_EQ(failures, 1u) << o.err;
  }
}

TEST_F(Tools, AListingThatFailsHalfWayIsMarkedAndNeverWrittenAsWhole) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  reg->setGoods(BaseOf(SampleRows(5)));
  auto sim = startSimulator(1, reg);
  // Arranges for the next run to read the given number of articles and fail on the one after. The
  // faults wait in the register until commands use them up, so each call is followed by exactly
  // one listing that does; any left over would strike a later run.
  auto breakAfter = [&](int good) {
    ekvosim::BinaryFault fine, broken;
    broken.result = 2;
    for (int i = 0; i < good; ++i) reg->pushFault(fine);
    reg->pushFault(broken);
  };
  // -o FILE: written whole, by rename, with the usual permissions.
  const std::string out = dir() + "goods.csv";
  const Outcome whole = ekvo({"goods", "list", "--csv", "-o", out});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, "");
  const std::string listed = ReadAll(out);
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 6);
  // Just the owner's right to read is compared, since the rights of the group and others can
  // depend on the umask under which the tests run.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::owner_read, fs::perms::owner_read);

  // A failure leaves FILE as it was, and no temporary file behind.
  breakAfter(3);
  const Outcome failed = ekvo({"goods", "list", "--csv", "-o", out});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.out, "");
  EXPECT_TRUE(Has(failed.err, "reading article 4 failed: error 2: ")) << failed.err;
  EXPECT_TRUE(Has(failed.err, "(" + out + " not written)")) << failed.err;
  EXPECT_EQ(ReadAll(out), listed);
  // A temporary file beside the target would have the target's name followed by a dot and more. No
  // entry of the folder may begin that way.
  for (const auto& entry : fs::directory_iterator(dir())) {
    EXPECT_EQ(entry.path().string().rfind(out + ".", 0), std::string::npos) << entry.path();
  }

  // On standard output: a CSV that says it is not whole, which goods load
  // refuses, and JSON without its closing bracket.
  breakAfter(3);
  const Outcome csv = ekvo({"goods", "list", "--csv"});
  EXPECT_EQ(csv.status, 1);
  // The output ends in a newline, so the search backwards starts one character before it and finds
  // the end of the line above. What follows is the last line, with its own newline.
  const std::string lastLine = csv.out.substr(csv.out.rfind('\n', csv.out.size() - 2) + 1);
  EXPECT_EQ(lastLine.rfind("#incomplete listing: reading article 4 failed: error 2", 0), 0u) << csv.out;
  const Outcome load = ekvo({"goods", "load", "--check", "-"}, {}, csv.out);
  EXPECT_EQ(load.status, 1);
  EXPECT_TRUE(Has(load.err, "  line 5: the listing that wrote this file failed here, the file is not whole")) << load.err;
  breakAfter(1);
  const Outcome json = ekvo({"goods", "list", "--json"});
  EXPECT_EQ(json.status, 1);
  // The first article was read and printed before the second failed, so the text starts like any
  // listing. Without the closing bracket a JSON parser has to reject it.
  EXPECT_EQ(json.out.substr(0, 15), "[\n  {\"article\":");
  EXPECT_EQ(json.out.find(']'), std::string::npos) << json.out;
}

TEST_F(Tools, ARegisterThatStopsAnsweringDuringALoadIsToldAsSuchAndTheLoadGoesOn) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::string file = write("goods.csv", ekvo::goods::WriteGoodsCsv(SampleRows(8), false));
  ekvosim::BinaryFault fine, silent;
  // The register acknowledges the command and then sends nothing more. ekvo cannot know whether
  // row 4 was stored, and the message has to leave that open instead of counting the row as in or
  // out.
  silent.silentAfterAck = true;
  for (int i = 0; i < 3; ++i) reg->pushFault(fine);
  reg->pushFault(silent);
  const Outcome o = ekvo({"goods", "load", file});
  EXPECT_EQ(o.status, 1);
  const std::string first = o.err.substr(0, o.err.find('\n'));
  EXPECT_EQ(first.rfind("ekvo: goods load: the register stopped answering at row 4 (line 5, article 4): error 5", 0),
            0u)
      << first;
  EXPECT_TRUE(Has(first, "; 3 of 8 rows are in the register (those above it; row 4 itself may be in too). Running the "
                         "same load again is safe (an article programmed twice is there once), or go on with "
                         "--from-row 4"))
      << first;
  // Going on from that row, or all over again, ends with every row in once.
  const Outcome rest = ekvo({"goods", "load", "--from-row", "4", file});
  ASSERT_EQ(rest.status, 0) << rest.err;
  // Rows 4 to 8 are five articles; the three before them are not sent again.
  EXPECT_EQ(rest.out, "5 articles programmed into the register (model 700.01, port 1)\n");
  EXPECT_EQ(reg->goods().size(), 8u);
  const Outcome again = ekvo({"goods", "load", file});
  ASSERT_EQ(again.status, 0) << again.err;
  // Loading all eight again over the eight already there leaves eight: an article with the same
  // number is replaced and not added.
  EXPECT_EQ(reg->goods().size(), 8u);
}

TEST_F(Tools, TheLoadCommandOnAFullGoodsBaseSaysWhatItNeeds) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  reg->setGoods(BaseOf(SampleRows(3)));
  auto sim = startSimulator(1, reg);
  // The three articles already in the register are enough for the load command to be refused. The
  // message gives both ways out: deleting the goods first, or programming row by row without
  // --load.
  const Outcome o = ekvo({"goods", "load", "--load", "-"}, {}, ekvo::goods::WriteGoodsCsv(SampleRows(36), false));
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err.substr(0, o.err.find('\n')),
            "ekvo: goods load: the register's load command needs an empty goods base, and this one has articles "
            "(error 22: 22 - База товаров ЭККА должна быть пустой): nothing was loaded. Delete them first "
            "(ekvo goods delete) or program the rows without --load")
      << o.err;
  // Nothing was loaded and nothing lost: the base still has its three articles.
  EXPECT_EQ(reg->goods().size(), 3u);
}

TEST_F(Tools, BadOptionsAreRefusedBeforeAnyPortIsTouched) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const std::string file = write("goods.csv", ekvo::goods::WriteGoodsCsv(SampleRows(2), false));
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the start of standard error
  };
  // The allowed rates follow the model: 57600 is refused on 700.01 but belongs to the list of
  // 800.02. A start article may be 0 while counts and rows begin at 1. The case with --from-row 3
  // has to read the file, which has two rows, yet it too must end before the port is opened.
  const Case cases[] = {
      {{"--port", "abc", "info"}, "--port: Value abc not in range 1 to 18"},
      {{"--port", "0", "info"}, "--port: Value 0 not in range"},
      {{"--model", "999.99", "info"}, "ekvo: unknown model \"999.99\" (the models: 700.01, 700.02, 700.03, 800.01, "
                                      "800.02, 800.04, 800.05)"},
      {{"--rate", "57600", "info"}, "ekvo: --rate 57600: model 700.01 works at 4800, 9600, 19200, 38400 baud\n"},
      {{"--rate", "1234", "--model", "800.02", "info"},
       "ekvo: --rate 1234: model 800.02 works at 4800, 9600, 19200, 38400, 57600, 115200 baud\n"},
      {{"goods", "list", "--from", "-5"}, "--from: -5 is not a whole number of 0 or more"},
      {{"goods", "list", "--count", "0"}, "--count: 0 is not a whole number of 1 or more"},
      {{"goods", "list", "--capacity", "x"}, "--capacity: x is not a whole number of 1 or more"},
      {{"goods", "load", "--from-row", "0", file}, "--from-row: 0 is not a whole number of 1 or more"},
      {{"goods", "load", "--from-row", "3", file}, "ekvo: goods load: --from-row 3: " + file + " has 2 rows"},
      {{"goods", "load", "--load", "--from-row", "2", file}, "ekvo: goods load: --from-row goes on row by row"},
      {{"frobnicate"}, "ekvo: unknown command \"frobnicate\" for ekvo (the commands: info, reports, key, errors, "
                       "goods, ports, detect, trace, agent, chain; ekvo --help)"},
      {{"--port", "1", "goods", "sort"}, "ekvo: unknown command \"sort\" for ekvo goods (the commands: list, load, "
                                         "delete, sync; ekvo goods --help)"},
      {{}, "A subcommand is required"},
  };
  for (const Case& c : cases) {
    const Outcome o = ekvo(c.args);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << "want: " << c.message << "\n got: " << o.err;
    EXPECT_EQ(o.out, "");
  }
  // Checked once after the loop, for all cases together: none of them may have sent a byte to the
  // register on port 1.
  EXPECT_TRUE(sim->fromLink().empty());
}

// Here the whole of standard error is compared, so nothing may follow the one line. A repeated
// option counts as a mistake even with the same value, and its short and long forms, -r and
// --register=, count as the same option.
TEST_F(Tools, CommandLineMistakesAreToldInTheCommandLinesOwnWords) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the whole of standard error
  };
  const Case cases[] = {
      {{"--prot", "1", "info"}, "ekvo: unknown option --prot for ekvo (ekvo --help lists the options)\n"},
      {{"info", "--jsn"}, "ekvo: unknown option --jsn for ekvo info (ekvo info --help lists the options)\n"},
      {{"--port", "1", "--port", "1", "info"}, "ekvo: port 1 is named twice\n"},
      {{"-r", "front", "--register=front", "info"}, "ekvo: register front is named twice\n"},
      {{"--model", "700.01", "--model=800.01", "info"},
       "ekvo: --model is given twice (700.01, then 800.01): give it once\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = ekvo(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.message);
  }
  // A runaway value is shown by its first 60 characters.
  const std::string huge(100000, 'x');
  const std::string shown = std::string(60, 'x') + "…";
  // The long value is tried in each place a value can stand: as an option's value, as an argument
  // too many and as the command itself.
  const std::vector<std::vector<std::string>> long_ = {
      {"--model", huge, "info"}, {"goods", "list", "--count", huge}, {"info", huge}, {huge},
      {"--firmware", huge, "info"}, {"-r", huge, "info"}};
  for (const auto& args : long_) {
    const Outcome o = ekvo(args);
    EXPECT_NE(o.status, 0);
    EXPECT_TRUE(Has(o.err, shown)) << o.err.substr(0, 300);
    // 61 of the letters in a row would mean that the value was not cut, or was printed whole
    // somewhere else in the text. The limit on the size also catches a message that repeats the
    // short form many times.
    EXPECT_FALSE(Has(o.err, std::string(61, 'x'))) << o.err.substr(0, 300);
    EXPECT_LT(o.err.size(), 600u);
  }
  EXPECT_TRUE(sim->fromLink().empty());
}

// A register of another model ignores the session's commands: the line is
// silent from the first byte, and the message asks about the model.
TEST_F(Tools, ASilentRegisterAsksWhetherTheModelIsRight) {
  // A keyboard register faces a session for model 700.01. The two do not share commands, so
  // nothing at all comes back, unlike a register that acknowledges and then falls silent.
  auto reg = std::make_shared<ekvosim::KeyRegister>(ekvosim::keyProfile("800.01", "81-03"));
  auto sim = startSimulator(1, reg);
  const Outcome o = ekvo({"--model", "700.01", "info"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(Has(o.err, "error 513")) << o.err;
  EXPECT_TRUE(Has(o.err, "nothing came back from the register, not even a first byte: is the model right (--model), "
                         "and is the register on and connected?"))
      << o.err;
  EXPECT_EQ(o.out, "");
}

// The help texts are checked on every machine; the part on the manual page needs help2man and is
// skipped without it, after the first checks have run.
TEST_F(Tools, GoodsHelpAndTheManualPageShowSyncAndTheExamplesLineByLine) {
  const Outcome goods = ekvo({"goods", "--help"});
  EXPECT_EQ(goods.status, 0);
  EXPECT_TRUE(Has(goods.out, "the register's goods base: list, load, delete, sync")) << goods.out;
  EXPECT_TRUE(Has(goods.out, "  ekvo goods sync goods.csv")) << goods.out;
  EXPECT_TRUE(Has(ekvo({"--help"}).out, "  ekvo goods sync goods.csv"));

  // The page as the build makes it (packaging/man1.sh).
  if (::access("/usr/bin/help2man", X_OK) != 0) GTEST_SKIP() << "no help2man";
  const std::string page = dir() + "ekvo.1";
  const Outcome made = RunProgram({"/bin/sh", EKVO_EXAMPLES "/../packaging/man1.sh", "/usr/bin/help2man", EKVO_EXE,
                                   EKVO_TOOL_VERSION, "the tool", page},
                                  {"EKVO_CONFIG=/dev/null"}, dir());
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string roff = ReadAll(page);
  EXPECT_TRUE(Has(roff, "goods sync")) << roff;
  // The examples stand between .nf and .fi, which switch off the filling of lines, so each command
  // keeps a line of its own. Hyphens appear in roff as \-, hence the doubled backslashes in the
  // pattern.
  const size_t examples = roff.find(".SH EXAMPLES\n.IP\n.nf\nekvo \\-\\-port 3 \\-\\-model 700.01 info\n");
  ASSERT_NE(examples, std::string::npos) << roff;
  const size_t end = roff.find(".fi\n", examples);
  ASSERT_NE(end, std::string::npos);
  EXPECT_TRUE(Has(roff.substr(examples, end - examples), "\nekvo goods sync goods.csv")) << roff;
  // A .PP inside the block would mean that the examples had been broken up into paragraphs.
  EXPECT_EQ(roff.substr(examples, end - examples).find(".PP"), std::string::npos) << roff;
}

// Covers the singular in several messages: 1 problem, 1 article, 1 row. Rows come from standard
// input, and in the result of a check the name "-" stands where the file name would be.
TEST_F(Tools, MessagesCountInTheRightNumber) {
  auto reg = std::make_shared<ekvosim::BinaryRegister>(ekvosim::BinaryModel::Ecr700_01);
  auto sim = startSimulator(1, reg);
  const Outcome bad = ekvo({"goods", "load", "-"}, {}, "article,name,price\n1,A,1.234\n");
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(Has(bad.err, "refused, nothing was sent to the register (1 problem):")) << bad.err;
  const Outcome one = ekvo({"goods", "load", "-"}, {}, "article,name,price\n1,A,1.23\n");
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "1 article programmed into the register (model 700.01, port 1)\n");
  const Outcome check = ekvo({"goods", "load", "--check", "-"}, {}, "article,name,price\n1,A,1.23\n");
  EXPECT_EQ(check.out, "-: 1 article, fit for model 700.01\n");
  const Outcome note = ekvo({"--model", "800.02", "goods", "load", "--check", "-"}, {},
                            "code,name,price,department\n1,A,1.23,5\n");
  EXPECT_TRUE(Has(note.err, "the department of 1 row is left out")) << note.err;
}

// With EKVO_LOG_DIR empty the log goes to the folder ekvo under XDG_STATE_HOME, which does not
// exist beforehand. The errors command has to look in the same place, so it gets the same
// environment.
TEST_F(Tools, LogsGoToTheUsersStateFolder) {
  auto quiet = startSimulator(1, std::make_shared<ekvosim::QuietRegister>());
  const Outcome o = ekvo({"key", "5"}, {"EKVO_LOG_DIR=", "XDG_STATE_HOME=" + dir() + "state"});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(fs::exists(dir() + "state/ekvo/EcrOffline.LastError"));
  const Outcome errors = ekvo({"errors"}, {"EKVO_LOG_DIR=", "XDG_STATE_HOME=" + dir() + "state"});
  EXPECT_EQ(errors.out.rfind(dir() + "state/ekvo/EcrOffline.LastError:\n", 0), 0u) << errors.out;
}

TEST_F(Tools, PortsShowsTheLinksAndLinkMakesOne) {
  SimProcess sim({"--port", "1", "--ports-dir", dir()});
  ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
  // The link leads to the simulator's pseudo-terminal. Linking the same device again as port 4
  // gives a second name for it, and the session on port 4 reaches the same register.
  const std::string device = fs::read_symlink(dir() + "com1").string();
  const Outcome shown = ekvo({"ports"});
  ASSERT_EQ(shown.status, 0) << shown.err;
  // The heading shows the folder without its trailing slash, so the last character of dir() is cut
  // off.
  EXPECT_TRUE(Has(shown.out, "Ports folder " + dir().substr(0, dir().size() - 1) + ":\n  com1 -> " + device +
                                 "  can be opened\n"))
      << shown.out;
  EXPECT_TRUE(Has(shown.out, "Serial devices:\n")) << shown.out;

  const Outcome linked = ekvo({"ports", "link", "4", device});
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_EQ(linked.out, "com4 -> " + device + "  can be opened\n");
  EXPECT_EQ(fs::read_symlink(dir() + "com4").string(), device);
  // The new link is a port like any other.
  const Outcome info = ekvo({"--port", "4", "info"});
  EXPECT_EQ(info.status, 0) << info.err;

  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string message;
  };
  write("plain", "x");
  // A port out of range and a missing ports folder are usage mistakes, status 2; a target that
  // does not exist or is no serial device gives status 1. All four attempts would make or number a
  // link other than com1 and com4, and com2 must not exist afterwards.
  const Case cases[] = {
      {{"ports", "link", "19", device}, {}, 2, "N: Value 19 not in range 1 to 18"},
      {{"ports", "link", "2", dir() + "nothing"}, {}, 1, "ekvo: ports link: " + dir() + "nothing: No such file"},
      {{"ports", "link", "2", dir() + "plain"}, {}, 1, "ekvo: ports link: " + dir() + "plain is not a serial device"},
      {{"ports", "link", "2", device}, {"EKVO_PORTS_DIR="}, 2, "ekvo: ports link: no ports folder"},
  };
  for (const Case& c : cases) {
    const Outcome o = ekvo(c.args, c.env);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << "want: " << c.message << "\n got: " << o.err;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir() + "com2")));
}

// What `ekvo ports` advises a user who cannot open a device: joining its
// group only where the group may use it and users may join it; a device of
// root's alone needs a udev rule. The user is nobody (setpriv), the device
// the simulator's pseudo-terminal with the owner and mode of each case.
TEST_F(Tools, PortsAdvisesWhatWouldLetTheUserOpenTheDevice) {
  // Changing a device's owner needs root, and setpriv is what runs ekvo as the user nobody.
  // Without either the cases cannot be set up, so the test is skipped and does not fail.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
  // The build may lie in a folder that nobody cannot enter (a clone in a
  // private temporary folder): then the program cannot even start as nobody.
  if (RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", EKVO_EXE, "--version"}, {},
                 "/")
          .status != 0) {
    GTEST_SKIP() << "nobody cannot run " << EKVO_EXE << " where it was built";
  }
  auto sim = startSimulator(1, std::make_shared<ekvosim::QuietRegister>());
  const std::string device = fs::read_symlink(dir() + "com1").string();
  ::chmod(dir().c_str(), 0755);
  struct Case {
    gid_t group;
    mode_t mode;
    std::string advice;
  };
  // Group 20 is dialout on Debian and its relatives. Of the four cases just one may advise joining
  // it: group dialout with mode 0660. With mode 0600 membership would not open the device, and
  // with group root nobody should be told to join, so these need a udev rule.
  const Case cases[] = {
      {0, 0600, "cannot be opened: only root can use it (owner root, group root, mode 0600); a udev rule can give it "
                "to the group dialout (/usr/share/doc/ekvo/examples/99-ekvo.rules)"},
      {0, 0660, "cannot be opened: only root can use it (owner root, group root, mode 0660)"},
      {20, 0660, "cannot be opened: it belongs to the group dialout, and you are not in it (sudo adduser $USER "
                 "dialout, then log in again)"},
      {20, 0600, "cannot be opened: only root can use it (owner root, group dialout, mode 0600)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.advice);
    ASSERT_EQ(::chown(device.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(device.c_str(), c.mode), 0);
    const Outcome o = RunProgram({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", EKVO_EXE,
                                  "ports"},
                                 {"EKVO_CONFIG=/dev/null", "EKVO_LOG_DIR=" + dir() + "logs"}, dir());
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(Has(o.out, "  com1 -> " + device + "  " + c.advice)) << o.out;
    // Checked in every case: joining the group root must not be suggested.
    EXPECT_FALSE(Has(o.out, "adduser $USER root")) << o.out;
  }
}

TEST_F(Tools, SimPlaysReportFlagsAndTheLinesSpeed) {
  struct Case {
    const char* model;
    const char* reports;
    const char* shown;
  };
  // A single value applies to all three reports, while three values separated by commas set 501,
  // 502 and 503 in that order. Both keyboard and other models are tried.
  const Case cases[] = {
      {"800.01", "printed", "501  printed\n502  printed\n503  printed\n"},
      {"700.02", "printed,not-printed,printed", "501  printed\n502  not printed\n503  printed\n"},
      {"700.01", "not-printed,printed,printed", "501  not printed\n502  printed\n503  printed\n"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop, so the simulator of one case is gone before the next one claims
    // port 1 in the same folder.
    SimProcess sim({"--port", "1", "--ports-dir", dir(), "--model", c.model, "--reports", c.reports, "--pace"});
    ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
    const Outcome o = ekvo({"--model", c.model, "reports"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.shown) << c.model;
  }
  // With every report printed a keyboard register's goods base can go.
  SimProcess keys({"--port", "2", "--ports-dir", dir(), "--model", "800.01", "--capacity", "20", "--reports",
                   "printed", "--goods", write("k.csv", StartFile(*ekvo::goods::RulesFor("800.01")))});
  ASSERT_TRUE(keys.ready()) << keys.stop() << keys.err();
  const Outcome deleted = ekvo({"--port", "2", "--model", "800.01", "goods", "delete", "--yes"});
  EXPECT_EQ(deleted.status, 0) << deleted.err;
  const Outcome empty = ekvo({"--port", "2", "--model", "800.01", "goods", "list", "--csv"});
  // One line is the heading alone: the goods base is empty after the deletion.
  EXPECT_EQ(std::count(empty.out.begin(), empty.out.end(), '\n'), 1) << empty.out;
}

TEST_F(Tools, SimRefusesBadReportsAndPorts) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // The reports take one value or three, so two are refused like an unknown word. A model that
  // keeps no flags refuses the option as such, and ports 0 and 19 lie just outside the range on
  // either side.
  const Case cases[] = {
      {{"--reports", "yes"}, "ekvo-sim: bad --reports \"yes\""},
      {{"--reports", "printed,printed"}, "ekvo-sim: bad --reports"},
      {{"--model", "800.02", "--reports", "printed"}, "ekvo-sim: model 800.02 keeps no Z-report flags"},
      {{"--port", "19"}, "--port: Value 19 not in range 1 to 18"},
      {{"--port", "0"}, "--port: Value 0 not in range 1 to 18"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), EKVO_SIM_EXE);
    args.insert(args.end(), {"--ports-dir", dir()});
    const Outcome o = RunProgram(args, {}, dir());
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << o.err;
    EXPECT_TRUE(o.out.empty());
  }
}

}  // namespace

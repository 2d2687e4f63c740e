// The configuration file of the tools: what a good file gives and how a
// bad one is told (file, line, key).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ekvo/config.h"

namespace {

using ekvo::config::Config;
using ekvo::config::ReadConfigText;

// The text goes straight to ReadConfigText, so no file is needed; the name "ekvo.conf" is passed
// only for use in messages. The sample mixes both comment signs, an inline comment, a blank line
// and keys with and without spaces around the equals sign, so a reader that handles only one style
// fails here.
TEST(Config, AGoodFileGivesFoldersAndNamedRegisters) {
  Config c;
  std::string error;
  ASSERT_TRUE(ReadConfigText("; the shop's registers\n"
                             "[ports]\n"
                             "dir = /home/shop/ekvo-ports\n"
                             "\n"
                             "[log]\n"
                             "dir=/var/log/ekvo   ; inline comment\n"
                             "trace = ~/wire.trace\n"
                             "[register front]\n"
                             "port = 3\n"
                             "rate = 9600\n"
                             "model = 800.01\n"
                             "version = 8103\n"
                             "# only a model here\n"
                             "[register back office]\n"
                             "model = 700.01\n",
                             "ekvo.conf", c, error))
      << error;
  EXPECT_EQ(c.portsDir, "/home/shop/ekvo-ports");
  EXPECT_EQ(c.logDir, "/var/log/ekvo");
  // A leading ~ is replaced by the value of HOME: with HOME=/home/shop the trace becomes
  // /home/shop/wire.trace. The test itself needs HOME to be set, because a std::string cannot be
  // built from a null pointer.
  EXPECT_EQ(c.trace, std::string(std::getenv("HOME")) + "/wire.trace");
  ASSERT_EQ(c.registers.size(), 2u);
  const ekvo::config::Register* front = c.findRegister("front");
  ASSERT_NE(front, nullptr);
  EXPECT_EQ(front->port, 3);
  EXPECT_EQ(front->rate, 9600);
  EXPECT_EQ(front->model, "800.01");
  EXPECT_EQ(front->version, "8103");
  const ekvo::config::Register* back = c.findRegister("back office");
  ASSERT_NE(back, nullptr);
  // Keys left out of a section stay unset instead of taking a default, so a caller can tell "not
  // given" from a real value.
  EXPECT_FALSE(back->port || back->rate || back->version);
  // Register names are matched with their case: "Front" does not find "front".
  EXPECT_EQ(c.findRegister("Front"), nullptr);
  // Names are joined in the order of the file, not sorted.
  EXPECT_EQ(c.registerNames(), "front, back office");
}

// Each case pairs a text with the start of the message it must give. Lines count from 1 and
// section headers, comments and blank lines count too, so a bad third line is told as f.conf:3.
TEST(Config, ABadFileIsToldWithFileLineAndKey) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[ports]\ndir = /p\nfolder = /q\n", "f.conf:3: unknown key \"folder\" in [ports] (the keys there: dir)"},
      {"[register a]\nport = 3\nspeed = 9600\n",
       "f.conf:3: unknown key \"speed\" in [register a] (the keys there: port, rate, model, version, capacity)"},
      {"[log]\ntrace = /t\nlevel = 3\n", "f.conf:3: unknown key \"level\" in [log] (the keys there: dir, trace)"},
      {"[printer]\nport = 1\n", "f.conf:1: unknown section [printer]"},
      {"port = 1\n", "f.conf:1: key \"port\" before any section"},
      {"[register]\nport = 1\n", "f.conf:1: section [register] needs a name"},
      {"[register a]\nport = 19\n", "f.conf:2: key \"port\" in [register a]: \"19\" is not a port number from 1 to 18"},
      {"[register a]\nport = 0\n", "f.conf:2: key \"port\" in [register a]: \"0\" is not a port number"},
      {"[register a]\nport = three\n", "f.conf:2: key \"port\" in [register a]: \"three\" is not a port number"},
      {"[register a]\nrate = -9600\n", "f.conf:2: key \"rate\" in [register a]: \"-9600\" is not a baud rate"},
      {"[register a]\nrate = 99999999999\n", "f.conf:2: key \"rate\" in [register a]: \"99999999999\" is not a baud"},
      {"[register a]\nmodel =\n", "f.conf:2: key \"model\" in [register a]: the model is empty"},
      {"[register a]\ncapacity = 0\n",
       "f.conf:2: key \"capacity\" in [register a]: \"0\" is not a number of articles from 1 to 16777215"},
      {"[register a]\nport = 1\nport = 2\n", "f.conf:3: key \"port\" in [register a] is given twice"},
      {"[ports]\ndir = ekvo-ports\n", "f.conf:2: key \"dir\" in [ports]: \"ekvo-ports\" is not an absolute path"},
      {"[ports]\ndir /p\n", "f.conf:2: not a \"key = value\" line, a [section] or a comment"},
      {"[ports\ndir = /p\n", "f.conf:1: not a \"key = value\" line"},
      // The first bad line is the one told.
      {"[log]\ndir = x\n[nope]\nk = v\n", "f.conf:2: key \"dir\" in [log]"},
      // A section is told at its own line, keys or none.
      {"[ports]\ndir = /p\n\n[printer]\n; none yet\nport = 1\n", "f.conf:4: unknown section [printer]"},
      {"[log]\n[printer]\n", "f.conf:2: unknown section [printer]"},
      {"[ports x]\ndir = /p\n", "f.conf:1: unknown section [ports x]"},
      // Blanks and tabs inside a register's name count as one space.
      {"[register a]\nport = 1\n[register  a]\nport = 2\n",
       "f.conf:3: section [register a] is given twice (first on line 1)"},
      {"[register a b]\nport = 1\n[register\ta \t b]\nmodel = 700.01\n",
       "f.conf:3: section [register a b] is given twice (first on line 1)"},
      {"[log]\ndir = /l\n[ports]\n[log]\n", "f.conf:4: section [log] is given twice (first on line 1)"},
  };
  // A fresh Config for each case keeps sections and keys of one text from being taken for
  // duplicates in the next.
  for (const Case& c : cases) {
    Config config;
    std::string error;
    EXPECT_FALSE(ReadConfigText(c.text, "f.conf", config, error)) << c.text;
    // rfind with position 0 matches only at the very start, so the expected message is a prefix.
    // Some cases stop early on purpose: "is not a baud" leaves the rest of the sentence free to
    // change.
    EXPECT_EQ(error.rfind(c.message, 0), 0u) << "want: " << c.message << "\n got: " << error;
  }
  // A line longer than the reader's buffer is refused, not cut in two.
  Config config;
  std::string error;
  // The line is 307 bytes long: 7 for "dir = /" and 300 letters, well over the limit of 198 named
  // in the message.
  EXPECT_FALSE(ReadConfigText("[ports]\ndir = /" + std::string(300, 'a') + "\n", "f.conf", config, error));
  EXPECT_EQ(error, "f.conf:2: the line is longer than 198 bytes");
  // inih would end the line at a NUL byte and read on.
  EXPECT_FALSE(ReadConfigText("[ports]\ndir = /p" + std::string(1, '\0') + "/q\n", "f.conf", config, error));
  // The NUL is added as a one-character std::string because a plain literal would end there, and
  // the reader would never get the "/q" behind it.
  EXPECT_EQ(error, "f.conf:2: a NUL byte: this is not a text file");
}

TEST(Config, ARegistersNameIsItsWordsAndItsLineIsKept) {
  Config c;
  std::string error;
  ASSERT_TRUE(ReadConfigText("[ports]\ndir = /p\n[register  back \t office ]\nport = 2\n", "f.conf", c, error))
      << error;
  const ekvo::config::Register* back = c.findRegister("back office");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->port, 2);
  // The line kept for a register is that of its section header (3), not that of its first key (4).
  EXPECT_EQ(back->line, 3);
}

// The Config is filled by hand, so only the step from its fields to the environment is tested.
// That step changes the variables of this very process, which is why each one is set or unset
// first.
TEST(Config, TheEnvironmentWinsOverTheFile) {
  Config c;
  c.portsDir = "/from/file/ports";
  c.logDir = "/from/file/logs";
  c.trace = "/from/file/trace";
  ::setenv("EKVO_PORTS_DIR", "/from/env", 1);
  ::setenv("EKVO_LOG_DIR", "", 1);  // empty counts as unset
  ::unsetenv("EKVO_TRACE");
  // The path is needed before the call, since the message names the file whose value was
  // overridden.
  c.path = "/etc/ekvo/ekvo.conf";
  // The variable that wins over the file is named, once; the ones the file
  // set are not.
  EXPECT_EQ(ekvo::config::ApplyToEnvironment(c),
            (std::vector<std::string>{
                "EKVO_PORTS_DIR=/from/env overrides [ports] dir of /etc/ekvo/ekvo.conf (/from/file/ports)"}));
  EXPECT_STREQ(std::getenv("EKVO_PORTS_DIR"), "/from/env");
  EXPECT_STREQ(std::getenv("EKVO_LOG_DIR"), "/from/file/logs");
  EXPECT_STREQ(std::getenv("EKVO_TRACE"), "/from/file/trace");
  // The first call has put the file's log folder and trace into the environment. On this second
  // call those two agree with the file, so only EKVO_PORTS_DIR is still reported.
  EXPECT_TRUE(ekvo::config::ApplyToEnvironment(c).size() == 1);
  // A variable that says what the file says overrides nothing.
  ::setenv("EKVO_PORTS_DIR", "/from/file/ports", 1);
  EXPECT_TRUE(ekvo::config::ApplyToEnvironment(c).empty());
}

// HOME and EKVO_CONFIG are changed for the whole process and not put back, so a test that runs
// later and loads a file has to choose its own EKVO_CONFIG.
TEST(Config, TheUsersFileComesBeforeTheSystemsAndEkvoConfigBeforeBoth) {
  ::setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  EXPECT_EQ(ekvo::config::ConfigPaths(), (std::vector<std::string>{"/x/conf/ekvo/ekvo.conf", "/etc/ekvo/ekvo.conf"}));
  ::unsetenv("XDG_CONFIG_HOME");
  ::setenv("HOME", "/home/shop", 1);
  // Without XDG_CONFIG_HOME the user's folder falls back to .config under HOME.
  EXPECT_EQ(ekvo::config::ConfigPaths().front(), "/home/shop/.config/ekvo/ekvo.conf");
  ::setenv("EKVO_CONFIG", "/nonexistent/ekvo.conf", 1);
  Config c;
  std::string error;
  // A file named by EKVO_CONFIG that cannot be read is an error; the usual paths are not tried in
  // its place.
  EXPECT_FALSE(ekvo::config::LoadConfig(c, error));
  EXPECT_EQ(error.rfind("/nonexistent/ekvo.conf: cannot be read", 0), 0u) << error;
  ::setenv("EKVO_CONFIG", "/dev/null", 1);
  // /dev/null reads as an empty file, which is a valid configuration with no registers.
  EXPECT_TRUE(ekvo::config::LoadConfig(c, error)) << error;
  EXPECT_TRUE(c.registers.empty());
}

TEST(Config, PortsOnTheNetwork) {
  Config c;
  std::string error;
  ASSERT_TRUE(ReadConfigText("[port 4]\nurl = rfc2217://10.0.0.7:4001\n[port 12]\nurl = tcp://[::1]:4002\n", "f.conf", c,
                             error))
      << error;
  ASSERT_EQ(c.portUrls.size(), 2u);
  EXPECT_EQ(c.portUrls[0].port, 4);
  EXPECT_EQ(c.portUrls[0].url, "rfc2217://10.0.0.7:4001");
  EXPECT_EQ(c.portUrls[1].line, 4);
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"[port 4]\nurl = tcp://converter\n",
       "f.conf:2: key \"url\" in [port 4]: \"tcp://converter\" is not tcp://HOST:PORT or rfc2217://HOST:PORT"},
      {"[port 4]\nurl = telnet://converter:23\n", "f.conf:2: key \"url\" in [port 4]: \"telnet://converter:23\""},
      {"[port 19]\nurl = tcp://h:1\n", "f.conf:1: section [port 19]: the port is a number from 1 to 18"},
      {"[port]\nurl = tcp://h:1\n", "f.conf:1: section [port]: the port is a number from 1 to 18"},
      {"[port 4]\naddress = tcp://h:1\n", "f.conf:2: unknown key \"address\" in [port 4] (the keys there: url)"},
      {"[port 4]\nurl = tcp://h:1\nurl = tcp://h:2\n", "f.conf:3: key \"url\" in [port 4] is given twice"},
  };
  // The error string is shared by all cases, so a failed read must replace the old message; one
  // added to the end would not match at position 0.
  for (const Case& k : cases) {
    Config config;
    EXPECT_FALSE(ReadConfigText(k.text, "f.conf", config, error)) << k.text;
    EXPECT_EQ(error.rfind(k.message, 0), 0u) << "want: " << k.message << "\n got: " << error;
  }

  // The URL reaches the link through the environment, which wins.
  ::setenv("EKVO_PORT_URL_12", "tcp://127.0.0.1:9", 1);
  ::unsetenv("EKVO_PORT_URL_4");
  // Each port has a variable of its own, ending in its number. Port 4 has none and gets the file's
  // URL; port 12 has one already and keeps it.
  ekvo::config::ApplyToEnvironment(c);
  EXPECT_STREQ(std::getenv("EKVO_PORT_URL_4"), "rfc2217://10.0.0.7:4001");
  EXPECT_STREQ(std::getenv("EKVO_PORT_URL_12"), "tcp://127.0.0.1:9");
}

// This conflict shows only when the ports folder is looked at, so the test needs LoadConfig with a
// real file and folder. EKVO_PORTS_DIR is removed so that the folder in the file is the one that
// counts.
TEST(Config, APortWithADeviceLinkAndAUrlIsRefused) {
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char folder[] = "/tmp/ekvo-config-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  const std::string dir = folder;
  const std::string file = dir + "/ekvo.conf";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fprintf(f, "[ports]\ndir = %s\n[port 3]\nurl = tcp://127.0.0.1:4001\n", dir.c_str());
    std::fclose(f);
  }
  ::setenv("EKVO_CONFIG", file.c_str(), 1);
  ::unsetenv("EKVO_PORTS_DIR");
  Config c;
  std::string error;
  EXPECT_TRUE(ekvo::config::LoadConfig(c, error)) << error;
  // A symbolic link may point to nothing, so the test does not need a device at /dev/ttyUSB0. The
  // link's name carries the port number: com3 for port 3.
  ASSERT_EQ(::symlink("/dev/ttyUSB0", (dir + "/com3").c_str()), 0);
  EXPECT_FALSE(ekvo::config::LoadConfig(c, error));
  // The line told is that of the url key, the fourth in the file written above.
  EXPECT_EQ(error, file + ":4: port 3 is mapped both to tcp://127.0.0.1:4001 and to the device link " + dir +
                       "/com3; remove one of them");
  ::unlink((dir + "/com3").c_str());
  ::unlink(file.c_str());
  ::rmdir(folder);
  ::unsetenv("EKVO_CONFIG");
}

}  // namespace

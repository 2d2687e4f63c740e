// Several registers at once: how the command line is taken apart and how
// the registers' outputs are gathered into one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/app.h"
#include "goods/link.h"
#include "cli/several.h"

namespace {

// The command line taken apart as ekvo does it: with ekvo's own app.
ekvocli::SeveralCommandLine SplitRegisters(const std::vector<std::string>& args) {
  // A fresh app, tool and flags for each call, so nothing parsed for one command line carries over
  // to the next.
  CLI::App app{"", "ekvo"};
  ekvocli::Tool tool;
  ekvocli::SessionFlags flags;
  // BuildApp must come before the split: it is handed the app and the tool whose several member
  // the next line passes on.
  ekvocli::BuildApp(app, tool, flags);
  return ekvocli::SplitRegisters(app, tool.several, args);
}

TEST(SeveralRegisters, TheCommandLineNamesEachRegisterOnce) {
  // The five registers are given in five spellings, before, between and after the command's words,
  // with an ordinary option and its value among them.
  const ekvocli::SeveralCommandLine line =
      SplitRegisters({"--port", "3", "-r", "front", "--rate", "19200", "--port=4", "goods", "sync", "--prune",
                      "--register=back", "f.csv", "-rside"});
  ASSERT_EQ(line.error, "");
  // ASSERT rather than EXPECT: the loop below indexes registers by the expected list, so a shorter
  // result has to end the test here.
  ASSERT_EQ(line.registers.size(), 5u);
  // Order follows the command line, and each spelling comes out as two words: --port=4 becomes
  // --port 4, while --register=back and -rside become -r back and -r side. A port's label is "port
  // N", a named register's is the bare name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"port 3", {"--port", "3"}}, {"front", {"-r", "front"}}, {"port 4", {"--port", "4"}},
      {"back", {"-r", "back"}},    {"side", {"-r", "side"}}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(line.registers[i].label, expected[i].first);
    EXPECT_EQ(line.registers[i].args, expected[i].second);
  }
  // What names no register stays in its order, and 19200 stays behind --rate.
  EXPECT_EQ(line.rest, (std::vector<std::string>{"--rate", "19200", "goods", "sync", "--prune", "f.csv"}));
  // The command is the subcommand words alone: neither --prune nor the operand f.csv belongs to
  // it.
  EXPECT_EQ(line.command, "goods sync");

  // One register: the command line is left to the usual parser.
  EXPECT_EQ(SplitRegisters({"--port", "3", "info"}).registers.size(), 1u);
  EXPECT_EQ(SplitRegisters({"--model", "800.01", "info", "--json"}).command, "info");
  // An option's value is not a command: "--model goods" is a (bad) model.
  EXPECT_EQ(SplitRegisters({"--model", "goods", "info"}).command, "info");
}

TEST(SeveralRegisters, BadCommandLinesAreRefusedBeforeAnyProcessStarts) {
  struct Case {
    std::vector<std::string> args;
    // A fragment of the message, not the whole of it.
    const char* error;
  };
  // Duplicates are found by meaning, not spelling: ports 1 and 01 are the same number, and -r
  // front and --register front the same name.
  const Case cases[] = {
      {{"--port", "1", "--port", "19", "info"}, "--port 19: ports are numbered 1 to 18"},
      {{"--port", "1", "--port", "abc", "info"}, "--port abc: ports are numbered 1 to 18"},
      {{"--port", "1", "--port", "01", "info"}, "port 1 is named twice"},
      {{"-r", "front", "--register", "front", "info"}, "front is named twice"},
      {{"--port", "1", "--port", "2", "goods", "delete", "--yes"},
       "2 registers are named, and 'goods delete' works with one; several registers work with info, goods list, "
       "goods load and goods sync"},
      {{"--port", "1", "--port", "2", "key", "640"}, "'key' works with one"},
      {{"--port", "1", "--port", "2"}, "no command works with one"},
      {{"--port", "1", "--port", "2", "goods", "load", "-"}, "standard input (-) cannot feed several registers"},
  };
  for (const Case& c : cases) {
    const std::string error = SplitRegisters(c.args).error;
    // An empty error fails here too, since no fragment in the table is empty.
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  // Help is the same for every register.
  EXPECT_EQ(SplitRegisters({"--port", "1", "--port", "2", "key", "--help"}).error, "");
}

// In the text form the failed port 12 prints no line yet still sets the column: its 7 characters
// and two spaces make every name field 9 wide, so front is followed by four spaces.
TEST(SeveralRegisters, OutputsAreGatheredWithTheRegistersName) {
  // The last field decides whether an output is used: the broken register's row 9,99 must not
  // appear below. "back, left" succeeded with a header alone and adds no line.
  const std::vector<ekvocli::RegisterOutput> outputs = {
      {"front", "article,code,name\n1,11,Хлеб\n2,22,\"Молоко 2,5%\"\n", true},
      {"port 3", "article,code,name\n7,77,Чай\n", true},
      {"back, left", "article,code,name\n", true},
      {"broken", "article,code,name\n9,99,half\n", false},
  };
  // One header for all, with register put in front; the quoted comma in the second row must
  // survive unsplit.
  EXPECT_EQ(ekvocli::GatherOutputs("goods list", {"goods", "list", "--csv"}, outputs),
            "register,article,code,name\n"
            "front,1,11,Хлеб\n"
            "front,2,22,\"Молоко 2,5%\"\n"
            "port 3,7,77,Чай\n");

  // Here an empty array sits between two filled ones, and a label holds quotes that JSON must
  // escape.
  const std::vector<ekvocli::RegisterOutput> json = {
      {"front", "[\n  {\"article\": 1, \"name\": \"Хлеб\"},\n  {\"article\": 2, \"name\": \"Соль\"}\n]\n", true},
      {"back", "[]\n", true},
      {"side \"3\"", "[\n  {\"article\": 5}\n]\n", true},
  };
  // The arrays are joined into one: front's last object gains a comma because side's follows, and
  // back leaves no gap or stray comma.
  EXPECT_EQ(ekvocli::GatherOutputs("goods list", {"goods", "list", "--json"}, json),
            "[\n"
            "  {\"register\": \"front\", \"article\": 1, \"name\": \"Хлеб\"},\n"
            "  {\"register\": \"front\", \"article\": 2, \"name\": \"Соль\"},\n"
            "  {\"register\": \"side \\\"3\\\"\", \"article\": 5}\n"
            "]\n");
  // With no objects at all the result is [] on one line, not brackets on separate lines.
  EXPECT_EQ(ekvocli::GatherOutputs("goods list", {"goods", "list", "--json"}, {{"a", "[]\n", true}}), "[]\n");
  // info prints a single object per register, not an array, so gathering has to add the brackets
  // itself.
  EXPECT_EQ(ekvocli::GatherOutputs("info", {"info", "--json"},
                                   {{"front", "{\"port\": 1}\n", true}, {"back", "{\"port\": 2}\n", true}}),
            "[\n  {\"register\": \"front\", \"port\": 1},\n  {\"register\": \"back\", \"port\": 2}\n]\n");

  // Text: every line marked with its register, names aligned.
  EXPECT_EQ(ekvocli::GatherOutputs("goods sync", {"goods", "sync", "f.csv"},
                                   {{"front", "3 new, 0 changed\n", true}, {"port 12", "", false},
                                    {"back", "Model: 700.01\nBar codes: 13\n", true}}),
            "front    3 new, 0 changed\n"
            "back     Model: 700.01\n"
            "back     Bar codes: 13\n");
}

}  // namespace

namespace {

// The link's account of a failure in one line: the code and the report's
// code line, and never "error 0" for a failure that has no code.
TEST(LinkErrors, TheSummaryNamesTheCodeOrSaysThereIsNone) {
  struct Case {
    const char* code;
    const char* text;
    const char* summary;
  };
  // For 54 the summary takes the line of the text that begins with the code, without its line
  // ending, so 54 appears twice. With no text the code stands alone, and both "0" and an empty
  // code count as none.
  const Case cases[] = {
      {"54", "title\r\n\r\nТИП ОШИБКИ  - ненулевой байт результата\r\n54 - Изменения товара запрещены\r\n",
       "error 54: 54 - Изменения товара запрещены"},
      {"513", "", "error 513"},
      {"0", "", "the link gave no error code for the failure"},
      {"", "", "the link gave no error code for the failure"},
  };
  for (const Case& c : cases) {
    // A new error for each case, so the text of 54 cannot reach the summary of 513.
    ekvo::goods::LinkError error;
    error.code = c.code;
    error.text = c.text;
    EXPECT_EQ(error.summary(), c.summary) << c.code;
  }
}

}  // namespace

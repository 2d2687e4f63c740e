// Price lists as a spreadsheet saves them, through the real programs: ekvo
// goods load and goods sync into ekvo-sim registers over the serial path,
// ekvo-sim --goods, and goods list writing the spreadsheet's form that
// comes back unchanged.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "tests/cli/processes.h"
#include "tests/goodsfile/forms.h"
#include "tests/support/fixture.h"
#include "tests/support/sim_process.h"

namespace {

using ekvo::goods::GoodsRow;
using ekvotest::Cp1251;
using ekvotest::Has;
using ekvotest::Outcome;
using ekvotest::Replace;
using ekvotest::SimProcess;
using ekvotest::Utf16;

// Binary mode keeps CR LF and the bytes of the encoding as they are on disk, which the comparisons
// of whole files rely on. A file that cannot be opened reads as an empty text.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// examples/goods-ru.csv as UTF-8 text with LF, and the goods it holds as
// the tools' own form says them.
std::string SheetText() { return ekvo::goods::Cp1251ToUtf8(Replace(ReadAll(EKVO_EXAMPLES "/goods-ru.csv"), "\r\n", "\n")); }
// This table is the expected side of the comparisons below and must stay in step with the example
// sheet: a change of goods there needs the same change here, and a new row also changes the "12
// articles" in the messages. Amounts are compared after parsing, so "245" equals 245.00.
const char* const kPlain =
    "article,code,name,price,quantity,department,tax_group\n"
    "1,4820000000185,Хлеб белый,14.50,120,1,1\n"
    "2,4820000000253,Хлеб ржаной,16.20,80,1,1\n"
    "3,4820000000321,Батон нарезной,18.90,60,1,1\n"
    "4,4820000000390,\"Молоко 2,5%\",32.40,50,2,1\n"
    "5,4820000000468,Кефир 1%,29.80,40,2,1\n"
    "9,4820000000741,\"Сыр \"\"Российский\"\"\",245,12.5,2,1\n"
    "10,4820000000819,\"Яйца С1, 10 шт\",54,40,2,1\n"
    "11,4820000000888,Сахар 1 кг,38.70,70,3,1\n"
    "18,4820000001373,Чай чёрный,84,20,3,2\n"
    "22,4820000001656,Конфеты «Ромашка»,310,8.25,3,2\n"
    "23,4820000001724,Яблоки,49.90,150.5,4,1\n"
    "34,4820000002493,\"Пиво светлое 0,5 л\",72,96,5,3\n";

// What a listing holds of the goods a load programmed.
std::vector<GoodsRow> Programmed(const std::string& csv) {
  // The same reader takes the plain form and the spreadsheet's form, so both come down to rows
  // that can be compared. Errors fail the test but do not stop it here.
  ekvo::goods::GoodsFile file = ekvo::goods::ReadGoodsFile(csv, ekvo::goods::RulesFor("700.01"));
  EXPECT_EQ(file.errors, std::vector<std::string>{}) << csv;
  // The line tells where a row stood in its file, not what the register holds, so it is taken out
  // of the comparison.
  for (GoodsRow& r : file.rows) r.line = 0;
  return file.rows;
}

// Runs the real ekvo program in the directory of the test. The commands reach port 1 through the
// environment unless a test names another with --port, and that must be the port its simulator was
// started on.
class Spreadsheets : public ekvotest::LinkTest {
 protected:
  Outcome ekvo(std::vector<std::string> args, std::vector<std::string> env = {}) {
    args.insert(args.begin(), EKVO_EXE);
    // The settings are spelled out, and the configuration file is /dev/null, so that a test does
    // not depend on how the machine running it is set up.
    env.insert(env.begin(), {"EKVO_PORT=1", "EKVO_MODEL=700.01", "EKVO_RATE=9600", "EKVO_VERSION=", "EKVO_REGISTER=",
                             "EKVO_CONFIG=/dev/null", "EKVO_TRACE="});
    return ekvotest::RunProgram(args, env, dir());
  }
  // The name is joined to dir() directly, so dir() has to end in a separator. The stream closes
  // when the function returns, which puts the bytes on disk before a program is started on the
  // path.
  std::string write(const std::string& name, const std::string& bytes) {
    std::ofstream out(dir() + name, std::ios::binary);
    out << bytes;
    return dir() + name;
  }
};

TEST_F(Spreadsheets, GoodsLoadTakesEachFormWithTheRightPricesAndRefusesWhatItCannotRead) {
  const std::string sheet = SheetText();
  const std::vector<GoodsRow> want = Programmed(kPlain);
  // Only the headings change, so the goods must come out equal to the same list. Replace works on
  // the whole text, which is right as long as no goods name contains one of these words.
  const std::string ukrainian =
      Replace(Replace(Replace(Replace(sheet, "Название", "Назва"), "Цена", "Ціна"), "Количество", "Кількість"),
              "Налоговая группа", "Податкова група");
  struct Case {
    const char* form;
    std::string bytes;
    std::string error;  // "": taken
  };
  const Case cases[] = {
      {"the example: semicolons, decimal commas, Windows-1251, CR LF, Russian headings, empty trailing columns",
       ReadAll(EKVO_EXAMPLES "/goods-ru.csv"), ""},
      {"UTF-8 with its byte order mark", "\xEF\xBB\xBF" + Replace(sheet, "\n", "\r\n"), ""},
      {"CR alone ending the lines", Cp1251(Replace(sheet, "\n", "\r")), ""},
      {"UTF-16 with tabs and Ukrainian headings", Utf16(Replace(ukrainian, ";", "\t"), true), ""},
      {"decimal commas between commas", Replace(Replace(sheet, ";;\n", "\n"), ";", ","),
       "line 2: 8 fields where the header has 7 (a decimal comma splits a number in two where commas separate the "
       "fields: write 12.50, put the number in quotes, or save the file with semicolons)"},
      {"UTF-16 without its byte order mark", Utf16(sheet, true, false),
       "line 1, column 1: the file looks like UTF-16 text without its byte order mark: save it as \"CSV UTF-8\", or "
       "name its byte order (--encoding utf-16le or utf-16be)"},
      {"a line pasted in Windows-1251 into a UTF-8 file", sheet + Cp1251("35;;Спички;3,50;500;6;1;;\n"),
       "line 14, column 3: the bytes here are not UTF-8 while the rest of the file is: the file mixes two encodings; "
       "retype these characters and save it as \"CSV UTF-8\""},
      {"DOS code page 866", "article;name;price\n1;\x95\xab\xa5\xa1 \xa1\xa5\xab\xeb\xa9;1\n2;\x8c\xae\xab\xae\xaa\xae;2\n",
       "line 2, column 2: the file is not UTF-8, and as Windows-1251 it reads as odd signs where letters belong"},
  };
  // The port moves on after a form that was taken, so each of those gets a register of its own
  // that holds no goods from the form before. The four taken forms use ports 1 to 4; the refused
  // ones all write form5.csv in turn and start no simulator.
  int port = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const std::string file = write("form" + std::to_string(port) + ".csv", c.bytes);
    if (!c.error.empty()) {
      // Refused before any register is asked.
      const Outcome refused = ekvo({"--port", "9", "goods", "load", file});
      EXPECT_EQ(refused.status, 1);
      // Cuts out the first two lines of the error output: the inner find gives the first line end,
      // the outer one the second. With fewer than two line ends npos + 1 wraps to 0, the text is
      // empty and the checks below fail.
      const std::string first = refused.err.substr(0, refused.err.find('\n', refused.err.find('\n') + 1) + 1);
      EXPECT_TRUE(Has(first, "ekvo: goods load: " + file + " refused, nothing was sent to the register (")) << first;
      // The error must follow the heading directly, which makes it the first in the list and not
      // just one of them.
      EXPECT_TRUE(Has(first, "):\n  " + c.error)) << first;
      continue;
    }
    SimProcess sim({"--port", std::to_string(port), "--ports-dir", dir()});
    ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
    const Outcome loaded = ekvo({"--port", std::to_string(port), "goods", "load", file});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    EXPECT_EQ(loaded.out, "12 articles programmed into the register (model 700.01, port " + std::to_string(port) + ")\n");
    // The goods are read back from the register, so the test covers what was stored and not just
    // what the load reported.
    const Outcome listed = ekvo({"--port", std::to_string(port), "goods", "list", "--csv"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(Programmed(listed.out), want) << listed.out;
    ++port;
  }
}

TEST_F(Spreadsheets, ANamedEncodingIsTakenAsSaidAndAWrongOneIsRefusedWithWhereAndWhatToDo) {
  const std::string sheet = ReadAll(EKVO_EXAMPLES "/goods-ru.csv");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a part of the output of the command
    std::string err;  // a part of its error output
  };
  // A name a Western code page would also have (é): told only by the name.
  const std::string accented = write("accented.csv", "article;name;price\r\n1;Caf\xE9;1,50\r\n");
  const std::string ru = write("goods-ru.csv", sheet);
  // The status tells the kinds of failure apart: 1 when the file is refused, 2 when the encoding
  // name itself is unknown. The accented file shows why the option exists: the same bytes are
  // refused when the encoding has to be found out, and fit once it is named.
  const Case cases[] = {
      {{"goods", "load", "--check", accented}, 1, "",
       "line 2, column 2: the file is not UTF-8, and as Windows-1251 its Latin words have Cyrillic letters in "
       "them (\"Cafй\")"},
      {{"goods", "load", "--check", "--encoding", "windows-1251", accented}, 0, "1 article, fit for model 700.01", ""},
      {{"goods", "load", "--check", "--encoding", "UTF-8", ru}, 1, "",
       "  line 1, column 1: the bytes are not UTF-8 text: it may be in Windows-1251; save it as \"CSV UTF-8\", or name "
       "its encoding (--encoding windows-1251)\n"},
      {{"goods", "load", "--check", "--encoding", "cp1251", ru}, 0, "12 articles, fit for model 700.01", ""},
      {{"goods", "load", "--check", "--encoding", "koi8-r", ru}, 2, "",
       "unknown encoding \"koi8-r\" (the encodings are auto, utf-8, windows-1251, utf-16, utf-16le, utf-16be)"},
      {{"goods", "sync", "--dry-run", "--encoding", "utf-16", ru}, 1, "",
       "line 1, column 1: the file has no byte order mark of UTF-16 text"},
  };
  // No simulator runs yet: these commands have to give their answer from the file and the options
  // alone.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const Outcome o = ekvo(c.args);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(Has(o.out, c.out)) << o.out;
    EXPECT_TRUE(Has(o.err, c.err)) << o.err;
  }
  // goods sync takes the sheet as goods load does.
  SimProcess sim({"--port", "1", "--ports-dir", dir()});
  ASSERT_TRUE(sim.ready()) << sim.stop() << sim.err();
  // The sheet goes in without --encoding, so sync has to find out Windows-1251 by itself, as load
  // does. The database is a new file in the directory of the test.
  const Outcome synced = ekvo({"goods", "sync", "--db", dir() + "goods.db", "--no-progress", ru});
  ASSERT_EQ(synced.status, 0) << synced.err;
  const Outcome listed = ekvo({"goods", "list", "--csv"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(Programmed(listed.out), Programmed(kPlain));
}

TEST_F(Spreadsheets, AListingInTheSpreadsheetsFormComesBackUnchanged) {
  // A register that has sold: the simulator starts from the Russian sheet.
  SimProcess full({"--port", "1", "--ports-dir", dir(), "--goods", EKVO_EXAMPLES "/goods-ru.csv"});
  ASSERT_TRUE(full.ready()) << full.stop() << full.err();
  const Outcome plain = ekvo({"goods", "list", "--csv"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(Programmed(plain.out), Programmed(kPlain));

  // Both forms use semicolons, decimal commas and CR LF. They differ in the encoding: excel-ru is
  // Windows-1251 without a mark, excel-ru-utf8 is UTF-8 with its byte order mark.
  for (const char* dialect : {"excel-ru", "excel-ru-utf8"}) {
    SCOPED_TRACE(dialect);
    const std::string file = dir() + dialect + ".csv";
    const Outcome sheet = ekvo({"goods", "list", "--csv-dialect", dialect, "-o", file});
    ASSERT_EQ(sheet.status, 0) << sheet.err;
    const std::string bytes = ReadAll(file);
    const std::string header = "article;code;name;price;quantity;department;tax_group;single_sale;sold_qty;sold_sum;"
                               "paid_qty;paid_sum;discount_sale;markup_sale;discount_payout;markup_payout\r\n";
    // Quantities are written with three decimals and money with two, zeros included: the sheet's
    // 120 comes out as "120,000" and the price as "14,50".
    const std::string first = "1;4820000000185;" + std::string(dialect == std::string("excel-ru") ? Cp1251("Хлеб белый")
                                                                                               : "Хлеб белый") +
                              ";14,50;120,000;1;1;0;0,000;0,00;0,000;0,00;0,00;0,00;0,00;0,00\r\n";
    // The expected text ends with whatever follows the first row in the file itself, so this fixes
    // the mark, the header and the first row byte for byte. The other rows are covered by the
    // reading below.
    EXPECT_EQ(bytes, (dialect == std::string("excel-ru") ? "" : "\xEF\xBB\xBF") + header + first +
                         bytes.substr(bytes.find(first) + first.size()));
    // Read back, by the reader and by a load into an empty register.
    EXPECT_EQ(Programmed(bytes), Programmed(plain.out));
    // A new register for each form, on a second port because the first one is still running; goods
    // left from the form before would hide a load that did nothing.
    SimProcess empty({"--port", "2", "--ports-dir", dir()});
    ASSERT_TRUE(empty.ready()) << empty.stop() << empty.err();
    const Outcome loaded = ekvo({"--port", "2", "goods", "load", file});
    ASSERT_EQ(loaded.status, 0) << loaded.err;
    const Outcome copy = ekvo({"--port", "2", "goods", "list", "--csv"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    // The two listings are compared as text, which is stricter than comparing rows: spelling,
    // order and the sales columns must match too.
    EXPECT_EQ(copy.out, plain.out);
  }
  // A name that is not known ends with status 2, like an unknown encoding, and the message lists
  // the names that are.
  const Outcome unknown = ekvo({"goods", "list", "--csv-dialect", "excel"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(Has(unknown.err, "unknown CSV form \"excel\" (the forms are plain, excel-ru, excel-ru-utf8)")) << unknown.err;
}

}  // namespace

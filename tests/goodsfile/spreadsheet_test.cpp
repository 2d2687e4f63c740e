// Goods files as spreadsheets save them: separators, encodings, decimal
// commas, headings in three languages, empty trailing columns, line ends;
// what cannot be read for sure is refused with its line, column and what
// to do; and the spreadsheet's form written and read back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "goodsfile/encoding.h"
#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"
#include "tests/goodsfile/forms.h"

namespace {

using namespace ekvo::goods;

using ekvotest::Cp1251;
using ekvotest::Replace;
using ekvotest::Utf16;

// A price list as a spreadsheet on a Russian system saves it (before its
// encoding): semicolons, decimal commas, CR LF, empty trailing columns.
const std::string kSheet =
    "Артикул;Код;Название;Цена;Количество;Отдел;Налоговая группа;;;\r\n"
    "1;4820000000017;Хлеб белый;12,50;100;1;1;;;\r\n"
    "2;;\"Молоко 2,5%; 1 л\";32,4;0,5;2;1;;;\r\n"
    ";;;;;;;;;\r\n"
    "3;4820000000253;Сік яблучний;1234,05;1,250;2;6;;;\r\n";

// An expected row in the reader's whole-number units: hundredths for the price and thousandths for
// the quantity, so no comparison depends on floating point.
struct Sold {
  int64_t article;
  const char* name;
  // In hundredths: "12,50" is 1250, and "32,4" with its single decimal is 3240, not 324.
  int64_t price;
  // In thousandths: "0,5" is 500, and "1,250" is 1250 because the comma is a decimal sign there,
  // not a thousands mark. Files without a quantity column are expected to give 0.
  int64_t quantity;
};
// Three rows for the four lines under the headings: the line of bare separators gives no row and
// no error. The second name keeps the semicolon and the comma that its quotes protect.
const std::vector<Sold> kSheetRows = {
    {1, "Хлеб белый", 1250, 100000}, {2, "Молоко 2,5%; 1 л", 3240, 500}, {3, "Сік яблучний", 123405, 1250}};

// One loop runs every form through ReadGoodsFile. A case either lists the rows it must give or a
// part of the first message it must be refused with, so a new form needs only a new table entry.
TEST(SpreadsheetFiles, EachFormIsReadWithTheRightPricesOrRefusedWithWhatToDo) {
  const std::string ukHeader = "Артикул\tНазва\tЦіна\tКількість\tВідділ\tПодаткова група";
  struct Case {
    const char* form;
    std::string bytes;
    std::vector<Sold> rows;  // when read
    // An empty string here marks a case that must be read. Only a part is matched, so a case can
    // stop before the end of a long message.
    std::string error;       // the first message (a part of it) when refused
  };
  // Literals are UTF-8 and the helpers turn them into the file's bytes. The second argument of
  // Utf16 picks little-endian, and a false third one leaves out the byte order mark. The lone
  // surrogate case is therefore joined from three pieces, the last without a mark of its own. Its
  // middle piece needs the explicit length 2, because its first byte is zero and would otherwise
  // end the string.
  const Case cases[] = {
      {"semicolons, Windows-1251, CR LF, Russian headings", Cp1251(kSheet), kSheetRows, {}},
      {"the same in UTF-8 with its byte order mark", "\xEF\xBB\xBF" + kSheet, kSheetRows, {}},
      {"the same in UTF-8 without it, LF", Replace(kSheet, "\r\n", "\n"), kSheetRows, {}},
      {"CR alone ends the lines", Cp1251(Replace(kSheet, "\r\n", "\r")), kSheetRows, {}},
      {"UTF-16 little-endian with tabs, Ukrainian headings",
       Utf16(ukHeader + "\r\n1\tХліб\t12,5\t1\t1\t1\r\n2\tЇжак «Ґ»\t0,07\t0\t1\t1\r\n", true),
       {{1, "Хліб", 1250, 1000}, {2, "Їжак «Ґ»", 7, 0}},
       {}},
      {"UTF-16 big-endian", Utf16("article,name,price\n7,Чай,3.10\n", false), {{7, "Чай", 310, 0}}, {}},
      {"English headings in any case, tab-separated with decimal points",
       "Article\tName\tPrice\tTax Group\n5\tTea\t2.5\t2\n", {{5, "Tea", 250, 0}}, {}},
      {"a column without a heading in the middle, empty", "article;;name;price\n1;;A;1,5\n", {{1, "A", 150, 0}}, {}},
      {"Windows-1251 with a Latin i typed in Ukrainian words", Cp1251("Артикул;Назва;Ціна\r\n1;Сiк яблучний;1\r\n2;Хлiб;2\r\n"),
       {{1, "Сiк яблучний", 100, 0}, {2, "Хлiб", 200, 0}}, {}},
      {"a comma file reads as it always has", "article,name,price\n1,\"Сыр, 45%\",\"7,25\"\n",
       {{1, "Сыр, 45%", 725, 0}}, {}},

      {"a decimal comma where commas separate the fields", "article,name,price\n1,Хлеб,12,50\n", {},
       "line 2: 4 fields where the header has 3 (a decimal comma splits a number in two where commas separate the "
       "fields"},
      {"a line of another separator", "article;name;price\n1;A;1\n2,B,2\n", {},
       "line 3: 1 field where the header has 3 (the separator looks like \",\" on this line, and \";\" in the "
       "header"},
      {"a heading that holds another separator", "article,name;price\n1,A;1\n", {},
       "unknown column \"name;price\" (the columns are article, code, name, price, quantity, department, "
       "tax_group, single_sale and the sales columns); the separator looks like \";\" here"},
      {"a value under no heading", Cp1251("Артикул;Название;Цена;\r\n1;Хлеб;1;x\r\n"), {},
       "line 2: column 4 has no heading but holds \"x\": give it a heading or delete the column"},
      {"an unknown Russian heading lists the Russian ones", Cp1251("Артикул;Наименовани;Цена\r\n1;А;1\r\n"), {},
       "line 1, column 2: unknown column \"Наименовани\" (the columns are Артикул, Код, Название, Цена, "
       "Количество, Отдел, Налоговая группа, Штучная продажа; in Ukrainian Артикул, Код, Назва, Ціна"},
      {"a missing column in a Russian file names its headings", Cp1251("Артикул;Название\r\n1;А\r\n"), {},
       "line 1: the column price (Цена, Ціна) is missing"},
      {"digit groups are not guessed", Cp1251("Артикул;Название;Цена\r\n1;А;1 234,50\r\n"), {},
       "line 2: Цена \"1 234,50\" is not a price with at most 2 decimals"},
      {"a point and a comma in one number", "article;name;price\n1;A;1.234,50\n", {}, "price \"1.234,50\""},
      {"UTF-16 without its byte order mark", Utf16("article,name,price\n1,A,1\n", true, false), {},
       "line 1, column 1: the file looks like UTF-16 text without its byte order mark: save it as \"CSV UTF-8\""},
      {"Cyrillic UTF-16 without its byte order mark", Utf16("Артикул;Название;Цена\n1;Хлеб;1\n", true, false), {},
       "line 1, column 1: the file looks like UTF-16 text without its byte order mark"},
      {"an odd byte count in UTF-16", Utf16("article,name,price\n1,A,1\n", true) + "x", {},
       "line 3, column 1: the file ends inside a UTF-16 character"},
      {"a lone surrogate in UTF-16", Utf16("article,name,price\n1,", true) + std::string("\x00\xD8", 2) + Utf16("A,1\n", true, false),
       {}, "line 2, column 2: the file is not whole UTF-16 text (a lone surrogate U+D800)"},
      {"UTF-8 with a line pasted in Windows-1251",
       "article;name;price\n1;Хлеб белый;1\n2;Молоко;2\n3;" + Cp1251("Кефир") + ";3\n", {},
       "line 4, column 2: the bytes here are not UTF-8 while the rest of the file is"},
      {"a UTF-8 byte order mark over Windows-1251 bytes", "\xEF\xBB\xBF" + Cp1251("article;name\n1;Хлеб\n"), {},
       "line 2, column 2: the bytes are not UTF-8 text although the file starts with its byte order mark"},
      {"byte 0x98, which Windows-1251 lacks", "article;name;price\n1;\xC0\x98;1\n", {},
       "line 2, column 2: byte 0x98 is no character of Windows-1251"},
      {"DOS code page 866 is not taken for Windows-1251",
       "article;name;price\n1;\x95\xab\xa5\xa1 \xa1\xa5\xab\xeb\xa9;1\n2;\x8c\xae\xab\xae\xaa\xae;2\n", {},
       "line 2, column 2: the file is not UTF-8, and as Windows-1251 it reads as odd signs where letters belong"},
      {"a Western code page is not taken for Windows-1251", "article;name;price\n1;K\xE4se;1\n2;Caf\xE9;2\n", {},
       "line 2, column 2: the file is not UTF-8, and as Windows-1251 its Latin words have Cyrillic letters in "
       "them (\"Kдse\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    const GoodsFile file = ReadGoodsFile(c.bytes, RulesFor("700.01"));
    if (!c.error.empty()) {
      // This has to stop the test, since front() on an empty vector is undefined.
      ASSERT_FALSE(file.errors.empty());
      EXPECT_NE(file.errors.front().find(c.error), std::string::npos) << file.errors.front();
      // For a refused file only the message is checked; the case says nothing about rows that may
      // have been read before the error.
      continue;
    }
    // Comparing with an empty vector instead of calling empty() makes a failure print the messages
    // themselves.
    ASSERT_EQ(file.errors, std::vector<std::string>{});
    // Equal sizes must be certain before the loop indexes both vectors with the same i.
    ASSERT_EQ(file.rows.size(), c.rows.size());
    for (size_t i = 0; i < c.rows.size(); ++i) {
      EXPECT_EQ(file.rows[i].article, c.rows[i].article);
      EXPECT_EQ(file.rows[i].name, c.rows[i].name);
      EXPECT_EQ(file.rows[i].price, c.rows[i].price);
      EXPECT_EQ(file.rows[i].quantity, c.rows[i].quantity);
    }
  }
  // The rest of the Russian sheet's columns.
  const GoodsFile sheet = ReadGoodsFile(Cp1251(kSheet), RulesFor("700.01"));
  // Guards the fixed indexes below, the highest being 2.
  ASSERT_EQ(sheet.rows.size(), 3u);
  EXPECT_EQ(sheet.rows[0].code, 4820000000017);
  EXPECT_EQ(sheet.rows[2].department, 2);
  EXPECT_EQ(sheet.rows[2].taxGroup, 6);
  EXPECT_EQ(sheet.rows[2].line, 5);
}

// DecodeFileText is called directly here, without the goods reader. The name settles what the
// bytes leave open, such as "Kдse", which is refused above when no encoding is named, but it does
// not overrule bytes that clearly contradict it.
TEST(SpreadsheetFiles, ANamedEncodingIsReadAsSaidOrRefusedWhereTheBytesSayOtherwise) {
  struct Case {
    std::string bytes;
    Encoding encoding;
    // Null in refused cases, so it may be compared only in the branch for read ones: comparing a
    // std::string with a null pointer is undefined.
    const char* text;   // the UTF-8 text when read
    // Null marks a case that must be read, unlike the table above, where an empty string does.
    const char* error;  // a part of the message when refused
  };
  // Utf16Le and Utf16Be state the byte order, so their text needs no mark. Plain Utf16 takes the
  // order from the mark and is refused without one. A mark that is present does not become part of
  // the decoded text.
  const Case cases[] = {
      // Told apart by nothing but the name: a Latin-1 looking name that is
      // meant as 1251 ("Kдse" is the user's).
      {"name\nK\xE4se\n", Encoding::Cp1251, "name\nKдse\n", nullptr},
      {Utf16("name\nЧай\n", true, false), Encoding::Utf16Le, "name\nЧай\n", nullptr},
      {Utf16("name\nЧай\n", false, false), Encoding::Utf16Be, "name\nЧай\n", nullptr},
      {Utf16("name\nЧай\n", false), Encoding::Utf16, "name\nЧай\n", nullptr},
      {"\xEF\xBB\xBFname\n", Encoding::Utf8, "name\n", nullptr},
      {Cp1251("name\nЧай\n"), Encoding::Utf8, nullptr,
       "line 2, column 1: the bytes are not UTF-8 text: it may be in Windows-1251; save it as \"CSV UTF-8\", or name "
       "its encoding (--encoding windows-1251)"},
      {"name\nЧай\n", Encoding::Cp1251, nullptr,
       "line 1, column 1: the file is UTF-8 text, which read as Windows-1251 would give"},
      {"\xEF\xBB\xBFname\n", Encoding::Cp1251, nullptr,
       "the file starts with the byte order mark of UTF-8 text, but its encoding was given as windows-1251"},
      {Utf16("name\n", true), Encoding::Utf8, nullptr, "the byte order mark of UTF-16 text"},
      {"name\n", Encoding::Utf16, nullptr, "the file has no byte order mark of UTF-16 text"},
  };
  for (const Case& c : cases) {
    const DecodedText decoded = DecodeFileText(c.bytes, c.encoding);
    if (c.error != nullptr) {
      EXPECT_NE(decoded.error.find(c.error), std::string::npos) << decoded.error;
    } else {
      // An empty error is what tells success from refusal, so it is checked along with the text.
      EXPECT_EQ(decoded.error, "");
      EXPECT_EQ(decoded.text, c.text);
    }
  }
  // What the tools and the page hand on: UTF-8 as it came, the rest as UTF-8.
  std::string utf8 = "\xEF\xBB\xBF" "name\n", cp = Cp1251("name\nЧай\n"), why;
  // The conversion happens in place, in the first argument; why is there for the reason of a
  // failure.
  ASSERT_TRUE(GoodsFileAsUtf8(utf8, Encoding::Auto, why));
  // The byte order mark stays, whereas DecodeFileText drops it.
  EXPECT_EQ(utf8, "\xEF\xBB\xBF" "name\n");
  ASSERT_TRUE(GoodsFileAsUtf8(cp, Encoding::Auto, why));
  EXPECT_EQ(cp, "name\nЧай\n");

  // Letter case does not matter, and "UTF8" is accepted without its hyphen.
  EXPECT_EQ(EncodingNamed("Windows-1251"), Encoding::Cp1251);
  EXPECT_EQ(EncodingNamed("UTF8"), Encoding::Utf8);
  EXPECT_EQ(EncodingNamed("koi8-r"), std::nullopt);
  EXPECT_EQ(EncodingOfMediaType("text/csv; charset=\"windows-1251\""), Encoding::Cp1251);
  // No charset gives Auto, which leaves the choice to the bytes. A charset that is not known gives
  // nullopt instead, so a caller can tell "not said" from "said but not supported".
  EXPECT_EQ(EncodingOfMediaType("text/csv"), Encoding::Auto);
  EXPECT_EQ(EncodingOfMediaType("text/csv; charset=latin1"), std::nullopt);
}

// Rows are written, encoded and read back for each dialect, with and without the discount columns.
// Exact bytes are checked afterwards, because a writer and a reader that share a mistake would
// still agree with each other.
TEST(SpreadsheetFiles, TheSpreadsheetsFormGoesOutAndComesBackUnchanged) {
  std::vector<GoodsRow> rows(3);
  // The values follow the order of GoodsRow's members, so a member added or moved there shifts
  // them. This row has a separator in its name and nonzero discount sums.
  rows[0] = {0, 1, 4820000000017, "Хлеб; белый", 1250, 1500, 3, 2, true, 2000, 2500, 0, 0, 11, 12, 13, 14};
  // Quotes and a comma in the name, and negative sales, which must keep their sign.
  rows[1] = {0, 2, 0, "Сок \"Яблоко\", 1 л", 7, 1, 255, 6, false, -1, -2, 3, 4, 0, 0, 0, 0};
  // Large values: 2^24-1, 2^48-1 and 2^31-1. The two leading blanks of the name must survive the
  // trip.
  rows[2] = {0, 16777215, 281474976710655, "  Їжак", 2147483647, 2147483647, 0, 1, false};
  for (const char* name : {"plain", "excel-ru", "excel-ru-utf8"}) {
    SCOPED_TRACE(name);
    const CsvDialect* dialect = CsvDialectNamed(name);
    // An unknown name gives null, and the dialect is dereferenced below.
    ASSERT_NE(dialect, nullptr);
    for (bool discounts : {true, false}) {
      std::string bytes = WriteGoodsCsv(rows, discounts, nullptr, *dialect), why;
      ASSERT_TRUE(EncodeCsv(bytes, *dialect, why)) << why;
      // The reader is not told the dialect: it has to find the separator, decimal sign and
      // encoding from the bytes alone.
      const GoodsFile back = ReadGoodsFile(bytes, RulesFor("700.01"));
      ASSERT_EQ(back.errors, std::vector<std::string>{}) << bytes;
      ASSERT_EQ(back.rows.size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        GoodsRow want = rows[i];
        want.line = static_cast<int>(i) + 2;
        // Columns that were not written read as 0, so the 11 to 14 of the first row must be
        // cleared before comparing.
        if (!discounts) want.discountSale = want.markupSale = want.discountPayout = want.markupPayout = 0;
        EXPECT_EQ(back.rows[i], want) << "row " << i;
      }
    }
  }
  // The bytes a spreadsheet opens: semicolons, decimal commas, CR LF, 1251.
  std::string bytes = WriteGoodsCsv({rows[1]}, false, RulesFor("700.01"), *CsvDialectNamed("excel-ru")), why;
  ASSERT_TRUE(EncodeCsv(bytes, *CsvDialectNamed("excel-ru"), why));
  // Headings stay English in this dialect. A quote inside the name is doubled, the price 7 becomes
  // 0,07, the quantity 1 becomes 0,001 and the sum -2 becomes -0,02.
  EXPECT_EQ(bytes, "article;code;name;price;quantity;department;tax_group;single_sale;sold_qty;sold_sum;paid_qty;"
                   "paid_sum\r\n"
                   "2;0;\"" + Cp1251("Сок") + " \"\"" + Cp1251("Яблоко") + "\"\", 1 " + Cp1251("л") +
                   "\";0,07;0,001;255;6;0;-0,001;-0,02;0,003;0,04\r\n");
  std::string utf8 = IncompleteCsvLine("reading; failed", *CsvDialectNamed("excel-ru-utf8"));
  ASSERT_TRUE(EncodeCsv(utf8, *CsvDialectNamed("excel-ru-utf8"), why));
  // The note holds a semicolon of its own, so it is quoted and stays one field.
  EXPECT_EQ(utf8, "\xEF\xBB\xBF\"#incomplete listing: reading; failed\"\r\n");
  // substr(3) drops the three bytes of the mark, which belong only at the start of a file. The
  // note must be an error, or a listing cut short would pass for a complete one.
  EXPECT_NE(ReadGoodsFile("article;name;price\r\n1;A;1\r\n" + utf8.substr(3), nullptr).errors.at(0).find(
                "the listing that wrote this file failed here"),
            std::string::npos);

  // A name Windows-1251 has no place for is not written as something else.
  std::string euro = WriteGoodsCsv({rows[0], GoodsRow{0, 3, 0, "Tea ☕", 1}}, false, nullptr, *CsvDialectNamed("excel-ru"));
  EXPECT_FALSE(EncodeCsv(euro, *CsvDialectNamed("excel-ru"), why));
  EXPECT_EQ(why, "line 3 has the character U+2615, which Windows-1251 lacks: write the file as excel-ru-utf8");
  EXPECT_EQ(CsvDialectNamed("excel"), nullptr);
}

}  // namespace

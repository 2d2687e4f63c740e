// The goods file: CSV records, amounts, the checks per model and the way
// back from a listing to a load.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "goodsfile/goods_file.h"
#include "goodsfile/text.h"

namespace {

using namespace ekvo::goods;

// Each amount becomes a whole number of its smallest unit: "12.5" with 2 decimals is 1250, " 7 "
// with 3 decimals is 7000. A text with more decimals than allowed is refused and never rounded, so
// "12.345" with 2 decimals fails, while "12.340" passes as 1234 because the digit past the limit
// is a zero.
TEST(GoodsFileAmounts, ParseScaled) {
  struct Case {
    const char* text;
    int decimals;
    bool negative;
    // An empty optional stands for a refusal, which keeps a text that cannot be read apart from a
    // real amount of 0.
    std::optional<int64_t> want;
  };
  // Point and comma both part the decimals, and digits may be missing on one side (".5", "5.") but
  // not on both ("."). A minus sign counts only where the caller allows it: "-1" is refused with
  // false, "-1.5" gives -150 with true. The last case would still fit an int64_t as
  // 123456789012345600, so the reader's own limit is tighter than the type's.
  const Case cases[] = {
      {"12.5", 2, false, 1250},      {"12.50", 2, false, 1250},    {"12,5", 2, false, 1250},
      {" 7 ", 3, false, 7000},       {".5", 2, false, 50},         {"5.", 2, false, 500},
      {"12.340", 2, false, 1234},    {"0.001", 3, false, 1},       {"21474836.47", 2, false, 2147483647},
      {"12.345", 2, false, {}},      {"0.0005", 3, false, {}},     {"", 2, false, {}},
      {".", 2, false, {}},           {"-1", 2, false, {}},         {"-1.5", 2, true, -150},
      {"1e3", 2, false, {}},         {"1.2.3", 3, false, {}},      {"abc", 2, false, {}},
      {"12 5", 2, false, {}},        {"1234567890123456", 2, false, {}},
  };
  for (const Case& c : cases) {
    // The text is printed between quotes because some cases are empty or have blanks at the ends,
    // which would not show otherwise.
    EXPECT_EQ(ParseScaled(c.text, c.decimals, c.negative), c.want) << '"' << c.text << '"';
  }
}

// Writing pads to the full number of decimals and puts a zero before the point, so 5 becomes
// "0.05" and not ".05". The same table is read back by ParseScaled, which ties the two functions
// together: a change in the form of one has to be readable by the other.
TEST(GoodsFileAmounts, FormatScaledIsTheWayBack) {
  const std::pair<int64_t, const char*> cases[] = {{0, "0.00"}, {1250, "12.50"}, {5, "0.05"}, {-150, "-1.50"},
                                                   {2147483647, "21474836.47"}};
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(FormatScaled(value, 2), text);
    // Negative amounts are allowed here because the table holds -150; with false, "-1.50" would be
    // refused instead of read back.
    EXPECT_EQ(ParseScaled(text, 2, true), value);
  }
  EXPECT_EQ(FormatScaled(1, 3), "0.001");
  // With 0 decimals there is no decimal point at all.
  EXPECT_EQ(FormatScaled(42, 0), "42");
}

TEST(GoodsFileCsv, RecordsFieldsAndLines) {
  // The lines of this text as an editor counts them: 1 is the header after the byte order mark, 2
  // the record with quotes, 3 is empty, 4 and 5 hold one record whose quoted field has a line
  // break, and 6 is the last record, with no line end after it. CR LF and LF are mixed on purpose
  // of the checks below.
  const std::string text =
      "\xEF\xBB\xBF"
      "a,b,c\r\n"
      "1,\"x, y\",\"say \"\"hi\"\"\"\r\n"
      "\n"
      "2,\"two\nlines\",\r\n"
      "3,,last";
  const CsvParse csv = ParseCsv(text);
  // This has to stop the test, since the records are indexed below. The message after << is built
  // only on failure, so front() is not called on an empty vector.
  ASSERT_TRUE(csv.errors.empty()) << csv.errors.front();
  ASSERT_EQ(csv.records.size(), 4u);
  // The first field is "a" alone: the byte order mark must not stick to it, or the first column of
  // a header would not be known by its name.
  EXPECT_EQ(csv.records[0].fields, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(csv.records[1].fields, (std::vector<std::string>{"1", "x, y", "say \"hi\""}));
  // A comma right before the line end leaves one more field, an empty one, and the line break
  // inside the quotes stays in the value.
  EXPECT_EQ(csv.records[2].fields, (std::vector<std::string>{"2", "two\nlines", ""}));
  EXPECT_EQ(csv.records[3].fields, (std::vector<std::string>{"3", "", "last"}));
  EXPECT_EQ(csv.records[1].line, 2);
  EXPECT_EQ(csv.records[2].line, 4);
  EXPECT_EQ(csv.records[3].line, 6);  // after the line break inside the quotes
}

TEST(GoodsFileCsv, MalformedRecordsAreNamedByLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"a,b\n1,\"open\n2,3\n", "line 2: a quoted field is not closed"},
      {"a,b\n1,\"x\"y\n", "line 2: text after the closing quote"},
      {"a,b\n1,x\"y\n", "line 2: a quote inside a field"},
  };
  for (const auto& [text, want] : cases) {
    const CsvParse csv = ParseCsv(text);
    ASSERT_EQ(csv.errors.size(), 1u) << text;
    EXPECT_NE(csv.errors[0].find(want), std::string::npos) << csv.errors[0];
  }
}

// A text a spreadsheet would run as a formula goes out behind an apostrophe
// in quotes, and reads back as it was; other fields keep their form.
TEST(GoodsFileCsv, FormulaTextsCannotRunInASpreadsheet) {
  // Each pair is a value and its written form. A value that starts with an apostrophe before a
  // formula sign gets a second one, because the reader takes one away: "'=A1" goes out as "''=A1"
  // and comes back whole. "'ok" is no formula, so it goes out bare and its apostrophe must survive
  // reading. An equals sign further inside a text needs no guard.
  const std::pair<const char*, const char*> cases[] = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1", "\"'+1\""},
      {"-10% ХЛЕБ", "\"'-10% ХЛЕБ\""},
      {"@SUM(A1)", "\"'@SUM(A1)\""},
      {"'=A1", "\"''=A1\""},  // an apostrophe of its own is kept
      {"'ok", "'ok"},
      {"ХЛЕБ = 1", "ХЛЕБ = 1"},
      {"x, y", "\"x, y\""},
      {"", ""},
  };
  for (const auto& [value, written] : cases) {
    EXPECT_EQ(CsvField(value), written) << value;
    // The field "a" goes first so that the empty value can be tested too: "a," reads as two
    // fields, while an empty line alone would make no record.
    const CsvParse csv = ParseCsv(std::string("a,") + written + "\n");
    ASSERT_EQ(csv.records.size(), 1u) << written;
    ASSERT_EQ(csv.records[0].fields.size(), 2u) << written;
    EXPECT_EQ(csv.records[0].fields[1], value) << written;
  }
}

// One row under a header for a model: the first error, or "" when the row
// is taken.
std::string Check(const char* model, const std::string& header, const std::string& row) {
  const GoodsFile file = ReadGoodsFile(header + "\n" + row + "\n", RulesFor(model));
  return file.errors.empty() ? "" : file.errors.front();
}

// The limits differ by model, so most are tested in pairs, the last value taken and the first one
// refused: a name of 22 and 23 characters on 700.01, 20 and 21 on 800.02, 24 and 25 on 800.01. The
// row is read through ReadGoodsFile, so the column names, the CSV reader and the rules of the
// model all take part.
TEST(GoodsFileChecks, EachModelKeepsWhatItsRecordHolds) {
  const std::string h = "article,code,name,price,quantity,department,tax_group,single_sale";
  // No article column: model 800.02 knows its goods by their code, and a file for it may leave the
  // article out.
  const std::string h800 = "code,name,price,quantity,tax_group";
  const std::string name22(22, 'A'), name23(23, 'A');
  struct Case {
    const char* model;
    std::string header;
    std::string row;
    const char* error;  // part of the message; "" = taken
  };
  // The article limit of 700.01 is 2^24 - 1 and the code limit 2^48 - 1. The price limit
  // 21474836.47 is 2147483647 hundredths, the largest 32-bit signed number, so 21474836.48 is
  // refused. On 800.02 a code of 0 is refused though 700.01 takes it, since there the code is the
  // key. On 800.01 a tax group of 9 is taken, because that model does not use the column; 700.01
  // refuses 7 already.
  const Case cases[] = {
      {"700.01", h, "1,4820000000017,Хлеб,12.50,1.5,1,1,0", ""},
      {"700.01", h, "1,0," + name22 + ",1,0,255,6,1", ""},
      {"700.01", h, "1,0," + name23 + ",1,0,1,1,0", "has 23 characters, 22 at most on model 700.01"},
      {"700.01", h, "1,0,Ї і Є №,1,0,1,1,0", ""},
      {"700.01", h, "1,0,Tea ☕,1,0,1,1,0", "U+2615, which the register cannot store"},
      {"700.01", h, "1,0,\"a\tb\",1,0,1,1,0", "control character"},
      {"700.01", h, "0,0,A,1,0,1,1,0", "article number from 1 to 16777215"},
      {"700.01", h, "16777216,0,A,1,0,1,1,0", "article number from 1 to 16777215"},
      {"700.01", h, ",0,A,1,0,1,1,0", "the article number is empty"},
      {"700.01", h, "1,281474976710656,A,1,0,1,1,0", "goods code from 0 to 281474976710655"},
      {"700.01", h, "1,-5,A,1,0,1,1,0", "goods code"},
      {"700.01", h, "1,0,A,12.345,0,1,1,0", "price \"12.345\" is not a price with at most 2 decimals"},
      {"700.01", h, "1,0,A,21474836.48,0,1,1,0", "above 21474836.47"},
      {"700.01", h, "1,0,A,,0,1,1,0", "the price is empty"},
      {"700.01", h, "1,0,A,1,0.0005,1,1,0", "quantity \"0.0005\""},
      {"700.01", h, "1,0,A,-1,0,1,1,0", "price \"-1\""},
      {"700.01", h, "1,0,A,1,0,256,1,0", "department from 0 to 255"},
      {"700.01", h, "1,0,A,1,0,1,0,0", "tax group from 1 to 6"},
      {"700.01", h, "1,0,A,1,0,1,7,0", "tax group from 1 to 6"},
      {"700.01", h, "1,0,A,1,0,1,1,2", "single_sale \"2\" is not 0 or 1"},
      {"700.01", h, "1,0,A,1,0,1,1", "7 fields where the header has 8"},
      {"800.02", h800, "4820000000017," + std::string(20, 'B') + ",1,0,2", ""},
      {"800.02", h800, "4820000000017," + std::string(21, 'B') + ",1,0,2", "21 characters, 20 at most"},
      {"800.02", h800, ",A,1,0,1", "the goods code is empty"},
      {"800.02", h800, "0,A,1,0,1", "goods code from 1 to"},
      {"800.02", h, "7,7,A,1,0,0,1,0", ""},
      {"800.02", h, "7,7,A,1,0,3,1,1", ""},
      {"800.01", h, "32767,0," + std::string(24, 'C') + ",1,0,16,9,1", ""},
      {"800.01", h, "1,0," + std::string(25, 'C') + ",1,0,1,1,0", "25 characters, 24 at most"},
      {"800.01", h, "32768,0,C,1,0,1,1,0", "article number from 1 to 32767"},
      {"800.01", h, "1,0,C,1,0,0,1,0", "department from 1 to 16"},
      {"800.01", h, "1,0,C,1,0,17,1,0", "department from 1 to 16"},
  };
  for (const Case& c : cases) {
    const std::string error = Check(c.model, c.header, c.row);
    // A row that should be taken is compared as a whole. A search for the empty text would succeed
    // in any message and hide a refusal.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.model << ": " << c.row;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.model << ": " << c.row << "\n  got: " << error;
      // rfind with position 0 can match at the start alone, so this asks whether the message
      // begins with the line of the row.
      EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
    }
  }
}

// The mode decides what happens to a character the keys lack: Refuse reports it, Transliterate
// replaces it if there is a replacement and reports it otherwise, AsGiven leaves the name
// untouched. Small letters that the keys have as capitals are no error even under Refuse, and the
// row then holds the capitals the register will show.
TEST(GoodsFileChecks, KeyboardNamesHoldOnlyWhatTheKeysType) {
  struct Case {
    const char* name;
    NameKeys names;
    const char* stored;  // the row's name; nullptr: refused with error
    const char* error;
  };
  // The same name, "Чай чёрный", runs through all three modes: refused, stored as "ЧАЙ ЧЕРНЫЙ",
  // and kept as it is. "€" and "^" have no replacement, so Transliterate refuses them too. The
  // longest name shows several replacements at once: the angle quotes become straight ones, the
  // dash a hyphen, "Ґ" becomes "Г" and "_" becomes "-".
  const Case cases[] = {
      {"Хлеб white №5", NameKeys::Refuse, "ХЛЕБ WHITE №5", nullptr},  // small letters come back as capitals
      {"Їжак і єнот", NameKeys::Refuse, "ЇЖАК І ЄНОТ", nullptr},
      {"Чай чёрный", NameKeys::Refuse, nullptr,
       "line 2: the name \"Чай чёрный\" has \"ё\" (U+0451), which the keys of model 800.01 cannot type; "
       "--transliterate types it as \"Е\""},
      {"Конфеты «Ромашка»", NameKeys::Refuse, nullptr, "has \"«\" (U+00AB)"},
      {"a;b", NameKeys::Refuse, nullptr, "has \";\" (U+003B)"},
      {"Цена €", NameKeys::Transliterate, nullptr,
       "has \"€\" (U+20AC), which the keys of model 800.01 cannot type (the register would keep \" \")"},
      {"x^2", NameKeys::Transliterate, nullptr, "has \"^\" (U+005E)"},
      {"Чай чёрный", NameKeys::Transliterate, "ЧАЙ ЧЕРНЫЙ", nullptr},
      {"Конфеты «Ромашка» — Ґ_1", NameKeys::Transliterate, "КОНФЕТЫ \"РОМАШКА\" - Г-1", nullptr},
      {"Чай чёрный", NameKeys::AsGiven, "Чай чёрный", nullptr},  // the simulator's own goods
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GoodsFile file =
        ReadGoodsFile(std::string("article,name,price\n1,\"") + c.name + "\",1\n", RulesFor("800.01"), c.names);
    // A refused name must give exactly one error, even when more than one of its characters is at
    // fault, as with the two angle quotes.
    if (c.stored == nullptr) {
      ASSERT_EQ(file.errors.size(), 1u);
      EXPECT_NE(file.errors[0].find(c.error), std::string::npos) << file.errors[0];
    } else {
      // Comparing with an empty list prints the errors if there are any, and stops before
      // rows.at(0) could throw on a file without rows.
      ASSERT_EQ(file.errors, std::vector<std::string>{});
      EXPECT_EQ(file.rows.at(0).name, c.stored);
      // This counts rows, not characters: the name with angle quotes, a dash and "Ґ" has several
      // replacements and still adds 1.
      EXPECT_EQ(file.transliterated, c.names == NameKeys::Transliterate ? 1 : 0);
    }
  }
  // Every transliteration is typed as itself.
  for (char32_t c = 0; c < 0x2200; ++c) {
    // 0 means that the character has no replacement. Any other result must be a character the
    // register stores unchanged; a small letter, for one, would come back as a capital and differ
    // from what the row says.
    const char32_t typed = TransliterationFor(c);
    if (typed != 0) {
      EXPECT_EQ(KeyboardStoredChar(typed), typed) << static_cast<uint32_t>(c);
    }
  }
  // The binary models keep every character of code page 1251.
  EXPECT_EQ(ReadGoodsFile("article,name,price\n1,Чай «чёрный»,1\n", RulesFor("700.01")).rows.at(0).name,
            "Чай «чёрный»");
}

TEST(GoodsFileChecks, HeaderProblems) {
  // The row added below has five fields, more than some of these headers name. Just the first
  // error is compared, as a fault of the header has to come before anything about the rows.
  const std::pair<std::string, const char*> cases[] = {
      {"article,code,name,price,colour", "unknown column \"colour\""},
      {"article,code,name,price,code", "column code appears twice"},
      {"article,code,price", "the column name is missing"},
      {"code,name,price", "the column article is missing (model 700.01 numbers its articles)"},
  };
  for (const auto& [header, want] : cases) {
    const GoodsFile file = ReadGoodsFile(header + "\n1,2,A,3,x\n", RulesFor("700.01"));
    ASSERT_FALSE(file.errors.empty()) << header;
    EXPECT_NE(file.errors.front().find(want), std::string::npos) << file.errors.front();
  }
  EXPECT_EQ(ReadGoodsFile("\n\n", RulesFor("700.01")).errors,
            std::vector<std::string>{"line 1: the file has no header row (article,code,name,price,...)"});
  // The same header is enough for 700.01; 800.02 needs the code in place of the article.
  const GoodsFile byCode = ReadGoodsFile("article,name,price\n1,A,1\n", RulesFor("800.02"));
  ASSERT_FALSE(byCode.errors.empty());
  EXPECT_NE(byCode.errors.front().find("the column code is missing"), std::string::npos);
}

TEST(GoodsFileChecks, EveryBadRowIsListedWithItsLine) {
  const std::string text =
      "article,name,price\n"
      "1,Хлеб,10\n"
      "2,Молоко,1.234\n"  // line 3: three decimals
      "3,Сыр,50\n"
      "1,Кефир,20\n"      // line 5: article 1 again
      "4,\"Масло\",x\n";  // line 6: no number
  const GoodsFile file = ReadGoodsFile(text, RulesFor("700.01"));
  // Reading goes on after a bad row, so one run shows everything there is to correct. Rows 2 and 4
  // of the file are left as good ones; the repeated article is refused and does not replace the
  // first.
  ASSERT_EQ(file.errors.size(), 3u);
  EXPECT_EQ(file.errors[0].rfind("line 3: price", 0), 0u) << file.errors[0];
  EXPECT_EQ(file.errors[1], "line 5: article 1 repeats line 2");
  EXPECT_EQ(file.errors[2].rfind("line 6: price", 0), 0u) << file.errors[2];
  EXPECT_EQ(file.rows.size(), 2u);

  // For a model that goes by code, it is the code that may not repeat.
  const GoodsFile codes = ReadGoodsFile("code,name,price\n5,A,1\n5,B,2\n", RulesFor("800.02"));
  ASSERT_EQ(codes.errors.size(), 1u);
  EXPECT_EQ(codes.errors[0], "line 3: goods code 5 repeats line 2");
}

// The errors of the records (quotes) and of the rows (values), mixed in the
// order of their lines, as a reader fixes them going down the file.
TEST(GoodsFileChecks, ErrorsComeInLineOrder) {
  const std::string h = "article,name,price\n";
  struct Case {
    std::string text;
    std::vector<int> lines;  // of the errors, in their order
  };
  const Case cases[] = {
      {h + "1,A,x\n2,B\"c,1\n", {2, 3}},                            // value, then quote
      {h + "1,A,1\n2,B,x\n3,\"C\"d,1\n4,D,y\n5,E\"e,1\n", {3, 4, 5, 6}},  // alternating
      {h + "1,A,x\n2,B,1\n3,\"open,1\n", {2, 4}},                   // value, then an unclosed quote
      {"article,name,price,colour\n1,A,\"1\"x,2\n", {1, 2}},           // header, then quote
      {h + "1,A,x,9\n2,B\"c,1\n1,C,1\n1,D,1\n", {2, 3, 5}},          // field count, quote, repeat
  };
  for (const Case& c : cases) {
    const GoodsFile file = ReadGoodsFile(c.text, RulesFor("700.01"));
    std::vector<int> lines;
    for (const std::string& e : file.errors) {
      ASSERT_EQ(e.rfind("line ", 0), 0u) << e;
      lines.push_back(std::stoi(e.substr(5)));
    }
    EXPECT_EQ(lines, c.lines) << c.text << "\n" << testing::PrintToString(file.errors);
  }
}

// A control character of the file (a NUL above all, which ends a C string)
// shows in the message as an escape, and the message is whole after it.
TEST(GoodsFileChecks, ControlCharactersShowInMessages) {
  using namespace std::string_literals;
  const std::string h = "article,name,price\n";
  struct Case {
    std::string text;
    std::string error;
  };
  // The s suffix keeps the full length of a literal; without it the text would end at its first
  // NUL. The blank in "1\0 2" is needed as well, because "\02" would be a single octal escape.
  // Where a name has several control characters, all are shown escaped but the code in brackets is
  // that of the first, U+000A in the third case. The last case is a marker line, which makes the
  // file count as cut short.
  const Case cases[] = {
      {h + "1,Хлеб\0белый,1\n"s, "line 2: the name \"Хлеб\\0белый\" has a control character (U+0000)"},
      {h + "1,\"a\tb\",1\n", "line 2: the name \"a\\tb\" has a control character (U+0009)"},
      {h + "1,\"a\nb\x1B\x7F\",1\n", "line 2: the name \"a\\nb\\x1B\\x7F\" has a control character (U+000A)"},
      {h + "1,A,1\0\n"s, "line 2: price \"1\\0\" is not a price with at most 2 decimals"},
      {h + "1\0 2,A,1\n"s, "line 2: article \"1\\0 2\" is not an article number from 1 to 16777215"},
      {"article,name,price,col\0our\n1,A,1,2\n"s,
       "line 1: unknown column \"col\\0our\" (the columns are article, code, name, price, quantity, department, "
       "tax_group, single_sale and the sales columns)"},
      {h + "1,A,1\n#incomplete listing: cut\0here\n"s,
       "line 3: the listing that wrote this file failed here, the file is not whole (#incomplete listing: "
       "cut\\0here)"},
  };
  for (const Case& c : cases) {
    const GoodsFile file = ReadGoodsFile(c.text, RulesFor("700.01"));
    ASSERT_EQ(file.errors.size(), 1u) << testing::PrintToString(file.errors);
    // The whole message is compared, so a text lost after the NUL would show here.
    EXPECT_EQ(file.errors[0], c.error);
    EXPECT_EQ(file.errors[0].find('\0'), std::string::npos);
  }
}

TEST(GoodsFileChecks, WhatModel800_02LeavesOutIsNotedOnce) {
  // Departments 3, 0 and 4 make two rows with one to leave out, and the flags 1, 1 and 0 make two
  // as well. These rows are still good: what the model lacks gives a note, not an error.
  const GoodsFile file = ReadGoodsFile(
      "code,name,price,department,single_sale\n1,A,1,3,1\n2,B,1,0,1\n3,C,1,4,0\n", RulesFor("800.02"));
  ASSERT_TRUE(file.errors.empty()) << file.errors.front();
  EXPECT_EQ(file.notes, (std::vector<std::string>{
                            "model 800.02 keeps no departments: the department of 2 rows is left out",
                            "model 800.02 keeps no single-sale flag: the flag of 2 rows is left out"}));
  // The values are cleared in the rows too, so that they say what the register will hold.
  for (const GoodsRow& row : file.rows) {
    EXPECT_EQ(row.department, 0);
    EXPECT_FALSE(row.singleSale);
  }
  // A department of 0 counts as none, so a column full of zeros is not worth a note.
  EXPECT_TRUE(ReadGoodsFile("code,name,price,department\n1,A,1,0\n", RulesFor("800.02")).notes.empty());
}

TEST(GoodsFileChecks, AKeyboardModelsTaxGroupsFromTheFileAreNotedOnce) {
  // The register takes the tax group from the department: a file's other
  // tax group is left out, and said so once.
  const GoodsFile file = ReadGoodsFile("article,name,price,department,tax_group\n1,A,1,3,2\n2,B,1,1,1\n3,C,1,4,5\n",
                                       RulesFor("800.01"));
  ASSERT_TRUE(file.errors.empty()) << file.errors.front();
  // The tax groups are 2, 1 and 5. The row with 1, the value a missing column would give, is not
  // counted, which leaves two.
  EXPECT_EQ(file.notes, (std::vector<std::string>{"model 800.01 takes the tax group from the department: the tax "
                                                  "group of 2 rows is left out (the department's applies)"}));
  EXPECT_TRUE(ReadGoodsFile("article,name,price,tax_group\n1,A,1,1\n", RulesFor("800.01")).notes.empty());
}

// Code and quantity are there but empty; department, tax group and single sale have no column.
// Both ways lead to a default: 0 for code and quantity, 1 for department and tax group, false for
// the flag. A price has no default and is refused when empty.
TEST(GoodsFileChecks, DefaultsOfMissingColumnsAndEmptyFields) {
  const GoodsFile file = ReadGoodsFile("article,name,price,code,quantity\n3,Чай,2.5,,\n", RulesFor("700.01"));
  ASSERT_TRUE(file.errors.empty()) << file.errors.front();
  ASSERT_EQ(file.rows.size(), 1u);
  const GoodsRow& r = file.rows[0];
  EXPECT_EQ(r.line, 2);
  EXPECT_EQ(r.article, 3);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.name, "Чай");
  EXPECT_EQ(r.price, 250);
  EXPECT_EQ(r.quantity, 0);
  EXPECT_EQ(r.department, 1);
  EXPECT_EQ(r.taxGroup, 1);
  EXPECT_FALSE(r.singleSale);
}

TEST(GoodsFileRoundTrip, AListingLoadsBackUnchanged) {
  std::vector<GoodsRow> rows(3);
  // The leading 0 is the line, filled in before the comparison. The three rows cover what is hard
  // to carry through CSV: a comma and quotes in the names, negative sales totals, leading blanks,
  // and the highest article, code, price and quantity that 700.01 takes.
  rows[0] = {0, 1, 4820000000017, "Хлеб, белый", 1250, 1500, 3, 2, true, 2000, 2500, 0, 0, 11, 12, 13, 14};
  rows[1] = {0, 2, 0, "Сок \"Яблоко\"", 7, 1, 255, 6, false, -1, -2, 3, 4, 0, 0, 0, 0};
  rows[2] = {0, 16777215, 281474976710655, "  leading blanks", 2147483647, 2147483647, 0, 1, false};
  for (bool discounts : {true, false}) {
    const std::string csv = WriteGoodsCsv(rows, discounts);
    const GoodsFile back = ReadGoodsFile(csv, RulesFor("700.01"));
    ASSERT_TRUE(back.errors.empty()) << back.errors.front() << "\n" << csv;
    ASSERT_EQ(back.rows.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      GoodsRow want = rows[i];
      want.line = static_cast<int>(i) + 2;
      // Without the discount columns these four amounts are not in the file and read back as 0;
      // the sales totals are written either way.
      if (!discounts) want.discountSale = want.markupSale = want.discountPayout = want.markupPayout = 0;
      EXPECT_EQ(back.rows[i], want) << "row " << i << "\n" << csv;
    }
  }
}

TEST(GoodsFileText, CodePage1251BothWays) {
  std::string all;
  for (int b = 1; b < 256; ++b) {
    // 0x98 has no character in code page 1251. It would turn into U+FFFD, as the check further
    // down shows, and could not come back.
    if (b != 0x98) all += static_cast<char>(b);
  }
  const std::string utf8 = Cp1251ToUtf8(all);
  EXPECT_EQ(Utf8ToCp1251(utf8), all);
  // Code page 1251 has one byte for a character, so the number of characters in the UTF-8 text
  // equals the number of bytes before the conversion.
  EXPECT_EQ(Utf8Length(utf8), all.size());
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16(utf8)), utf8);
  EXPECT_EQ(Cp1251ToUtf8("\xCF\xF0\xE8\xE2\xB3\xF2 \xB9"), "Привіт №");
  EXPECT_EQ(Cp1251ToUtf8("\x98"), "\xEF\xBF\xBD");

  // Each text breaks a different rule of UTF-8: an overlong form, a surrogate, a sequence cut
  // short, a byte UTF-8 does not use, and a value above U+10FFFF. Decoding must fail outright and
  // not skip the bad bytes.
  const char* invalid[] = {"\xC0\x80", "\xED\xA0\x80", "\xE2\x82", "\xFF", "\xF4\x90\x80\x80"};
  for (const char* text : invalid) {
    EXPECT_FALSE(DecodeUtf8(text)) << text;
    EXPECT_FALSE(Utf8ToCp1251(text)) << text;
  }
  EXPECT_FALSE(Utf8ToCp1251("€ ok ✓"));  // the euro sign is there, the check mark is not
  // This character lies beyond U+FFFF and takes two UTF-16 units, which have to be joined again on
  // the way back.
  EXPECT_EQ(Utf16ToUtf8(Utf8ToUtf16("😀")), "😀");
}

}  // namespace

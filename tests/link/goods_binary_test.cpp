// The goods exports on models 700.01 and 800.02 through the real serial
// path to a simulated register: the bytes that reach it, what it keeps,
// what comes back to the caller and the reports of failures.
#include <algorithm>
#include <cmath>
#include <optional>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "link/families/binary/records.h"
#include "link/families/ecr700_01/ecr700_01.h"
#include "link/families/ecr800_02/ecr800_02.h"
#include "link/link.h"
#include "platform/codepage.h"
#include "platform/host.h"
#include "sim/binary_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::BinaryFault;
using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvosim::Bytes;
using ekvosim::GoodsBase;
using ekvosim::SimArticle;
using ekvotest::Bstr;
using Lines = std::vector<std::string>;

// The number also stands in many of the expected call lines below, as in "Dell700_01 (4, 38400)",
// so a change here has to be carried into those texts.
constexpr int32_t kPort = 4;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Closes the error reports that are compared line by line. The count of 37 has to match exactly,
// because the comparison covers the whole list of lines.
const std::string kUnderscores(37, '_');

std::u16string u16(const std::string& utf8) { return ekvo::platform::utf8ToUtf16(utf8); }
std::string cp1251(const std::string& utf8) { return ekvo::platform::utf8ToCp1251(utf8); }

// Gives the low `width` bytes of the value, least significant first, and drops the rest: le(450,
// 4) is C2 01 00 00, since 450 is 0x1C2. Width must not exceed 8, because a shift by 64 bits or
// more is undefined.
Bytes le(uint64_t value, size_t width) {
  Bytes out;
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return out;
}
// Joins the fields of an expected command in the order given. A braced part such as {2} is a byte
// string holding the one byte 2, not a string of two bytes, so single-byte fields can be written
// in place.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const std::string& cp1251Text) { return Bytes(cp1251Text.begin(), cp1251Text.end()); }
// Takes text that is already in code page 1251, where a character is one byte, so that `width`
// counts characters. With UTF-8 input the Cyrillic letters would count double and the blanks would
// come out short. A text longer than `width` is cut.
Bytes padded(const std::string& cp1251Text, size_t width) {
  std::string t = cp1251Text;
  t.resize(width, ' ');
  return text(t);
}

// Builds a fault that replaces just the result byte. Once pushed, it is used up by the next
// command that reaches the register, so a call refused before sending leaves it waiting for the
// call after it.
BinaryFault refusedWith(uint8_t result) {
  BinaryFault f;
  f.result = result;
  return f;
}

// The arguments of SetGoods and LoadGds700_01, UTF-8 texts.
struct Article {
  // The cases set single fields with designated initializers, which must follow the declaration
  // order here, so the fields cannot be reordered freely. The defaults make up the plain bread
  // record: price 4.5 goes out as 450, quantity 10 as 10000, and tax group 1 gives the flag byte
  // 08.
  int32_t artic = 1;
  std::string code = "4820000000001";
  std::string name = "Хлеб";
  double price = 4.5;
  double quantity = 10;
  int32_t dep = 2;
  int32_t tax = 1;
  uint32_t sale1 = 0;
};

// The two strings live in locals so that the pointers handed to the export stay valid for the
// whole call.
uint8_t setGoods(const Article& a) {
  Bstr code(u16(a.code)), name(u16(a.name));
  return SetGoods(a.artic, code.get(), name.get(), a.price, a.quantity, a.dep, a.tax, a.sale1);
}
uint8_t loadGoods(const Article& a, bool next) {
  Bstr code(u16(a.code)), name(u16(a.name));
  return LoadGds700_01(a.artic, code.get(), name.get(), a.price, a.quantity, a.dep, a.tax, a.sale1, next ? 1 : 0);
}

// Every output of GetGoods, GetGoodsDM and ArtCode700_01, with marks in
// place so that an output left alone shows.
struct Read {
  int32_t artic = -7;
  Bstr code, name;
  double price = -7, quantity = -7;
  int32_t dep = -7, tax = -7;
  double qntSale = -7, sumSale = -7, qntPaid = -7, sumPaid = -7;
  // These outputs are unsigned bytes and cannot hold -7, so 7 is the mark. It differs from the
  // values 0 and 1 that the tests expect in the flags.
  uint8_t sale1 = 7, weight = 7, ctrlRest = 7;
  double discSale = -7, markSale = -7, discPaid = -7, markPaid = -7;

  // The number travels as text here, which lets the tests pass blanks, an empty text or letters.
  // The discount sums and the two look-up flags are no arguments of this export and keep their
  // marks.
  uint8_t getGoods(const std::string& number, bool next) {
    Bstr n(u16(number));
    return GetGoods(n.get(), next ? 1 : 0, &artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &qntSale,
                    &sumSale, &qntPaid, &sumPaid, &sale1);
  }
  uint8_t getGoodsDM(int32_t number, bool next) {
    return GetGoodsDM(number, next ? 1 : 0, &artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &qntSale,
                      &sumSale, &qntPaid, &sumPaid, &sale1, &discSale, &markSale, &discPaid, &markPaid);
  }
  // The article number and the code are inputs as well as outputs, so both marks are overwritten
  // before the call. After a failed look-up they are therefore compared with the inputs, not with
  // the marks.
  uint8_t artCode(int32_t inArtic, const std::string& inCode) {
    artic = inArtic;
    // The old string has to be freed before the slot is filled again, or it would leak. Freeing a
    // null string does nothing, so a fresh Read passes through here as well.
    SysFreeString(*code.out());  // a code left from an earlier look-up
    *code.out() = SysAllocString(u16(inCode).c_str());
    return ArtCode700_01(&artic, code.out(), name.out(), &price, &quantity, &dep, &tax, &qntSale, &sumSale, &qntPaid,
                         &sumPaid, &discSale, &markSale, &discPaid, &markPaid, &weight, &sale1, &ctrlRest);
  }
  // Compares the outputs that GetGoods fills. It serves the calls that take their number by value;
  // after artCode it cannot hold, because that method puts its own inputs into artic and code.
  bool untouched() const {
    return artic == -7 && code.str().empty() && name.str().empty() && price == -7 && quantity == -7 && dep == -7 &&
           tax == -7 && qntSale == -7 && sumSale == -7 && qntPaid == -7 && sumPaid == -7 && sale1 == 7;
  }
};

// A goods-base article as the simulated register keeps it.
SimArticle stored(int32_t artic, uint64_t code, const std::string& utf8Name, size_t nameWidth, int64_t price,
                  int64_t quantity, int32_t dep, int32_t tax) {
  SimArticle a;
  a.artic = artic;
  a.code = code;
  a.name = cp1251(utf8Name);
  // Padding follows the conversion, so `nameWidth` counts characters. Model 700.01 keeps 22 and
  // model 800.02 keeps 20. Price and the sums are in hundredths and quantities in thousandths, so
  // 450 and 10000 mean 4.50 and 10.
  a.name.resize(nameWidth, ' ');
  a.price = price;
  a.quantity = quantity;
  a.dep = dep;
  a.taxGroup = tax;
  return a;
}

// Holds one simulated register and one link session at a time. A test calls open() for its model,
// sets up the goods base or pushes faults, makes the export call, then compares commands(),
// errCode() and the report.
class BinaryGoods : public ekvotest::LinkTest {
 protected:
  void TearDown() override {
    // The handler may hold a pointer to messages_, a member of this fixture, so it has to be
    // removed before the fixture is destroyed.
    ekvo::platform::setMessageHandler(nullptr, nullptr);
    sim_.reset();
    LinkTest::TearDown();
  }

  void open(BinaryModel model, int32_t rate = 38400, int16_t password = 0) {
    // A test may call this several times to change the model. The old simulator goes first and the
    // link returns to its load state, so no cursor, error code or session is carried over from the
    // previous round.
    sim_.reset();
    ekvo::resetLinkToLoadState();
    reg_ = std::make_shared<BinaryRegister>(model);
    // Set before the session opens. On model 800.02 the password shows up in the typed commands:
    // 1234 gives "617=1234=...", while with 0 the field is left out and the code follows at once.
    reg_->setPassword(password);
    sim_ = startSimulator(kPort, reg_);
    const bool ecr700 = model == BinaryModel::Ecr700_01;
    ASSERT_EQ(openSes(kPort, rate, ecr700 ? u"700.01" : u"800.02", ecr700 ? u"7101" : u"8201"), 1);
    ekvo::link().DecimalSeparator = ',';
    // Drops the frames exchanged while the session was opened, so that commands() begins with the
    // first call of the test.
    mark();
  }
  // Only the frames from here on count.
  void mark() { framesBefore_ = reg_->frames().size(); }
  // Returns just the command bytes of the frames since the last mark(). Comparing the whole list
  // with the expected one checks content, order and number of commands together, so an extra
  // exchange fails the test too.
  std::vector<Bytes> commands() const {
    std::vector<Bytes> out;
    const auto frames = reg_->frames();
    for (size_t i = framesBefore_; i < frames.size(); ++i) out.push_back(frames[i].command);
    return out;
  }
  // The lambda captures nothing, because it has to convert to a plain function pointer. The list
  // it appends to reaches it through the context argument instead.
  void captureMessages() {
    ekvo::platform::setMessageHandler(
        [](const char* t, void* context) { static_cast<Lines*>(context)->push_back(t); }, &messages_);
  }
  int32_t errCode() const { return ekvo::link().errors.ErrCode; }
  // The report in the last-error file: title, " ", call line, " ", then the
  // description's lines.
  void expectReport(const std::string& title, const std::string& callLine, const Lines& description) {
    // This is the long form, with a title and a call line, written by the routine that does the
    // work. Refusals made earlier by the export itself have a shorter form without the blank
    // lines, and the tests compare those directly.
    Lines expected{title, " ", callLine, " "};
    expected.insert(expected.end(), description.begin(), description.end());
    expected.push_back(kUnderscores);
    EXPECT_EQ(lastErrorLines(), expected);
  }

  std::shared_ptr<BinaryRegister> reg_;
  std::unique_ptr<ekvosim::Simulator> sim_;
  size_t framesBefore_ = 0;
  Lines messages_;
};

// The two families differ in layout for the same error: the 700.01 text indents the code line by
// four blanks and the 800.02 text does not. Each report has to be compared with the list of its
// own family.
const Lines kArgs401 = {"ТИП ОШИБКИ  - ошибки прикладного ПО:", "    401 - Заданы неверные параметры для функции"};
const Lines kArgs401_800 = {"ТИП ОШИБКИ  - ошибки прикладного ПО:", "401 - Заданы неверные параметры для функции"};

// ---- checks before anything is sent

TEST_F(BinaryGoods, GoodsCodeOrNumberThatIsNoIntegerIsRefusedBeforeTheSessionTest) {
  // The register is started without open(), because open() would also open the session, and
  // several cases depend on there being none.
  reg_ = std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01);
  sim_ = startSimulator(kPort, reg_);
  struct Case {
    std::function<uint8_t()> call;
    int32_t code;
    std::string header;
  };
  // The order of the checks shows in the codes. A text that is no integer, or one too large for a
  // 64-bit integer, gives 401 even without a session. A blank or empty text counts as valid and
  // gets as far as the session test, which gives 403.
  const Case cases[] = {
      {[] { return setGoods(Article{.code = "abc"}); }, 401, "Функция SetGoods   ОШИБКИ:"},
      {[] { return setGoods(Article{.code = "12 3"}); }, 401, "Функция SetGoods   ОШИБКИ:"},
      {[] { return setGoods(Article{.code = "99999999999999999999"}); }, 401, "Функция SetGoods   ОШИБКИ:"},
      {[] { return Read{}.getGoods("x", false); }, 401, "Функция GetGoods   ОШИБКИ:"},
      // A valid code goes on to the session test.
      {[] { return setGoods(Article{.code = "  "}); }, 403, "Функция SetGoods   ОШИБКИ:"},
      {[] { return Read{}.getGoods("", false); }, 403, "Функция GetGoods   ОШИБКИ:"},
      {[] { return Read{}.getGoodsDM(1, false); }, 403, "Функция GetGoodsDM   ОШИБКИ:"},
      {[] { return DellAllGds(); }, 403, "Функция DellAllGds   ОШИБКИ:"},
      {[] { return loadGoods(Article{}, false); }, 403, "Функция LoadGds700_01   ОШИБКИ:"},
  };
  for (const Case& c : cases) {
    ekvo::link().session.GoodsCursor = 3;
    EXPECT_EQ(c.call(), 0) << c.header;
    EXPECT_EQ(errCode(), c.code) << c.header;
    const std::string codeLine = c.code == 401 ? "    401 - Заданы неверные параметры для функции"
                                               : "    403 - Не открыт сеанс работы с ЭККА";
    EXPECT_EQ(lastErrorLines(), (Lines{c.header, "ТИП ОШИБКИ  - ошибки прикладного ПО:", codeLine, kUnderscores}));
  }
  // The look-up makes no session test, but without a session it has no
  // port to speak to.
  Read r;
  EXPECT_EQ(r.artCode(5, ""), 0);
  EXPECT_EQ(errCode(), 401);
  expectReport("Ошибки при \"Чтении данных из ЭККА о товаре\":", "ArtCode700_01 (5, )", kArgs401);
  // Covers the whole test: neither the cases above nor the look-up sent a single byte to the line.
  EXPECT_TRUE(sim_->fromLink().empty());
}

TEST_F(BinaryGoods, ExportsResetTheReadPositionExceptTheReads) {
  open(BinaryModel::Ecr700_01);
  reg_->setGoods([] {
    GoodsBase b;
    b.put(5, stored(5, 77, "Чай", 22, 100, 1000, 1, 1));
    return b;
  }());
  struct Case {
    std::function<void()> call;
    int32_t cursor;
  };
  const Case cases[] = {
      {[] { setGoods(Article{}); }, 0},
      {[] { DellAllGds(); }, 0},
      {[] { loadGoods(Article{}, false); }, 0},
      {[] { Read{}.artCode(5, ""); }, 0},
      {[] { Read{}.getGoods("1", false); }, 9},
      {[] { Read{}.getGoodsDM(1, false); }, 9},
  };
  for (const Case& c : cases) {
    // The value 9 is set anew before each call and is one that no case would produce by itself, so
    // 0 afterwards means the export reset the cursor and 9 means it left it alone. Whether the
    // call itself succeeds does not matter here.
    ekvo::link().session.GoodsCursor = 9;
    c.call();
    EXPECT_EQ(ekvo::link().session.GoodsCursor, c.cursor);
  }
}

// ---- SetGoods on model 700.01

TEST_F(BinaryGoods, SetGoodsOn700_01SendsTheRecordOrRefusesTheArguments) {
  open(BinaryModel::Ecr700_01);
  const std::string bread = cp1251("Хлеб");
  // The layout is command, article (3 bytes), code (6), name (22), price in hundredths (4),
  // department (1), flags (1) and quantity in thousandths (4). The flag byte is 08 plus the tax
  // group less one, plus 40 for a single sale: tax 3 with single sale gives 08 + 02 + 40 = 4A.
  const Bytes breadRecord = cat({{'1'}, le(1, 3), le(4820000000001, 6), padded(bread, 22), le(450, 4), {2},
                                 {0x08}, le(10000, 4)});
  struct Case {
    std::string what;
    Article article;
    Bytes record;  // empty: refused with 401, nothing sent
  };
  const std::string name22(22, 'N');
  // Amounts must come out whole in the register's unit: 12.345 would be 1234.5 hundredths and
  // 0.0005 half a thousandth, so both are refused. The upper limit is 0x7FFFFFFF units, so
  // 21474836.47 passes and 21474836.48 does not. Article and department, by contrast, are cut:
  // 2^24 + 1 and 257 both become 1.
  const Case cases[] = {
      {"plain", Article{}, breadRecord},
      {"price 12.5 as 1250 kopecks", Article{.price = 12.5},
       cat({{'1'}, le(1, 3), le(4820000000001, 6), padded(bread, 22), le(1250, 4), {2}, {0x08}, le(10000, 4)})},
      {"blank code is 0", Article{.code = "   "},
       cat({{'1'}, le(1, 3), le(0, 6), padded(bread, 22), le(450, 4), {2}, {0x08}, le(10000, 4)})},
      {"tax 3, single sale: flags 4A", Article{.tax = 3, .sale1 = 0x101},
       cat({{'1'}, le(1, 3), le(4820000000001, 6), padded(bread, 22), le(450, 4), {2}, {0x4A}, le(10000, 4)})},
      {"only the low byte of Sale1 counts", Article{.sale1 = 0x100}, breadRecord},
      {"article and department cut to their bytes", Article{.artic = (1 << 24) + 1, .dep = 257},
       cat({{'1'}, le(1, 3), le(4820000000001, 6), padded(bread, 22), le(450, 4), {1}, {0x08}, le(10000, 4)})},
      {"22-character name unpadded", Article{.name = name22},
       cat({{'1'}, le(1, 3), le(4820000000001, 6), text(name22), le(450, 4), {2}, {0x08}, le(10000, 4)})},
      {"dotted I replaced, Ї kept", Article{.name = "Їжак Ірис і ї"},
       cat({{'1'}, le(1, 3), le(4820000000001, 6), padded(cp1251("Їжак Iрис i ї"), 22), le(450, 4), {2}, {0x08},
            le(10000, 4)})},
      {"a character 1251 lacks becomes ?", Article{.name = "€✓😀x"},
       cat({{'1'}, le(1, 3), le(4820000000001, 6), padded(cp1251("€??x"), 22), le(450, 4), {2}, {0x08},
            le(10000, 4)})},
      {"largest price and quantity", Article{.price = 21474836.47, .quantity = 2147483.647},
       cat({{'1'}, le(1, 3), le(4820000000001, 6), padded(bread, 22), le(0x7FFFFFFF, 4), {2}, {0x08},
            le(0x7FFFFFFF, 4)})},
      {"price 12.345", Article{.price = 12.345}, {}},
      {"quantity 0.0005", Article{.quantity = 0.0005}, {}},
      {"price above the largest", Article{.price = 21474836.48}, {}},
      {"tax group 0", Article{.tax = 0}, {}},
      {"tax group 7", Article{.tax = 7}, {}},
      {"23-character name", Article{.name = std::string(23, 'N')}, {}},
      {"23 Cyrillic characters", Article{.name = "ЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖЖ"}, {}},
      {"negative article", Article{.artic = -1}, {}},
      {"negative code", Article{.code = "-5"}, {}},
      {"negative price", Article{.price = -0.01}, {}},
      {"negative quantity", Article{.quantity = -1}, {}},
      {"NaN price", Article{.price = kNaN}, {}},
      {"infinite price", Article{.price = kInf}, {}},
      {"NaN quantity", Article{.quantity = kNaN}, {}},
      {"infinite quantity", Article{.quantity = kInf}, {}},
  };
  for (const Case& c : cases) {
    mark();
    const bool ok = setGoods(c.article) != 0;
    // An empty expected record doubles as the sign of a refusal, so the same field decides the
    // return value, the error code and whether a command may appear.
    EXPECT_EQ(ok, !c.record.empty()) << c.what;
    if (c.record.empty()) {
      EXPECT_EQ(errCode(), 401) << c.what;
      EXPECT_TRUE(commands().empty()) << c.what;
    } else {
      // A success has to clear the code as well, since an earlier case of the loop may have left
      // 401 behind.
      EXPECT_EQ(errCode(), 0) << c.what;
      EXPECT_EQ(commands(), std::vector<Bytes>{c.record}) << c.what;
    }
  }
}

TEST_F(BinaryGoods, SetGoodsReportsOn700_01) {
  open(BinaryModel::Ecr700_01);
  EXPECT_EQ(setGoods(Article{.artic = 5, .price = 12.345, .quantity = 1.5, .dep = 3, .tax = 2, .sale1 = 1}), 0);
  expectReport("Ошибки при \"Программирование товара\":",
               "SetGds700_01 (4, 38400, 5, 4820000000001, Хлеб, 12,345, 1,5, 3, 2, весовой, одиночная, нет контроля "
               "остатка)",
               kArgs401);

  // The fault is pushed before the call with the NaN price on purpose. That call is refused
  // without sending anything, so the fault is still waiting when the valid call arrives and gets
  // 54.
  reg_->pushFault(refusedWith(54));
  EXPECT_EQ(setGoods(Article{.price = kNaN}), 0);
  EXPECT_EQ(setGoods(Article{}), 0);
  EXPECT_EQ(errCode(), 54);
  EXPECT_EQ(lastErr(), "54");
  expectReport("Ошибки при \"Программирование товара\":",
               "SetGds700_01 (4, 38400, 1, 4820000000001, Хлеб, 4,5, 10, 2, 1, весовой, не одиночная, нет контроля "
               "остатка)",
               {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
                "54 - Изменения товара запрещены до проведения 503 и 501 отчетов"});
  EXPECT_TRUE(reg_->goods().empty());
  // One programming command for the three calls so far: the calls with price 12.345 and with NaN
  // stopped before the line, and only the last one reached the register.
  EXPECT_EQ(reg_->commandCount('1'), 1);

  // The routine takes only the rates of its family.
  EXPECT_FALSE(ekvo::SetGds700_01(ekvo::link(), kPort, 115200, 1, 1, "x", 1, 1, 1, 1, true, false, false));
  EXPECT_EQ(errCode(), 401);
  EXPECT_EQ(reg_->commandCount('1'), 1);
}

// ---- SetGoods on model 800.02

TEST_F(BinaryGoods, SetGoodsOn800_02TypesTheTaxGroupAfterTheRecord) {
  open(BinaryModel::Ecr800_02, 115200, 1234);
  // The layout here is command, code (6 bytes), name (20), price (4), quantity (4), tax group and
  // a closing 0. There is no place for article number or department, so the 77 and 9 set below do
  // not appear, and the last byte stays 0 although sale1 is 1.
  auto record = [&](int tax) {
    return cat({{'3'}, le(4820000000001, 6), padded(cp1251("Молоко Iванiвське"), 20), le(1999, 4), le(500, 4),
                {static_cast<uint8_t>(tax)}, {0}});
  };
  Article a{.artic = 77, .code = "4820000000001", .name = "Молоко Іванівське", .price = 19.99, .quantity = 0.5,
            .dep = 9, .tax = 1, .sale1 = 1};
  EXPECT_EQ(setGoods(a), 1);
  EXPECT_EQ(commands(), std::vector<Bytes>{record(1)});

  mark();
  // Group 1 above needed nothing but the record. Any other group used in these tests is also typed
  // on the register's keyboard after the record.
  a.tax = 2;
  EXPECT_EQ(setGoods(a), 1);
  std::vector<Bytes> expected{record(2)};
  // Each key travels as its own command, '<' and the character. The text has 30 characters, so the
  // call takes 31 commands with the record: the command number, the password, the code, the tax
  // group and the closing X.
  for (char c : std::string("617=1234=4820000000001=====2=X")) expected.push_back(Bytes{'<', uint8_t(c)});
  EXPECT_EQ(commands(), expected);
  // The base is kept in a local because find() gives a pointer into it, which is used in the lines
  // that follow.
  const GoodsBase base = reg_->goods();
  const SimArticle* kept = base.find(4820000000001);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->taxGroup, 2);
  EXPECT_EQ(text(kept->name), padded(cp1251("Молоко Iванiвське"), 20));

  // 21 characters are more than the register's name takes.
  mark();
  a.name = std::string(21, 'M');
  EXPECT_EQ(setGoods(a), 0);
  EXPECT_EQ(errCode(), 401);
  EXPECT_TRUE(commands().empty());
  expectReport("Ошибки при \"Программирование товара\":",
               "SetGds800_02 (4, 115200, 4820000000001, " + a.name + ", 19,99, 0,5, 2, нет контроля остатка)",
               kArgs401_800);
}

TEST_F(BinaryGoods, ARefusedTaxGroupKeyStopsTheTypingAndLeavesTheArticle) {
  open(BinaryModel::Ecr800_02);
  captureMessages();
  // Key answers are used in order, one for each typed key, and the record does not take one. The
  // empty answer leaves the first key to be accepted as usual, so the refusal falls on the second.
  reg_->pushKeyAnswer({});
  reg_->pushKeyAnswer({0x1A, 0xF0});
  EXPECT_EQ(setGoods(Article{.code = "42", .tax = 3}), 0);
  // The call returns 0 while the error code stays 0. A refused key shows itself through the
  // message and the written report, so a caller cannot rely on the code alone here.
  EXPECT_EQ(errCode(), 0);
  // The record and two keys: "6" accepted, "1" refused.
  EXPECT_EQ(commands().size(), 3u);
  EXPECT_EQ(messages_, Lines{"Ошибка клавиатурной команды = 1:?0"});
  expectReport("Ошибки при выполнении \"Клавиатурной команды\":", "Board800_02 (4, 38400, 617=42=====3=X)",
               {"ТИП ОШИБКИ  - непонятный тип ошибки"});
  // The record was programmed before the typing began and is not taken back, so the article stays
  // in the base with its price of 4.50 even though the call failed.
  const GoodsBase base = reg_->goods();
  const SimArticle* kept = base.find(42);
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->price, 450);
}

// ---- DellAllGds

TEST_F(BinaryGoods, DellAllGdsSendsTheFamilysCommand) {
  struct Case {
    BinaryModel model;
    Bytes command;
  };
  // Model 700.01 has a command without arguments. Model 800.02 deletes a range of codes, both
  // limits in 6 bytes with the lowest first: 1, then 9999999999999, which is 0x09184E729FFF and so
  // goes out as FF 9F 72 4E 18 09.
  const Case cases[] = {
      {BinaryModel::Ecr700_01, {0x38}},
      {BinaryModel::Ecr800_02, {0x32, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x9F, 0x72, 0x4E, 0x18, 0x09}},
  };
  for (const Case& c : cases) {
    open(c.model);
    GoodsBase base;
    base.put(3, stored(3, 3, "x", 20, 1, 1, 1, 1));
    reg_->setGoods(base);
    EXPECT_EQ(DellAllGds(), 1);
    EXPECT_EQ(commands(), std::vector<Bytes>{c.command});
    EXPECT_TRUE(reg_->goods().empty());
  }
}

TEST_F(BinaryGoods, DellAllGdsRefusedByTheRegister) {
  struct Case {
    BinaryModel model;
    uint8_t result;
    std::string title;
    std::string callLine;
    Lines description;
  };
  const Case cases[] = {
      {BinaryModel::Ecr700_01, 55, "Ошибки при \"Удалении данных из ЭККА о товарах\":", "Dell700_01 (4, 38400)",
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
        "55 - Невозможно стереть базу данных: есть товары, требующие отчета"}},
      {BinaryModel::Ecr800_02, 9, "Ошибки при \"Удалении товаров из ЭККА\":",
       "Dell800_02 (4, 38400, 1, 9999999999999)",
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
        "9 - команда запрещена, если не выдан Z-отчет по товарам"}},
  };
  for (const Case& c : cases) {
    open(c.model);
    GoodsBase base;
    base.put(3, stored(3, 3, "x", 20, 1, 1, 1, 1));
    reg_->setGoods(base);
    // The fault replaces the answer to the deletion, and the command is not carried out: the
    // article put in above has to be there afterwards. The two models use different result codes
    // and wordings for goods that still need a report.
    reg_->pushFault(refusedWith(c.result));
    EXPECT_EQ(DellAllGds(), 0);
    EXPECT_EQ(errCode(), c.result);
    EXPECT_EQ(reg_->goods().size(), 1u);
    expectReport(c.title, c.callLine, c.description);
  }
}

// ---- GetGoods and GetGoodsDM on model 700.01

TEST_F(BinaryGoods, GetGoodsOn700_01SendsTheNumberMinusOne) {
  open(BinaryModel::Ecr700_01);
  GoodsBase base;
  for (int32_t n = 1; n <= 6; ++n) base.put(n, stored(n, 100 + n, "A", 22, n, n, 1, 1));
  struct Case {
    std::string number;
    bool next;
    Bytes request;
  };
  // The request carries the number less one in two bytes, so " 5 " becomes 4. An empty text and 0
  // are both sent as 0, not as -1. For 70000 the value 69999 is cut to its low 16 bits, 6F 11. A
  // next read keeps the same two bytes but has 00 in place of the command '3'.
  const Case cases[] = {
      {"", false, {'3', 0, 0}},
      {"0", false, {'3', 0, 0}},
      {" 5 ", false, {'3', 4, 0}},
      {"70000", false, {'3', 0x6F, 0x11}},  // 69999 = 0x1116F
      {"2", true, {0x00, 1, 0}},
  };
  for (const Case& c : cases) {
    reg_->setGoods(base);  // no read position: a next read starts at the number
    mark();
    Read r;
    const uint8_t ok = r.getGoods(c.number, c.next);
    EXPECT_EQ(commands(), std::vector<Bytes>{c.request}) << c.number;
    // 70000 lies beyond the six articles: no data.
    EXPECT_EQ(ok, c.number == "70000" ? 0 : 1) << c.number;
  }
  mark();
  Read dm;
  // GetGoodsDM sends the same requests as GetGoods, with the same handling of 0 and the same step
  // down by one: 3 goes out as 2.
  EXPECT_EQ(dm.getGoodsDM(0, false), 1);
  EXPECT_EQ(dm.getGoodsDM(3, true), 1);
  EXPECT_EQ(commands(), (std::vector<Bytes>{{'3', 0, 0}, {0x00, 2, 0}}));
}

TEST_F(BinaryGoods, GetGoodsOn700_01GivesEveryFieldOfTheRecord) {
  open(BinaryModel::Ecr700_01);
  // The article and code fill their 3 and 6 bytes with different values, so swapped or lost bytes
  // show. The amounts cover negative numbers and, with 12345678901 sold, a sum that does not fit
  // into 32 bits.
  SimArticle a = stored(0x123456, 0xA1B2C3D4E5F6, "Сир «Ї»", 22, -250, 1234567, 200, 5);
  a.weighed = true;
  a.singleSale = true;
  a.stockControl = true;
  a.soldQty = 1500;
  a.soldSum = 12345678901;
  a.paidQty = -250;
  a.paidSum = -99;
  a.markupSale = 11;
  a.discountSale = 22;
  a.markupPayout = 33;
  a.discountPayout = 44;
  GoodsBase base;
  base.put(static_cast<uint64_t>(a.artic), a);
  reg_->setGoods(base);

  // Bytes after the record, as long as they fit, are not the caller's.
  BinaryFault longer;
  // The record has 81 bytes, and 11 more make 92, exactly the 90 + 2 the read takes. One more byte
  // is the over-long answer in FailedReadsOn700_01LeaveTheOutputs.
  longer.extraData = Bytes(11, 0xFF);
  reg_->pushFault(longer);
  Read r;
  // The number is a position in the base, not the article number: 1 finds this article although it
  // is stored under 0x123456.
  ASSERT_EQ(r.getGoodsDM(1, false), 1);
  EXPECT_EQ(r.artic, 0x123456);
  EXPECT_EQ(r.code.utf8(), std::to_string(0xA1B2C3D4E5F6));
  // The padding of the register comes back to the caller untrimmed: 7 characters and 15 blanks
  // make the 22 of the name field.
  EXPECT_EQ(r.name.utf8(), "Сир «Ї»" + std::string(15, ' '));
  EXPECT_EQ(r.price, -2.5);
  EXPECT_EQ(r.quantity, 1234.567);
  EXPECT_EQ(r.dep, 200);
  EXPECT_EQ(r.tax, 5);
  EXPECT_EQ(r.qntSale, 1.5);
  EXPECT_EQ(r.sumSale, 123456789.01);
  EXPECT_EQ(r.qntPaid, -0.25);
  EXPECT_EQ(r.sumPaid, -0.99);
  EXPECT_EQ(r.sale1, 1);
  // The four discount and markup sums are all different, 11 to 44, so that outputs in the wrong
  // order would be noticed.
  EXPECT_EQ(r.markSale, 0.11);
  EXPECT_EQ(r.discSale, 0.22);
  EXPECT_EQ(r.markPaid, 0.33);
  EXPECT_EQ(r.discPaid, 0.44);

  // The same article through the look-up, with the three flags.
  Read l;
  ASSERT_EQ(l.artCode(0x123456, "abc"), 0);  // a code text that is no number is refused
  EXPECT_EQ(errCode(), 401);
  ASSERT_EQ(l.artCode(0x123456, "0"), 1);
  EXPECT_EQ(l.code.utf8(), std::to_string(0xA1B2C3D4E5F6));
  EXPECT_EQ(l.name.utf8(), r.name.utf8());
  EXPECT_EQ(l.weight, 1);
  EXPECT_EQ(l.sale1, 1);
  EXPECT_EQ(l.ctrlRest, 1);
  EXPECT_EQ(l.discPaid, 0.44);
}

TEST_F(BinaryGoods, FailedReadsOn700_01LeaveTheOutputs) {
  open(BinaryModel::Ecr700_01);
  GoodsBase base;
  base.put(1, stored(1, 1, "A", 22, 1, 1, 1, 1));
  reg_->setGoods(base);
  struct Case {
    std::string what;
    std::function<uint8_t(Read&)> call;
    std::optional<BinaryFault> fault;
    int32_t code;
    std::string callLine;
    Lines description;
  };
  BinaryFault shortRecord;
  shortRecord.data = Bytes(80, 0);
  BinaryFault overLong;
  overLong.extraData = Bytes(12, 0x33);  // 93 bytes: more than the 90 + 2 the read takes
  // The call line prints the number already lowered by one, so "2" shows as 1 and "1" as 0, but
  // the refused -1 is printed as it was given. The first and last cases need no fault: the
  // register or the argument check refuses by itself.
  const Case cases[] = {
      {"past the last article", [](Read& r) { return r.getGoods("2", false); }, std::nullopt, 1,
       "GetGds700_01 (4, 38400, 1, первый товар)",
       {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
        "1 - нет блоков данных в ЭККА"}},
      {"a record one byte short", [](Read& r) { return r.getGoods("1", true); }, shortRecord, 507,
       "GetGds700_01 (4, 38400, 0, следующий товар)",
       {"ТИП ОШИБКИ  - ошибки обмена данными:", "    507 - Ошибка в/вывода при чтении данных из ЭККА"}},
      {"an over-long answer", [](Read& r) { return r.getGoods("1", false); }, overLong, 511,
       "GetGds700_01 (4, 38400, 0, первый товар)",
       {"ТИП ОШИБКИ  - ошибки обмена данными:", "    511 - Переполнился буфер приема данных из ЭККА"}},
      {"negative number", [](Read& r) { return r.getGoodsDM(-1, false); }, std::nullopt, 401,
       "GetGds700_01 (4, 38400, -1, первый товар)", kArgs401},
  };
  for (const Case& c : cases) {
    if (c.fault) reg_->pushFault(*c.fault);
    Read r;
    EXPECT_EQ(c.call(r), 0) << c.what;
    EXPECT_EQ(errCode(), c.code) << c.what;
    // A failed read must not write anything, not even part of a record that arrived too short or
    // too long.
    EXPECT_TRUE(r.untouched()) << c.what;
    expectReport("Ошибки при \"Чтении из ЭККА данных о продажах/выплатах:\"", c.callLine, c.description);
  }
}

TEST_F(BinaryGoods, GetGoodsDMIsRefusedWithoutDiscountData) {
  open(BinaryModel::Ecr800_02);
  Read r;
  EXPECT_EQ(r.getGoodsDM(1, false), 0);
  EXPECT_EQ(errCode(), 405);
  EXPECT_EQ(lastErrorLines(),
            (Lines{"Функция GetGoodsDM   ОШИБКИ:", "ТИП ОШИБКИ  - ошибки прикладного ПО:",
                   "    405 - Для этой версии ЭККА функция недействительна", kUnderscores}));
  EXPECT_TRUE(r.untouched());
  EXPECT_TRUE(commands().empty());
}

// On the keyboard-command models a price is typed as text: "NAN" or "INF"
// must never reach the register.
TEST_F(BinaryGoods, SetGoodsRefusesNonFiniteAmountsOnKeyboardModels) {
  ekvo::Session& s = ekvo::link().session;
  s.Model = "800.01";
  s.Version = "8102";
  for (const Article& a : {Article{.price = kNaN}, Article{.price = -kInf}, Article{.quantity = kInf}}) {
    // The export itself makes this check, since the session fields were filled in by hand and no
    // simulator runs. The report therefore has the short form, headed by the name of the export.
    EXPECT_EQ(setGoods(a), 0);
    EXPECT_EQ(errCode(), 401);
    EXPECT_EQ(lastErrorLines(),
              (Lines{"Функция SetGoods   ОШИБКИ:", kArgs401[0], kArgs401[1], kUnderscores}));
  }
}

// Keyboard-command sessions set by hand, with no port: only the listed
// versions go on to the register's read-out.
TEST_F(BinaryGoods, GetGoodsDMOnKeyboardVersions) {
  struct Case {
    std::string model, version;
    bool refused;
  };
  const Case cases[] = {
      {"700.02", "7201", true}, {"700.02", "7202", false}, {"700.02", "1B", true},  {"700.03", "7301", true},
      {"800.01", "8103", false}, {"800.01", "72", true},   {"800.04", "8402", false}, {"800.04", "8401", true},
      {"800.05", "8502", false}, {"800.05", "8B", true},
  };
  for (const Case& c : cases) {
    ekvo::Session& s = ekvo::link().session;
    s.Model = c.model;
    s.Version = c.version;
    Read k;
    EXPECT_EQ(k.getGoodsDM(1, false), 0);
    // Without a port each of these calls returns 0, so the return value tells nothing. The
    // difference lies in the code: 405 means the version was turned away, and another code means
    // the call went further and failed later.
    EXPECT_EQ(errCode() == 405, c.refused) << c.model << " " << c.version;
    EXPECT_TRUE(k.untouched());
  }
}

// ---- GetGoods on model 800.02

class Goods800_02 : public BinaryGoods {
 protected:
  // Goods are stored under their code on this model, so article number and department are set to
  // 0. The second article has the next higher code, which lets a next read find it after the
  // first.
  void SetUp() override {
    BinaryGoods::SetUp();
    open(BinaryModel::Ecr800_02);
    SimArticle a = stored(0, 4820000000001, "Кефір", 20, 2590, 3000, 0, 4);
    a.stockControl = true;
    a.soldSum = 51800;
    a.soldQty = 2000;
    a.paidSum = 2590;
    a.paidQty = 1000;
    GoodsBase base;
    base.put(a.code, a);
    base.put(4820000000002, stored(0, 4820000000002, "Ряжанка", 20, 100, 1, 0, 1));
    reg_->setGoods(base);
  }
  // Expected commands for the first article: a read of the article and a read of its sales report,
  // each a command byte followed by the 6-byte code.
  static Bytes articleRead() { return cat({{'0'}, le(4820000000001, 6)}); }
  static Bytes reportRead() { return cat({{0x1C}, le(4820000000001, 6)}); }
};

TEST_F(Goods800_02, ReadsTheArticleItsReportAndTheArticleAgain) {
  Read r;
  ASSERT_EQ(r.getGoods("4820000000001", false), 1);
  EXPECT_EQ(commands(), (std::vector<Bytes>{articleRead(), reportRead(), articleRead()}));
  // The record carries no article number, so the output is the low 32 bits of the code:
  // 4820000000001 less 1122 times 2^32 leaves 1046693889.
  EXPECT_EQ(r.artic, static_cast<int32_t>(4820000000001 & 0xFFFFFFFF));
  EXPECT_EQ(r.code.utf8(), "4820000000001");
  EXPECT_EQ(r.name.utf8(), "Кефір" + std::string(15, ' '));
  EXPECT_EQ(r.price, 25.9);
  EXPECT_EQ(r.quantity, 3);
  EXPECT_EQ(r.dep, 0);
  EXPECT_EQ(r.tax, 4);
  EXPECT_EQ(r.sale1, 0);
  EXPECT_EQ(r.sumSale, 518);
  EXPECT_EQ(r.qntSale, 2);
  EXPECT_EQ(r.sumPaid, 25.9);
  EXPECT_EQ(r.qntPaid, 1);

  // The next article: a bare 00, then the report and the re-read by code.
  mark();
  // The empty number plays no part in a next read. The code for the report and for the second
  // article read comes from the record that was just received.
  Read n;
  ASSERT_EQ(n.getGoods("", true), 1);
  EXPECT_EQ(n.code.utf8(), "4820000000002");
  EXPECT_EQ(commands(), (std::vector<Bytes>{{0x00}, cat({{0x1C}, le(4820000000002, 6)}),
                                            cat({{'0'}, le(4820000000002, 6)})}));
  // Both articles have been read by now, so the register reports no more data, and the outputs
  // keep their marks.
  Read end;
  EXPECT_EQ(end.getGoods("", true), 0);
  EXPECT_EQ(errCode(), 1);
  EXPECT_TRUE(end.untouched());
}

TEST_F(Goods800_02, AReportOfAnotherCodeGivesNoSales) {
  // Faults are used in the order they were pushed, one for each command. The empty one lets the
  // article read pass unchanged, so the next falls on the report.
  reg_->pushFault({});
  BinaryFault other;
  // A report is the 6-byte code followed by four 4-byte amounts, 22 bytes in all. The code 999
  // does not match the article asked for, so the four amounts have to be dropped and come out as
  // 0, while the call still succeeds.
  other.data = cat({le(999, 6), le(100, 4), le(200, 4), le(300, 4), le(400, 4)});
  reg_->pushFault(other);
  Read r;
  EXPECT_EQ(r.getGoods("4820000000001", false), 1);
  EXPECT_EQ(errCode(), 0);
  EXPECT_EQ(r.price, 25.9);
  EXPECT_EQ(r.sumSale, 0);
  EXPECT_EQ(r.qntSale, 0);
  EXPECT_EQ(r.sumPaid, 0);
  EXPECT_EQ(r.qntPaid, 0);
  EXPECT_EQ(commands().size(), 3u);
}

TEST_F(Goods800_02, AFailingReportGivesTheArticleWithoutSales) {
  struct Case {
    std::string what;
    BinaryFault report;
    BinaryFault reread;
    int32_t code;
    std::string lastTitle;
  };
  BinaryFault shortReport;
  // One byte less than the 22 of a full report.
  shortReport.data = Bytes(21, 0);
  const Case cases[] = {
      {"report refused", refusedWith(10), {}, 10, "Ошибки при \"Чтении отчета по товару\":"},
      {"report one byte short", shortReport, {}, 507, "Ошибки при \"Чтении отчета по товару\":"},
      // The re-read fails too: its report is written, but the error code
      // stays the report's.
      {"re-read refused as well", refusedWith(10), refusedWith(7), 10,
       "Ошибки при \"Чтении данных из ЭККА о товаре\":"},
  };
  for (const Case& c : cases) {
    mark();
    // One fault for each of the three commands, in their order: the article read is left as it is,
    // then come the report and the repeated article read. An empty last fault lets the repeated
    // read succeed.
    reg_->pushFault({});
    reg_->pushFault(c.report);
    reg_->pushFault(c.reread);
    Read r;
    // The return value is 0, yet the outputs are filled: the article's own fields hold what was
    // read and the sales are 0. This differs from a failed article read, which leaves all the
    // marks in place.
    EXPECT_EQ(r.getGoods("4820000000001", false), 0) << c.what;
    EXPECT_EQ(errCode(), c.code) << c.what;
    EXPECT_EQ(r.code.utf8(), "4820000000001") << c.what;
    EXPECT_EQ(r.price, 25.9) << c.what;
    EXPECT_EQ(r.tax, 4) << c.what;
    EXPECT_EQ(r.sumSale, 0) << c.what;
    EXPECT_EQ(r.qntPaid, 0) << c.what;
    // The article is read again even after the report has failed, so the number of commands is
    // three in each case.
    EXPECT_EQ(commands().size(), 3u) << c.what;
    EXPECT_EQ(lastErrorLines().at(0), c.lastTitle) << c.what;
  }
  // The call lines of the two reads.
  const Lines daily = dailyLines();
  EXPECT_NE(std::find(daily.begin(), daily.end(), "GdsRep800_02 (4, 38400, 4820000000001, False)"), daily.end());
  EXPECT_NE(std::find(daily.begin(), daily.end(), "GetGds800_02 (4, 38400, 4820000000001, False"), daily.end());

  // The report's own report, whole, when only the report failed.
  reg_->pushFault({});
  reg_->pushFault(refusedWith(10));
  Read r;
  EXPECT_EQ(r.getGoods("4820000000001", false), 0);
  expectReport("Ошибки при \"Чтении отчета по товару\":", "GdsRep800_02 (4, 38400, 4820000000001, False)",
               {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
                "10 - товар с таким кодом не запрограммирован"});
}

TEST_F(Goods800_02, AnArticleThatFailsLeavesEverythingAlone) {
  BinaryFault shortArticle;
  shortArticle.data = Bytes(35, 0);
  reg_->pushFault(shortArticle);
  Read r;
  EXPECT_EQ(r.getGoods("4820000000001", false), 0);
  EXPECT_EQ(errCode(), 507);
  EXPECT_TRUE(r.untouched());
  // The article read comes first and its failure ends the call, so neither the report nor the
  // second read is sent.
  EXPECT_EQ(commands().size(), 1u);
  Read missing;
  EXPECT_EQ(missing.getGoods("5", false), 0);
  EXPECT_EQ(errCode(), 10);
  EXPECT_TRUE(missing.untouched());
  expectReport("Ошибки при \"Чтении данных из ЭККА о товаре\":", "GetGds800_02 (4, 38400, 5, False",
               {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
                "10 - товар с таким кодом не запрограммирован"});
}

// ---- LoadGds700_01 and ArtCode700_01

TEST_F(BinaryGoods, LoadGds700_01OnlyOnModel700_01) {
  open(BinaryModel::Ecr800_02);
  EXPECT_EQ(loadGoods(Article{}, false), 0);
  EXPECT_EQ(errCode(), 404);
  // This refusal is a single line, without the type line and the closing underscores of the other
  // reports, so neither of the usual forms fits.
  EXPECT_EQ(lastErrorLines(), Lines{"Ошибки:  Функция LoadGds700_01 доступна только для ЭКВО-700.01"});
  EXPECT_TRUE(commands().empty());
}

TEST_F(BinaryGoods, LoadGds700_01SendsTheLoadRequest) {
  open(BinaryModel::Ecr700_01);
  // The fields shared by two of the requests below, up to the department. The flag byte and the
  // quantity are added in the cases, because the flags follow from tax group and single sale.
  const Bytes body = cat({le(1, 3), le(4820000000001, 6), padded(cp1251("Хлеб"), 22), le(450, 4), {2}});
  struct Case {
    std::string what;
    Article article;
    bool next;
    Bytes request;  // empty: refused with 401
  };
  // The command is '6' for the first article of a load and 00 for those that follow, and the
  // record is laid out as for SetGoods. Department 300 is cut to one byte, 300 - 256 = 44, and tax
  // group 6 without single sale gives 08 + 05 = 0D.
  const Case cases[] = {
      {"first, single sale", Article{.sale1 = 1}, false, cat({{'6'}, body, {0x48}, le(10000, 4)})},
      {"next", Article{.sale1 = 1}, true, cat({{0x00}, body, {0x48}, le(10000, 4)})},
      {"not single sale", Article{.artic = 2}, true,
       cat({{0x00}, le(2, 3), le(4820000000001, 6), padded(cp1251("Хлеб"), 22), le(450, 4), {2}, {0x08},
            le(10000, 4)})},
      {"department 300 as 44", Article{.artic = 3, .dep = 300, .tax = 6}, true,
       cat({{0x00}, le(3, 3), le(4820000000001, 6), padded(cp1251("Хлеб"), 22), le(450, 4), {44}, {0x0D},
            le(10000, 4)})},
      {"code no number", Article{.code = "48x"}, true, {}},
      {"price 0.001", Article{.price = 0.001}, true, {}},
      {"NaN quantity", Article{.quantity = kNaN}, true, {}},
      {"23-character name", Article{.name = std::string(23, 'a')}, true, {}},
  };
  for (const Case& c : cases) {
    mark();
    EXPECT_EQ(loadGoods(c.article, c.next), c.request.empty() ? 0 : 1) << c.what;
    EXPECT_EQ(commands(), c.request.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.request}) << c.what;
  }
  // Four loads succeed, but the first two carry the same article 1, so articles 1, 2 and 3 make up
  // the base. The refused cases add nothing.
  EXPECT_EQ(reg_->goods().size(), 3u);
  // The report file holds the most recent failure, which is the last case of the table. Moving or
  // adding cases changes what is expected here.
  expectReport("Ошибки при \"Загрузке товаров в ЭККА\":",
               "LoadGds700_01 (1, 4820000000001, " + std::string(23, 'a') + ", 4,5, 10, 2, 1, не одиночная, "
               "следующий товар)",
               kArgs401);

  // A first article into a base that is not empty: the register refuses.
  mark();
  // The blanks around the code do not prevent its being read as 48, so the request reaches the
  // register. The call line prints the text as it was given, blanks included.
  EXPECT_EQ(loadGoods(Article{.artic = 9, .code = " 48 "}, false), 0);
  EXPECT_EQ(errCode(), 22);
  expectReport("Ошибки при \"Загрузке товаров в ЭККА\":",
               "LoadGds700_01 (9,  48 , Хлеб, 4,5, 10, 2, 1, не одиночная, первый товар)",
               {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
                "22 - База товаров ЭККА должна быть пустой"});
}

TEST_F(BinaryGoods, ArtCode700_01LooksUpByArticleOrCode) {
  open(BinaryModel::Ecr700_01);
  GoodsBase base;
  base.put(5, stored(5, 4820000000001, "Олія", 22, 4599, 12000, 7, 2));
  reg_->setGoods(base);
  struct Case {
    int32_t artic;
    std::string code;
    Bytes request;  // empty: refused with 401
    int32_t result;
  };
  // An article number other than 0 decides the look-up and the code is not sent: 5 with "123" goes
  // out as 34 and three bytes. With article 0 the command is 35 and the 6-byte code. With both 0
  // or blank, or with a negative value, there is nothing to look up and the call is refused.
  const Case cases[] = {
      {5, "123", {0x34, 5, 0, 0}, 0},
      {0, "4820000000001", cat({{0x35}, le(4820000000001, 6)}), 0},
      {0, "", {}, 401},
      {0, " 0 ", {}, 401},
      {-1, "1", {}, 401},
      {0, "-1", {}, 401},
      {6, "", {0x34, 6, 0, 0}, 17},
  };
  for (const Case& c : cases) {
    mark();
    Read r;
    const uint8_t ok = r.artCode(c.artic, c.code);
    EXPECT_EQ(ok, c.result == 0 ? 1 : 0) << c.artic << " " << c.code;
    EXPECT_EQ(errCode(), c.result) << c.artic << " " << c.code;
    EXPECT_EQ(commands(), c.request.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.request});
    if (c.result == 0) {
      EXPECT_EQ(r.artic, 5);
      EXPECT_EQ(r.code.utf8(), "4820000000001");
      EXPECT_EQ(r.name.utf8(), "Олія" + std::string(18, ' '));
      EXPECT_EQ(r.price, 45.99);
      EXPECT_EQ(r.quantity, 12);
      EXPECT_EQ(r.dep, 7);
      EXPECT_EQ(r.tax, 2);
    } else {
      // After a failure the two arguments still hold the inputs, including the code text with its
      // blanks.
      EXPECT_EQ(r.artic, c.artic);
      EXPECT_EQ(r.code.utf8(), c.code);
    }
  }
  expectReport("Ошибки при \"Чтении данных из ЭККА о товаре\":", "ArtCode700_01 (6, )",
               {"ТИП ОШИБКИ  - ненулевой байт результата операции:", " ", "БАЙТ РЕЗУЛЬТАТА операции:",
                "17 - Товар не найден"});
}

// ---- goods codes beyond 48 bits

// The binary registers take a goods code as its low 48 bits: 2^48 + 5 would
// program or look up the article of code 5. Such a code is refused with the
// arguments wherever a code would be sent.
TEST_F(BinaryGoods, CodesBeyond48BitsAreRefusedBeforeAnythingIsSent) {
  const std::string k2to48 = "281474976710656";
  const std::string beyond = "281474976710661";  // 2^48 + 5
  const std::string largest = "281474976710655";
  struct Case {
    std::string what;
    BinaryModel model;
    std::function<uint8_t()> call;
    Bytes request;  // empty: refused with 401, nothing sent
    std::string title;
  };
  // The low 48 bits of 2^48 are 0 and those of 2^48 + 5 are 5, so without the check the request
  // would name another article. The same code passes where it is not sent at all: in a look-up by
  // article number and in a next read.
  const Case cases[] = {
      {"700.01 programming", BinaryModel::Ecr700_01, [&] { return setGoods(Article{.code = beyond}); }, {},
       "Ошибки при \"Программирование товара\":"},
      {"700.01 programming, 2^48", BinaryModel::Ecr700_01, [&] { return setGoods(Article{.code = k2to48}); }, {},
       "Ошибки при \"Программирование товара\":"},
      {"700.01 programming, largest code", BinaryModel::Ecr700_01,
       [&] { return setGoods(Article{.code = largest}); },
       cat({{'1'}, le(1, 3), le(0xFFFFFFFFFFFF, 6), padded(cp1251("Хлеб"), 22), le(450, 4), {2}, {0x08},
            le(10000, 4)}),
       ""},
      {"700.01 load", BinaryModel::Ecr700_01, [&] { return loadGoods(Article{.code = beyond}, false); }, {},
       "Ошибки при \"Загрузке товаров в ЭККА\":"},
      {"700.01 look-up by code", BinaryModel::Ecr700_01, [&] { return Read{}.artCode(0, beyond); }, {},
       "Ошибки при \"Чтении данных из ЭККА о товаре\":"},
      {"700.01 look-up by article sends no code", BinaryModel::Ecr700_01, [&] { return Read{}.artCode(5, beyond); },
       {0x34, 5, 0, 0}, ""},
      {"800.02 programming", BinaryModel::Ecr800_02, [&] { return setGoods(Article{.code = beyond, .tax = 2}); }, {},
       "Ошибки при \"Программирование товара\":"},
      {"800.02 read by code", BinaryModel::Ecr800_02, [&] { return Read{}.getGoods(beyond, false); }, {},
       "Ошибки при \"Чтении данных из ЭККА о товаре\":"},
      {"800.02 next read sends no code", BinaryModel::Ecr800_02, [&] { return Read{}.getGoods(beyond, true); },
       {0x00}, ""},
  };
  for (const Case& c : cases) {
    open(c.model);
    GoodsBase base;
    // The article of code 5 is the one a shortened code would hit. Its price of 1 differs from the
    // 450 that the programming calls carry, so an unwanted change shows up below.
    base.put(5, stored(5, 5, "x", c.model == BinaryModel::Ecr700_01 ? 22 : 20, 1, 1, 1, 1));
    reg_->setGoods(base);
    const uint8_t ok = c.call();
    if (c.request.empty()) {
      EXPECT_EQ(ok, 0) << c.what;
      EXPECT_EQ(errCode(), 401) << c.what;
      EXPECT_TRUE(commands().empty()) << c.what;
      EXPECT_EQ(lastErrorLines().at(0), c.title) << c.what;
      // The article of code 5 is as it was, and no other came.
      const GoodsBase after = reg_->goods();
      EXPECT_EQ(after.size(), 1u) << c.what;
      ASSERT_NE(after.find(5), nullptr) << c.what;
      EXPECT_EQ(after.find(5)->price, 1) << c.what;
    } else {
      ASSERT_FALSE(commands().empty()) << c.what;
      // Just the first command is compared, because a next read on model 800.02 goes on with the
      // report and the second article read.
      EXPECT_EQ(commands().front(), c.request) << c.what;
    }
  }
}

// ---- round trips

// Articles written with SetGoods (and LoadGds700_01) come back field by
// field from a walk over the base.
TEST_F(BinaryGoods, RoundTripOn700_01) {
  open(BinaryModel::Ecr700_01);
  constexpr int32_t kArticles = 300;
  std::vector<Article> written;
  // The fields vary with different periods: departments 0 to 15, tax groups 1 to 6, every second
  // article a single sale. Prices and quantities are whole units divided by 100 or 1000, which is
  // why the results can be compared exactly, without a tolerance.
  for (int32_t n = 1; n <= kArticles; ++n) {
    Article a;
    a.artic = n;
    a.code = std::to_string(4820000000000 + n * 7);
    a.name = "Товар №" + std::to_string(n) + (n % 3 ? " Ґ" : " І");
    a.price = n * 101 / 100.0;
    a.quantity = n * 125 / 1000.0;
    a.dep = n % 16;
    a.tax = 1 + n % 6;
    a.sale1 = n % 2;
    written.push_back(a);
  }
  // The first ten through a goods load, the rest programmed one by one.
  for (int32_t i = 0; i < 10; ++i) ASSERT_EQ(loadGoods(written[i], i > 0), 1) << i;
  // The load has to come before the single programming calls, since the register accepts the first
  // article of a load just into an empty base. The load's own first call is the one with i equal
  // to 0.
  for (int32_t i = 10; i < kArticles; ++i) ASSERT_EQ(setGoods(written[i]), 1) << i;

  // Sales on every article, kept by the register.
  GoodsBase base = reg_->goods();
  for (auto& [key, a] : base.all()) {
    SimArticle s = a;
    // Each amount follows its own formula from the article number, so a value from another field
    // or another article is noticed in the walk below.
    s.soldQty = a.artic * 3;
    s.soldSum = a.artic * 101;
    s.paidQty = a.artic;
    s.paidSum = a.artic * 5;
    s.discountSale = a.artic + 1;
    s.markupSale = a.artic + 2;
    s.discountPayout = a.artic + 3;
    s.markupPayout = a.artic + 4;
    base.put(key, s);
  }
  reg_->setGoods(base);

  auto check = [&](const Read& r, const Article& a, bool dm) {
    const int32_t n = a.artic;
    EXPECT_EQ(r.artic, n);
    EXPECT_EQ(r.code.utf8(), a.code);
    std::string name = a.name;
    // In UTF-8 the replaced letter takes two bytes, so the last two bytes give way to the single
    // byte of the Latin "I". The padding is then counted in UTF-16 units, which gives one for each
    // character of these names.
    if (n % 3 == 0) name.replace(name.size() - 2, 2, "I");  // "І" stored as the Latin letter
    EXPECT_EQ(r.name.str(), u16(name) + std::u16string(22 - u16(name).size(), u' ')) << n;
    EXPECT_EQ(r.price, a.price) << n;
    EXPECT_EQ(r.quantity, a.quantity) << n;
    EXPECT_EQ(r.dep, a.dep);
    EXPECT_EQ(r.tax, a.tax);
    EXPECT_EQ(r.sale1, a.sale1);
    EXPECT_EQ(r.qntSale, n * 3 / 1000.0);
    EXPECT_EQ(r.sumSale, n * 101 / 100.0);
    EXPECT_EQ(r.qntPaid, n / 1000.0);
    EXPECT_EQ(r.sumPaid, n * 5 / 100.0);
    if (dm) {
      EXPECT_EQ(r.discSale, (n + 1) / 100.0);
      EXPECT_EQ(r.markSale, (n + 2) / 100.0);
      EXPECT_EQ(r.discPaid, (n + 3) / 100.0);
      EXPECT_EQ(r.markPaid, (n + 4) / 100.0);
    }
  };
  // One walk through each export. The first read of a walk asks for number 1 and so starts again
  // at the beginning; the later ones repeat that number but are next reads, which the register
  // answers from its own position.
  for (bool dm : {false, true}) {
    int32_t read = 0;
    for (;; ++read) {
      Read r;
      const uint8_t ok = dm ? r.getGoodsDM(1, read > 0) : r.getGoods("1", read > 0);
      if (!ok) break;
      // Guards the index into `written` and ends the test if the register keeps giving articles
      // beyond the last one.
      ASSERT_LT(read, kArticles);
      check(r, written[static_cast<size_t>(read)], dm);
    }
    EXPECT_EQ(read, kArticles);
    EXPECT_EQ(errCode(), 1);  // the register has no more data
  }
}

TEST_F(BinaryGoods, RoundTripOn800_02) {
  open(BinaryModel::Ecr800_02, 115200, 77);
  constexpr int32_t kArticles = 300;
  std::vector<Article> written;
  for (int32_t n = 1; n <= kArticles; ++n) {
    Article a;
    a.code = std::to_string(4820000000000 + n * 13);
    a.name = "Арт " + std::to_string(n) + (n % 4 ? " ї" : " і");
    a.price = n * 99 / 100.0;
    a.quantity = n * 1001 / 1000.0;
    // A few with another tax group: those are typed key by key.
    a.tax = n % 50 == 0 ? 1 + (n / 50) % 6 : 1;
    written.push_back(a);
  }
  // Articles 50, 100, 150, 200 and 250 have tax groups 2 to 6 and so take the typed command after
  // the record. For 300 the formula returns to group 1, 1 + 6 % 6, and nothing is typed.
  for (const Article& a : written) ASSERT_EQ(setGoods(a), 1) << a.code;

  int32_t read = 0;
  for (;; ++read) {
    Read r;
    // The first read asks with an empty number and has to give the article with the lowest code.
    // The codes were made in rising order, so position `read` of the walk matches the same index
    // in `written`.
    if (!r.getGoods("", read > 0)) break;
    ASSERT_LT(read, kArticles);
    const Article& a = written[static_cast<size_t>(read)];
    EXPECT_EQ(r.code.utf8(), a.code);
    EXPECT_EQ(r.artic, static_cast<int32_t>(std::stoll(a.code) & 0xFFFFFFFF));
    std::string name = a.name;
    // `read` counts from 0 and the names were made with numbers from 1, hence the + 1. Every
    // fourth name ended in the dotted letter that the register receives as the Latin "i".
    if ((read + 1) % 4 == 0) name.replace(name.size() - 2, 2, "i");
    EXPECT_EQ(r.name.str(), u16(name) + std::u16string(20 - u16(name).size(), u' '));
    EXPECT_EQ(r.price, a.price);
    EXPECT_EQ(r.quantity, a.quantity);
    EXPECT_EQ(r.tax, a.tax);
    // The articles were written with the default department 2, which the record of this model does
    // not carry, so 0 comes back.
    EXPECT_EQ(r.dep, 0);
    EXPECT_EQ(r.sale1, 0);
  }
  EXPECT_EQ(read, kArticles);
  EXPECT_EQ(errCode(), 1);
}

}  // namespace

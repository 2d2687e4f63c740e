// EcrType, RepState, GetEcrNumber and EcrCommand on models 700.01 and
// 800.02, through the exports and the real serial path to a simulated
// register.
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "link/link.h"
#include "link/families/ecr700_01/ecr700_01.h"
#include "link/families/ecr800_02/ecr800_02.h"
#include "link/routines/binary_attempt.h"
#include "link/transport/channels.h"
#include "platform/host.h"
#include "sim/binary_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvosim::BinaryFault;
using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvosim::Bytes;
using ekvotest::Bstr;
using Lines = std::vector<std::string>;

// The expected call lines spell this port out, as in "Ecr700_01 (5,9600)", so another value here
// means changing those strings too. One test also takes kPort + 1 for a second register.
constexpr int32_t kPort = 5;
// The closing line of the reports compared below; the comparison is exact, so its length of 37
// matters.
const std::string kUnderscores(37, '_');

// Queued with pushFault, this makes the register answer one frame with NAK, which the tests expect
// to surface as error 503.
BinaryFault nak() {
  BinaryFault f;
  f.nak = true;
  return f;
}

std::string ecrType(uint8_t& ok) {
  Bstr text;
  ok = EcrType(text.out());
  return text.utf8();
}
// Only the text comes back: a failed query shows as an empty string, so the tests look at the
// error code separately.
std::string ecrNumber() {
  Bstr number;
  GetEcrNumber(number.out());
  return number.utf8();
}
uint8_t ecrCommand(const char16_t* command) {
  Bstr c(command);
  return EcrCommand(c.get());
}

// Drops the results so that the call fits the std::function<void()> column of
// ReportsOfFailedExchanges.
void tryEcrType() {
  uint8_t ok = 0;
  ecrType(ok);
}

void tryRepState() {
  uint8_t a = 0, b = 0, c = 0;
  RepState(&a, &b, &c);
}

// Holds one simulated register and the link session opened to it. Tests that go through several
// models call open() again after dropping the simulator and resetting the link, so that no session
// state carries over from one model to the next.
class BinaryQueries : public ekvotest::LinkTest {
 protected:
  void TearDown() override {
    // The handler holds the address of messages_, a member of this fixture, so it must be
    // unregistered before the fixture is destroyed.
    ekvo::platform::setMessageHandler(nullptr, nullptr);
    LinkTest::TearDown();
  }

  // A register of the model with an open session at rate.
  void open(BinaryModel model, int32_t rate = 9600) {
    reg_ = std::make_shared<BinaryRegister>(model);
    sim_ = startSimulator(kPort, reg_);
    const bool ecr700 = model == BinaryModel::Ecr700_01;
    ASSERT_EQ(openSes(kPort, rate, ecr700 ? u"700.01" : u"800.02", ecr700 ? u"7101" : u"8201"), 1);
    // Both the byte transcript and the frame count are taken from after the opening, so a test
    // sees only what its own calls send.
    sim_->clearTranscript();
    framesBefore_ = reg_->frames().size();
  }

  // The frames since the session was opened.
  std::vector<Bytes> commands() const {
    // The window starts at framesBefore_; a test that wants to look at a later call alone moves
    // that index forward first.
    std::vector<Bytes> out;
    const auto frames = reg_->frames();
    for (size_t i = framesBefore_; i < frames.size(); ++i) out.push_back(frames[i].command);
    return out;
  }

  void captureMessages() {
    // The lambda captures nothing, so it converts to a plain function pointer, and the list to
    // append to travels as the context argument.
    ekvo::platform::setMessageHandler(
        [](const char* text, void* context) { static_cast<Lines*>(context)->push_back(text); }, &messages_);
  }

  std::shared_ptr<BinaryRegister> reg_;
  std::unique_ptr<ekvosim::Simulator> sim_;
  size_t framesBefore_ = 0;
  Lines messages_;
};

TEST_F(BinaryQueries, EcrTypeWithoutSessionSendsNothing) {
  reg_ = std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01);
  sim_ = startSimulator(kPort, reg_);
  // A non-zero start makes the reset visible: the cursor goes to 0 even though the call fails for
  // want of a session.
  ekvo::link().session.GoodsCursor = 12;
  uint8_t ok = 1;
  ecrType(ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(ekvo::link().errors.ErrCode, 403);
  EXPECT_EQ(ekvo::link().session.GoodsCursor, 0);
  EXPECT_TRUE(sim_->fromLink().empty());
  EXPECT_EQ(lastErrorLines().at(0), "Функция EcrType   ОШИБКИ:");
}

TEST_F(BinaryQueries, EcrTypeGivesTheAnswerTextOnlyToTheCaller) {
  for (BinaryModel model : {BinaryModel::Ecr700_01, BinaryModel::Ecr800_02}) {
    open(model);
    // 25 bytes, the most the command may carry, with a blank at the end.
    const std::string text = model == BinaryModel::Ecr700_01 ? "EKVO700.01 v7101 12.2004 " : "800.02";
    reg_->setModelText(text);
    ekvo::Session& s = ekvo::link().session;
    // Differs from the answer text, so a routine that stored the answer in the session would be
    // noticed.
    s.ModelVers = "kept";
    s.GoodsCursor = 7;
    uint8_t ok = 0;
    EXPECT_EQ(ecrType(ok), text);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(commands(), std::vector<Bytes>{{8}});
    EXPECT_EQ(s.ModelVers, "kept");
    EXPECT_EQ(s.GoodsCursor, 0);
    EXPECT_EQ(ekvo::link().errors.ErrCode, 0);
    // The simulator is dropped and the link put back to its load state before the next round opens
    // the same port with the other model.
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }
}

TEST_F(BinaryQueries, RepStateOn700_01ReadsTheFirstThreeFlags) {
  open(BinaryModel::Ecr700_01);
  // The 7 must come back as 1: the caller gets a yes or no, not the register's byte.
  reg_->setReportFlags({1, 0, 7, 0, 0, 0, 0, 0});
  uint8_t r501 = 9, r502 = 9, r503 = 9;
  EXPECT_EQ(RepState(&r501, &r502, &r503), 1);
  EXPECT_EQ(commands(), std::vector<Bytes>{{'9'}});
  EXPECT_EQ(r501, 1);
  EXPECT_EQ(r502, 0);
  EXPECT_EQ(r503, 1);
}

TEST_F(BinaryQueries, RepStateOn800_02AsksNothing) {
  open(BinaryModel::Ecr800_02);
  // Three different values, so that both a write and a swap of the caller's variables would show.
  // The call returns 0 yet leaves error code 0 and no error report.
  uint8_t r501 = 9, r502 = 8, r503 = 7;
  EXPECT_EQ(RepState(&r501, &r502, &r503), 0);
  EXPECT_EQ(lastErr(), "0");
  EXPECT_EQ(r501, 9);
  EXPECT_EQ(r502, 8);
  EXPECT_EQ(r503, 7);
  EXPECT_TRUE(sim_->fromLink().empty());
  EXPECT_FALSE(fileExists("EcrOffline.LastError"));
}

TEST_F(BinaryQueries, FactoryNumbers) {
  struct Case {
    BinaryModel model;
    Bytes answer;
    std::string number;
  };
  Bytes zeroAtNine = {'1', '2', '3', '4', '5', '6', '7', '8', 0, '9', '9'};
  zeroAtNine.resize(16, '9');
  Bytes with800Zero = {'0', '0', '1', '2', 0, '4', '5', '6', '7', '8', 'x', 'x'};
  with800Zero.resize(38, 'y');
  const Case cases[] = {
      {BinaryModel::Ecr700_01, zeroAtNine, "12345678"},
      {BinaryModel::Ecr700_01, Bytes(16, '7'), "77777777777"},
      // A NUL ends the number: it is no character of it.
      {BinaryModel::Ecr800_02, with800Zero, "0012"},
      {BinaryModel::Ecr800_02, Bytes{'1', '2'}, "12"},
  };
  for (const Case& c : cases) {
    open(c.model);
    reg_->setFactoryNumber(c.answer);
    EXPECT_EQ(ecrNumber(), c.number);
    EXPECT_EQ(commands(), std::vector<Bytes>{{static_cast<uint8_t>(c.model == BinaryModel::Ecr700_01 ? '+' : 9)}});
    EXPECT_EQ(ekvo::link().errors.ErrCode, 0);
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }
}

// Every routine's report: its title, its call line and the family's
// writer.
TEST_F(BinaryQueries, ReportsOfFailedExchanges) {
  struct Case {
    BinaryModel model;
    std::function<void()> call;
    std::string title;
    std::string callLine;
  };
  const std::string ecrNmbTitle = "Ошибки при \"Определении заводского номера ЭККА\"";
  // RepState on 800.02 has no row, since it sends no frame that a NAK could answer. Blanks and
  // colons count: the EcrType call lines have no blank after the comma, and the number title takes
  // a colon on 800.02 only.
  const Case cases[] = {
      {BinaryModel::Ecr700_01, tryEcrType, "Ошибки при \"Определении типа ЭККА\":", "Ecr700_01 (5,9600)"},
      {BinaryModel::Ecr800_02, tryEcrType, "Ошибки при \"Определении типа ЭККА\":", "Ecr800_02 (5,9600)"},
      {BinaryModel::Ecr700_01, tryRepState,
       "Ошибки при \"Чтении состояния отчетов и фискализации\":", "RepState700_01 (5, 9600)"},
      {BinaryModel::Ecr700_01, [] { EXPECT_EQ(ecrNumber(), ""); }, ecrNmbTitle, "GetEcrNmb700_01 (5, 9600)"},
      {BinaryModel::Ecr800_02, [] { EXPECT_EQ(ecrNumber(), ""); }, ecrNmbTitle + ":", "GetEcrNmb800_02 (5, 9600)"},
      {BinaryModel::Ecr700_01, [] { ecrCommand(u"64"); },
       "Ошибки при \"Выполнении клавиатурной команды ЭККА\":", "EcrCmnd700_01 (5, 9600, 64)"},
      {BinaryModel::Ecr800_02, [] { ecrCommand(u"Х1"); },
       "Ошибки при \"Выполнении клавиатурной команды ЭККА\":", "EcrCmnd800_02 (5, 9600, Х1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.callLine);
    open(c.model);
    // Queued after open(), so that no frame of the opening can use the fault up.
    reg_->pushFault(nak());
    c.call();
    EXPECT_EQ(lastErr(), "503");
    const bool ecr700 = c.model == BinaryModel::Ecr700_01;
    // The two families' reports differ in layout here: 700.01 indents the error line by four
    // blanks, 800.02 does not.
    EXPECT_EQ(lastErrorLines(),
              (Lines{c.title, " ", c.callLine, " ", "ТИП ОШИБКИ  - ошибки обмена данными:",
                     std::string(ecr700 ? "    " : "") + "503 - Поступил NAK от ЭККА", kUnderscores}));
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }
}

TEST_F(BinaryQueries, KeysOf700_01StopAtTheFirstFailingFrame) {
  // Each character travels in a frame of its own behind the byte 64, so "640" makes three frames.
  open(BinaryModel::Ecr700_01);
  EXPECT_EQ(ecrCommand(u"640"), 1);
  EXPECT_EQ(commands(), (std::vector<Bytes>{{64, '6'}, {64, '4'}, {64, '0'}}));
  EXPECT_EQ(reg_->keys(), (Bytes{'6', '4', '0'}));

  framesBefore_ = reg_->frames().size();
  // An empty fault lets the frame for 'a' pass; the NAK then meets 'b', and 'c' is not sent.
  reg_->pushFault({});
  reg_->pushFault(nak());
  EXPECT_EQ(ecrCommand(u"abc"), 0);
  EXPECT_EQ(commands(), (std::vector<Bytes>{{64, 'a'}, {64, 'b'}}));
  EXPECT_EQ(lastErr(), "503");
}

TEST_F(BinaryQueries, KeyRefusedBy800_02IsShownAndFailsWithCode0) {
  open(BinaryModel::Ecr800_02);
  captureMessages();
  // The empty answer accepts '1' and the byte 0x1A refuses '2', so '3' never goes out.
  reg_->pushKeyAnswer({});
  reg_->pushKeyAnswer({0x1A});
  EXPECT_EQ(ecrCommand(u"123"), 0);
  EXPECT_EQ(commands(), (std::vector<Bytes>{{'<', '1'}, {'<', '2'}}));
  EXPECT_EQ(messages_, Lines{"Ошибка клавиатурной команды = 1:"});
  EXPECT_EQ(lastErr(), "0");
  EXPECT_EQ(lastErrorLines(),
            (Lines{"Ошибки при \"Выполнении клавиатурной команды ЭККА\":", " ", "EcrCmnd800_02 (5, 9600, 123)", " ",
                   "ТИП ОШИБКИ  - непонятный тип ошибки", kUnderscores}));
  // A refusal is no exchange failure: the channel stays open.
  EXPECT_EQ(ekvo::link().channel.OpenPort, kPort);

  // The same session takes the next key, and the success leaves the error code at 0.
  EXPECT_EQ(ecrCommand(u"9"), 1);
  EXPECT_EQ(ekvo::link().errors.ErrCode, 0);
}

TEST(KeyRefusal, TextHasTwoCharactersPerByte) {
  const Bytes answer{0x1A, 0x00, 0xFF, 0x3C};
  EXPECT_EQ(ekvo::KeyRefusalText(answer), "1:00??3<");
}

TEST_F(BinaryQueries, EmptyCommandIsRefusedWithoutAFrame) {
  for (BinaryModel model : {BinaryModel::Ecr700_01, BinaryModel::Ecr800_02}) {
    open(model);
    // An empty text is refused as an argument error, 401, before anything reaches the line, and
    // the report shows the empty command as a blank after the last comma.
    EXPECT_EQ(ecrCommand(u""), 0);
    EXPECT_EQ(lastErr(), "401");
    EXPECT_TRUE(sim_->fromLink().empty());
    const Lines lines = lastErrorLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], model == BinaryModel::Ecr700_01 ? "EcrCmnd700_01 (5, 9600, )" : "EcrCmnd800_02 (5, 9600, )");
    EXPECT_EQ(lines[4], "ТИП ОШИБКИ  - ошибки прикладного ПО:");
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }
}

// Process niceness and thread scheduling are kept together, so that one comparison covers whatever
// the link may have changed for the exchange.
struct Priority {
  int nice;
  int policy;
  int threadPriority;
  bool operator==(const Priority&) const = default;
};

Priority currentPriority() {
  Priority p{};
  errno = 0;
  p.nice = getpriority(PRIO_PROCESS, 0);
  sched_param param{};
  // Reads the calling thread's values, so both snapshots must be taken on the thread that makes
  // the call.
  pthread_getschedparam(pthread_self(), &p.policy, &param);
  p.threadPriority = param.sched_priority;
  return p;
}

TEST_F(BinaryQueries, AnotherOpenPortIs302AndThePriorityComesBack) {
  open(BinaryModel::Ecr700_01);
  auto other = startSimulator(kPort + 1, std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01));
  // The session still names kPort while channel C is moved to the neighbouring port. EcrType must
  // then fail with 302 and send nothing to either register.
  ASSERT_TRUE(ekvo::CloseChannel(ekvo::PortOf(ekvo::link()), ekvo::Channel::C));
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), ekvo::Channel::C, kPort + 1, 9600), kPort + 1);
  const Priority before = currentPriority();
  uint8_t ok = 1;
  ecrType(ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(currentPriority(), before);
  EXPECT_EQ(lastErr(), "302");
  EXPECT_TRUE(sim_->fromLink().empty());
  EXPECT_TRUE(other->fromLink().empty());
  EXPECT_EQ(lastErrorLines(),
            (Lines{"Ошибки при \"Определении типа ЭККА\":", " ", "Ecr700_01 (5,9600)", " ",
                   "ТИП ОШИБКИ  - ошибки интерфейса:", "    302 - Не удается открыть COM-порт", kUnderscores}));
}

TEST_F(BinaryQueries, RoutineArgumentsOutsideTheFamilyAre401) {
  // A valid session never passes them; the routines test them anyway.
  struct Case {
    // GetEcrNmb800_02 reports through its text instead of a result, so its lambda turns a
    // non-empty text into true.
    std::function<bool()> call;
    std::string callLine;
  };
  std::string text;
  std::array<uint8_t, 8> flags{};
  // Each row has one value out of range, the rate or the port, beside one that other tests use
  // successfully. The routines are called directly, with no session opened.
  const Case cases[] = {
      {[&] { return ekvo::Ecr700_01(ekvo::link(), kPort, 57600, text); }, "Ecr700_01 (5,57600)"},
      {[&] { return ekvo::Ecr800_02(ekvo::link(), 19, 9600, text); }, "Ecr800_02 (19,9600)"},
      {[&] { return ekvo::RepState700_01(ekvo::link(), 0, 9600, flags); }, "RepState700_01 (0, 9600)"},
      {[&] {
         ekvo::GetEcrNmb800_02(ekvo::link(), text, kPort, 14400);
         return !text.empty();
       },
       "GetEcrNmb800_02 (5, 14400)"},
  };
  reg_ = std::make_shared<BinaryRegister>(BinaryModel::Ecr700_01);
  sim_ = startSimulator(kPort, reg_);
  for (const Case& c : cases) {
    EXPECT_FALSE(c.call());
    EXPECT_EQ(ekvo::link().errors.ErrCode, 401);
    const Lines lines = lastErrorLines();
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[2], c.callLine);
  }
  // Two of the rows name kPort, where this simulator listens, so a routine that sent before
  // testing its rate would leave bytes here.
  EXPECT_TRUE(sim_->fromLink().empty());
}

}  // namespace

// The binary frame exchange of models 700.01 and 800.02: the frame codec on
// byte tables, then ExchangeFrame and the 800.02 password over the real
// serial path to a simulated register.
#include "link/transport/frame.h"

#include <algorithm>
#include <string>
#include <vector>

#include "link/families/family.h"
#include "link/link.h"
#include "link/families/ecr700_01/frame_rules.h"
#include "link/families/ecr800_02/ecr800_02.h"
#include "link/families/ecr800_02/frame_rules.h"
#include "link/transport/channels.h"
#include "link/transport/frame_codec.h"
#include "platform/host.h"
#include "platform/serial.h"
#include "sim/binary_register.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::Family;
using ekvosim::BinaryFault;
using ekvosim::BinaryModel;
using ekvosim::BinaryRegister;
using ekvosim::Bytes;
namespace frame = ekvo::frame;

// ---- Codec ------------------------------------------------------------------

struct BuildCase {
  // Goes on the wire right after the opening 0x10 0x02 pair, and counts in the checksum along with
  // the command bytes.
  uint8_t seq;
  Bytes command;
  Bytes wire;
};

TEST(FrameCodec, BuildsCommandFrames) {
  // The checksum is the low byte of minus the sum. For sequence 0x05 and command 0x08 the sum is
  // 0x0D, so it is 0xF3. For 0x01 and 0xEF the sum is 0xF0, so the checksum itself is 0x10 and
  // goes doubled. An empty command still makes a frame: 0x07 alone gives 0xF9. The 0x10 of the
  // opening and closing pairs stays single, which is how a reader tells a marker from data.
  const BuildCase cases[] = {
      {0x05, {0x08}, {0x10, 0x02, 0x05, 0x08, 0xF3, 0x10, 0x03}},
      // A sequence byte, a command byte and a checksum of 0x10 go doubled;
      // the checksum is over the undoubled bytes.
      {0x10, {0x01}, {0x10, 0x02, 0x10, 0x10, 0x01, 0xEF, 0x10, 0x03}},
      {0x01, {0xEF}, {0x10, 0x02, 0x01, 0xEF, 0x10, 0x10, 0x10, 0x03}},
      {0x02, {0x10, 0x03}, {0x10, 0x02, 0x02, 0x10, 0x10, 0x03, 0xEB, 0x10, 0x03}},
      {0x07, {}, {0x10, 0x02, 0x07, 0xF9, 0x10, 0x03}},
  };
  for (const BuildCase& c : cases) {
    EXPECT_EQ(frame::BuildCommandFrame(c.seq, c.command), c.wire) << "seq " << int(c.seq);
  }
}

TEST(FrameCodec, SequenceNumbers) {
  // The counter runs 1 to 255 and wraps to 1, so 0 occurs as a starting value but is not handed
  // out as a next number.
  EXPECT_EQ(frame::NextFrameSeq(0), 1);
  EXPECT_EQ(frame::NextFrameSeq(4), 5);
  EXPECT_EQ(frame::NextFrameSeq(254), 255);
  EXPECT_EQ(frame::NextFrameSeq(255), 1);
  const Bytes first255{0xFF, 0x01};
  const Bytes other{0x01, 0xFF};
  // A command whose first byte is 0xFF goes out with 255 in the sequence byte instead of the
  // counter's number. 0xFF further on has no such effect, and an empty command keeps the number
  // passed in.
  EXPECT_EQ(frame::SequenceByte(7, first255), 255);
  EXPECT_EQ(frame::SequenceByte(7, other), 7);
  EXPECT_EQ(frame::SequenceByte(7, Bytes{}), 7);
}

// An answer frame as the register sends it: header, data, checksum, with
// DLE doubling.
Bytes answerFrame(uint8_t code, uint8_t status, uint8_t result, const Bytes& data, int checksumDelta = 0) {
  // The header is five bytes: 0x01, command code, status, result, 0x00. The decoder takes its
  // errors of type 1 from the status and of type 2 from the result.
  Bytes plain{0x01, code, status, result, 0x00};
  plain.insert(plain.end(), data.begin(), data.end());
  unsigned sum = 0;
  for (uint8_t b : plain) sum += b;
  // This makes the undoubled bytes, checksum included, add up to 0 modulo 256. For code 8 with
  // data "AB" the sum is 1 + 8 + 65 + 66 = 140, so the checksum is 116 (0x74). A nonzero
  // checksumDelta shifts it and so yields a frame that must be refused.
  plain.push_back(static_cast<uint8_t>(-static_cast<int>(sum) + checksumDelta));
  Bytes out{0x10, 0x02};
  // Doubling comes after the checksum is appended, so a checksum of 0x10 is doubled too. The
  // marker pairs are added outside this loop because their 0x10 has to stay single.
  for (uint8_t b : plain) {
    out.push_back(b);
    if (b == 0x10) out.push_back(0x10);
  }
  out.push_back(0x10);
  out.push_back(0x03);
  return out;
}

// Lets the case table put noise bytes in front of a well-formed frame.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frame rules of each binary family.
namespace F {
// Pointers, so that a case row can hold one and a test can compare it to find which rules it is
// running with.
constexpr const frame::FrameRules* Ecr700_01 = &ekvo::kFrameRules700_01;
constexpr const frame::FrameRules* Ecr800_02 = &ekvo::kFrameRules800_02;
}  // namespace F

struct DecodeCase {
  const char* what;
  const frame::FrameRules* family;
  // The length the caller expects. The decoder takes up to two data bytes more than this before it
  // reports an overflow.
  int32_t answerLen;
  Bytes input;
  uint8_t errType;  // 0: success expected
  int16_t errCode;
  // The data after undoubling; compared for successful cases and left empty in the failing ones.
  Bytes data;
};

TEST(FrameCodec, DecodesAnswerFrames) {
  const Bytes ok = answerFrame(8, 0, 0, {'A', 'B'});
  // A status failure has type 1 and, as its code, minus the bits left after the family's mask. On
  // 700.01 the mask depends on the command code in the answer: code 0 drops 0x38, so 0x39 leaves 1
  // and gives -1; code 35 drops 0x20, so 0x30 leaves 0x10 and gives -16; code 8 drops nothing, so
  // 0x88 gives -136. On 800.02 status 0x05 fails with -5 while 0x50 passes. Status is judged
  // before the result byte, so 0x02 with result 7 gives -2.
  const DecodeCase cases[] = {
      {"plain", F::Ecr800_02, 10, ok, 0, 0, {'A', 'B'}},
      {"SYN before", F::Ecr700_01, 10, Bytes{0x16, 0x16} + ok, 0, 0, {'A', 'B'}},
      {"four stray", F::Ecr800_02, 10, Bytes{1, 2, 3, 4} + ok, 0, 0, {'A', 'B'}},
      {"SYN does not count as stray", F::Ecr800_02, 10, Bytes{1, 0x16, 2, 0x16, 3, 4} + ok, 0, 0, {'A', 'B'}},
      {"five stray", F::Ecr800_02, 10, Bytes{1, 2, 3, 4, 5} + ok, 5, 510, {}},
      {"no STX", F::Ecr700_01, 10, Bytes{0x10, 0x03}, 5, 506, {}},
      {"single DLE then A", F::Ecr800_02, 10, Bytes{0x10, 0x02, 1, 8, 0, 0, 0, 0x10, 'A'}, 5, 508, {}},
      {"doubled DLE is data", F::Ecr800_02, 10, answerFrame(8, 0, 0, {0x10, 0x10, 0x05}), 0, 0, {0x10, 0x10, 0x05}},
      {"wrong checksum", F::Ecr800_02, 10, answerFrame(8, 0, 0, {1}, 1), 5, 509, {}},
      {"too short for a header", F::Ecr800_02, 10, Bytes{0x10, 0x02, 0x00, 0x10, 0x03}, 5, 509, {}},
      {"answerLen + 2 data bytes fit", F::Ecr800_02, 1, answerFrame(8, 0, 0, {1, 2, 3}), 0, 0, {1, 2, 3}},
      {"one more overflows", F::Ecr800_02, 1, answerFrame(8, 0, 0, {1, 2, 3, 4}), 5, 511, {}},
      {"a full frame ending in a data DLE fits",
       F::Ecr700_01,
       0,
       answerFrame(8, 0, 0, {0x10, 0x10}),
       0,
       0,
       {0x10, 0x10}},
      {"800.02 low status bits fail", F::Ecr800_02, 10, answerFrame(8, 0x05, 0, {}), 1, -5, {}},
      {"800.02 high status bits pass", F::Ecr800_02, 10, answerFrame(8, 0x50, 0, {}), 0, 0, {}},
      {"700.01 code 0 clears 0x38", F::Ecr700_01, 10, answerFrame(0, 0x38, 0, {}), 0, 0, {}},
      {"700.01 code 0 keeps bit 0", F::Ecr700_01, 10, answerFrame(0, 0x39, 0, {}), 1, -1, {}},
      {"700.01 code 28 clears 0x38", F::Ecr700_01, 10, answerFrame(28, 0x38, 0, {}), 0, 0, {}},
      {"700.01 code 35 clears 0x20 only", F::Ecr700_01, 10, answerFrame(35, 0x30, 0, {}), 1, -16, {}},
      {"700.01 code 27 clears 0x10 only", F::Ecr700_01, 10, answerFrame(27, 0x18, 0, {}), 1, -8, {}},
      {"700.01 code 1 clears 0x08", F::Ecr700_01, 10, answerFrame(1, 0x08, 0, {}), 0, 0, {}},
      {"700.01 code 2 clears 0x08", F::Ecr700_01, 10, answerFrame(2, 0x08, 0, {}), 0, 0, {}},
      {"700.01 other codes keep all", F::Ecr700_01, 10, answerFrame(8, 0x88, 0, {}), 1, -136, {}},
      {"result byte", F::Ecr700_01, 10, answerFrame(8, 0, 54, {}), 2, 54, {}},
      {"status before result", F::Ecr800_02, 10, answerFrame(8, 0x02, 7, {}), 1, -2, {}},
  };
  for (const DecodeCase& c : cases) {
    frame::AnswerFrameDecoder decoder(*c.family, c.answerLen);
    auto step = frame::AnswerFrameDecoder::Step::NeedMore;
    size_t used = 0;
    // Bytes go in one at a time, as they come off a serial line. The loop stops at the first step
    // that is not NeedMore, so used counts what the decoder took to reach its verdict.
    for (uint8_t b : c.input) {
      step = decoder.feed(b);
      ++used;
      if (step != frame::AnswerFrameDecoder::Step::NeedMore) break;
    }
    if (c.errType == 0) {
      EXPECT_EQ(step, frame::AnswerFrameDecoder::Step::Done) << c.what;
      // Done has to fall exactly on the last byte of the closing pair. The error branch makes no
      // such check, since an error may be known before the input ends: a fifth stray byte is
      // enough, with the whole frame still to come.
      EXPECT_EQ(used, c.input.size()) << c.what;
      const auto data = decoder.data();
      EXPECT_EQ(Bytes(data.begin(), data.end()), c.data) << c.what;
    } else {
      EXPECT_EQ(step, frame::AnswerFrameDecoder::Step::Error) << c.what;
      EXPECT_EQ(decoder.errType(), c.errType) << c.what;
      EXPECT_EQ(decoder.errCode(), c.errCode) << c.what;
    }
  }
}

// The same frame is stored under both rule sets. For 800.02 the status 0x40 replaces the first
// data byte 0x1F; for 700.01 the data is copied as it came. The length is 2 either way.
TEST(FrameCodec, Code2AnswerOf800_02CarriesTheStatusByte) {
  const Bytes input = answerFrame(2, 0x40, 0, {0x1F, 0x00});
  for (const frame::FrameRules* family : {F::Ecr800_02, F::Ecr700_01}) {
    frame::AnswerFrameDecoder decoder(*family, 10);
    for (uint8_t b : input) decoder.feed(b);
    // Twelve bytes is the expected length of 10 plus the two spare ones. The 0xAA fill shows up
    // any write beyond the stored data.
    std::vector<uint8_t> answer(12, 0xAA);
    EXPECT_EQ(frame::StoreAnswer(*family, decoder, answer), 2);
    const Bytes expected = family == F::Ecr800_02 ? Bytes{0x40, 0x00} : Bytes{0x1F, 0x00};
    EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 2), expected);
    EXPECT_EQ(answer[2], 0xAA);  // past the data nothing is touched
  }
}

// ---- Over the serial line ---------------------------------------------------

constexpr int32_t kPort = 3;

struct Outcome {
  bool ok = false;
  uint8_t errType = 0;
  int16_t errCode = 0;
  // Goes in as the expected length and, on success, comes back as the number of bytes stored in
  // answer. A refused call leaves it as it was.
  int32_t answerLen = 0;
  Bytes answer;
};

// One frame of family on the link's port, as the binary routines send it.
bool exchangeFrame(Family family, const Bytes& command, int32_t length, Outcome& o, int32_t timeoutMs) {
  ekvo::Link& l = ekvo::link();
  const ekvo::LinkPort io = ekvo::PortOf(l);
  const ekvo::FamilyDescriptor& f = ekvo::FamilyOf(family);
  const ekvo::FrameLine line{io, kPort, l.session.ReopenRate, f.channel, f.frameRules};
  // The error code is delivered twice, in the outcome and in the link's own ErrCode, and the tests
  // below hold both to the same value.
  return ekvo::ExchangeFrame(line, command, length, o.answerLen, o.errType, o.errCode, o.answer, timeoutMs, false,
                             l.errors.ErrCode);
}

class FrameExchange : public ekvotest::LinkTest {
 protected:
  // Sets up the register and the link without opening a session, so the first exchange opens the
  // port. It can be called again within a test once the simulator and the link have been reset.
  void start(BinaryModel model) {
    reg_ = std::make_shared<BinaryRegister>(model);
    sim_ = startSimulator(kPort, reg_);
    // Stands in for what opening a session would have set. With a rate of 0 the channel does not
    // open and an exchange ends in 302.
    ekvo::link().session.ReopenRate = model == BinaryModel::Ecr800_02 ? 115200 : 9600;
    family_ = model == BinaryModel::Ecr800_02 ? Family::Ecr800_02 : Family::Ecr700_01;
  }

  Outcome exchange(const Bytes& command, int32_t answerLen = 10, int32_t timeoutMs = ekvo::kFrameAnswerTimeoutMs) {
    Outcome o;
    o.answerLen = answerLen;
    // Two bytes more than the expected length, to match what the decoder accepts before it reports
    // 511.
    o.answer.assign(static_cast<size_t>(answerLen) + 2, 0);
    o.ok = exchangeFrame(family_, command, static_cast<int32_t>(command.size()), o, timeoutMs);
    // Trimmed on success so that tests can compare the whole vector. After a failure the buffer
    // keeps its full size and its contents mean nothing.
    if (o.ok) o.answer.resize(static_cast<size_t>(o.answerLen));
    return o;
  }

  void expectFailure(const Outcome& o, uint8_t type, int16_t code) {
    EXPECT_FALSE(o.ok);
    EXPECT_EQ(o.errType, type);
    EXPECT_EQ(o.errCode, code);
    // Checked next to the outcome's own code because the exported functions report from the link's
    // ErrCode.
    EXPECT_EQ(ekvo::link().errors.ErrCode, code);
    EXPECT_EQ(ekvo::link().channel.OpenPort, 0) << "a failed exchange closes the channel";
  }

  // Shared with the simulator, so a test can still queue faults and read back the received frames
  // while the simulator runs.
  std::shared_ptr<BinaryRegister> reg_;
  std::unique_ptr<ekvosim::Simulator> sim_;
  Family family_ = Family::Ecr800_02;
};

TEST_F(FrameExchange, FramesOnTheWire) {
  struct Case {
    uint8_t frameSeqBefore;
    Bytes command;
    Bytes wire;
    uint8_t frameSeqAfter;
  };
  // The last row shows that a leading 0xFF changes the sequence byte on the wire but not the
  // counting: FrameSeq still goes from 4 to 5. Its checksum is taken over 0xFF, 0xFF and 0x01,
  // which add up to 0x1FF, so it is 0x01.
  const Case cases[] = {
      {4, {0x08}, {0x10, 0x02, 0x05, 0x08, 0xF3, 0x10, 0x03}, 5},
      {0x0F, {0x01}, {0x10, 0x02, 0x10, 0x10, 0x01, 0xEF, 0x10, 0x03}, 0x10},
      {0x00, {0xEF}, {0x10, 0x02, 0x01, 0xEF, 0x10, 0x10, 0x10, 0x03}, 1},
      {255, {0x08}, {0x10, 0x02, 0x01, 0x08, 0xF7, 0x10, 0x03}, 1},
      {4, {0xFF, 0x01}, {0x10, 0x02, 0xFF, 0xFF, 0x01, 0x01, 0x10, 0x03}, 5},
  };
  start(BinaryModel::Ecr800_02);
  for (const Case& c : cases) {
    // The transcript gathers bytes across exchanges, so it is emptied to leave just this case's
    // frame for the comparison.
    sim_->clearTranscript();
    ekvo::link().channel.FrameSeq = c.frameSeqBefore;
    const Outcome o = exchange(c.command);
    EXPECT_EQ(sim_->fromLink(), c.wire) << "FrameSeq " << int(c.frameSeqBefore);
    EXPECT_EQ(ekvo::link().channel.FrameSeq, c.frameSeqAfter);
    // The register read the frame back: its checksum held.
    ASSERT_FALSE(reg_->frames().empty());
    EXPECT_EQ(reg_->frames().back().command, c.command);
    // Commands the register does not know come back with result 2.
    EXPECT_TRUE(o.ok || o.errType == 2);
  }
}

TEST_F(FrameExchange, SuccessLeavesTheChannelOpenAndTheAnswer) {
  start(BinaryModel::Ecr800_02);
  reg_->setModelText("800.02 8201");
  // A leftover error, there to show that a successful exchange sets ErrCode back to 0.
  ekvo::link().errors.ErrCode = 77;
  // 25 is more than the 11 characters that come back. A shorter answer is no error, and the length
  // returned is the real one.
  const Outcome o = exchange({0x08}, 25);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.errType, 0);
  EXPECT_EQ(o.errCode, 0);
  EXPECT_EQ(ekvo::link().errors.ErrCode, 0);
  EXPECT_EQ(std::string(o.answer.begin(), o.answer.end()), "800.02 8201");
  EXPECT_EQ(ekvo::link().channel.OpenPort, kPort);
  EXPECT_FALSE(fileExists("EcrOffline.LastError")) << "the exchange writes no log";
}

struct FaultCase {
  const char* what;
  BinaryModel model;
  Bytes command;
  BinaryFault fault;
  uint8_t errType;  // 0: success
  int16_t errCode;
  Bytes answer;  // checked on success
};

// A fault with some fields set: fault([](BinaryFault& f) { f.nak = true; }).
template <class Set>
BinaryFault fault(Set set) {
  BinaryFault f;
  set(f);
  return f;
}

// The result is set to 0 so that the status byte alone decides the outcome. The code matters for
// 700.01, where the bits ignored depend on the command code in the answer.
BinaryFault withStatus(uint8_t status, std::optional<uint8_t> code = {}, std::optional<Bytes> data = {}) {
  BinaryFault f;
  f.status = status;
  f.result = 0;
  f.commandCode = code;
  f.data = std::move(data);
  return f;
}

// Faults that still end in the answer "ok".
BinaryFault okAfter(Bytes beforeAck, Bytes beforeAnswer) {
  BinaryFault f;
  f.beforeAck = std::move(beforeAck);
  f.beforeAnswer = std::move(beforeAnswer);
  f.data = Bytes{'o', 'k'};
  return f;
}

TEST_F(FrameExchange, RegisterFaults) {
  using M = BinaryModel;
  // On 800.02 a few odd bytes ahead of the ACK are read over, as the SYN and noise case shows, but
  // a stream this long ends in the time-out 513.
  const Bytes noise(5000, 'x');
  const BinaryFault nak = fault([](BinaryFault& f) { f.nak = true; });
  // clang-format off
  const FaultCase cases[] = {
      {"NAK", M::Ecr800_02, {0x08}, nak, 5, 503, {}},
      {"NAK 700.01", M::Ecr700_01, {0x08}, nak, 5, 503, {}},
      {"SYN SYN before the answer", M::Ecr800_02, {0x08}, okAfter({}, {0x16, 0x16}), 0, 0, {'o', 'k'}},
      {"800.02 SYN and noise before ACK", M::Ecr800_02, {0x08}, okAfter({0x16, 'x', 0x16}, {}), 0, 0, {'o', 'k'}},
      {"four stray bytes", M::Ecr700_01, {0x08}, okAfter({}, {1, 2, 3, 4}), 0, 0, {'o', 'k'}},
      {"five stray bytes", M::Ecr700_01, {0x08}, okAfter({}, {1, 2, 3, 4, 5}), 5, 510, {}},
      {"800.02 status 0x05", M::Ecr800_02, {0x08}, withStatus(0x05), 1, -5, {}},
      {"800.02 status 0x50", M::Ecr800_02, {0x08}, withStatus(0x50, {}, Bytes{}), 0, 0, {}},
      {"700.01 code 0 status 0x38", M::Ecr700_01, {0x00}, withStatus(0x38, 0, Bytes{}), 0, 0, {}},
      {"700.01 code 0 status 0x39", M::Ecr700_01, {0x00}, withStatus(0x39, 0, Bytes{}), 1, -1, {}},
      {"800.02 code 2", M::Ecr800_02, {0x02}, withStatus(0x40, 2, Bytes{0x1F, 0x00}), 0, 0, {0x40, 0x00}},
      {"result byte", M::Ecr800_02, {0x08}, fault([](BinaryFault& f) { f.result = 16; }), 2, 16, {}},
      {"wrong checksum", M::Ecr800_02, {0x08}, fault([](BinaryFault& f) { f.badChecksum = true; }), 5, 509, {}},
      {"single DLE and A", M::Ecr700_01, {0x08}, fault([](BinaryFault& f) { f.singleDle = true; }), 5, 508, {}},
      {"over-long answer", M::Ecr800_02, {0x08}, fault([](BinaryFault& f) { f.data = Bytes(13, 'z'); }), 5, 511, {}},
      {"noise instead of ACK", M::Ecr800_02, {0x08}, okAfter(noise, {}), 5, 513, {}},
  };
  // clang-format on
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.model);
    // Queued before the exchange, because the register applies it to the next frame it receives.
    reg_->pushFault(c.fault);
    // With the default length of 10 there is room for 12 data bytes, so the over-long case needs
    // 13 to reach 511.
    const Outcome o = exchange(c.command);
    if (c.errType == 0) {
      EXPECT_TRUE(o.ok);
      EXPECT_EQ(o.errCode, 0);
      EXPECT_EQ(o.answer, c.answer);
      EXPECT_EQ(ekvo::link().channel.OpenPort, kPort);
    } else {
      expectFailure(o, c.errType, c.errCode);
    }
    // A successful case leaves the channel open on kPort. Dropping the simulator and resetting the
    // link gives the next case a new register on that port and a closed channel.
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }
}

TEST_F(FrameExchange, GetLastErrShowsTheStatusBits) {
  start(BinaryModel::Ecr800_02);
  reg_->pushFault(withStatus(0x05));
  expectFailure(exchange({0x08}), 1, -5);
  // 0x05 has bits 0 and 2 set. The text lists these bit numbers after the minus sign, where
  // ErrCode holds -5.
  EXPECT_EQ(lastErr(), "-02");
}

TEST_F(FrameExchange, AFailedExchangeIsFollowedByAReopen) {
  start(BinaryModel::Ecr800_02);
  reg_->pushFault(fault([](BinaryFault& f) { f.nak = true; }));
  expectFailure(exchange({0x08}), 5, 503);
  // Counted after the failure, so the one opening expected below belongs to the second exchange.
  // The fault was spent on the first frame, which is why the second succeeds.
  const uint64_t opens = ekvo::platform::serialOpenCount();
  const Outcome o = exchange({0x08});
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(ekvo::platform::serialOpenCount(), opens + 1);
  EXPECT_EQ(ekvo::link().channel.OpenPort, kPort);
}

TEST_F(FrameExchange, LengthThatDisagreesSendsNothing) {
  start(BinaryModel::Ecr800_02);
  ekvo::link().channel.FrameSeq = 9;
  const Bytes command{0x08, 0x01};
  Outcome o;
  o.answer.assign(12, 0);
  o.answerLen = 10;
  // The command has two bytes but 3 is passed. The mismatch is found before a sequence number is
  // taken, so FrameSeq stays at 9 and the next frame leaves no gap.
  o.ok = exchangeFrame(Family::Ecr800_02, command, 3, o, ekvo::kFrameAnswerTimeoutMs);
  expectFailure(o, 3, 301);
  EXPECT_EQ(o.answerLen, 10);
  EXPECT_EQ(ekvo::link().channel.FrameSeq, 9);
  EXPECT_TRUE(sim_->fromLink().empty());
}

TEST_F(FrameExchange, FrameLongerThanTheWriteBufferSendsNothing) {
  start(BinaryModel::Ecr800_02);
  // 100 DLE bytes double to 200, with the frame's own bytes more than that.
  const Outcome o = exchange(Bytes(100, 0x10));
  // The frame would need at least 206 bytes: 200 for the doubled command, one each for sequence
  // and checksum, and four for the marker pairs. It fails with the same 301 as a wrong length.
  expectFailure(o, 3, 301);
  EXPECT_TRUE(sim_->fromLink().empty());
}

TEST_F(FrameExchange, PortThatWillNotOpen) {
  start(BinaryModel::Ecr800_02);
  ekvo::link().session.ReopenRate = 0;  // no rate: the channel cannot open
  const Outcome o = exchange({0x08});
  expectFailure(o, 3, 302);
  EXPECT_TRUE(sim_->fromLink().empty());
}

TEST_F(FrameExchange, QueryCommandOutwaitsTheAnswerTimeOut) {
  start(BinaryModel::Ecr700_01);
  // The answer comes after more than one answer time-out: an ordinary
  // command gives up, a "?" command waits for it.
  reg_->setCommand('?', [](const Bytes&) { return ekvosim::BinaryAnswer{0, 0, {'d', 'o', 'n', 'e'}, {}}; });
  reg_->pushFault(fault([](BinaryFault& f) { f.answerDelayMs = 1200; }));
  // The delay of 1200 ms is four times the 300 ms time-out given here, so success means the wait
  // after the ACK was not held to that time-out.
  const Outcome o = exchange({'?', 1}, 10, 300);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.answer, (Bytes{'d', 'o', 'n', 'e'}));
  // Queued again since the first exchange used up the earlier one. The delay and time-out are the
  // same, so the different ending comes from the command byte.
  reg_->pushFault(fault([](BinaryFault& f) { f.answerDelayMs = 1200; }));
  expectFailure(exchange({0x08}, 10, 300), 5, 513);
}

// The limits of the waits the protocol leaves open, lowered so that the
// test reaches them quickly.
class BoundedWaits : public FrameExchange {
 protected:
  void SetUp() override {
    FrameExchange::SetUp();
    // The bounds are a global setting that would outlive the test, so they are saved here and put
    // back in TearDown, which also runs after a failed assertion.
    saved_ = ekvo::frameWaitBounds();
  }
  void TearDown() override {
    ekvo::setFrameWaitBounds(saved_);
    FrameExchange::TearDown();
  }
  void lower(int32_t ackMaxWaitMs, int32_t answerStartMaxWaitMs) {
    // Starts from the default bounds, so synRepeatMaxMs keeps its usual value in tests that use
    // this helper.
    ekvo::FrameWaitBounds b;
    b.ackMaxWaitMs = ackMaxWaitMs;
    b.answerStartMaxWaitMs = answerStartMaxWaitMs;
    ekvo::setFrameWaitBounds(b);
  }
  ekvo::FrameWaitBounds saved_;
};

TEST_F(BoundedWaits, SilentRegisterAfterACKToAQueryCommand) {
  // The ACK bound is kept far above the answer bound, so the 513 has to come from the wait for the
  // answer. A query command is needed to get there, as an ordinary one would already give up at
  // its 300 ms time-out.
  lower(60'000, 1000);
  start(BinaryModel::Ecr800_02);
  reg_->pushFault(fault([](BinaryFault& f) { f.silentAfterAck = true; }));
  expectFailure(exchange({'?'}, 10, 300), 5, 513);
}

TEST_F(BoundedWaits, RegisterThatKeepsSendingSYNBeforeTheAnswer) {
  lower(60'000, 1000);
  start(BinaryModel::Ecr700_01);
  reg_->pushFault(fault([](BinaryFault& f) {
    // 40 SYN bytes 100 ms apart last about 4 s, well past the 1 s bound. SYN is skipped and does
    // not count as a stray byte, so the limit of four stray bytes cannot end this wait.
    f.beforeAnswer = Bytes(40, 0x16);
    f.beforeAnswerGapMs = 100;
  }));
  expectFailure(exchange({0x08}), 5, 513);
}

TEST_F(BoundedWaits, SlowNoiseInsteadOfACK) {
  // The other way round from the tests above: a short ACK bound and a long answer bound. The noise
  // goes on for about 4 s, so the bound is passed while bytes are still arriving.
  lower(1000, 600'000);
  start(BinaryModel::Ecr800_02);
  reg_->pushFault(fault([](BinaryFault& f) {
    f.beforeAck = Bytes(40, 'x');
    f.beforeAckGapMs = 100;
  }));
  expectFailure(exchange({0x08}), 5, 513);
}

// A register that stays busy past the bound (SYN to every frame, with the
// bound lowered from its ten minutes): the frame went again and again with
// one sequence number, each time on a reopened port; then the call ends
// with the time-out 513 and its report, and leaves the port closed.
TEST_F(BoundedWaits, RegisterThatStaysBusy) {
  ekvo::FrameWaitBounds bounds;
  bounds.synRepeatMaxMs = 300;
  ekvo::setFrameWaitBounds(bounds);
  start(BinaryModel::Ecr700_01);
  // The session is opened before the fault is queued, so that the busy state meets the call under
  // test and not the opening. It also leaves the port open for the first frame.
  ASSERT_EQ(openSes(kPort, 9600, u"700.01", u"7101"), 1) << lastErr();
  reg_->pushFault(fault([](BinaryFault& f) {
    f.ackDelayMs = 20;
    // Far more than can be used up: at 20 ms per SYN the 300 ms bound allows about 15 repeats, so
    // the call has to end by time.
    f.synInsteadOfAck = 1'000'000;
  }));
  const uint64_t opens = ekvo::platform::serialOpenCount();
  const uint64_t began = ekvo::platform::tickMs();
  ekvotest::Bstr text;
  EXPECT_EQ(EcrType(text.out()), 0);
  EXPECT_GE(ekvo::platform::tickMs() - began, 300u) << "gave up before the bound";
  EXPECT_EQ(ekvo::link().errors.ErrCode, 513);
  EXPECT_EQ(lastErr(), "513");
  EXPECT_EQ(ekvo::link().channel.OpenPort, 0);
  const auto frames = reg_->frames();
  // With a single frame the comparison of sequence numbers below would prove nothing.
  ASSERT_GE(frames.size(), 2u);
  for (const auto& f : frames) EXPECT_EQ(f.seq, frames.front().seq);
  // One fewer than the frames, because the first went out on the port the session had already
  // opened.
  EXPECT_EQ(ekvo::platform::serialOpenCount() - opens, frames.size() - 1) << "every repeat on a reopened port";
  EXPECT_EQ(lastErrorLines(), (std::vector<std::string>{
                                  "Ошибки при \"Определении типа ЭККА\":",
                                  " ",
                                  "Ecr700_01 (3,9600)",
                                  " ",
                                  "ТИП ОШИБКИ  - ошибки обмена данными:",
                                  "    513 - Тайм-аут при выполнении операции. Возможно нет связи с ЭККА",
                                  std::string(37, '_'),
                              }));
}

// Model 700.01 answers SYN while busy: the link sends the same frame again
// (same sequence number, channel closed and reopened) until it gets ACK,
// and after 15 s asks the operator to help the register along.
TEST_F(FrameExchange, Busy700_01IsAskedAgainAndTheOperatorPromptedAfter15s) {
  start(BinaryModel::Ecr700_01);
  std::vector<std::string> messages;
  // The handler is a plain function with a context pointer, so the address of the local vector is
  // passed for it to collect the texts.
  ekvo::platform::setMessageHandler(
      [](const char* text, void* context) { static_cast<std::vector<std::string>*>(context)->push_back(text); },
      &messages);
  // Each SYN comes a second after its frame: about 16 s of repeats.
  reg_->pushFault(fault([](BinaryFault& f) {
    f.ackDelayMs = 1000;
    // Sixteen frames are turned away with SYN and the seventeenth gets its ACK and the answer.
    f.synInsteadOfAck = 16;
    f.data = Bytes{'o', 'k'};
  }));
  const uint64_t opens = ekvo::platform::serialOpenCount();
  const Outcome o = exchange({0x08});
  // Taken off before the first ASSERT, which would leave the function at once on failure and leave
  // the handler pointing at a vector that is gone.
  ekvo::platform::setMessageHandler(nullptr, nullptr);
  ASSERT_TRUE(o.ok);
  EXPECT_EQ(o.answer, (Bytes{'o', 'k'}));
  const auto frames = reg_->frames();
  ASSERT_EQ(frames.size(), 17u);
  for (const auto& f : frames) EXPECT_EQ(f.seq, frames.front().seq);
  // Here the first frame needs an opening as well, since no session was opened: one for it and
  // sixteen for the repeats.
  EXPECT_EQ(ekvo::platform::serialOpenCount(), opens + 17);
  ASSERT_FALSE(messages.empty());
  // A prompt at every SYN would give sixteen messages, so a smaller number shows that the early
  // repeats passed without one.
  EXPECT_LT(messages.size(), 16u) << "no prompt before 15 s";
  for (const auto& m : messages) EXPECT_EQ(m, "Введите с клавиатуры ЭККА команду:\r640ПС");
}

// ---- The 800.02 password ------------------------------------------------------

class Password800_02 : public FrameExchange {};

TEST_F(Password800_02, OpenSesStoresThePasswordPrefix) {
  struct Case {
    int16_t password;
    const char* prefix;
  };
  // A password of 0 means no prefix at all. Any other value tried here is written in decimal with
  // its sign and followed by "="; -32768 is the lowest value an int16_t can hold.
  for (const Case c : {Case{0, ""}, Case{1234, "1234="}, Case{-5, "-5="}, Case{-32768, "-32768="}}) {
    start(BinaryModel::Ecr800_02);
    reg_->setPassword(c.password);
    ASSERT_EQ(openSes(kPort, 115200, u"800.02", u"8201"), 1) << c.password;
    const ekvo::Session& s = ekvo::link().session;
    EXPECT_EQ(s.KeyPassword, c.prefix);
    EXPECT_EQ(s.GoodsCapacity, 1000);
    EXPECT_EQ(s.NameLength, 20);
    // Opening an 800.02 session costs exactly one frame, the password read with command 39 and no
    // parameters.
    ASSERT_EQ(reg_->frames().size(), 1u);
    EXPECT_EQ(reg_->frames()[0].command, Bytes{39});
    EXPECT_EQ(ekvo::link().channel.OpenPort, kPort);
    sim_.reset();
    ekvo::resetLinkToLoadState();
  }
}

TEST_F(Password800_02, RefusesARateOfAnotherFamilyBeforeSendingAnything) {
  start(BinaryModel::Ecr800_02);
  // A marker value: the output must stay untouched when the read is refused.
  int32_t password = 99;
  EXPECT_FALSE(ekvo::GetPSW800_02(ekvo::link(), kPort, 14400, password));
  EXPECT_EQ(password, 99);
  EXPECT_EQ(ekvo::link().errors.ErrCode, 401);
  EXPECT_TRUE(sim_->fromLink().empty());
  EXPECT_EQ(lastErrorLines(), (std::vector<std::string>{
                                  "Ошибки при \"Чтении пароля клавиатурных комманд ЭККА\":",
                                  " ",
                                  "GetPSW800_02 (3, 14400)",
                                  " ",
                                  "ТИП ОШИБКИ  - ошибки прикладного ПО:",
                                  "401 - Заданы неверные параметры для функции",
                                  std::string(37, '_'),
                              }));

  // The refusal leaves nothing behind that blocks the link. The same call with a valid rate
  // succeeds and also clears the 401 from ErrCode.
  reg_->setPassword(321);
  EXPECT_TRUE(ekvo::GetPSW800_02(ekvo::link(), kPort, 115200, password));
  EXPECT_EQ(password, 321);
  EXPECT_EQ(ekvo::link().errors.ErrCode, 0);
}

TEST_F(Password800_02, FailedReadClosesTheSessionWithTheReport) {
  start(BinaryModel::Ecr800_02);
  // The password read is the first frame that openSes sends, so the NAK strikes there and the
  // whole opening fails with 503.
  reg_->pushFault(fault([](BinaryFault& f) { f.nak = true; }));
  EXPECT_EQ(openSes(kPort, 9600, u"800.02", u"8201"), 0);
  EXPECT_FALSE(ekvo::link().session.open());
  EXPECT_EQ(ekvo::link().channel.OpenPort, 0);
  EXPECT_EQ(lastErr(), "503");
  EXPECT_EQ(lastErrorLines(), (std::vector<std::string>{
                                  "Ошибки при \"Чтении пароля клавиатурных комманд ЭККА\":",
                                  " ",
                                  "GetPSW800_02 (3, 9600)",
                                  " ",
                                  "ТИП ОШИБКИ  - ошибки обмена данными:",
                                  "503 - Поступил NAK от ЭККА",
                                  std::string(37, '_'),
                              }));
}

TEST_F(Password800_02, AnotherOpenPortIs302) {
  start(BinaryModel::Ecr800_02);
  auto other = startSimulator(kPort + 1, std::make_shared<BinaryRegister>(BinaryModel::Ecr800_02));
  // The link now holds the next port. The password read must not take the channel away from it, so
  // asking for kPort fails with 302 and neither register receives a byte.
  ASSERT_EQ(ekvo::OpenChannel(ekvo::PortOf(ekvo::link()), ekvo::Channel::A, kPort + 1, 9600), kPort + 1);
  int32_t password = 0;
  EXPECT_FALSE(ekvo::GetPSW800_02(ekvo::link(), kPort, 9600, password));
  EXPECT_EQ(ekvo::link().errors.ErrCode, 302);
  EXPECT_TRUE(sim_->fromLink().empty());
  EXPECT_TRUE(other->fromLink().empty());
  const auto lines = lastErrorLines();
  // An ASSERT, because the lines below index into the vector and would read past its end if the
  // report were shorter.
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[4], "ТИП ОШИБКИ  - ошибки интерфейса:");
  EXPECT_EQ(lines[5], "302 - Не удается открыть COM-порт");
}

}  // namespace

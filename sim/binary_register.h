// The register side of the binary families, models 700.01 and 800.02:
//
//   < DLE STX seq cmd... chk DLE ETX     (from the link; DLE inside doubled)
//   > ACK  (NAK when the checksum is wrong)
//   > DLE STX seq code status result 00 data... chk DLE ETX
//
// Commands are looked up in a table by their first byte; each model starts
// with its own commands and tests or later features add more. Faults are
// scripted per frame, in order, so a test says exactly what the next frames
// meet.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/goods.h"
#include "sim/sim.h"

namespace ekvosim {

enum class BinaryModel { Ecr700_01, Ecr800_02 };

// What the register answers to one command.
struct BinaryAnswer {
  uint8_t status = 0;
  uint8_t result = 0;
  Bytes data;
  // Header byte 1; the command's first byte when not given.
  std::optional<uint8_t> commandCode;
};

// What happens to one frame besides its answer. Empty fields change
// nothing, so an empty fault lets a frame through unharmed.
struct BinaryFault {
  int ackDelayMs = 0;           // before anything is sent back
  int synInsteadOfAck = 0;      // answer SYN to this many frames (the link repeats 700.01 frames)
  Bytes beforeAck;              // sent before ACK or NAK (SYN filler, noise)
  int beforeAckGapMs = 0;       // pause before each of those bytes
  bool nak = false;             // NAK instead of ACK
  bool silentAfterAck = false;  // ACK, then nothing
  int answerDelayMs = 0;        // between ACK and the answer
  Bytes beforeAnswer;           // SYN and stray bytes before the answer's DLE STX
  int beforeAnswerGapMs = 0;    // pause before each of those bytes
  std::optional<uint8_t> status;
  std::optional<uint8_t> result;
  std::optional<uint8_t> commandCode;
  std::optional<Bytes> data;  // answer data in place of the command's
  Bytes extraData;            // appended to the data (an over-long answer)
  bool badChecksum = false;
  bool singleDle = false;  // a lone DLE and "A" right after the header
  // The fault waits for a frame whose command begins with this byte; the
  // frames before it pass unharmed.
  std::optional<uint8_t> forCommand;
};

// A frame as the register read it.
struct BinaryFrame {
  uint8_t seq = 0;
  Bytes command;
};

class BinaryRegister : public Register {
 public:
  using Command = std::function<BinaryAnswer(const Bytes& command)>;

  explicit BinaryRegister(BinaryModel model);

  BinaryModel model() const { return model_; }

  // Adds or replaces the command answered for frames whose first byte is
  // code.
  void setCommand(uint8_t code, Command command);

  // Faults for the next frames: the first fault goes with the next frame,
  // and so on.
  void pushFault(BinaryFault fault);

  // The register's own data.
  void setPassword(int16_t password);                        // command 39 (800.02)
  void setModelText(const std::string& text);                // command 8
  void setReportFlags(const std::array<uint8_t, 8>& flags);  // command "9" (700.01)
  void setFactoryNumber(const Bytes& bytes);                 // "+" (700.01, 16 bytes), tab (800.02, 38 bytes)
  Bytes factoryNumber() const;
  // The answer data of the next key frames ("@"/"<"): one entry per frame,
  // empty = accepted. Refusals of model 800.02 carry data.
  void pushKeyAnswer(Bytes data);

  // Every frame with a good checksum, in order; the keys typed.
  std::vector<BinaryFrame> frames() const;
  Bytes keys() const;

  // The goods base: articles by number (700.01) or by goods code (800.02).
  //   700.01: "1" program, "8" delete all, "3"/00 read by position / next,
  //           "6"/00 load first (base must be empty: 22) / next, "4" look-up
  //           by article, "5" by code (17 when there is none).
  //   800.02: "3" program, "2" delete a code range, "0"/00 article by code
  //           (0: the first) / next, 1C/00 sales report by code / next,
  //           and the keys "617=" [password "="] code "=====" group "=X"
  //           set an article's tax group.
  // A read past the last article is refused with result 1 ("no data
  // blocks"), an unknown code on 800.02 with 10. A fault with a non-zero
  // result refuses a command without applying it.
  GoodsBase goods() const;            // a copy, under the register's lock
  void setGoods(GoodsBase goods);     // replaces the base
  void setCapacity(int32_t articles); // 700.01: article numbers above it are refused (53);
                                      // 800.02: no more articles than that (16)
  // Frames with a good checksum whose first byte is code, refused ones
  // included.
  int commandCount(uint8_t code) const;

  void received(uint8_t byte, Line& line) override;

 private:
  struct Action {
    int pauseMs;
    Bytes bytes;
  };
  void frameComplete(std::vector<Action>& actions);
  BinaryAnswer answer(const Bytes& command);
  void installCommands();
  void installGoods700_01();
  void installGoods800_02();
  void typedKey(uint8_t key);

  const BinaryModel model_;
  mutable std::mutex mutex_;
  std::map<uint8_t, Command> commands_;
  std::deque<BinaryFault> faults_;
  std::vector<BinaryFrame> frames_;

  enum class State { Idle, Dle, Body, BodyDle };
  State state_ = State::Idle;
  Bytes body_;

  int16_t password_ = 0;
  std::string modelText_;
  std::array<uint8_t, 8> reportFlags_{};
  Bytes factoryNumber_;
  std::deque<Bytes> keyAnswers_;
  Bytes keys_;

  GoodsBase goods_;
  int32_t capacity_;
  // 700.01: the article last read and whether a load is under way.
  std::optional<uint64_t> readKey_;
  bool loading_ = false;
  // 800.02: the article and the report last read, and which read a bare 00
  // continues; the keys typed since the last "617=" sequence began.
  std::optional<uint64_t> articleKey_;
  std::optional<uint64_t> reportKey_;
  bool reportLast_ = false;
  std::string keyLine_;
};

}  // namespace ekvosim

#include "sim/binary_register.h"

#include <utility>

namespace ekvosim {

namespace {

constexpr uint8_t kStx = 0x02;
constexpr uint8_t kEtx = 0x03;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kDle = 0x10;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kSyn = 0x16;

// Longer bodies are line noise; the register drops them.
constexpr size_t kMaxBody = 512;

// Status bit of model 700.01 and result code of model 800.02 for a command
// the register does not know.
constexpr uint8_t kUnknownStatus700_01 = 0x80;
constexpr uint8_t kUnknownResult800_02 = 2;

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The byte that makes the frame's bytes sum to zero.
uint8_t zeroSum(const Bytes& bytes) {
  unsigned sum = 0;
  for (uint8_t b : bytes) sum += b;
  return static_cast<uint8_t>(0x100 - (sum & 0xFF));
}

void putDoubled(Bytes& out, uint8_t b) {
  out.push_back(b);
  if (b == kDle) out.push_back(kDle);
}

}  // namespace

BinaryRegister::BinaryRegister(BinaryModel model) : model_(model) {
  if (model_ == BinaryModel::Ecr700_01) {
    modelText_ = "700.01 7101";
    factoryNumber_ = ascii("70010012345");
    factoryNumber_.resize(16, 0);
  } else {
    modelText_ = "800.02 8201";
    factoryNumber_ = ascii("8002000456");
    factoryNumber_.resize(38, 0);
  }
  installCommands();
}

void BinaryRegister::installCommands() {
  // Command 8: the model and firmware text.
  commands_[8] = [this](const Bytes&) { return BinaryAnswer{0, 0, ascii(modelText_), {}}; };

  // Key frames: "@" (700.01) or "<" (800.02) and the key's character.
  auto key = [this](const Bytes& command) {
    if (command.size() > 1) keys_.push_back(command[1]);
    BinaryAnswer a;
    if (!keyAnswers_.empty()) {
      a.data = std::move(keyAnswers_.front());
      keyAnswers_.pop_front();
    }
    return a;
  };

  if (model_ == BinaryModel::Ecr700_01) {
    // "9": eight report flags, 501, 502, 503 first.
    commands_['9'] = [this](const Bytes&) {
      return BinaryAnswer{0, 0, Bytes(reportFlags_.begin(), reportFlags_.end()), {}};
    };
    // "+": the factory number, 16 bytes.
    commands_['+'] = [this](const Bytes&) { return BinaryAnswer{0, 0, factoryNumber_, {}}; };
    commands_['@'] = key;
  } else {
    // 39 "'": the keyboard password, signed 16-bit little-endian, and a
    // spare byte.
    commands_[39] = [this](const Bytes&) {
      const auto p = static_cast<uint16_t>(password_);
      return BinaryAnswer{0, 0, Bytes{static_cast<uint8_t>(p & 0xFF), static_cast<uint8_t>(p >> 8), 0}, {}};
    };
    // Tab: the factory number, 38 bytes, the number in the first ten.
    commands_[9] = [this](const Bytes&) { return BinaryAnswer{0, 0, factoryNumber_, {}}; };
    commands_['<'] = key;
  }
}

void BinaryRegister::setCommand(uint8_t code, Command command) {
  std::lock_guard<std::mutex> guard(mutex_);
  commands_[code] = std::move(command);
}

void BinaryRegister::pushFault(BinaryFault fault) {
  std::lock_guard<std::mutex> guard(mutex_);
  faults_.push_back(std::move(fault));
}

void BinaryRegister::setPassword(int16_t password) {
  std::lock_guard<std::mutex> guard(mutex_);
  password_ = password;
}

void BinaryRegister::setModelText(const std::string& text) {
  std::lock_guard<std::mutex> guard(mutex_);
  modelText_ = text;
}

void BinaryRegister::setReportFlags(const std::array<uint8_t, 8>& flags) {
  std::lock_guard<std::mutex> guard(mutex_);
  reportFlags_ = flags;
}

void BinaryRegister::setFactoryNumber(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  factoryNumber_ = bytes;
}

void BinaryRegister::pushKeyAnswer(Bytes data) {
  std::lock_guard<std::mutex> guard(mutex_);
  keyAnswers_.push_back(std::move(data));
}

std::vector<BinaryFrame> BinaryRegister::frames() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return frames_;
}

Bytes BinaryRegister::keys() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return keys_;
}

BinaryAnswer BinaryRegister::answer(const Bytes& command) {
  const auto it = command.empty() ? commands_.end() : commands_.find(command[0]);
  if (it != commands_.end()) return it->second(command);
  BinaryAnswer unknown;
  if (model_ == BinaryModel::Ecr700_01) {
    unknown.status = kUnknownStatus700_01;
  } else {
    unknown.result = kUnknownResult800_02;
  }
  return unknown;
}

void BinaryRegister::received(uint8_t byte, Line& line) {
  std::vector<Action> actions;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    switch (state_) {
      case State::Idle:
        if (byte == kDle) state_ = State::Dle;
        break;
      case State::Dle:
        if (byte == kStx) {
          body_.clear();
          state_ = State::Body;
        } else {
          state_ = byte == kDle ? State::Dle : State::Idle;
        }
        break;
      case State::Body:
        if (byte == kDle) {
          state_ = State::BodyDle;
        } else if (body_.size() < kMaxBody) {
          body_.push_back(byte);
        } else {
          state_ = State::Idle;
        }
        break;
      case State::BodyDle:
        if (byte == kDle) {
          body_.push_back(kDle);
          state_ = State::Body;
        } else if (byte == kEtx) {
          state_ = State::Idle;
          frameComplete(actions);
        } else if (byte == kStx) {
          // A new frame starts over the broken one.
          body_.clear();
          state_ = State::Body;
        } else {
          state_ = State::Idle;
          actions.push_back({0, Bytes{kNak}});
        }
        break;
    }
  }
  // Sent outside the lock: a test may script the next frame meanwhile.
  for (const Action& a : actions) {
    line.pause(a.pauseMs);
    if (!a.bytes.empty()) line.send(a.bytes);
  }
}

// A whole frame is in body_ (sequence, command, checksum). Called with the
// lock held; what goes back is appended to actions.
void BinaryRegister::frameComplete(std::vector<Action>& actions) {
  unsigned sum = 0;
  for (uint8_t b : body_) sum += b;
  if (body_.size() < 2 || (sum & 0xFF) != 0) {
    actions.push_back({0, Bytes{kNak}});
    return;
  }
  BinaryFrame frame{body_[0], Bytes(body_.begin() + 1, body_.end() - 1)};
  frames_.push_back(frame);

  BinaryFault fault;
  if (!faults_.empty()) {
    BinaryFault& next = faults_.front();
    if (next.synInsteadOfAck > 0) {
      --next.synInsteadOfAck;
      actions.push_back({next.ackDelayMs, Bytes{kSyn}});
      return;
    }
    fault = std::move(next);
    faults_.pop_front();
  }

  if (fault.ackDelayMs > 0) actions.push_back({fault.ackDelayMs, {}});
  for (uint8_t b : fault.beforeAck) actions.push_back({fault.beforeAckGapMs, Bytes{b}});
  if (fault.nak) {
    actions.push_back({0, Bytes{kNak}});
    return;
  }
  actions.push_back({0, Bytes{kAck}});
  if (fault.silentAfterAck) return;

  BinaryAnswer a = answer(frame.command);
  if (fault.status) a.status = *fault.status;
  if (fault.result) a.result = *fault.result;
  if (fault.commandCode) a.commandCode = fault.commandCode;
  if (fault.data) a.data = *fault.data;
  a.data.insert(a.data.end(), fault.extraData.begin(), fault.extraData.end());
  const uint8_t code = a.commandCode ? *a.commandCode : (frame.command.empty() ? 0 : frame.command[0]);

  Bytes plain{frame.seq, code, a.status, a.result, 0};
  plain.insert(plain.end(), a.data.begin(), a.data.end());
  uint8_t checksum = zeroSum(plain);
  if (fault.badChecksum) checksum = static_cast<uint8_t>(checksum + 1);

  Bytes out{kDle, kStx};
  for (size_t i = 0; i < plain.size(); ++i) {
    putDoubled(out, plain[i]);
    if (i == 4 && fault.singleDle) {
      out.push_back(kDle);
      out.push_back('A');
    }
  }
  putDoubled(out, checksum);
  out.push_back(kDle);
  out.push_back(kEtx);

  if (fault.answerDelayMs > 0) actions.push_back({fault.answerDelayMs, {}});
  for (uint8_t b : fault.beforeAnswer) actions.push_back({fault.beforeAnswerGapMs, Bytes{b}});
  actions.push_back({0, std::move(out)});
}

}  // namespace ekvosim

/*
 * Simulates a cash register of one of two models at the far end of a line, for tests. received()
 * takes single bytes and strips the framing, frameComplete() checks and records a frame, applies
 * the next scripted fault and asks answer() for the reply, which comes from the command table
 * filled by the constructor. The handlers share the goods base and the cursors that let a
 * follow-up command continue a listing. One mutex guards this state; it is held while a handler
 * runs and released before replies are sent.
 */
#include "sim/binary_register.h"

#include <algorithm>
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

// A DLE inside a frame goes out twice, so that a single one followed by ETX can only mean the end.
void putDoubled(Bytes& out, uint8_t b) {
  out.push_back(b);
  if (b == kDle) out.push_back(kDle);
}

// Little-endian fields of the goods records.
void put(Bytes& out, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}
// Does not check the range; the handlers compare the command's length before they read fields. The
// width may be at most 8.
uint64_t get(const Bytes& in, size_t offset, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v |= static_cast<uint64_t>(in[offset + i]) << (8 * i);
  return v;
}
// Four bytes read as signed, so FF FF FF FF is -1.
int32_t getInt(const Bytes& in, size_t offset) { return static_cast<int32_t>(get(in, offset, 4)); }
// Padding is kept: a name read from a record has the full field width, trailing spaces included.
std::string getText(const Bytes& in, size_t offset, size_t width) {
  return std::string(in.begin() + static_cast<std::ptrdiff_t>(offset),
                     in.begin() + static_cast<std::ptrdiff_t>(offset + width));
}
// Cuts longer text and pads shorter text with spaces, so the fields after it keep their offsets.
void putText(Bytes& out, const std::string& text, size_t width) {
  std::string t = text.substr(0, width);
  t.resize(width, ' ');
  out.insert(out.end(), t.begin(), t.end());
}

BinaryAnswer refusal(uint8_t result) {
  BinaryAnswer a;
  a.result = result;
  return a;
}
BinaryAnswer dataAnswer(Bytes data) {
  BinaryAnswer a;
  a.data = std::move(data);
  return a;
}

constexpr size_t kName700_01 = 22;
constexpr size_t kName800_02 = 20;
// Lengths of a whole programming command with its command byte: 1+3+6+22+4+1+1+4 makes 42 here,
// and 1+6+20+4+4+1+1 makes 37 for the other model.
constexpr size_t kProgram700_01 = 42;
constexpr size_t kProgram800_02 = 17 + kName800_02;

// Result codes of the goods commands.
constexpr uint8_t kNoData = 1;             // both models: no (more) articles
constexpr uint8_t kBadData700_01 = 6;      // a record of the wrong length
constexpr uint8_t kNotAllowed700_01 = 8;   // a following article without a first
constexpr uint8_t kNotFound700_01 = 17;
constexpr uint8_t kBaseNotEmpty700_01 = 22;
constexpr uint8_t kBadArticle700_01 = 53;  // neither article nor code, or above the capacity
constexpr uint8_t kBadLength800_02 = 3;
constexpr uint8_t kOutOfRange800_02 = 4;
constexpr uint8_t kNotFound800_02 = 10;
constexpr uint8_t kBaseFull800_02 = 16;

// The article fields of a 700.01 programming or load record (after its
// command byte): art(3) code(6) name(22) price(4) dep flags qnt(4).
SimArticle article700_01(const Bytes& c) {
  // The command must already be known to have kProgram700_01 bytes, as the offsets below are read
  // unchecked.
  SimArticle a;
  a.artic = static_cast<int32_t>(get(c, 1, 3));
  a.code = get(c, 4, 6);
  a.name = getText(c, 10, kName700_01);
  a.price = getInt(c, 32);
  a.dep = c[36];
  // The low three bits hold the tax group less one. 4A hex, for example, is tax group 3, weighed
  // and single sale, without stock control.
  const uint8_t flags = c[37];
  a.taxGroup = (flags & 7) + 1;
  a.weighed = (flags & 0x08) != 0;
  a.singleSale = (flags & 0x40) != 0;
  a.stockControl = (flags & 0x80) != 0;
  a.quantity = getInt(c, 38);
  return a;
}

// The 81-byte record a read or look-up of model 700.01 returns.
Bytes record700_01(const SimArticle& a) {
  Bytes r;
  put(r, static_cast<uint32_t>(a.artic), 3);
  put(r, a.code, 6);
  putText(r, a.name, kName700_01);
  put(r, static_cast<uint64_t>(a.price), 4);
  r.push_back(static_cast<uint8_t>(a.dep));
  // The same bit layout article700_01() reads, so a programmed article reads back with equal
  // flags.
  r.push_back(static_cast<uint8_t>(((a.taxGroup - 1) & 7) | (a.weighed ? 0x08 : 0) | (a.singleSale ? 0x40 : 0) |
                                   (a.stockControl ? 0x80 : 0)));
  put(r, static_cast<uint64_t>(a.quantity), 4);
  put(r, static_cast<uint64_t>(a.soldQty), 4);
  put(r, static_cast<uint64_t>(a.soldSum), 8);
  put(r, static_cast<uint64_t>(a.paidQty), 4);
  put(r, static_cast<uint64_t>(a.paidSum), 8);
  put(r, static_cast<uint64_t>(a.markupSale), 4);
  put(r, static_cast<uint64_t>(a.discountSale), 4);
  put(r, static_cast<uint64_t>(a.markupPayout), 4);
  put(r, static_cast<uint64_t>(a.discountPayout), 4);
  return r;
}

// 800.02: code(6) name(20) price(4) qnt(4) tax flags.
Bytes article800_02(const SimArticle& a) {
  Bytes r;
  put(r, a.code, 6);
  putText(r, a.name, kName800_02);
  put(r, static_cast<uint64_t>(a.price), 4);
  put(r, static_cast<uint64_t>(a.quantity), 4);
  r.push_back(static_cast<uint8_t>(a.taxGroup));
  r.push_back(a.stockControl ? 0x01 : 0x00);
  return r;
}

// 800.02: code(6) soldSum(4) soldQty(4) paidSum(4) paidQty(4).
Bytes report800_02(const SimArticle& a) {
  Bytes r;
  put(r, a.code, 6);
  // This model has four bytes for a sum where the 700.01 record has eight, so only the low 32 bits
  // are sent.
  put(r, static_cast<uint64_t>(a.soldSum), 4);
  put(r, static_cast<uint64_t>(a.soldQty), 4);
  put(r, static_cast<uint64_t>(a.paidSum), 4);
  put(r, static_cast<uint64_t>(a.paidQty), 4);
  return r;
}

// Stores a programmed article; what it sold and paid out stays.
void program(GoodsBase& base, uint64_t key, SimArticle a) {
  // A programming record carries no sales figures. Without this copy, changing a price would wipe
  // what the article has sold.
  if (const SimArticle* old = base.find(key)) {
    a.soldQty = old->soldQty;
    a.soldSum = old->soldSum;
    a.paidQty = old->paidQty;
    a.paidSum = old->paidSum;
    a.discountSale = old->discountSale;
    a.markupSale = old->markupSale;
    a.discountPayout = old->discountPayout;
    a.markupPayout = old->markupPayout;
  }
  base.put(key, std::move(a));
}

// The article at position n of the base (in key order), or none.
const SimArticle* atPosition(const GoodsBase& base, size_t n) {
  // Positions count from 0; one past the end gives null, which the read command reports as no more
  // articles.
  if (n >= base.size()) return nullptr;
  auto it = base.all().begin();
  std::advance(it, static_cast<std::ptrdiff_t>(n));
  return &it->second;
}

}  // namespace

BinaryRegister::BinaryRegister(BinaryModel model)
    : model_(model), capacity_(model == BinaryModel::Ecr700_01 ? 0xFFFFFF : 1000) {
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

// The handlers capture this and read the members when a command arrives, so values set later
// through the setters show in the next answer.
void BinaryRegister::installCommands() {
  // Command 8: the model and firmware text.
  commands_[8] = [this](const Bytes&) { return BinaryAnswer{0, 0, ascii(modelText_), {}}; };

  // Key frames: "@" (700.01) or "<" (800.02) and the key's character.
  auto key = [this](const Bytes& command) {
    // Noted before the answer is chosen, so keys() also lists keys that were refused.
    if (command.size() > 1) keys_.push_back(command[1]);
    BinaryAnswer a;
    // Each key frame uses up one scripted answer. One with data is a refusal and one without data
    // lets the key through, as does an empty queue.
    if (!keyAnswers_.empty()) {
      a.data = std::move(keyAnswers_.front());
      keyAnswers_.pop_front();
    }
    if (!a.data.empty()) {
      keyLine_.clear();  // a refused key breaks the sequence
    } else if (command.size() > 1) {
      typedKey(command[1]);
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
    installGoods700_01();
  } else {
    // 39 "'": the keyboard password, signed 16-bit little-endian, and a
    // spare byte.
    commands_[39] = [this](const Bytes&) {
      // Going through the unsigned type keeps the bit pattern of a negative password: -2 is sent
      // as FE FF 00.
      const auto p = static_cast<uint16_t>(password_);
      return BinaryAnswer{0, 0, Bytes{static_cast<uint8_t>(p & 0xFF), static_cast<uint8_t>(p >> 8), 0}, {}};
    };
    // Tab: the factory number, 38 bytes, the number in the first ten.
    commands_[9] = [this](const Bytes&) { return BinaryAnswer{0, 0, factoryNumber_, {}}; };
    commands_['<'] = key;
    installGoods800_02();
  }
}

void BinaryRegister::installGoods700_01() {
  // > "1" art(3) code(6) name(22) price(4) dep flags qnt(4)
  commands_['1'] = [this](const Bytes& c) {
    if (c.size() != kProgram700_01) return refusal(kBadData700_01);
    SimArticle a = article700_01(c);
    // An article needs a number or a code; one of the two may be zero.
    if ((a.artic == 0 && a.code == 0) || a.artic > capacity_) return refusal(kBadArticle700_01);
    // Taken before the article is moved from, as the order in which a call's arguments are
    // evaluated is not fixed.
    const uint64_t key = static_cast<uint64_t>(a.artic);
    program(goods_, key, std::move(a));
    return BinaryAnswer{};
  };
  // > "8"
  commands_['8'] = [this](const Bytes&) {
    goods_.clear();
    // The read cursor and the load go with the base: the next 00 read starts by position again,
    // and a 00 record is refused until a new load begins.
    readKey_.reset();
    loading_ = false;
    return BinaryAnswer{};
  };
  // > "6" and the record: the first article of a load, into an empty base.
  // > 00 and the record: a following one.  > 00 number(2): the next read.
  auto load = [this](const Bytes& c) {
    // Command 6 opens a load and demands an empty base; a 00 record is taken only while loading_
    // is set.
    if (c[0] == '6') {
      if (!goods_.empty()) return refusal(kBaseNotEmpty700_01);
      loading_ = true;
    } else if (!loading_) {
      return refusal(kNotAllowed700_01);
    }
    SimArticle a = article700_01(c);
    if ((a.artic == 0 && a.code == 0) || a.artic > capacity_) return refusal(kBadArticle700_01);
    const uint64_t key = static_cast<uint64_t>(a.artic);
    program(goods_, key, std::move(a));
    return BinaryAnswer{};
  };
  // > "3" n(2): the article at position n;  > 00 n(2): the one after the
  // article last read (position n when none was read yet).
  auto read = [this](const Bytes& c) {
    if (c.size() < 3) return refusal(kBadData700_01);
    const SimArticle* a = nullptr;
    // A 00 read moves on from the article last returned and ignores its number; command 3 goes by
    // position each time. When nothing follows, the cursor stays, so asking again gives the same
    // refusal.
    if (c[0] == 0 && readKey_) {
      a = goods_.next(*readKey_);
    } else {
      a = atPosition(goods_, static_cast<size_t>(get(c, 1, 2)));
    }
    if (a == nullptr) return refusal(kNoData);
    readKey_ = static_cast<uint64_t>(a->artic);
    return dataAnswer(record700_01(*a));
  };
  commands_['6'] = [load](const Bytes& c) { return c.size() == kProgram700_01 ? load(c) : refusal(kBadData700_01); };
  commands_['3'] = read;
  // Code 00 continues both a load and a read, and the length tells them apart: 42 bytes are an
  // article record, a three-byte frame such as 00 01 00 is a read.
  commands_[0] = [load, read](const Bytes& c) { return c.size() == kProgram700_01 ? load(c) : read(c); };
  // > "4" art(3)
  commands_['4'] = [this](const Bytes& c) {
    if (c.size() != 4) return refusal(kBadData700_01);
    const SimArticle* a = goods_.find(get(c, 1, 3));
    return a ? dataAnswer(record700_01(*a)) : refusal(kNotFound700_01);
  };
  // > "5" code(6)
  commands_['5'] = [this](const Bytes& c) {
    if (c.size() != 7) return refusal(kBadData700_01);
    const uint64_t code = get(c, 1, 6);
    // The base is keyed by article number here, so a code has to be searched for, and the first
    // match in the base's order is returned.
    for (const auto& [key, a] : goods_.all())
      if (a.code == code) return dataAnswer(record700_01(a));
    return refusal(kNotFound700_01);
  };
}

void BinaryRegister::installGoods800_02() {
  // > "3" code(6) name(20) price(4) qnt(4) tax ctrl
  commands_['3'] = [this](const Bytes& c) {
    if (c.size() != kProgram800_02) return refusal(kBadLength800_02);
    SimArticle a;
    a.code = get(c, 1, 6);
    a.name = getText(c, 7, kName800_02);
    a.price = getInt(c, 7 + kName800_02);
    a.quantity = getInt(c, 11 + kName800_02);
    a.taxGroup = c[15 + kName800_02];
    a.stockControl = c[16 + kName800_02] != 0;
    a.dep = 0;
    // Code 0 is kept out because the read commands use 0 for the place before the first article.
    if (a.code == 0 || a.taxGroup < 1 || a.taxGroup > 6) return refusal(kOutOfRange800_02);
    // Only a new code can find the base full; an article already there can be reprogrammed at the
    // limit. A negative capacity counts as 0.
    if (goods_.find(a.code) == nullptr && goods_.size() >= static_cast<size_t>(std::max(capacity_, 0)))
      return refusal(kBaseFull800_02);
    const uint64_t key = a.code;
    program(goods_, key, std::move(a));
    return BinaryAnswer{};
  };
  // > "2" from(6) to(6)
  commands_['2'] = [this](const Bytes& c) {
    if (c.size() != 13) return refusal(kBadLength800_02);
    const uint64_t from = get(c, 1, 6);
    const uint64_t to = get(c, 7, 6);
    // Keys are gathered first because erasing while walking the base would pull the entry from
    // under the loop. A range with from above to deletes nothing and still succeeds.
    std::vector<uint64_t> doomed;
    for (const auto& [key, a] : goods_.all())
      if (key >= from && key <= to) doomed.push_back(key);
    for (uint64_t key : doomed) goods_.erase(key);
    // Both listings start over from the first article after a deletion.
    articleKey_.reset();
    reportKey_.reset();
    return BinaryAnswer{};
  };
  // > "0" code(6): that article (code 0: the first).  > 00: the next one.
  auto article = [this](const Bytes& c) {
    // Set even if the command is then refused; the next 00 follows the listing asked for last.
    reportLast_ = false;
    const SimArticle* a = nullptr;
    if (c.size() == 7) {
      const uint64_t code = get(c, 1, 6);
      a = code == 0 ? goods_.next(0) : goods_.find(code);
      if (a == nullptr) return refusal(code == 0 ? kNoData : kNotFound800_02);
    } else if (c.size() == 1) {
      a = goods_.next(articleKey_.value_or(0));
      if (a == nullptr) return refusal(kNoData);
    } else {
      return refusal(kBadLength800_02);
    }
    articleKey_ = a->code;
    return dataAnswer(article800_02(*a));
  };
  // > 1C code(6): that article's sales.  > 00: the next article's.
  auto report = [this](const Bytes& c) {
    reportLast_ = true;
    const SimArticle* a = nullptr;
    if (c.size() == 7) {
      a = goods_.find(get(c, 1, 6));
      if (a == nullptr) return refusal(kNotFound800_02);
    } else if (c.size() == 1) {
      // With no report read yet the cursor counts as 0, so a bare 00 after a refused report starts
      // at the first article.
      a = goods_.next(reportKey_.value_or(0));
      if (a == nullptr) return refusal(kNoData);
    } else {
      return refusal(kBadLength800_02);
    }
    reportKey_ = a->code;
    return dataAnswer(report800_02(*a));
  };
  commands_['0'] = article;
  commands_[0x1C] = report;
  // A bare 00 does not say which listing it continues, so reportLast_ decides. The handlers are
  // captured by copy, as the local ones end with this function.
  commands_[0] = [this, article, report](const Bytes& c) { return reportLast_ ? report(c) : article(c); };
}

// Keys of model 800.02 as typed: "617=" [password "="] code "=====" group
// "=X" sets the tax group of the article with that code.
void BinaryRegister::typedKey(uint8_t key) {
  // Bounds what is remembered: keys that never form a sequence push out the oldest ones.
  constexpr size_t kLongest = 64;
  keyLine_.push_back(static_cast<char>(key));
  if (keyLine_.size() > kLongest) keyLine_.erase(0, keyLine_.size() - kLongest);
  // Nothing is looked at until "=X" is typed. "617=1234=====3=X" then leaves the body "1234=====3"
  // and gives article 1234 tax group 3; with password 55 it has to be "617=55=1234=====3=X".
  if (keyLine_.size() < 2 || keyLine_.compare(keyLine_.size() - 2, 2, "=X") != 0) return;
  const std::string line = std::move(keyLine_);
  // A moved-from string has no promised content, so it is emptied explicitly.
  keyLine_.clear();
  const size_t start = line.rfind("617=");
  if (start == std::string::npos) return;
  const std::string body = line.substr(start + 4, line.size() - start - 6);
  const size_t split = body.find("=====");
  if (split == std::string::npos) return;
  std::string codeText = body.substr(0, split);
  const std::string group = body.substr(split + 5);
  if (password_ != 0) {
    const std::string prefix = std::to_string(password_) + "=";
    if (codeText.compare(0, prefix.size(), prefix) != 0) return;
    codeText.erase(0, prefix.size());
  }
  if (codeText.empty() || group.size() != 1 || group[0] < '1' || group[0] > '6') return;
  // Nineteen digits always fit 64 bits, so the conversion below cannot throw for digits or range.
  if (codeText.find_first_not_of("0123456789") != std::string::npos || codeText.size() > 19) return;
  SimArticle* a = goods_.find(std::stoull(codeText));
  if (a != nullptr) a->taxGroup = group[0] - '0';
}

// Returns a copy, so a test can look through it while the register goes on receiving.
GoodsBase BinaryRegister::goods() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return goods_;
}

void BinaryRegister::setGoods(GoodsBase goods) {
  std::lock_guard<std::mutex> guard(mutex_);
  goods_ = std::move(goods);
  // The cursors hold keys of the base just replaced, so the listings start over.
  readKey_.reset();
  articleKey_.reset();
  reportKey_.reset();
}

void BinaryRegister::setCapacity(int32_t articles) {
  std::lock_guard<std::mutex> guard(mutex_);
  capacity_ = articles;
}

// Counts the frames that passed the checksum, including those a fault then refused or left
// unanswered, so a repeated command counts each time.
int BinaryRegister::commandCount(uint8_t code) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(std::count_if(frames_.begin(), frames_.end(), [code](const BinaryFrame& f) {
    return !f.command.empty() && f.command[0] == code;
  }));
}

// Replaces the handler if the code has one. It will run with the lock held, so it must not call
// the methods here that take the lock.
void BinaryRegister::setCommand(uint8_t code, Command command) {
  std::lock_guard<std::mutex> guard(mutex_);
  commands_[code] = std::move(command);
}

// Faults are used up in the order they were pushed, at most one to a frame.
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

// Sent as given: only the constructor pads the number to the model's length.
void BinaryRegister::setFactoryNumber(const Bytes& bytes) {
  std::lock_guard<std::mutex> guard(mutex_);
  factoryNumber_ = bytes;
}

Bytes BinaryRegister::factoryNumber() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return factoryNumber_;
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

// Needs the lock held. The handler gets the whole command, so its fields begin at offset 1. An
// empty or unknown command is refused in the status on one model and in the result on the other.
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
          // A repeated DLE still counts as the start, so DLE DLE STX opens a frame.
          state_ = byte == kDle ? State::Dle : State::Idle;
        }
        break;
      case State::Body:
        if (byte == kDle) {
          state_ = State::BodyDle;
        } else if (body_.size() < kMaxBody) {
          body_.push_back(byte);
        } else {
          // An overlong body is dropped without a NAK, and the rest is skipped until the next DLE
          // STX.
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
          // After a DLE inside the body only DLE, ETX or STX make sense; another byte breaks the
          // frame and is refused at once.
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
  // The checksum is part of the sum, so a good frame comes to zero: 01 08 F7 adds up to 100 hex.
  // Two bytes, sequence and checksum, are the least and mean an empty command.
  if (body_.size() < 2 || (sum & 0xFF) != 0) {
    actions.push_back({0, Bytes{kNak}});
    return;
  }
  BinaryFrame frame{body_[0], Bytes(body_.begin() + 1, body_.end() - 1)};
  // Recorded before faults are looked at, so frames() shows what arrived whatever the reply is.
  frames_.push_back(frame);

  BinaryFault fault;
  // A fault meant for one command waits at the front until that command comes, and holds back
  // those queued behind it.
  const bool waiting = !faults_.empty() && faults_.front().forCommand &&
                       (frame.command.empty() || frame.command[0] != *faults_.front().forCommand);
  if (!faults_.empty() && !waiting) {
    BinaryFault& next = faults_.front();
    // The fault stays in the queue while it counts down: with 2, two frames get just a SYN and the
    // third gets the rest of the fault.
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
  // Refused before answer() is called, so the command has no effect; the silent case below also
  // returns before it runs.
  if (fault.nak) {
    actions.push_back({0, Bytes{kNak}});
    return;
  }
  actions.push_back({0, Bytes{kAck}});
  if (fault.silentAfterAck) return;

  // A scripted refusal leaves the register as it was.
  BinaryAnswer a = fault.result.value_or(0) != 0 ? BinaryAnswer{} : answer(frame.command);
  // Scripted values replace the handler's own after it has run, so a changed status or data does
  // not undo what the command did.
  if (fault.status) a.status = *fault.status;
  if (fault.result) a.result = *fault.result;
  if (fault.commandCode) a.commandCode = fault.commandCode;
  if (fault.data) a.data = *fault.data;
  a.data.insert(a.data.end(), fault.extraData.begin(), fault.extraData.end());
  // The reply repeats the command's code unless the handler or the fault names another.
  const uint8_t code = a.commandCode ? *a.commandCode : (frame.command.empty() ? 0 : frame.command[0]);

  Bytes plain{frame.seq, code, a.status, a.result, 0};
  plain.insert(plain.end(), a.data.begin(), a.data.end());
  // Taken over the plain bytes, before doubling. The reply to command 8 with sequence 1 and no
  // data would be 01 38 00 00 00 with checksum C7.
  uint8_t checksum = zeroSum(plain);
  if (fault.badChecksum) checksum = static_cast<uint8_t>(checksum + 1);

  Bytes out{kDle, kStx};
  for (size_t i = 0; i < plain.size(); ++i) {
    putDoubled(out, plain[i]);
    // Slips a lone DLE and a letter in behind the five header bytes; they are not in the checksum
    // and break the doubling rule on purpose.
    if (i == 4 && fault.singleDle) {
      out.push_back(kDle);
      out.push_back('A');
    }
  }
  // The checksum can itself be 10 hex and is doubled like the rest; the closing DLE ETX must not
  // be.
  putDoubled(out, checksum);
  out.push_back(kDle);
  out.push_back(kEtx);

  // A pause of its own with no bytes, so the delay comes before the stray bytes as well as the
  // answer.
  if (fault.answerDelayMs > 0) actions.push_back({fault.answerDelayMs, {}});
  for (uint8_t b : fault.beforeAnswer) actions.push_back({fault.beforeAnswerGapMs, Bytes{b}});
  actions.push_back({0, std::move(out)});
}

}  // namespace ekvosim

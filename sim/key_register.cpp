#include "sim/key_register.h"

#include <utility>

namespace ekvosim {

namespace {

constexpr uint8_t kCr = '\r';
// A line of this length is continued by the next one.
constexpr size_t kFullLine = 63;

struct ProfileRow {
  const char* model;
  char modelChar;
  const char* version;
  bool newerLayout;
  uint8_t configFlags;
  int16_t goodsCapacity;
  uint8_t nameLength;
  uint8_t deptNameLength;
  uint8_t indicator;
};

// model character: 700.02 "2", 700.03 "3", 800.01 "6", 800.04 "8",
// 800.05 "7".
constexpr ProfileRow kProfiles[] = {
    {"700.02", '2', "72-01", true, 149, 3000, 16, 12, 0x00},
    {"700.02", '2', "72-02", true, 149, 3000, 16, 12, 0x40},
    {"700.02", '2', "72-03", true, 149, 3000, 16, 12, 0x40},
    {"700.02", '2', "72-05", true, 151, 6000, 24, 16, 0xC0},
    {"700.02", '2', "72-07", true, 151, 6000, 24, 16, 0xC0},
    {"700.02", '2', "72-08", true, 151, 6000, 24, 16, 0xC0},
    {"700.02", '2', "72-09", true, 151, 6000, 24, 16, 0xC0},
    {"700.02", '2', "72-10", true, 151, 6000, 24, 16, 0xC0},
    {"700.03", '3', "73-01", true, 147, 8000, 20, 16, 0x00},
    {"800.01", '6', "81-01", true, 150, 4000, 24, 20, 0xC0},
    {"800.01", '6', "81-02", true, 150, 4000, 24, 20, 0x40},
    {"800.01", '6', "81-03", true, 150, 8000, 24, 20, 0xC0},
    {"800.04", '8', "84-01", true, 146, 4800, 20, 16, 0x00},
    {"800.04", '8', "84-02", true, 146, 4800, 20, 16, 0x80},
    {"800.05", '7', "85-01", true, 147, 10000, 24, 20, 0x00},
    {"800.05", '7', "85-02", true, 147, 10000, 24, 20, 0xC0},
    // Older firmware: a smaller K923 answer and no K928 of interest.
    {"700.02", '2', "4B-01", false, 243, 2000, 11, 11, 0x00},
    {"700.03", '3', "5B-01", false, 243, 4000, 11, 11, 0x00},
    {"800.04", '8', "7B-01", false, 146, 2400, 14, 12, 0x00},
    {"800.05", '7', "8B-01", false, 147, 5000, 17, 17, 0x00},
};

KeyProfile fromRow(const ProfileRow& row) {
  KeyProfile p;
  p.model = row.model;
  p.modelChar = row.modelChar;
  p.version = row.version;
  p.newerLayout = row.newerLayout;
  p.configFlags = row.configFlags;
  p.goodsCapacity = row.goodsCapacity;
  p.nameLength = row.nameLength;
  p.deptNameLength = row.deptNameLength;
  p.indicator = row.indicator;
  p.factoryNumber = {'E', 'K', '0', '0', '0', '1', '2', '3', '4', '5'};
  return p;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

}  // namespace

KeyProfile keyProfile(std::string_view model, std::string_view version) {
  for (const ProfileRow& row : kProfiles)
    if (model == row.model && version == row.version) return fromRow(row);
  // Any other version: the model's first row with that version text.
  for (const ProfileRow& row : kProfiles) {
    if (model != row.model) continue;
    KeyProfile p = fromRow(row);
    p.version = std::string(version);
    p.newerLayout = false;
    return p;
  }
  KeyProfile p = fromRow(kProfiles[0]);
  p.model = std::string(model);
  p.version = std::string(version);
  return p;
}

std::vector<std::pair<std::string, std::string>> keyProfileNames() {
  std::vector<std::pair<std::string, std::string>> names;
  for (const ProfileRow& row : kProfiles) names.emplace_back(row.model, row.version);
  return names;
}

Bytes keyBlock(const Bytes& data, uint8_t marker) {
  Bytes out;
  out.push_back(marker);
  out.push_back(static_cast<uint8_t>(data.size() & 0xFF));
  out.push_back(static_cast<uint8_t>((data.size() >> 8) & 0xFF));
  out.insert(out.end(), data.begin(), data.end());
  out.push_back(kCr);
  return out;
}

Bytes keyText(std::string_view text) {
  Bytes out(text.begin(), text.end());
  out.push_back(kCr);
  return out;
}

KeyRegister::KeyRegister(KeyProfile profile)
    : profile_(std::move(profile)), defaultAnswer_(keyText("0")), idleLine_{kCr} {}

KeyProfile KeyRegister::profile() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return profile_;
}

void KeyRegister::setProfile(KeyProfile profile) {
  std::lock_guard<std::mutex> guard(mutex_);
  profile_ = std::move(profile);
}

void KeyRegister::setDefaultAnswer(Bytes answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  defaultAnswer_ = std::move(answer);
}

void KeyRegister::addHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  handlers_.push_back(std::move(handler));
}

void KeyRegister::pushAnswer(std::string prefix, Bytes answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  pushed_.emplace_back(std::move(prefix), std::move(answer));
}

void KeyRegister::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(mutex_);
  silent_ = silent;
}

void KeyRegister::setIdleLine(Bytes line) {
  std::lock_guard<std::mutex> guard(mutex_);
  idleLine_ = std::move(line);
}

void KeyRegister::setNoVersionMessage(bool none) {
  std::lock_guard<std::mutex> guard(mutex_);
  noVersionMessage_ = none;
  if (none) versionPending_ = false;
}

void KeyRegister::setVersionPrelude(std::vector<Bytes> lines) {
  std::lock_guard<std::mutex> guard(mutex_);
  versionPrelude_ = std::move(lines);
}

void KeyRegister::setAnswerPrefix(Bytes prefix) {
  std::lock_guard<std::mutex> guard(mutex_);
  answerPrefix_ = std::move(prefix);
}

std::vector<std::string> KeyRegister::commands() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return commands_;
}

std::vector<std::string> KeyRegister::lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

int KeyRegister::versionMessagesSent() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return versionMessages_;
}

// "V" + version + " 01.02.2024" + CR: 18 bytes, the version in bytes 1-5.
Bytes KeyRegister::versionMessage() const {
  std::string text = "V" + profile_.version + " 01.02.2024";
  text.resize(17, ' ');
  return keyText(text);
}

void KeyRegister::received(uint8_t byte, Line& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  idleSinceLink_ = false;
  if (byte != kCr) {
    line_.push_back(static_cast<char>(byte));
    return;
  }
  std::string text;
  text.swap(line_);
  // A lone CR, unless it ends a command whose first line was a full one.
  if (text.empty() && partial_.empty()) {
    if (!silent_) line.send(kCr);
    return;
  }
  lines_.push_back(text);
  // A command means the link has gone on without the version message.
  versionPending_ = false;

  Bytes answer;
  if (text.size() == kFullLine) {
    partial_ += text;
    answer = defaultAnswer_;
  } else {
    std::string command = partial_ + text;
    partial_.clear();
    commands_.push_back(command);
    if (command == "KK") {
      inError_ = false;
      return;
    }
    answer = execute(command);
    if (!answer.empty() && answer[0] == 'E') inError_ = true;
  }
  if (silent_) return;
  if (!answerPrefix_.empty()) line.send(answerPrefix_);
  line.send(answer);
}

Bytes KeyRegister::execute(const std::string& command) {
  for (auto it = pushed_.begin(); it != pushed_.end(); ++it) {
    if (!startsWith(command, it->first)) continue;
    Bytes answer = std::move(it->second);
    pushed_.erase(it);
    if (startsWith(command, "K916=") && !noVersionMessage_) versionPending_ = true;
    return answer;
  }
  for (const Handler& handler : handlers_)
    if (std::optional<Bytes> answer = handler(command)) return *answer;
  return builtIn(command);
}

// The register's reading commands: "K9nn=47816=" and their parameters.
Bytes KeyRegister::builtIn(const std::string& command) {
  const KeyProfile& p = profile_;
  const bool reading = startsWith(command, "K91") || startsWith(command, "K92");
  if (reading && command.size() >= 5 && command.compare(4, 7, "=47816=") != 0) return keyText("E2");

  if (command == "K916=47816=9=29=") {
    // Model: byte 3, then the model code as text.
    Bytes data = zeros(20);
    data[0] = static_cast<uint8_t>(p.modelChar);
    for (size_t i = 0; i < p.model.size() && i + 2 < data.size(); ++i)
      data[i + 2] = static_cast<uint8_t>(p.model[i]);
    if (!noVersionMessage_) versionPending_ = true;
    return keyBlock(data, p.blockMarker);
  }
  if (command == "K928=47816=") {
    //   byte 3 flags, 21 department name length, 22-23 capacity, 24 name length
    Bytes data = zeros(30);
    data[0] = p.configFlags;
    data[18] = p.deptNameLength;
    data[19] = static_cast<uint8_t>(static_cast<uint16_t>(p.goodsCapacity) & 0xFF);
    data[20] = static_cast<uint8_t>(static_cast<uint16_t>(p.goodsCapacity) >> 8);
    data[21] = p.nameLength;
    return keyBlock(data, p.blockMarker);
  }
  if (command == "K923=47816=") {
    Bytes data = zeros(p.newerLayout ? 36 : 31);
    data[7] = p.indicator;  // byte 10
    const uint8_t flags = p.reportFlags & 0x07;
    if (p.newerLayout)
      data[0] = static_cast<uint8_t>(flags | (p.passwordProtected ? 0x40 : 0));  // byte 3
    else
      data[12] = static_cast<uint8_t>(flags | (p.passwordProtected ? 0x80 : 0));  // byte 15
    return keyBlock(data, p.blockMarker);
  }
  if (command == "K918=47816=256=272=") {
    Bytes data = zeros(16);
    data[0] = static_cast<uint8_t>(p.password & 0xFF);
    data[1] = static_cast<uint8_t>((p.password >> 8) & 0xFF);
    data[2] = static_cast<uint8_t>((p.password >> 16) & 0xFF);
    return keyBlock(data, p.blockMarker);
  }
  if (command == "K924=47816=") {
    Bytes data = zeros(28);
    for (size_t i = 0; i < p.factoryNumber.size() && i < 10; ++i) data[i] = p.factoryNumber[i];
    return keyBlock(data, p.blockMarker);
  }
  if (reading) return keyText("E1");
  return defaultAnswer_;
}

void KeyRegister::idle(uint64_t quietMs, Line& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (silent_ || quietMs < kIdleQuietMs) return;
  const uint64_t now = line.nowMs();
  if (idleSinceLink_ && now - lastIdleLineMs_ < kIdleRepeatMs) return;
  if (versionPending_) {
    for (const Bytes& prelude : versionPrelude_) line.send(prelude);
    versionPrelude_.clear();
    line.send(versionMessage());
    versionPending_ = false;
    ++versionMessages_;
  } else {
    line.send(idleLine_);
  }
  lastIdleLineMs_ = now;
  idleSinceLink_ = true;
}

}  // namespace ekvosim

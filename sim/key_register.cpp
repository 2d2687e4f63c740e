/*
 * Simulates a register driven by typed key sequences: commands arrive byte by byte, end with CR,
 * and are answered with short texts or length-prefixed blocks. received gathers lines and joins
 * long ones; execute then tries the scripted answers, the added handlers and last builtIn, which
 * reads the profile and reads or changes the goods base. On a quiet line idle sends the idle line,
 * or the version message once a K916 request has armed it. The public calls share one mutex;
 * execute, builtIn and the goods helpers run with it already held and must not lock it again.
 */
#include "sim/key_register.h"

#include <algorithm>
#include <charconv>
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
  // Chooses the longer K923 answer, the newer article and department records, and 16 departments
  // instead of 8.
  bool newerLayout;
  // Sent as it is in K928; departmentTable also reads bits 0x20 and 0x80, which lengthen a
  // department record by 10 and 4 bytes.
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
  // Not in the table: each profile starts with this same ten-byte number. Members not set here
  // keep the defaults of KeyProfile.
  p.factoryNumber = {'E', 'K', '0', '0', '0', '1', '2', '3', '4', '5'};
  return p;
}

bool startsWith(const std::string& text, std::string_view prefix) {
  return text.size() >= prefix.size() && std::string_view(text).substr(0, prefix.size()) == prefix;
}

Bytes zeros(size_t n) { return Bytes(n, 0); }

// ---- the register's goods base

// Versions whose goods codes are 8 bytes wide when the register uses
// 18-digit bar codes (indicator bit 7).
constexpr std::string_view kWideCodeVersions[] = {"72-05", "72-07", "72-08", "72-09", "72-10", "81-03", "84-02",
                                                  "85-02"};

const Bytes kAccepted = {kCr};  // a lone CR: the register took the command

// The register's character set -> 1251. Letters it keeps in one case only.
uint8_t toAnsi(uint8_t b) {
  if (b >= 0x60 && b <= 0x7A) return static_cast<uint8_t>(0xC0 + (b - 0x60));  // А..Ъ
  switch (b) {
    case 0x3B: return 0xAA;  // Є
    case 0x5C: return 0xB2;  // І
    case 0x5F: return 0xAF;  // Ї
    case 0x7B: return 0xDC;  // Ь
    case 0x7C: return 0xDE;  // Ю
    case 0x7D: return 0xDF;  // Я
    case 0x7E: return 0xDB;  // Ы
    case 0x7F: return 0xDD;  // Э
    default: return b;
  }
}

// 1251 -> the register's set: the inverse of toAnsi, small letters as
// capitals, "№" as "N^".
std::string toRegister(const std::string& ansi) {
  std::string out;
  for (char ch : ansi) {
    const auto c = static_cast<uint8_t>(ch);
    // One character becomes two here, so the result can be longer than the input; a fixed field
    // has to be cut after converting, as putName does.
    if (c == 0xB9) {
      out += "N^";
      continue;
    }
    uint8_t b = c;
    if (c >= 'a' && c <= 'z') b = static_cast<uint8_t>(c - 'a' + 'A');
    else if (c >= 0xC0 && c <= 0xDA) b = static_cast<uint8_t>(0x60 + (c - 0xC0));
    else if (c >= 0xE0 && c <= 0xFA) b = static_cast<uint8_t>(0x60 + (c - 0xE0));
    else {
      switch (c) {
        case 0xAA: case 0xBA: b = 0x3B; break;
        case 0xB2: case 0xB3: b = 0x5C; break;
        case 0xAF: case 0xBF: b = 0x5F; break;
        case 0xDC: case 0xFC: b = 0x7B; break;
        case 0xDE: case 0xFE: b = 0x7C; break;
        case 0xDF: case 0xFF: b = 0x7D; break;
        case 0xDB: case 0xFB: b = 0x7E; break;
        case 0xDD: case 0xFD: b = 0x7F; break;
        default: break;
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

// Register bytes as 1251 text; "N^" is "№".
std::string registerToAnsi(const std::string& reg) {
  std::string out;
  for (size_t i = 0; i < reg.size(); ++i) {
    if (reg[i] == 'N' && i + 1 < reg.size() && reg[i + 1] == '^') {
      out += static_cast<char>(0xB9);
      ++i;
    } else {
      out += static_cast<char>(toAnsi(static_cast<uint8_t>(reg[i])));
    }
  }
  return out;
}

// Key codes (two digits each, key k types the register byte k + 31) back
// to the register's text; nothing when they are not such codes.
std::optional<std::string> decodeKeys(std::string_view keys) {
  if (keys.size() % 2 != 0) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < keys.size(); i += 2) {
    if (keys[i] < '0' || keys[i] > '9' || keys[i + 1] < '0' || keys[i + 1] > '9') return std::nullopt;
    // 34 gives 65, the letter A. Keys 1 to 96 cover bytes 32 to 127, so a CR cannot get into a
    // name. Empty input gives an empty text, not a failure.
    const int key = (keys[i] - '0') * 10 + (keys[i + 1] - '0');
    if (key < 1 || key > 96) return std::nullopt;
    text += static_cast<char>(key + 31);
  }
  return text;
}

// A decimal integer as the register takes it: digits with an optional
// minus, nothing else (no decimal separator, no exponent).
template <class T>
std::optional<T> number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value{};
  // from_chars takes no leading blank or plus sign and reports overflow, and the ptr check refuses
  // trailing characters: "12x" gives nothing, nor does 3000000000 for int32_t. An unsigned T
  // refuses a minus too.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Empty fields are kept, so n separators give n + 1 parts: "1=3000=" becomes "1", "3000" and "".
// Callers use that last empty part to check that the command ended with the separator.
std::vector<std::string> splitOn(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Writes the low 32 bits, low byte first: 1500 goes out as DC 05 00 00, -1 as four FF.
void put32(Bytes& out, int64_t v) {
  const auto u = static_cast<uint32_t>(static_cast<int32_t>(v));
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>((u >> (8 * i)) & 0xFF));
}

// Low byte first. width must not exceed 8, or the shift would reach the size of the type; with 6,
// a code above 48 bits loses its top bytes.
void putCode(Bytes& out, uint64_t code, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>((code >> (8 * i)) & 0xFF));
}

// The name field: the register's text, cut or padded with blanks to n.
void putName(Bytes& out, const std::string& ansi, size_t n) {
  std::string reg = toRegister(ansi);
  reg.resize(n, ' ');
  out.insert(out.end(), reg.begin(), reg.end());
}

// Compares with a default article that borrows the number, name and tax group, so price, quantity,
// code, flags and sums must all be at their defaults. The department is not borrowed: a blank
// article in department 2 does not count as empty.
bool isEmptyArticle(const SimArticle& a) {
  SimArticle empty;
  empty.artic = a.artic;
  empty.name = a.name;
  empty.taxGroup = a.taxGroup;  // follows from the department
  const bool blankName = std::all_of(a.name.begin(), a.name.end(), [](char c) { return c == ' '; });
  return blankName && a == empty;
}

}  // namespace

KeyProfile keyProfile(std::string_view model, std::string_view version) {
  for (const ProfileRow& row : kProfiles)
    if (model == row.model && version == row.version) return fromRow(row);
  // Any other version: the model's first row with that version text.
  for (const ProfileRow& row : kProfiles) {
    if (model != row.model) continue;
    // The order of the table matters here. 700.02 with version 72-99 gets the limits of 72-01
    // (3000 articles, 16-character names) but the older layout.
    KeyProfile p = fromRow(row);
    p.version = std::string(version);
    p.newerLayout = false;
    return p;
  }
  // An unknown model borrows the first row, its model character and newer layout included, under
  // the model and version texts asked for.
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

// The length counts the data alone, low byte first: 30 data bytes go out as marker, 1E 00, data,
// CR. So data[i] is byte i + 3 of the answer, which is how the comments in builtIn count. A CR
// inside the data is not escaped; a reader has to go by the length.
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

// The goods base, tax groups and department count stay as they are, so articles above a smaller
// new capacity remain stored but can no longer be read by number.
void KeyRegister::setProfile(KeyProfile profile) {
  std::lock_guard<std::mutex> guard(mutex_);
  profile_ = std::move(profile);
}

void KeyRegister::setDefaultAnswer(Bytes answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  defaultAnswer_ = std::move(answer);
}

// Handlers run while the mutex is held, so one must not call a method of this register that locks.
void KeyRegister::addHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  handlers_.push_back(std::move(handler));
}

void KeyRegister::pushAnswer(std::string prefix, Bytes answer) {
  std::lock_guard<std::mutex> guard(mutex_);
  pushed_.emplace_back(std::move(prefix), std::move(answer));
}

// Silence stops the sending, not the work: commands are still recorded and carried out.
void KeyRegister::setSilent(bool silent) {
  std::lock_guard<std::mutex> guard(mutex_);
  silent_ = silent;
}

void KeyRegister::setIdleLine(Bytes line) {
  std::lock_guard<std::mutex> guard(mutex_);
  idleLine_ = std::move(line);
}

// Turning the message off also drops one already pending; turning it on again does not bring that
// one back, it takes another K916.
void KeyRegister::setNoVersionMessage(bool none) {
  std::lock_guard<std::mutex> guard(mutex_);
  noVersionMessage_ = none;
  if (none) versionPending_ = false;
}

// Sent once, ahead of the next version message; idle then clears the list.
void KeyRegister::setVersionPrelude(std::vector<Bytes> lines) {
  std::lock_guard<std::mutex> guard(mutex_);
  versionPrelude_ = std::move(lines);
}

void KeyRegister::setAnswerPrefix(Bytes prefix) {
  std::lock_guard<std::mutex> guard(mutex_);
  answerPrefix_ = std::move(prefix);
}

// Whole commands, with continued lines joined. A 70-character command is one entry here but two in
// lines(), of 63 and 7 characters.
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
  // 1 + 5 + 11 characters make 17 for a version such as 72-05; the resize keeps that length for
  // shorter or longer version texts.
  std::string text = "V" + profile_.version + " 01.02.2024";
  text.resize(17, ' ');
  return keyText(text);
}

void KeyRegister::received(uint8_t byte, Line& line) {
  std::lock_guard<std::mutex> guard(mutex_);
  // A byte from the link lifts the repeat limit in idle, so the next idle line depends on the
  // quiet time alone.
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
  // A line of exactly 63 characters is held back and gets the default answer, since its command
  // may go on. A 126-character command therefore needs a lone CR as its third line, which is why
  // an empty line counts while partial_ holds text.
  if (text.size() == kFullLine) {
    partial_ += text;
    answer = defaultAnswer_;
  } else {
    std::string command = partial_ + text;
    partial_.clear();
    commands_.push_back(command);
    // Sends nothing, not even the answer prefix. The comparison is exact, so KK612= goes on to
    // execute.
    if (command == "KK") {
      inError_ = false;
      return;
    }
    // Has to come after versionPending_ is reset above, because a K916 sets it again in here.
    answer = execute(command);
    if (!answer.empty() && answer[0] == 'E') inError_ = true;
  }
  if (silent_) return;
  if (!answerPrefix_.empty()) line.send(answerPrefix_);
  line.send(answer);
}

Bytes KeyRegister::execute(const std::string& command) {
  // The whole list is searched, not just its front, so an answer scripted for another prefix does
  // not block this one. The oldest match wins and is used up; an empty prefix matches any command.
  for (auto it = pushed_.begin(); it != pushed_.end(); ++it) {
    if (!startsWith(command, it->first)) continue;
    Bytes answer = std::move(it->second);
    pushed_.erase(it);
    // A scripted answer bypasses builtIn, which would have armed the version message, so it is
    // armed here.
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
  // These commands check their own parameters and must come before the general test of K91 and K92
  // reads below.
  if (startsWith(command, "K611=")) return programArticle(command);
  if (startsWith(command, "KK612=")) return programFields(command);
  if (startsWith(command, "K511=")) return deleteAll(command);
  if (startsWith(command, "K925=47816=")) return articleRecord(command);
  if (command == "K920=47816=") return departmentTable();
  const bool reading = startsWith(command, "K91") || startsWith(command, "K92");
  // Position 4 follows the four characters of K9nn. K923=1= is refused with E2 here, while
  // K929=47816= passes and ends at E1 below.
  if (reading && command.size() >= 5 && command.compare(4, 7, "=47816=") != 0) return keyText("E2");

  if (command == "K916=47816=9=29=") {
    // Model: byte 3, then the model code as text.
    Bytes data = zeros(20);
    data[0] = static_cast<uint8_t>(p.modelChar);
    // The text starts at data[2]: "700.02" fills data[2] to data[7], and the bound cuts a longer
    // text at 18 characters.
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
    // Low byte first: 3000 is 0x0BB8 and goes out as B8 0B.
    data[19] = static_cast<uint8_t>(static_cast<uint16_t>(p.goodsCapacity) & 0xFF);
    data[20] = static_cast<uint8_t>(static_cast<uint16_t>(p.goodsCapacity) >> 8);
    data[21] = p.nameLength;
    // With 8-byte goods codes the records that follow are shifted by two:
    // the configuration byte is repeated at byte 5.
    if (wideCodesLocked()) data[2] = p.configFlags;
    return keyBlock(data, p.blockMarker);
  }
  if (command == "K923=47816=") {
    Bytes data = zeros(p.newerLayout ? 36 : 31);
    data[7] = p.indicator;  // byte 10
    // The three report bits share a byte with the password bit; both the byte and that bit depend
    // on the layout.
    const uint8_t flags = p.reportFlags & 0x07;
    if (p.newerLayout)
      data[0] = static_cast<uint8_t>(flags | (p.passwordProtected ? 0x40 : 0));  // byte 3
    else
      data[12] = static_cast<uint8_t>(flags | (p.passwordProtected ? 0x80 : 0));  // byte 15
    return keyBlock(data, p.blockMarker);
  }
  if (command == "K918=47816=256=272=") {
    Bytes data = zeros(16);
    // Three bytes, low first: password 1234 goes out as D2 04 00.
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
  // The limit counts from the last idle send with nothing received since, and it holds back a
  // pending version message as well.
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

namespace ekvosim {

GoodsBase KeyRegister::goods() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return goods_;
}

void KeyRegister::setGoods(GoodsBase goods) {
  std::lock_guard<std::mutex> guard(mutex_);
  goods_ = std::move(goods);
}

// A department outside 1..16 is ignored. Stored articles keep their old group until programArticle
// copies the new one in.
void KeyRegister::setDeptTaxGroup(int dep, int taxGroup) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (dep >= 1 && dep <= 16) deptTax_[dep - 1] = taxGroup;
}

// A negative count means what the layout implies, 16 or 8; departmentTable cuts a large one to
// what fits.
void KeyRegister::setDeptCount(int count) {
  std::lock_guard<std::mutex> guard(mutex_);
  deptCount_ = count;
}

// Acts on the older article record alone, where one field holds either the price or the sales sum
// and a flag bit tells which.
void KeyRegister::setOlderPriceField(bool price) {
  std::lock_guard<std::mutex> guard(mutex_);
  olderPriceField_ = price;
}

bool KeyRegister::wideCodes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return wideCodesLocked();
}

int KeyRegister::commandCount(std::string_view commandPrefix) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return static_cast<int>(std::count_if(commands_.begin(), commands_.end(),
                                        [&](const std::string& c) { return startsWith(c, commandPrefix); }));
}

// Layout, indicator bit and version must all agree: 81-01 has bit 0x80 set but is not in the list,
// so its codes stay 6 bytes wide. Callers hold the mutex; wideCodes is the locking form.
bool KeyRegister::wideCodesLocked() const {
  if (!profile_.newerLayout || (profile_.indicator & 0x80) == 0) return false;
  return std::find(std::begin(kWideCodeVersions), std::end(kWideCodeVersions), profile_.version) !=
         std::end(kWideCodeVersions);
}

// The password in front of the parameters of a command that changes the
// register: its digits and "=" (nothing for 0), or "64837=" when the
// register asks for none.
std::string KeyRegister::passwordPrefix() const {
  if (!profile_.passwordProtected) return "64837=";
  return profile_.password == 0 ? std::string() : std::to_string(profile_.password) + "=";
}

// A command of another form (another password, other fields) is answered
// as any command the register does not know: with the default answer.
//
// > K611=P A=K=S=D=F=Q=G=            the last article of the base
// > K611=P A=K=IS=ID=IF=IQ=IG=IX     any other
// < \r                               programmed
Bytes KeyRegister::programArticle(const std::string& command) {
  const std::string prefix = "K611=" + passwordPrefix();
  if (!startsWith(command, prefix)) return defaultAnswer_;
  std::vector<std::string> f = splitOn(std::string_view(command).substr(prefix.size()), '=');
  if (f.size() != 8) return defaultAnswer_;
  const bool entered = f[7] == "IX";
  if (!entered && !f[7].empty()) return defaultAnswer_;
  for (size_t i = 2; i <= 6; ++i) {
    if (entered) {
      if (f[i].empty() || f[i][0] != 'I') return defaultAnswer_;
      f[i].erase(0, 1);
    }
  }
  const auto artic = number<int32_t>(f[0]);
  const auto name = decodeKeys(f[1]);
  const auto price = number<int64_t>(f[2]);
  const auto dep = number<int32_t>(f[3]);
  const auto single = number<int32_t>(f[4]);
  const auto quantity = number<int64_t>(f[5]);
  const auto code = number<uint64_t>(f[6]);
  if (!artic || !name || !price || !dep || !single || !quantity || !code) return keyText("E4");
  if (*artic < 1 || *artic > profile_.goodsCapacity) return keyText("E3");
  // The "=" form is the one for the last article of the base.
  if (entered == (*artic == profile_.goodsCapacity)) return keyText("E2");
  const int departments = profile_.newerLayout ? 16 : 8;
  // This range also keeps the deptTax_ index below within 0..15.
  if (*dep < 1 || *dep > departments || (*single != 0 && *single != 1)) return keyText("E4");

  SimArticle article;
  // Starting from the stored article keeps its sales, pay-out and discount sums when it is
  // reprogrammed.
  if (const SimArticle* old = goods_.find(static_cast<uint64_t>(*artic))) article = *old;
  article.artic = *artic;
  std::string typed = *name;
  // Padded while still in register bytes, so "N^" takes two places and leaves the 1251 name one
  // character shorter.
  typed.resize(profile_.nameLength, ' ');
  article.name = registerToAnsi(typed);
  article.price = *price;
  article.dep = *dep;
  article.taxGroup = deptTax_[*dep - 1];
  article.singleSale = *single == 1;
  article.quantity = *quantity;
  article.code = *code;
  // Programmed empty (as a deletion does it): the number holds no article,
  // and nothing of what it sold before is kept.
  SimArticle programmed;
  programmed.artic = article.artic;
  programmed.name = article.name;
  programmed.dep = article.dep;
  programmed.taxGroup = article.taxGroup;
  // programmed carries none of the old sums, so a number that has sold something can still be
  // deleted. It lacks the typed price, quantity, single-sale flag and code too, hence the separate
  // tests.
  if (isEmptyArticle(programmed) && article.price == 0 && article.quantity == 0 && !article.singleSale &&
      article.code == 0)
    goods_.erase(static_cast<uint64_t>(*artic));
  else
    goods_.put(static_cast<uint64_t>(*artic), article);
  return kAccepted;
}

// > KK612=P A=S=XKK615=P A=Q=XKK614=P A=F=X    price, quantity, single sale
// < \r
Bytes KeyRegister::programFields(const std::string& command) {
  const std::string password = passwordPrefix();
  std::string_view rest(command);
  struct Change {
    std::string field;
    int32_t artic;
    int64_t value;
  };
  // Changes are gathered first and applied once the whole command has parsed, so a refusal in a
  // later part leaves the base as it was. KK612=64837=7=1250=XKK614=64837=7=1=X gives two: price
  // 1250 and single sale 1 for article 7.
  std::vector<Change> changes;
  while (!rest.empty()) {
    const size_t end = rest.find("=X");
    if (end == std::string_view::npos || rest.size() < 6 || rest.substr(0, 3) != "KK6") return defaultAnswer_;
    std::string_view one = rest.substr(0, end);
    rest.remove_prefix(end + 2);
    const std::string field(one.substr(0, 5));
    one.remove_prefix(6);
    if (one.substr(0, password.size()) != password) return defaultAnswer_;
    one.remove_prefix(password.size());
    const std::vector<std::string> parts = splitOn(one, '=');
    if (parts.size() != 2) return defaultAnswer_;
    const auto artic = number<int32_t>(parts[0]);
    const auto value = number<int64_t>(parts[1]);
    if (!artic || !value) return keyText("E4");
    if (*artic < 1 || *artic > profile_.goodsCapacity) return keyText("E3");
    if (field != "KK612" && field != "KK615" && field != "KK614") return keyText("E2");
    changes.push_back({field, *artic, *value});
  }
  // Applied in order, each on the result of the one before, so several fields of one article add
  // up.
  for (const Change& c : changes) {
    SimArticle article;
    if (const SimArticle* old = goods_.find(static_cast<uint64_t>(c.artic))) article = *old;
    else article.name.assign(static_cast<size_t>(profile_.nameLength), ' ');
    article.artic = c.artic;
    if (c.field == "KK612") article.price = c.value;
    else if (c.field == "KK615") article.quantity = c.value;
    else article.singleSale = c.value == 1;
    // Here the stored sums are part of the test: an article with sales stays even when its price
    // and quantity become 0.
    if (isEmptyArticle(article)) goods_.erase(static_cast<uint64_t>(c.artic));
    else goods_.put(static_cast<uint64_t>(c.artic), article);
  }
  return kAccepted;
}

// > K511=P1=C=     articles 1 to C
// < \r
Bytes KeyRegister::deleteAll(const std::string& command) {
  const std::string prefix = "K511=" + passwordPrefix();
  if (!startsWith(command, prefix)) return defaultAnswer_;
  const std::vector<std::string> parts = splitOn(std::string_view(command).substr(prefix.size()), '=');
  if (parts.size() != 3 || !parts[2].empty()) return defaultAnswer_;
  const auto from = number<int64_t>(parts[0]);
  const auto to = number<int64_t>(parts[1]);
  if (!from || !to) return keyText("E4");
  // Both ends of the range are inclusive, and a from above to deletes nothing. What lies outside
  // is copied into a new base, so nothing is erased during the walk.
  GoodsBase kept;
  for (const auto& [key, article] : goods_.all())
    if (static_cast<int64_t>(key) < *from || static_cast<int64_t>(key) > *to) kept.put(key, article);
  goods_ = std::move(kept);
  return kAccepted;
}

// > K925=47816=n=n=
// < |L L name(N) code(6|8) flags price qnt sum_sale qnt_sale sum_paid qnt_paid
//        dscnt_sale mrkup_sale dscnt_paid mrkup_paid (reserved) \r
// older generation:
// < |L L name(N) flags price|sum_sale qnt_sale qnt code(6) \r
Bytes KeyRegister::articleRecord(const std::string& command) const {
  // builtIn has already matched the 11 characters of "K925=47816=", so substr cannot start past
  // the end.
  const std::vector<std::string> parts = splitOn(std::string_view(command).substr(11), '=');
  if (parts.size() != 3 || !parts[2].empty()) return keyText("E2");
  const auto n = number<int32_t>(parts[0]);
  if (!n || *n < 1 || *n > profile_.goodsCapacity) return keyText("E3");

  // A number within the capacity that holds no article is not refused; it reads as a blank name,
  // zeros and department 1.
  SimArticle a;
  a.name.assign(static_cast<size_t>(profile_.nameLength), ' ');
  if (const SimArticle* found = goods_.find(static_cast<uint64_t>(*n))) a = *found;
  const size_t nameLength = profile_.nameLength;
  Bytes data;
  putName(data, a.name, nameLength);
  // The name, 6 or 8 code bytes, one flag byte and ten 4-byte values: a 16-byte name with a 6-byte
  // code makes 63 bytes, filled up to 72; a 24-byte name with an 8-byte code makes 73 and stays
  // so.
  if (profile_.newerLayout) {
    putCode(data, a.code, wideCodesLocked() ? 8 : 6);
    data.push_back(static_cast<uint8_t>(((a.dep - 1) & 0x0F) | (a.singleSale ? 0x10 : 0)));
    for (int64_t v : {a.price, a.quantity, a.soldSum, a.soldQty, a.paidSum, a.paidQty, a.discountSale, a.markupSale,
                      a.discountPayout, a.markupPayout})
      put32(data, v);
    // Reserved bytes: the record is never shorter than 72 data bytes.
    if (data.size() < 72) data.resize(72, 0);
  } else {
    // Three bits hold the 8 departments of this layout. Department 3 with single sale and the
    // price field gives 2 | 0x08 | 0x10 = 0x1A.
    data.push_back(static_cast<uint8_t>(((a.dep - 1) & 0x07) | (a.singleSale ? 0x08 : 0) |
                                        (olderPriceField_ ? 0x10 : 0)));
    put32(data, olderPriceField_ ? a.price : a.soldSum);
    put32(data, a.soldQty);
    put32(data, a.quantity);
    putCode(data, a.code, 6);
  }
  return keyBlock(data, profile_.blockMarker);
}

// > K920=47816=
// < |L L [2 bytes with 8-byte codes] dept 1 (R bytes) dept 2 ... \r
//   a record: name (DeptNameLength) tax group - 1, then the rest of R
Bytes KeyRegister::departmentTable() const {
  const KeyProfile& p = profile_;
  // r is the length of one whole record. For 72-05 it is 16 + 11 + 4 = 31, as its flags (151) have
  // bit 0x80 but not 0x20.
  size_t r = p.deptNameLength + 15u;
  if (p.newerLayout)
    r = p.deptNameLength + 11u + ((p.configFlags & 0x20) ? 10 : 0) + ((p.configFlags & 0x80) ? 4 : 0);
  Bytes data(wideCodesLocked() ? 2 : 0, 0);
  // The data stay within 595 bytes, the two leading ones included: (595 - 2) / 31 = 19 records, so
  // all 16 departments of 72-05 fit.
  const size_t fit = (595 - data.size()) / r;
  size_t count = deptCount_ >= 0 ? static_cast<size_t>(deptCount_) : (p.newerLayout ? 16u : 8u);
  count = std::min(count, fit);
  for (size_t d = 0; d < count; ++d) {
    putName(data, "DEP " + std::to_string(d + 1), p.deptNameLength);
    // setDeptCount can ask for more than 16 departments; those beyond the table get group 1.
    const int tax = d < 16 ? deptTax_[d] : 1;
    data.push_back(static_cast<uint8_t>((tax - 1) & (p.newerLayout ? 0x0F : 0x07)));
    // The name and the tax byte are already written, so with r = 31 and a 16-byte name 14 zeros
    // complete the record.
    data.resize(data.size() + r - p.deptNameLength - 1, 0);
  }
  return keyBlock(data, p.blockMarker);
}

}  // namespace ekvosim

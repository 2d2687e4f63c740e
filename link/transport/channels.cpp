// The one serial port of the link and its three channels. Channel A serves
// model 800.02, channel C model 700.01 (both byte by byte), channel B the
// keyboard-command registers (answer lines and key texts).
#include "link/transport/channels.h"

#include <algorithm>
#include <array>
#include <string>

#include "ekvo/errors.h"
#include "link/trace/trace.h"
#include "link/transport/answer_line.h"

namespace ekvo {

namespace {

constexpr uint8_t kCR = 0x0D;

platform::SerialDevice* openDevice(const LinkPort& io) {
  const ChannelState& ch = io.state;
  return ch.OpenPort != 0 ? ch.PortHandle.get() : nullptr;
}


// A read failed: when the converter of a network line hung up, the state
// says so for the report.
void noteHangUp(const LinkPort& io, const platform::SerialDevice& device) {
  ChannelState& ch = io.state;
  std::string words;
  if (!device.hungUp(words)) return;
  if (!ch.LineHungUp && trace::On())
    trace::Note("the converter closed the connection" + (words.empty() ? "" : ": \"" + words + "\""));
  ch.LineHungUp = true;
  ch.HangUpWords = words;
}

trace::Port tracePort(Channel channel) {
  return channel == Channel::A ? trace::Port::A : channel == Channel::B ? trace::Port::B : trace::Port::C;
}

}  // namespace

bool ChannelRateAllowed(Channel channel, int32_t rate) {
  static constexpr int32_t kRates[] = {4800, 9600, 19200, 38400, 57600, 115200};
  // Only channel A runs above 38400 Bd.
  const int32_t fastest = channel == Channel::A ? 115200 : 38400;
  for (int32_t r : kRates)
    if (r == rate) return rate <= fastest;
  return false;
}

int32_t OpenChannel(const LinkPort& io, Channel channel, int32_t port, int32_t rate) {
  if (!PortInRange(port) || !ChannelRateAllowed(channel, rate)) return 0;
  ChannelState& ch = io.state;
  if (ch.OpenPort != 0) {
    // B and C take the open port as it is, at the rate it was opened with.
    if (channel != Channel::A && ch.OpenPort == port) return port;
    return 0;
  }
  if (ch.PortHandle) return 0;
  ch.LineHungUp = false;
  ch.HangUpWords.clear();
  std::unique_ptr<platform::SerialDevice> device = platform::SerialDevice::open(port, rate);
  if (!device) {
    if (trace::On()) trace::OpenFailed(tracePort(channel), port, rate);
    return 0;
  }
  ch.PortHandle = std::move(device);
  ch.OpenPort = port;
  if (trace::On()) trace::Opened(tracePort(channel), port, rate);
  return port;
}

bool CloseChannel(const LinkPort& io, Channel channel) {
  ChannelState& ch = io.state;
  if (ch.OpenPort != 0) {
    if (!ch.PortHandle || ch.PortHandle->close()) {
      if (trace::On()) trace::Closed(ch.OpenPort);
      ch.PortHandle.reset();
      ch.OpenPort = 0;
    }
  }
  const bool closed = ch.OpenPort == 0;
  if (closed && channel == Channel::B && io.keyChannelClosed) io.keyChannelClosed();
  return closed;
}

IoResult ReadBytes(const LinkPort& io, int32_t& count, uint8_t* buffer, int32_t timeoutMs) {
  const int32_t wanted = count;
  count = 0;
  platform::SerialDevice* device = openDevice(io);
  if (device == nullptr) return IoResult::Failed;
  while (count < wanted) {
    uint8_t byte = 0;
    const IoResult r = device->readByte(byte, timeoutMs);
    if (r != IoResult::Ok) {
      if (trace::On()) trace::ReadEnded(r, timeoutMs);
      if (r == IoResult::Failed) noteHangUp(io, *device);
      return r;
    }
    if (trace::On()) trace::Read(byte);
    buffer[count++] = byte;
  }
  return IoResult::Ok;
}

int32_t DiscardInput(const LinkPort& io, int32_t maxBytes) {
  platform::SerialDevice* device = openDevice(io);
  if (device == nullptr) return 0;
  int32_t dropped = 0;
  uint8_t byte = 0;
  while (dropped < maxBytes && device->takePending(byte) == IoResult::Ok) {
    if (trace::On()) trace::Read(byte);
    ++dropped;
  }
  if (dropped > 0 && trace::On()) trace::Note("dropped " + std::to_string(dropped) + " bytes that came before the command");
  return dropped;
}

std::string HangUpReportLine(const ChannelState& state) {
  if (!state.LineHungUp) return {};
  std::string line = err::kConverterClosedLine;
  if (!state.HangUpWords.empty()) line += ": \"" + state.HangUpWords + "\"";
  return line;
}

IoResult WriteBytes(const LinkPort& io, int32_t& count, const uint8_t* bytes, int32_t timeoutMs) {
  const int32_t wanted = count;
  count = 0;
  // The write buffer holds 200 bytes; a longer frame is refused, not cut.
  if (wanted < 0 || wanted > kWriteBufferSize) return IoResult::Failed;
  platform::SerialDevice* device = openDevice(io);
  if (device == nullptr) return IoResult::Failed;
  size_t written = 0;
  const int64_t start = trace::On() ? trace::NowUs() : 0;
  if (wanted > 0 && device->write(bytes, static_cast<size_t>(wanted), timeoutMs, written) != IoResult::Ok) {
    if (trace::On()) trace::Written(start, bytes, static_cast<size_t>(wanted), written, IoResult::Failed);
    return IoResult::Failed;
  }
  count = static_cast<int32_t>(written);
  if (!device->drain()) count = 0;
  const IoResult result = count == wanted ? IoResult::Ok : IoResult::Failed;
  if (trace::On()) trace::Written(start, bytes, static_cast<size_t>(wanted), written, result);
  return result;
}

IoResult ReadAnswerLine(const LinkPort& io, int32_t& count, uint8_t* buffer, int32_t timeoutMs,
                        StrayBytes* stray) {
  const int32_t capacity = count;
  count = 0;
  // No room for even the closing CR: there is no answer to read.
  if (capacity <= 0) return IoResult::Failed;
  platform::SerialDevice* device = openDevice(io);
  if (device == nullptr) return IoResult::Failed;
  AnswerLineReader reader(buffer, capacity);
  const bool longerThanGap = timeoutMs < 0 || timeoutMs > kKeyBlockByteGapMs;
  for (;;) {
    uint8_t byte = 0;
    const int32_t wait = reader.inBlock() && longerThanGap ? kKeyBlockByteGapMs : timeoutMs;
    IoResult r = IoResult::Ok;
    bool paused = false;
    if (stray != nullptr && reader.started() && !reader.inBlock() && longerThanGap) {
      // The byte still gets the whole time-out; whether it came after a
      // pause is what is counted.
      r = device->readByte(byte, kKeyBlockByteGapMs);
      if (r == IoResult::TimedOut) {
        paused = true;
        r = device->readByte(byte, timeoutMs < 0 ? timeoutMs : timeoutMs - kKeyBlockByteGapMs);
      }
    } else {
      r = device->readByte(byte, wait);
    }
    if (r != IoResult::Ok) {
      if (trace::On()) trace::ReadEnded(r, wait);
      if (r == IoResult::Failed) noteHangUp(io, *device);
      count = reader.count();
      return r;
    }
    if (trace::On()) trace::Read(byte);
    if (paused && ++stray->count >= stray->limit) {
      if (trace::On()) trace::Note(std::to_string(stray->count) + " bytes came one by one, no line: noise");
      count = reader.count();
      return IoResult::Failed;
    }
    if (reader.feed(byte) == AnswerLineReader::Step::Done) {
      count = reader.count();
      return IoResult::Ok;
    }
  }
}

IoResult WriteKeyText(const LinkPort& io, int32_t& count, const uint8_t* text, int32_t timeoutMs) {
  const int32_t length = count;
  count = 0;
  if (length < 0 || length > kWriteBufferSize) return IoResult::Failed;
  platform::SerialDevice* device = openDevice(io);
  if (device == nullptr) return IoResult::Failed;

  // The register executes a key text at its CR.
  std::array<uint8_t, kWriteBufferSize + 1> out{};
  std::copy(text, text + length, out.begin());
  size_t total = static_cast<size_t>(length);
  if (length == 0 || text[length - 1] != kCR) out[total++] = kCR;

  size_t written = 0;
  const int64_t start = trace::On() ? trace::NowUs() : 0;
  if (device->write(out.data(), total, timeoutMs, written) != IoResult::Ok) {
    if (trace::On()) trace::Written(start, out.data(), total, written, IoResult::Failed);
    return IoResult::Failed;
  }
  (void)device->drain();
  if (trace::On()) trace::Written(start, out.data(), total, written, IoResult::Ok);
  count = static_cast<int32_t>(written);
  // A text that needed the added CR went out whole and still reports 1:
  // count is one more than the length given.
  return count == length ? IoResult::Ok : IoResult::Failed;
}

SavedPriority BoostPriority() { return platform::boostPriority(); }

void RestorePriority(const SavedPriority& saved) { platform::restorePriority(saved); }

}  // namespace ekvo

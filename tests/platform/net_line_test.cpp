// The network line: port URLs, the RFC 2217 bytes of the link's side, and
// the line over a real loopback connection with a peer played here as a
// converter would (accept, then bytes both ways or silence or a close).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "ekvo/ports.h"
#include "platform/rfc2217.h"
#include "platform/serial.h"
#include "tests/support/fixture.h"

namespace {

using ekvo::ParsePortUrl;
using ekvo::PortUrl;
using ekvo::platform::IoResult;
using ekvo::platform::SerialDevice;
using Bytes = std::vector<uint8_t>;
namespace telnet = ekvo::platform::rfc2217;

TEST(PortUrls, TheTwoFormsAndNothingElse) {
  struct Case {
    const char* text;
    bool ok;
    PortUrl::Kind kind;
    const char* host;
    int port;
  };
  // Rows with ok false stop there; initialization zeroes their kind, host and port, so the loop
  // must not compare them. The ports sit on both edges of the range: 1 and 65535 pass, 0 and 65536
  // do not. An upper-case scheme is accepted, and an IPv6 address loses its brackets, so "[::1]"
  // gives the host "::1".
  const Case cases[] = {
      {"tcp://127.0.0.1:4001", true, PortUrl::Kind::Tcp, "127.0.0.1", 4001},
      {"rfc2217://converter-3.shop.lan:2217", true, PortUrl::Kind::Rfc2217, "converter-3.shop.lan", 2217},
      {"TCP://[::1]:1", true, PortUrl::Kind::Tcp, "::1", 1},
      {"tcp://host:65535", true, PortUrl::Kind::Tcp, "host", 65535},
      {"tcp://host:65536", false},
      {"tcp://host:0", false},
      {"tcp://host", false},
      {"tcp://:4001", false},
      {"tcp://host:4001/", false},
      {"tcp://user@host:4001", false},
      {"udp://host:4001", false},
      {"127.0.0.1:4001", false},
      {"tcp://[::1:4001", false},
      {"tcp://[]:4001", false},
      {"tcp://host:40a1", false},
      {"", false},
  };
  for (const Case& c : cases) {
    const auto url = ParsePortUrl(c.text);
    // Ends the test on a mismatch, so the lines below never dereference an empty optional.
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(url->kind, c.kind) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->tcpPort, c.port) << c.text;
  }
}

TEST(Rfc2217, TheOpeningAndTheEscapedData) {
  // 9600 = 00 00 25 80; 38400 = 00 00 96 00.
  const Bytes expected = {0xFF, 0xFB, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00,          // options
                          0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x96, 0x00, 0xFF, 0xF0,    // rate
                          0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0,                      // 8 bits
                          0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0,                      // no parity
                          0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0,                      // 1 stop bit
                          0xFF, 0xFA, 0x2C, 0x05, 0x01, 0xFF, 0xF0,                      // no flow control
                          0xFF, 0xFA, 0x2C, 0x05, 0x0C, 0xFF, 0xF0,                      // RTS off
                          0xFF, 0xFA, 0x2C, 0x05, 0x09, 0xFF, 0xF0,                      // DTR off
                          0xFF, 0xFA, 0x2C, 0x0C, 0x03, 0xFF, 0xF0};                     // purge both
  // Compares the whole request, so its order is fixed as well as its content: options first, then
  // the line settings, the purge last.
  EXPECT_EQ(telnet::OpeningRequest(38400), expected);
  Bytes out;
  const Bytes data = {0x10, 0xFF, 0x02, 0xFF};
  // 0xFF introduces a telnet command, so each one in the data is doubled: four bytes with two 0xFF
  // become six.
  telnet::AppendEscaped(data.data(), data.size(), out);
  EXPECT_EQ(out, (Bytes{0x10, 0xFF, 0xFF, 0x02, 0xFF, 0xFF}));
}

TEST(Rfc2217, TheDecoderSeparatesDataAnswersAndRequests) {
  telnet::Decoder d;
  // Inside a subnegotiation FF FF stands for one 0xFF and does not end it; only FF F0 does. The
  // modem state row checks this, since a decoder that stopped early would let the tail out as
  // data. The rate row carries 00 00 25 80, and 0x2580 is 9600.
  const Bytes in = {0x41, 0xFF, 0xFF, 0x42,                                // A, 0xFF, B
                    0xFF, 0xFD, 0x2C,                                      // DO COM-PORT
                    0xFF, 0xFB, 0x01,                                      // WILL ECHO: refused
                    0xFF, 0xFB, 0x01,                                      // again: refused once only
                    0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0,  // rate 9600
                    0xFF, 0xFA, 0x2C, 0x6B, 0xFF, 0xFF, 0xFF, 0xF0,        // modem state 0xFF (escaped)
                    0x43,
                    0xFF, 0xFA, 0x2C, 0x70, 0x03, 0xFF, 0xF0,              // purged
                    0xFF, 0xF1,                                            // NOP
                    0x0D};
  Bytes data;
  for (uint8_t b : in) {
    uint8_t out = 0;
    if (d.feed(b, out) == telnet::Decoder::Step::Data) data.push_back(out);
  }
  EXPECT_EQ(data, (Bytes{0x41, 0xFF, 0x42, 0x43, 0x0D}));
  EXPECT_TRUE(d.comPortAnswered());
  EXPECT_TRUE(d.comPortAccepted());
  EXPECT_EQ(d.reportedRate(), 9600u);
  EXPECT_TRUE(d.purged());
  // ECHO gets a single DONT although WILL came twice; answering repeats could keep two telnet ends
  // replying to each other without end. The DO for COM-PORT gets no reply, being itself the answer
  // to an offer.
  EXPECT_EQ(d.replies(), (Bytes{0xFF, 0xFE, 0x01}));

  // Needs a fresh decoder, since the first has already recorded an acceptance. DONT counts as an
  // answer, which tells a refusal from silence.
  telnet::Decoder refusing;
  uint8_t out = 0;
  for (uint8_t b : {0xFF, 0xFE, 0x2C}) refusing.feed(b, out);
  EXPECT_TRUE(refusing.comPortAnswered());
  EXPECT_FALSE(refusing.comPortAccepted());
}

// A listening socket on loopback at a port of the system's choice.
struct Listener {
  int fd = -1;
  int port = 0;
  // Binding with the port left at zero makes the system pick one, which getsockname then reads
  // back. After listen the kernel completes connections by itself, so a test can open the line
  // first and accept afterwards in the same thread.
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 4);
    socklen_t length = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  std::string url(const char* scheme) const { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }
};

// Blocks until count bytes are in, the other end closes or a read fails; in the last two cases the
// result is shorter, so a comparison with the expected bytes fails.
Bytes readExactly(int fd, size_t count) {
  Bytes out(count);
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, out.data() + got, count - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

class NetLine : public ekvotest::LinkTest {
 protected:
  // Overwrites an earlier mapping, so one test can point the same port at several URLs in turn.
  // Tests with a converter thread call it before that thread starts, because changing the
  // environment is not thread-safe.
  void mapPort(int port, const std::string& url) { ::setenv(ekvo::PortUrlVariable(port).c_str(), url.c_str(), 1); }
};

TEST_F(NetLine, WhatCannotBeOpened) {
  int freePort;
  {
    Listener closed;  // bound and closed again: nothing listens there
    freePort = closed.port;
  }
  // One failure per stage: a URL with a slash too few, a name under .invalid, which is reserved
  // never to resolve, and a refused connection in both schemes.
  const std::string cases[] = {"tcp:/127.0.0.1:4001", "tcp://no-such-converter.invalid:4001",
                               "tcp://127.0.0.1:" + std::to_string(freePort),
                               "rfc2217://127.0.0.1:" + std::to_string(freePort)};
  for (const std::string& url : cases) {
    mapPort(7, url);
    EXPECT_FALSE(SerialDevice::open(7, 9600)) << url;
  }
  // The rate must be one a register line runs at, as on a serial port.
  Listener l;
  // Something does listen here, so only the rate can be the reason for the refusal.
  mapPort(7, l.url("tcp"));
  EXPECT_FALSE(SerialDevice::open(7, 1234));
}

TEST_F(NetLine, RawTcpCarriesEveryByteAndALostConnectionIsADeadLine) {
  Listener l;
  mapPort(3, l.url("tcp"));
  auto line = SerialDevice::open(3, 9600);
  ASSERT_TRUE(line);
  const int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const Bytes frame = {0x10, 0x02, 0xFF, 0x0D, 0x10, 0x03};
  size_t written = 0;
  ASSERT_EQ(line->write(frame.data(), frame.size(), 2000, written), IoResult::Ok);
  EXPECT_EQ(written, frame.size());
  EXPECT_EQ(readExactly(peer, frame.size()), frame);
  ASSERT_EQ(::write(peer, "\x06\xFF", 2), 2);
  uint8_t b = 0;
  ASSERT_EQ(line->readByte(b, 2000), IoResult::Ok);
  EXPECT_EQ(b, 0x06);
  ASSERT_EQ(line->readByte(b, 2000), IoResult::Ok);
  EXPECT_EQ(b, 0xFF);
  EXPECT_EQ(line->readByte(b, 0), IoResult::TimedOut);
  std::string words;
  EXPECT_FALSE(line->hungUp(words));
  // The converter says why and goes: what it said is read first, then
  // reads fail at once (no time-out waited out: a wait of a minute would
  // hold the test) and writes go nowhere.
  ASSERT_EQ(::write(peer, "Port already in use\r\n", 21), 21);
  ::close(peer);
  std::string read;
  while (line->readByte(b, 60'000) == IoResult::Ok) read += static_cast<char>(b);
  EXPECT_EQ(read, "Port already in use\r\n");
  const uint64_t timeouts = ekvo::platform::serialReadTimeoutCount();
  EXPECT_EQ(line->readByte(b, 60'000), IoResult::Failed);
  EXPECT_EQ(ekvo::platform::serialReadTimeoutCount(), timeouts);
  EXPECT_TRUE(line->hungUp(words));
  EXPECT_EQ(words, "Port already in use");
  EXPECT_EQ(line->write(frame.data(), frame.size(), 2000, written), IoResult::Ok);
  EXPECT_TRUE(line->drain());
  EXPECT_EQ(line->readByte(b, 60'000), IoResult::Failed);
  EXPECT_TRUE(line->close());
}

TEST(ConverterWords, TheLastLineBeforeTheHangUp) {
  struct Case {
    std::string received;
    bool telnet;
    std::string words;
  };
  const Case cases[] = {
      {"Port already in use\r\n", false, "Port already in use"},
      // ser2net over RFC 2217: its option requests first.
      {std::string("\xff\xfb\x03\xff\xfd\x03\xff\xfd,") + "Device open failure: Value or file not found\r\n", true,
       "Device open failure: Value or file not found"},
      {std::string("\xff\xfa\x2c\x65\x00\x00\x25\x80\xff\xf0", 10) + "Port's device already in use\r\n", true,
       "Port's device already in use"},
      // A register's bytes before the words are not theirs.
      {std::string("\x06\x10\x02\x01\x10\x03") + "Port already in use\r\n", false, "Port already in use"},
      // No words: nothing, a keyboard register's line (CR only), a frame,
      // a line that is not text.
      {"", false, ""},
      {"E5\r", false, ""},
      {std::string("\x10\x02\x01\x08\x10\x03", 6), false, ""},
      {std::string("busy\x01\r\n"), false, ""},
      {"\r\n", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ekvo::ConverterWords(c.received, c.telnet), c.words) << c.received;
  // A converter that talks on is cut to a line's worth.
  EXPECT_EQ(ekvo::ConverterWords(std::string(200, 'x') + "\r\n", false), std::string(ekvo::kConverterWordsMax, 'x'));
}

TEST_F(NetLine, Rfc2217NegotiatesPurgesAndEscapes) {
  Listener l;
  mapPort(2, l.url("rfc2217"));
  const Bytes request = telnet::OpeningRequest(19200);
  Bytes heard;
  // Opening needs its answers while it is still running, so the converter gets its own thread. It
  // writes heard without a lock, which holds only because the test reads it after the join.
  std::thread converter([&] {
    const int peer = ::accept(l.fd, nullptr, nullptr);
    heard = readExactly(peer, request.size());
    // Stale bytes before the purge, the answers, then data with an IAC.
    const Bytes answer = {0x55, 0x55, 0xFF, 0xFD, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00,
                          0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x4B, 0x00, 0xFF, 0xF0,
                          0x66, 0xFF, 0xFA, 0x2C, 0x70, 0x03, 0xFF, 0xF0, 0x06, 0xFF, 0xFF, 0x0D};
    (void)!::write(peer, answer.data(), answer.size());
    const Bytes data = readExactly(peer, 3);
    heard.insert(heard.end(), data.begin(), data.end());
    ::close(peer);
  });
  auto line = SerialDevice::open(2, 19200);
  ASSERT_TRUE(line);
  Bytes got;
  uint8_t b = 0;
  while (got.size() < 3 && line->readByte(b, 2000) == IoResult::Ok) got.push_back(b);
  // 0x55 0x55 and 0x66 came before the purge was confirmed and are dropped; the three bytes after
  // it remain, with FF FF read as one 0xFF.
  EXPECT_EQ(got, (Bytes{0x06, 0xFF, 0x0D}));
  size_t written = 0;
  const Bytes out = {0x31, 0xFF};
  EXPECT_EQ(line->write(out.data(), out.size(), 2000, written), IoResult::Ok);
  converter.join();
  Bytes expected = request;
  expected.insert(expected.end(), {0x31, 0xFF, 0xFF});
  EXPECT_EQ(heard, expected);
}

TEST_F(NetLine, Rfc2217ConverterThatRefusesTheOptionOrTheRate) {
  struct Case {
    const char* what;
    Bytes answer;
  };
  // The second converter accepts the option but reports 0x2580 = 9600 where 19200 was asked for.
  const Case cases[] = {
      {"DONT COM-PORT", {0xFF, 0xFE, 0x2C}},
      {"another rate", {0xFF, 0xFD, 0x2C, 0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0}},
  };
  for (const Case& c : cases) {
    Listener l;
    mapPort(2, l.url("rfc2217"));
    std::thread converter([&] {
      const int peer = ::accept(l.fd, nullptr, nullptr);
      (void)!::write(peer, c.answer.data(), c.answer.size());
      // The count is far above what the link sends, so this returns only when the link closes.
      // Keeping the socket open until then makes the answer, not a lost connection, the cause of
      // the failure, and the join shows that a failed open hangs up.
      readExactly(peer, 1 << 16);  // until the link hangs up
      ::close(peer);
    });
    EXPECT_FALSE(SerialDevice::open(2, 19200)) << c.what;
    converter.join();
  }
}

}  // namespace

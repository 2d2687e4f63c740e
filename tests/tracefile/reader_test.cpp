// The wire trace reader: each kind of line as the link writes it, the
// malformed ones with their line numbers, and the golden transcripts read
// without a fault.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tracefile/trace_file.h"

using namespace ekvotrace;

namespace {

constexpr Byte V(uint8_t v) { return Byte{Byte::Value, v}; }
// The markers stand for bytes whose value the trace does not show. ParseBytes sets just their
// kind, so the value expected beside it is 0.
constexpr Byte kSecret{Byte::Secret, 0};
constexpr Byte kCheck{Byte::Check, 0};
constexpr Byte kPassword{Byte::Password, 0};

// Reads one line that must give one record and no error. The checks do not stop the test, so a
// line that gave no record returns an empty Record instead of indexing an empty vector.
Record One(const std::string& line) {
  const TraceFile file = ReadTrace(line);
  EXPECT_TRUE(file.errors.empty()) << line << ": " << (file.errors.empty() ? "" : file.errors[0].message());
  EXPECT_EQ(file.records.size(), 1u) << line;
  return file.records.empty() ? Record{} : file.records[0];
}

// The arguments are compared as written, quotes included; turning a quoted text into its value is
// a separate step, done by Unquote.
TEST(TraceReader, CallsAndReturns) {
  Record r = One("0.000000 call OpenSes(1, 9600, \"800.01\", \"8103\")");
  EXPECT_EQ(r.kind, Kind::Call);
  EXPECT_EQ(r.us, 0);
  EXPECT_EQ(r.word, "call");
  EXPECT_EQ(r.rest, "OpenSes(1, 9600, \"800.01\", \"8103\")");
  EXPECT_EQ(r.name, "OpenSes");
  EXPECT_EQ(r.args, (std::vector<std::string>{"1", "9600", "\"800.01\"", "\"8103\""}));

  // Commas, quotes, backslashes and parentheses inside a text are the text's.
  r = One("12.500001 call SetGoods(7, \"a, \\\"b\\\") \\\\\", 5.83, -0, True)");
  // Seconds and decimals join into one count of microseconds: 12 * 1000000 + 500001.
  EXPECT_EQ(r.us, 12500001);
  EXPECT_EQ(r.args, (std::vector<std::string>{"7", "\"a, \\\"b\\\") \\\\\"", "5.83", "-0", "True"}));
  // In the trace the argument ends in two backslashes and a quote. The backslashes pair up, so
  // that quote closes the text, while the quotes around b are each escaped and do not.
  EXPECT_EQ(Unquote(r.args[1]), "a, \"b\") \\");
  // The trace holds a backslash and the letter r, which become one carriage return; the password
  // marker passes through as plain text.
  EXPECT_EQ(Unquote("\"K611={password}=1=\\r\""), "K611={password}=1=\r");
  // An argument without quotes comes back unchanged, so callers need not check its type first.
  EXPECT_EQ(Unquote("42"), "42");

  r = One("3.000000 call CloseSes()");
  EXPECT_EQ(r.name, "CloseSes");
  // Empty parentheses mean no arguments, not one empty argument.
  EXPECT_TRUE(r.args.empty());

  r = One("3.473749 ret OpenSes = 1, ErrCode 0");
  EXPECT_EQ(r.kind, Kind::Ret);
  EXPECT_EQ(r.name, "OpenSes");
  EXPECT_TRUE(r.hasResult);
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.errCode, 0);
}

// The " = result" part is optional, and hasResult tells a missing result from a result of 0. Both
// numbers may be negative, and a name may hold digits and underscores.
TEST(TraceReader, ReturnsWithoutResult) {
  const Record r = One("4.000000 ret CloseSes, ErrCode 12");
  EXPECT_EQ(r.name, "CloseSes");
  EXPECT_FALSE(r.hasResult);
  EXPECT_EQ(r.errCode, 12);
  const Record n = One("4.000000 ret ArtCode700_01 = -1, ErrCode -4");
  EXPECT_EQ(n.name, "ArtCode700_01");
  EXPECT_EQ(n.result, -1);
  EXPECT_EQ(n.errCode, -4);
}

// The device and the word "failed" are both optional after the channel, so the cases cover the
// four combinations. Port and rate are read as signed numbers without a range check, which is why
// -2 and -1 pass.
TEST(TraceReader, OpensAndCloses) {
  struct Case {
    std::string line;
    int32_t port, rate;
    char channel;
    std::string device;
    bool failed;
  } cases[] = {
      {"0.001627 open port 1 9600 baud channel B /tmp/ekvo-sim-oaxWEX/com1", 1, 9600, 'B', "/tmp/ekvo-sim-oaxWEX/com1",
       false},
      {"0.001627 open port 18 115200 baud channel A $EKVO_PORTS_DIR/com18", 18, 115200, 'A', "$EKVO_PORTS_DIR/com18",
       false},
      {"0.001627 open port 3 4800 baud channel C /my ports/com3 failed", 3, 4800, 'C', "/my ports/com3", true},
      {"0.001627 open port 0 9600 baud channel C failed", 0, 9600, 'C', "", true},
      {"0.001627 open port -2 -1 baud channel B", -2, -1, 'B', "", false},
  };
  // For "/my ports/com3 failed" the ending is cut off first and the remainder is the device, so a
  // space inside the path survives. With " failed" alone nothing remains and the device is empty.
  for (const Case& c : cases) {
    const Record r = One(c.line);
    EXPECT_EQ(r.kind, Kind::Open) << c.line;
    EXPECT_EQ(r.port, c.port) << c.line;
    EXPECT_EQ(r.rate, c.rate) << c.line;
    EXPECT_EQ(r.channel, c.channel) << c.line;
    EXPECT_EQ(r.device, c.device) << c.line;
    EXPECT_EQ(r.failed, c.failed) << c.line;
  }
  const Record r = One("3.502979 close port 7");
  EXPECT_EQ(r.kind, Kind::Close);
  EXPECT_EQ(r.port, 7);
}

// A turn is kept in three forms: the decoded bytes, the hex column as written and the quoted text
// after it. The first two adjacent spaces separate the columns, which works because the hex column
// puts a single space between bytes.
TEST(TraceReader, TurnsOfBytes) {
  struct Case {
    std::string line;
    Kind kind;
    std::vector<Byte> bytes;
    std::string hex, textForm;
  } cases[] = {
      {"1.038249 < 0D  \"\\r\"", Kind::In, {V(0x0D)}, "0D", "\"\\r\""},
      {"1.038253 > 4B 36 31 31 3D {password} 3D 0D  \"K611={password}=\\r\"", Kind::Out,
       {V('K'), V('6'), V('1'), V('1'), V('='), kPassword, V('='), V(0x0D)}, "4B 36 31 31 3D {password} 3D 0D",
       "\"K611={password}=\\r\""},
      // A binary turn has no text form; the markers of a password answer.
      {"2.000000 < 06 10 02 ** ** ?? 10 03", Kind::In,
       {V(0x06), V(0x10), V(0x02), kSecret, kSecret, kCheck, V(0x10), V(0x03)}, "06 10 02 ** ** ?? 10 03", ""},
      // A text form may hold two spaces of its own.
      {"2.000000 < 41 20 20 42  \"A  B\"", Kind::In, {V('A'), V(' '), V(' '), V('B')}, "41 20 20 42", "\"A  B\""},
      {"2.000000 > ff 0a", Kind::Out, {V(0xFF), V(0x0A)}, "ff 0a", ""},
  };
  for (const Case& c : cases) {
    const Record r = One(c.line);
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.bytes, c.bytes) << c.line;
    // The column keeps the letter case of the trace, so "ff 0a" stays in lower case although it
    // decodes to the same bytes as "FF 0A".
    EXPECT_EQ(r.hex, c.hex) << c.line;
    EXPECT_EQ(r.textForm, c.textForm) << c.line;
  }
  // The way back from bytes to text: values become two upper-case digits with a leading zero, and
  // each marker gets its own sign again.
  EXPECT_EQ(BytesText({V(0x4B), kSecret, kCheck, kPassword, V(0)}), "4B ** ?? {password} 00");
}

TEST(TraceReader, OtherLines) {
  Record r = One("0.965142 timeout 950 ms");
  EXPECT_EQ(r.kind, Kind::Timeout);
  EXPECT_EQ(r.timeoutMs, 950);
  r = One("0.965142 error write failed, 3 of 7 bytes sent");
  EXPECT_EQ(r.kind, Kind::Error);
  // The text after "error" is free and is not split into fields.
  EXPECT_EQ(r.rest, "write failed, 3 of 7 bytes sent");
  // A kind of a later link is kept as written.
  r = One("0.965142 beep twice now");
  // An unknown word is no error: the line becomes a record whose word and rest hold what was
  // written.
  EXPECT_EQ(r.kind, Kind::Other);
  EXPECT_EQ(r.word, "beep");
  EXPECT_EQ(r.rest, "twice now");
  r = One("# process 22386 /usr/bin/ekvo, started 2026-12-14 11:34:01 UTC");
  EXPECT_EQ(r.kind, Kind::Comment);
  // A comment has no time stamp to take off, so rest is the whole line with its "#".
  EXPECT_EQ(r.rest, "# process 22386 /usr/bin/ekvo, started 2026-12-14 11:34:01 UTC");
}

TEST(TraceReader, LineNumbersCountEveryLine) {
  // Comments and empty lines count; CR LF line ends read as LF ones.
  const TraceFile file = ReadTrace(
      "# EkvoLink wire trace, format 1\r\n"
      "\n"
      "0.000000 call CloseSes()\r\n"
      "\r\n"
      "0.100000 > 0D\n"
      "0.200000 close port 1");
  // The records are indexed below, so the test must stop here if the count is wrong.
  ASSERT_TRUE(file.errors.empty());
  ASSERT_EQ(file.records.size(), 4u);
  EXPECT_EQ(file.records[0].line, 1);
  EXPECT_EQ(file.records[0].rest, "# EkvoLink wire trace, format 1");
  EXPECT_EQ(file.records[1].line, 3);
  EXPECT_EQ(file.records[1].args.size(), 0u);
  EXPECT_EQ(file.records[2].line, 5);
  // Six decimals are whole microseconds, so 0.100000 is 100000.
  EXPECT_EQ(file.records[2].us, 100000);
  // The last line has no line end and is still read.
  EXPECT_EQ(file.records[3].line, 6);
  EXPECT_EQ(file.records[3].port, 1);
}

// Each case breaks one rule of its kind and names the reason expected for it. Among the time
// stamps, 9223372036854.775808 is one microsecond more than int64_t can hold, and the longer one
// already fails as a number of seconds. Among the bytes, a trailing space leaves an empty last
// byte, and a tab does not separate two.
TEST(TraceReader, MalformedLinesAreErrorsWithTheirLineNumbers) {
  struct Case {
    std::string line, why;
  } cases[] = {
      {"abc call X()", "no time stamp"},
      {"call X()", "no time stamp"},
      {"1.00000 call X()", "no time stamp"},
      {"1.0000000 call X()", "no time stamp"},
      {".000000 call X()", "no time stamp"},
      {"-1.000000 call X()", "no time stamp"},
      {"+1.000000 call X()", "no time stamp"},
      {"1.00000a call X()", "no time stamp"},
      {"99999999999999999999.000000 call X()", "no time stamp"},
      {"9223372036854.775808 call X()", "no time stamp"},
      {"0.000000", "no time stamp"},
      {"0.000000 ", "no kind after the time stamp"},
      {"0.000000 > ", "bad bytes"},
      {"0.000000 >", "bad bytes"},
      {"0.000000 >  \"\\r\"", "bad bytes"},
      {"0.000000 > 0G", "bad bytes"},
      {"0.000000 > 0D 0", "bad bytes"},
      {"0.000000 > 0D ", "bad bytes"},
      {"0.000000 < 0D\t0A", "bad bytes"},
      {"0.000000 < 0D 0A0B", "bad bytes"},
      {"0.000000 < * ?", "bad bytes"},
      {"0.000000 < {pass}", "bad bytes"},
      {"0.000000 open port 1 9600 baud", "an open that is no \"port N RATE baud channel X\""},
      {"0.000000 open port 1 9600 baud channel D", "an open that is no \"port N RATE baud channel X\""},
      {"0.000000 open port 1 9600 baud channel Bx", "an open that is no \"port N RATE baud channel X\""},
      {"0.000000 open port one 9600 baud channel B", "an open that is no \"port N RATE baud channel X\""},
      {"0.000000 open port 1 99999999999 baud channel B", "an open that is no \"port N RATE baud channel X\""},
      {"0.000000 close port", "a close that is no \"port N\""},
      {"0.000000 close 1", "a close that is no \"port N\""},
      {"0.000000 close port 1 now", "a close that is no \"port N\""},
      {"0.000000 timeout 950", "a time-out that is no \"N ms\""},
      {"0.000000 timeout  ms", "a time-out that is no \"N ms\""},
      {"0.000000 error", "an error without its text"},
      {"0.000000 call OpenSes", "a call that is no Export(arguments)"},
      {"0.000000 call (1)", "a call that is no Export(arguments)"},
      {"0.000000 call Open Ses(1)", "a call that is no Export(arguments)"},
      {"0.000000 call X(1,2)", "a call that is no Export(arguments)"},
      {"0.000000 call X(1, )", "a call that is no Export(arguments)"},
      {"0.000000 call X(, 1)", "a call that is no Export(arguments)"},
      {"0.000000 call X(\"open)", "a call that is no Export(arguments)"},
      {"0.000000 call X(\"a\\\")", "a call that is no Export(arguments)"},
      {"0.000000 ret X", "a return that is no \"Export = result, ErrCode n\""},
      {"0.000000 ret X = a, ErrCode 0", "a return that is no \"Export = result, ErrCode n\""},
      {"0.000000 ret = 1, ErrCode 0", "a return that is no \"Export = result, ErrCode n\""},
      {"0.000000 ret X, ErrCode", "a return that is no \"Export = result, ErrCode n\""},
  };
  for (const Case& c : cases) {
    // The bad line between good ones: it alone is an error, the others read.
    const TraceFile file = ReadTrace("# header\n0.000000 call CloseSes()\n\n" + c.line + "\n0.100000 close port 1\n");
    // errors[0] is read next, so a wrong count has to end the test before that.
    ASSERT_EQ(file.errors.size(), 1u) << c.line;
    EXPECT_EQ(file.errors[0].line, 4) << c.line;
    EXPECT_EQ(file.errors[0].why, c.why) << c.line;
    // The line is reported in full, trailing spaces included.
    EXPECT_EQ(file.errors[0].text, c.line) << c.line;
    EXPECT_EQ(file.errors[0].message(), "line 4: " + c.why + ": " + c.line);
    ASSERT_EQ(file.records.size(), 3u) << c.line;
    EXPECT_EQ(file.records[2].line, 5) << c.line;
  }
}

// Every golden transcript reads without an error, and the bytes of each
// turn are what it wrote.
TEST(TraceReader, GoldenTranscriptsRead) {
  // Counted because the loop would pass without checking anything if the folder held no trace.
  int traces = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(EKVO_GOLDEN_DIR)) {
    if (entry.path().extension() != ".trace") continue;
    ++traces;
    // Binary mode hands the bytes to the reader as they are, line ends included.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const TraceFile file = ReadTrace(text.str());
    EXPECT_TRUE(file.errors.empty()) << entry.path() << ": " << file.errors[0].message();
    bool opened = false;
    for (const Record& r : file.records) {
      if (r.kind == Kind::Open) opened = true;
      if (r.kind == Kind::Out || r.kind == Kind::In) {
        // Reading and writing back must give the same column. BytesText writes upper-case digits,
        // so a golden trace has to use them too.
        EXPECT_EQ(BytesText(r.bytes), r.hex) << entry.path() << ":" << r.line;
      }
    }
    // A transcript without an open would pass the checks above while holding no session on a port.
    EXPECT_TRUE(opened) << entry.path();
  }
  EXPECT_GT(traces, 0) << "no golden transcripts under " << EKVO_GOLDEN_DIR;
}

}  // namespace

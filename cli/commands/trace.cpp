// ekvo trace show FILE: a wire trace (EKVO_TRACE) decoded for a person; and
// the option --trace FILE, which has the link write one.
//
//   OpenSes(1, 9600, "700.01", "7101")
//        +0.2 ms  open port 1, 9600 baud, channel C
//        +0.1 ms  >  frame seq 1: 08, checksum F7 ok
//        +0.6 ms  <  ACK
//        +0.0 ms  <  frame 08, status 00, result 00, data (6) 37 30 30 2E 30 31 "700.01", checksum B8 ok
//   = OpenSes = 1, ErrCode 0: 3 turns, 7 bytes out, 18 in, 1.3 ms
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "cli/commands/commands.h"
#include "ekvo/frame_bytes.h"
#include "ekvo/language_format.h"
#include "goodsfile/text.h"
#include "tracefile/trace_file.h"

namespace ekvocli {

namespace {

using ekvo::frame::ACK;
using ekvo::frame::DLE;
using ekvo::frame::NAK;
using ekvo::frame::STX;
using ekvo::frame::SYN;

// One byte of a turn as the trace wrote it: a value, or a marker that
// stands for a password ("**", "{password}") or its checksum ("??").
struct Cell {
  // Real bytes are never negative, so the sign alone tells a marker from a value.
  int value = -1;  // -1: a marker
  std::string marker;
};

std::string HexOf(const std::vector<Cell>& cells) {
  std::string out;
  char text[12];
  for (const Cell& c : cells) {
    if (!out.empty()) out += ' ';
    if (c.value < 0) {
      out += c.marker;
    } else {
      std::snprintf(text, sizeof text, "%02X", c.value);
      out += text;
    }
  }
  return out;
}

// Printable bytes of 1251 text in quotes, for the data of a binary answer.
std::string QuotedIfText(const std::vector<Cell>& cells) {
  // One marker suppresses the whole quotation. Unprintable bytes become dots, so the quoted text
  // keeps one character per byte before conversion from 1251.
  std::string ansi;
  int printable = 0;
  for (const Cell& c : cells) {
    if (c.value < 0) return {};
    if (c.value >= 0x20 && c.value != 0x7F) ++printable;
    ansi += c.value >= 0x20 && c.value != 0x7F ? static_cast<char>(c.value) : '.';
  }
  // At least half the bytes must be printable: 3 of 6 are quoted, 2 of 6 are not. The second test
  // covers empty data, where 0 < 0 would let it through.
  if (printable * 2 < static_cast<int>(cells.size()) || printable == 0) return {};
  return " \"" + Cp1251ToUtf8(ansi) + "\"";
}

struct Frame {
  std::vector<Cell> body;  // DLE doubling undone, without DLE STX and DLE ETX
  // Stays false when the turn ends before DLE ETX; the frame is still decoded and marked NOT
  // CLOSED.
  bool closed = false;
};

// Splits a binary turn into control bytes and frames.
std::vector<std::string> DecodeBinary(const std::vector<Cell>& cells, bool fromLink, uint8_t& lastSeq,
                                      bool& haveSeq) {
  std::vector<std::string> parts;
  size_t i = 0;
  std::string stray;
  auto flushStray = [&] {
    if (!stray.empty()) parts.push_back("bytes " + stray);
    stray.clear();
  };
  while (i < cells.size()) {
    const int v = cells[i].value;
    if (v == DLE && i + 1 < cells.size() && cells[i + 1].value == STX) {
      flushStray();
      Frame f;
      i += 2;
      // A marker stands for a password byte, which is never a doubled DLE.
      ekvo::frame::Undoubler undo;
      for (; i < cells.size(); ++i) {
        const Cell& c = cells[i];
        const auto step = undo.feed(c.value < 0 ? 0 : static_cast<uint8_t>(c.value));
        if (step == ekvo::frame::Undoubler::Step::Byte) {
          f.body.push_back(c);
        } else if (step == ekvo::frame::Undoubler::Step::End) {
          f.closed = true;
          ++i;
          break;
        } else if (step == ekvo::frame::Undoubler::Step::Stray) {
          // A lone DLE is shown as a byte of the body, and what follows it
          // is read again.
          f.body.push_back(cells[i - 1]);
          --i;
        }
      }
      if (undo.pendingDle()) f.body.push_back(cells.back());
      std::string text;
      if (f.body.size() < 2) {
        parts.push_back("frame too short: " + HexOf(f.body));
        continue;
      }
      // The checksum makes the sum of the body 0 modulo 256.
      const Cell& check = f.body.back();
      std::vector<Cell> inner(f.body.begin(), f.body.end() - 1);
      std::string checkText;
      bool masked = check.value < 0;
      std::vector<uint8_t> bytes;
      for (const Cell& c : inner) {
        if (c.value < 0) masked = true;
        bytes.push_back(static_cast<uint8_t>(c.value < 0 ? 0 : c.value));
      }
      char hex[12];
      std::snprintf(hex, sizeof hex, "%02X", check.value < 0 ? 0 : check.value);
      const bool right = !masked && ekvo::frame::Checksum(bytes) == check.value;
      checkText = masked ? "checksum withheld (password)" : std::string("checksum ") + hex + (right ? " ok" : " WRONG");
      if (fromLink) {
        const int seq = inner[0].value;
        std::string repeat;
        if (seq >= 0 && haveSeq && seq == lastSeq) repeat = " (repeat)";
        if (seq >= 0) {
          lastSeq = static_cast<uint8_t>(seq);
          haveSeq = true;
        }
        std::vector<Cell> command(inner.begin() + 1, inner.end());
        text = "frame seq " + std::to_string(seq) + repeat + ": " + HexOf(command) + QuotedIfText(command) + ", " +
               checkText;
      } else if (inner.size() >= 5) {
        std::vector<Cell> data(inner.begin() + 5, inner.end());
        text = "frame " + HexOf({inner[1]}) + ", status " + HexOf({inner[2]}) + ", result " + HexOf({inner[3]}) +
               ", data (" + std::to_string(data.size()) + ")" + (data.empty() ? "" : " " + HexOf(data)) +
               QuotedIfText(data) + ", " + checkText;
      } else {
        text = "frame, header cut short: " + HexOf(inner) + ", " + checkText;
      }
      if (!f.closed) text += ", NOT CLOSED";
      parts.push_back(text);
      continue;
    }
    if (v == ACK || v == NAK || v == SYN) {
      flushStray();
      parts.push_back(v == ACK ? "ACK" : v == NAK ? "NAK" : "SYN");
    } else {
      if (!stray.empty()) stray += ' ';
      stray += HexOf({cells[i]});
    }
    ++i;
  }
  flushStray();
  return parts;
}

// Totals for the call being shown: reset at its call line, printed at its return line.
struct CallSummary {
  int turns = 0;
  size_t out = 0;
  size_t in = 0;
  int64_t startUs = 0;
};

// Both forms have the same width, the seconds one by its trailing space, so the columns line up:
// 1300 gives +1.3 ms, 2500000 gives +2.500 s.
std::string Gap(int64_t us) {
  char text[32];
  if (us >= 1000000) {
    std::snprintf(text, sizeof text, "%+9.3f s ", static_cast<double>(us) / 1e6);
  } else {
    std::snprintf(text, sizeof text, "%+9.1f ms", static_cast<double>(us) / 1e3);
  }
  return text;
}

// A call line's arguments with each double in the shortest text that reads
// back as the same value: a trace of an older link has 5.8300000000000001
// where 5.83 was passed. Texts in quotes and integers stay as written.
std::string ShortestNumbers(const std::string& call) {
  std::string out;
  bool inText = false;
  for (size_t i = 0; i < call.size();) {
    const char c = call[i];
    if (inText) {
      out += c;
      // The character after a backslash is copied along with it, so an escaped quote does not end
      // the text.
      if (c == '\\' && i + 1 < call.size()) out += call[++i];
      if (c == '"') inText = false;
      ++i;
      continue;
    }
    // Only a digit or minus right after an opening bracket or a space starts a number; digits
    // within a name are copied unchanged.
    const bool argumentStart = i > 0 && (call[i - 1] == '(' || call[i - 1] == ' ');
    if (c == '"' || !argumentStart || (c != '-' && !std::isdigit(static_cast<unsigned char>(c)))) {
      inText = c == '"';
      out += c;
      ++i;
      continue;
    }
    size_t end = call.find_first_of(",)", i);
    if (end == std::string::npos) end = call.size();
    const std::string token = call.substr(i, end - i);
    double value = 0;
    const auto [parsedTo, parseError] = std::from_chars(token.data(), token.data() + token.size(), value);
    char text[40];
    const auto [textEnd, textError] = std::to_chars(text, text + sizeof text, value);
    // Integers are left out because the shortest form of a double can be an exponent: 1000000
    // would become 1e+06. A token that is not read to its end is copied as written as well.
    const bool isDouble = token.find_first_of(".eE") != std::string::npos;
    if (isDouble && parseError == std::errc{} && parsedTo == token.data() + token.size() && textError == std::errc{})
      out.append(text, textEnd);
    else
      out += token;
    i = end;
  }
  return out;
}

// The bytes of a turn as cells: a marker has no value.
std::vector<Cell> CellsOf(const std::vector<ekvotrace::Byte>& bytes) {
  std::vector<Cell> cells;
  cells.reserve(bytes.size());
  for (const ekvotrace::Byte& b : bytes) {
    Cell c;
    if (b.kind == ekvotrace::Byte::Value)
      c.value = b.value;
    else
      c.marker = ekvotrace::BytesText({b});
    cells.push_back(c);
  }
  return cells;
}

int ShowTrace(const std::string& path) {
  std::string text, why;
  if (!ReadWholeFile(path, text, why)) {
    Fail("trace show", why);
    return kFailed;
  }
  const ekvotrace::TraceFile trace = ekvotrace::ReadTrace(text);
  // Decides how turns are split, and is set by the open record below; turns before one are treated
  // as keyboard text.
  bool binary = false;
  uint8_t lastSeq = 0;
  bool haveSeq = false;
  int64_t lastUs = 0;
  bool inCall = false;
  CallSummary call;
  // The malformed lines are reported where they stand, and skipped.
  auto error = trace.errors.begin();
  // Records and errors are merged by line number with one iterator that only moves forward, so the
  // errors must be in line order.
  auto reportErrorsBefore = [&](int line) {
    for (; error != trace.errors.end() && error->line < line; ++error)
      std::fprintf(stderr, "ekvo: trace show: %s: %s\n", path.c_str(), error->message().c_str());
  };
  for (const ekvotrace::Record& r : trace.records) {
    reportErrorsBefore(r.line);
    const std::string& rest = r.rest;
    if (r.kind == ekvotrace::Kind::Comment) {
      if (rest.rfind("# process ", 0) == 0) {
        std::printf("%s\n", rest.substr(2).c_str());
        // A new process starts its gaps from zero again, and its first frame must not be taken for
        // a repeat of the previous process's last one.
        lastUs = 0;
        haveSeq = false;
      } else if (rest.rfind("# EkvoLink wire trace", 0) != 0) {
        std::printf("%s\n", rest.c_str());
      }
      continue;
    }
    const int64_t us = r.us;
    const std::string gap = Gap(us - lastUs);
    lastUs = us;
    if (r.kind == ekvotrace::Kind::Call) {
      std::printf("%s\n", ShortestNumbers(rest).c_str());
      call = CallSummary{};
      call.startUs = us;
      inCall = true;
      continue;
    }
    if (r.kind == ekvotrace::Kind::Ret) {
      char took[32];
      std::snprintf(took, sizeof took, "%.1f ms", static_cast<double>(us - call.startUs) / 1e3);
      // Without an open call line there is no start to measure from, so the time is shown as a
      // question mark.
      std::printf("= %s: %d turns, %zu bytes out, %zu in, %s\n", rest.c_str(), call.turns, call.out, call.in,
                  inCall ? took : "?");
      inCall = false;
      continue;
    }
    if (r.kind == ekvotrace::Kind::Open) {
      // Channel B is the keyboard text channel; the others are decoded as binary frames. Opening
      // also forgets the last sequence number.
      binary = r.channel != 'B';
      haveSeq = false;
    }
    const std::string& kind = r.word;
    if (r.kind != ekvotrace::Kind::Out && r.kind != ekvotrace::Kind::In) {
      std::string what = kind + " " + rest;
      if (r.kind == ekvotrace::Kind::Timeout) what = "TIME-OUT after " + rest;
      if (r.kind == ekvotrace::Kind::Error) what = "ERROR: " + rest;
      std::printf("    %s  %s\n", gap.c_str(), what.c_str());
      continue;
    }
    const std::vector<Cell> cells = CellsOf(r.bytes);
    const bool fromLink = r.kind == ekvotrace::Kind::Out;
    // A turn is counted even when it carries no bytes and prints nothing.
    ++call.turns;
    (fromLink ? call.out : call.in) += cells.size();
    std::vector<std::string> parts;
    if (binary) {
      parts = DecodeBinary(cells, fromLink, lastSeq, haveSeq);
    } else {
      // Keyboard registers: the text form the trace wrote after the bytes.
      std::string form = r.textForm.empty() ? HexOf(cells) : r.textForm;
      // Both length bytes must be real values; a marker's -1 would spoil the length.
      if (!cells.empty() && (cells[0].value == '|' || cells[0].value == 0x1E) && cells.size() >= 3 &&
          cells[1].value >= 0 && cells[2].value >= 0) {
        // The length is stored low byte first: 2C 01 gives 2C + 100 hex = 300.
        const int length = cells[1].value | cells[2].value << 8;
        form = "block of " + std::to_string(length) + " bytes: " + form;
      } else if (!cells.empty() && cells[0].value == 'E' && !fromLink) {
        form = "ERROR ANSWER " + form;
      }
      parts.push_back(form);
    }
    // Only the first part of a turn shows the gap; the others are padded to the same width, since
    // they belong to the same moment.
    for (size_t k = 0; k < parts.size(); ++k)
      std::printf("    %s  %s  %s\n", k == 0 ? gap.c_str() : std::string(gap.size(), ' ').c_str(), kind.c_str(), parts[k].c_str());
  }
  // The largest line number flushes errors that stand after the last record.
  reportErrorsBefore(std::numeric_limits<int>::max());
  // Malformed lines do not stop the decoding, but they make the command fail at the end.
  return trace.errors.empty() ? 0 : kFailed;
}

}  // namespace

void AddTraceCommand(CLI::App& app, Tool& tool) {
  // The link reads EKVO_TRACE at its first call, after the command line.
  app.add_option_function<std::string>(
         "--trace", [](const std::string& file) { ::setenv("EKVO_TRACE", file.c_str(), 1); },
         ekvo::tr("write a wire trace of every byte to and from the register to FILE (as EKVO_TRACE=FILE; "
                  "'ekvo trace show FILE' reads it)"))
      ->type_name("FILE");

  CLI::App* trace = app.add_subcommand("trace", ekvo::tr("reads wire traces (EKVO_TRACE=FILE or ekvo --trace FILE)"));
  trace->require_subcommand(1);
  CLI::App* show =
      trace->add_subcommand("show", ekvo::tr("decodes a wire trace: frames split into their fields, keyboard lines as "
                                             "text, gaps, NAKs, repeats, time-outs, one line per call"));
  auto file = std::make_shared<std::string>();
  show->add_option("FILE", *file, "the trace")->required();
  show->footer("Examples:\n  EKVO_TRACE=t.trace ekvo info && ekvo trace show t.trace\n"
               "  ekvo --trace t.trace goods list; ekvo trace show t.trace | less\n\n"
               "The format is described in docs/TRACE.md.");
  tool.on(show, [file] { return ShowTrace(*file); });
}

}  // namespace ekvocli

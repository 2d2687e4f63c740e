// The wire trace reader of ekvo trace show and ekvo-sim --replay on
// arbitrary bytes: no crash, every non-empty line is either one record or
// one error, in the order of the file, and the fields of a record give back
// what the line wrote.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tracefile/trace_file.h"

using namespace ekvotrace;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

bool SameUpper(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const TraceFile file = ReadTrace(text);

  int lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    const size_t nl = text.find('\n', at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  size_t record = 0, error = 0;
  int last = 0;
  while (record < file.records.size() || error < file.errors.size()) {
    const bool isRecord = error == file.errors.size() ||
                          (record < file.records.size() && file.records[record].line < file.errors[error].line);
    const int line = isRecord ? file.records[record++].line : file.errors[error++].line;
    Check(line > last && line <= lines);
    last = line;
  }
  for (const ReadError& e : file.errors) Check(!e.why.empty() && !e.message().empty());

  for (const Record& r : file.records) {
    switch (r.kind) {
      case Kind::Comment:
        Check(!r.rest.empty() && r.rest[0] == '#');
        break;
      case Kind::Call: {
        std::string back = r.name + "(";
        for (size_t i = 0; i < r.args.size(); ++i) {
          if (i > 0) back += ", ";
          back += r.args[i];
          (void)Unquote(r.args[i]);
        }
        Check(back + ")" == r.rest);
        break;
      }
      case Kind::Open:
        Check(r.channel == 'A' || r.channel == 'B' || r.channel == 'C');
        break;
      case Kind::Out:
      case Kind::In:
        Check(!r.bytes.empty() && SameUpper(BytesText(r.bytes), r.hex));
        break;
      case Kind::Ret:
        Check(!r.name.empty());
        break;
      default:
        break;
    }
    Check(r.kind == Kind::Comment || !r.word.empty());
  }
  return 0;
}

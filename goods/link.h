// Working with a register's goods through the exports of libEkvoLink: the
// session, the link's account of a failure, the register's queries, and
// walking, loading and reading back the goods base. No printing: results
// and failures come back as values and texts for the program to show.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ekvo/language.h"
#include "goodsfile/goods_file.h"

namespace ekvo::goods {

struct SessionOptions {
  int port = 1;
  int rate = 9600;
  std::string model = "700.01";
  std::string version;  // empty: the model's default
};

// The library's account of the last failure: the code as GetLastErr gives
// it and the last-error file in UTF-8 (empty when that file was not written
// by this failure).
struct LinkError {
  std::string code;
  std::string text;
  // A keyboard register refused the command with an error answer of its
  // own (the report quotes it); without one it did not answer.
  bool registerRefused = false;
  // Set when the link could not write its report: why (the report's own
  // lines are then in text, from the link's memory).
  std::string logFailure;
  // One line for messages: "error 54: 54 - Изменения товара запрещены ...";
  // never "error 0": a failure without a code says that it has none.
  std::string summary() const;
  // Whether the register sent nothing at all, not even its first byte (a
  // binary register's ACK, a keyboard register's answer): what a register
  // of another model does with commands it does not know.
  bool silentFromFirstByte(Family family) const;
  // Frames came back during the failure, none of them the answer to the
  // command sent (the report has a line that says so).
  bool framesSkipped() const;
  // Only noise came back from a keyboard register, bytes that formed no
  // line of it (the report has a line that says so).
  bool onlyNoise() const;
  // The converter of a network line closed the connection (the report has
  // a line that says so); words: what it said before, empty for nothing.
  bool converterClosed(std::string* words = nullptr) const;
  // The hint added to the message of the failed query, in the messages'
  // language: what came on the line (kSilentHint, kSkippedHint, kNoiseHint,
  // the converter's hang-up and its words), or empty when the report says
  // it.
  std::string lineHint(Family family) const;
};

// Added to a message when the register was silent from its first byte.
inline constexpr const char* kSilentHint = N_(
    "nothing came back from the register, not even a first byte: is the model right (--model), and is the "
    "register on and connected?");
// Added when frames came but none was the answer to the command.
inline constexpr const char* kSkippedHint = N_(
    "frames came back from the register, but none was the answer to the command sent: is another program "
    "using the line, or is the register answering another's commands?");
// Added when only noise came back: what a register at another rate sends.
inline constexpr const char* kNoiseHint = N_("only noise came back: is the rate right?");
// Added when the converter of a network line hung up.
inline constexpr const char* kConverterClosedHint = N_("the converter closed the connection");
inline constexpr const char* kConverterSaidHint = N_("the converter closed the connection, saying \"{}\"");

class LinkSession {
 public:
  // Opens the session; on failure error() says why.
  bool open(const SessionOptions& options);
  ~LinkSession();
  const SessionOptions& options() const { return options_; }
  const ModelRules& rules() const { return *rules_; }

  // The last failure of the link (since this session began).
  LinkError error() const;
  // A message for a failed OpenSes.
  std::string openFailure() const { return openFailure_; }
  // Why the open, or else the last exchange, failed, in a word for programs
  // that is the same in every language: "settings" (an unknown model, a
  // port out of range), "port-missing", "port-access", "port-busy",
  // "converter" (a network port's converter cannot be reached), "no-answer"
  // (nothing came back from the register), "link" (it answered, but not as
  // it should).
  std::string failureReason() const;

 private:
  SessionOptions options_;
  const ModelRules* rules_ = nullptr;
  bool open_ = false;
  std::string openFailure_;
  std::string openReason_;
};

// A value shown in a message: its first max characters and "…" when it is
// longer, so a pasted file or a runaway variable does not flood the screen.
std::string Clipped(std::string_view text, size_t max = 60);

// Remembers the last-error file as it was when the tool started, so that a
// failure that wrote no report is not shown with an older one's text.
void NoteLastErrorFile();
// The last-error file's path and its text in UTF-8 (empty when missing).
std::string LastErrorPath();
std::string LastErrorFileText();

// ---- queries

struct RegisterInfo {
  std::string modelVers;      // EcrType
  std::string factoryNumber;  // GetEcrNumber
  std::optional<std::array<bool, 3>> reports;  // RepState; none on 800.02
  int barLength = 0;
};
// The queries in turn; the first that fails ends it, with its error in
// the message list: false then.
bool ReadInfo(RegisterInfo& info, std::vector<std::string>& failures);
// The factory number alone (one query), and the Z-report flags alone (none
// on 800.02), as ReadInfo reads them.
bool ReadFactoryNumber(std::string& number, std::vector<std::string>& failures);
bool ReadReportFlags(std::optional<std::array<bool, 3>>& reports, std::vector<std::string>& failures);

// ---- goods

// Whether the model+version keeps discount and mark-up sums (GetGoodsDM).
bool HasDiscounts(const std::string& model, const std::string& version);

// The articles the goods base of the open session's register holds, where
// that is known: a keyboard register's own (told when the session was
// opened; EkvoGoodsCapacity), else the model's fixed figure (800.02: 1000);
// none on 700.01 and on a keyboard firmware the link does not know.
std::optional<int64_t> GoodsCapacity(const LinkSession& session);

// An article's goods fields as the link's goods reads (GetGoods,
// GetGoodsDM, ArtCode700_01) give them: texts in UTF-8, money and
// quantities as numbers, which become kopecks and thousandths.
GoodsRow ArticleRow(int32_t article, const std::string& code, const std::string& name, double price, double quantity,
                    int32_t department, int32_t taxGroup, bool singleSale);
// A link amount in units of 1/scale: 12.5 with 100 gives 1250.
int64_t Scaled(double value, int scale);

// A goods file read and checked against the register's rules, the whole of
// it before anything is sent: first against its model's (CheckGoodsFile),
// then, once a session is open, against what the register itself takes
// (CheckOnRegister).
struct CheckedGoods {
  const ModelRules* model = nullptr;  // none: the model is unknown
  ModelRules rules;                   // what the rows were checked against
  GoodsFile file;                     // the rows; or the reasons, in file.errors, why it does not fit
  std::string text;                   // the file, for the check on the register
  NameKeys names = NameKeys::Refuse;
  bool fits() const { return model != nullptr && file.errors.empty(); }
};
// A keyboard model may take 18-digit goods codes: the file may hold them
// until the register says whether it does.
CheckedGoods CheckGoodsFile(std::string text, std::string_view model, NameKeys names);
// A keyboard register takes 18-digit goods codes only where it uses long
// bar codes: a file that has them is checked again with the model's own
// codes when the register (asked now) does not. False when it no longer
// fits: the reasons are in goods.file.errors.
bool CheckOnRegister(CheckedGoods& goods);

struct WalkOptions {
  int64_t from = 0;                  // first article (700.01, keyboard) or goods code (800.02); 0: the first
  std::optional<int64_t> count;      // articles to read at most
  // The register's goods capacity, when the user gives it: the walk ends
  // there. Without it the walk ends where the register has no more.
  std::optional<int64_t> capacity;
  bool includeEmpty = false;
  // When no count or capacity bounds the walk, find out first how far it
  // goes (for a progress bar with the time left): a few reads that halve
  // the range, on models whose reads address a position (700.01; a keyboard
  // register tells its capacity instead, which is the total).
  bool probeTotal = false;
  // How far an earlier walk of this register went (its reads, as the last
  // progress gave them): the progress line's total instead of a probe.
  // Never a bound: the walk goes on to the register's end, so no article
  // written since by another program is missed.
  std::optional<int64_t> expected;
};

// Called after every article read: done so far and the total, when known.
using Progress = std::function<void(int64_t done, std::optional<int64_t> total)>;

struct WalkResult {
  std::vector<GoodsRow> rows;
  bool ok = true;
  std::string failure;  // when !ok
  bool stopped = false;  // a signal asked to stop (goods/stop.h)
  bool withDiscounts = false;
  // Set when a bound ended the walk while the register had more to read:
  // the count or the capacity the caller gave, or the largest article
  // number the record holds (the walk's own bound).
  enum class Bound { None, Count, Capacity, LargestArticle };
  Bound stoppedBy = Bound::None;
  int64_t stoppedAt = 0;  // the bound's value
};
WalkResult WalkGoods(LinkSession& session, const WalkOptions& options, const Progress& progress);
// The reads a walk takes when that is known without reading: the count or
// capacity given, else a keyboard register's own capacity (told when the
// session was opened). WalkGoods's progress has it as its total.
std::optional<int64_t> KnownWalkTotal(LinkSession& session, const WalkOptions& options);

// Why an operation failed: the register refused it (a result or status
// byte, an error answer), did not answer at all, or the line garbled the
// exchange (NAK, checksum, overflow).
enum class Failure { Refused, NoAnswer, Line };
Failure ClassifyFailure(Family family, const LinkError& error);

// What a load is told about each row, for a journal of what the register
// holds: sending before a row is sent; taken once the register holds it as
// the file has it; differs when the register took the row only in part (a
// keyboard register that refused the full programming command took the
// field-by-field ones), with what reading it back found (none: it could
// not be read).
struct LoadHooks {
  std::function<void(const GoodsRow&)> sending;
  std::function<void(const GoodsRow&)> taken;
  std::function<void(const GoodsRow&, const std::optional<GoodsRow>&)> differs;
};

struct LoadResult {
  int64_t done = 0;  // rows the register took
  bool ok = true;
  std::string failure;  // what happened, without advice on going on
  std::string detail;   // the link's report of the failure (lines), when it wrote one
  // The row (1-based) to go on from, when a load stopped part-way.
  int64_t resumeRow = 0;
  // The register stopped answering or the line failed (the row itself may
  // be in), not a refusal.
  bool lineFailed = false;
  // The load command (useLoad) found articles in the goods base, which it
  // loads into only when empty: nothing was loaded.
  bool needsEmptyBase = false;
  bool stopped = false;  // a signal asked to stop (goods/stop.h)
};
// Programs rows in order from rows[firstRow] (SetGoods, or LoadGds700_01
// when useLoad) and stops at the first row that fails, or before the next
// row once a signal asked to stop; done counts the rows before firstRow as
// in. Every row a keyboard register took is read back (its acceptance, a
// lone CR, is also what its idle line sends): a row it does not hold as the
// file has it is sent once more, then it is a refused row (a row it took
// only through the field-by-field commands is not sent again).
LoadResult LoadGoods(LinkSession& session, const std::vector<GoodsRow>& rows, bool useLoad,
                     const Progress& progress, const LoadHooks& hooks = {}, size_t firstRow = 0);

// One article read back by its goods key: none when the register has no
// such article; failed set when the read failed for another reason (error
// then says why).
std::optional<GoodsRow> ReadByKey(LinkSession& session, int64_t key, bool& failed, LinkError& error);

}  // namespace ekvo::goods

#include "goods/operations.h"

#include <unistd.h>

#include "EkvoLink.h"
#include "goodsfile/text.h"

namespace ekvo::goods {

ModelAndNumber AskModelAndNumber(LinkSession&) {
  ModelAndNumber result;
  automation::OwnedBstr says, number;
  if (EcrType(says.out()) == 0) return result;
  result.ok = true;
  GetEcrNumber(number.out());
  result.model = std::string(TrimRight(says.utf8()));
  result.factoryNumber = std::string(TrimRight(number.utf8()));
  return result;
}

ReportsResult ReadReports(LinkSession& session) {
  ReportsResult result;
  uint8_t r[3] = {};
  if (RepState(&r[0], &r[1], &r[2]) != 0) {
    result.outcome = ReportsResult::Outcome::Read;
    for (int i = 0; i < 3; ++i) result.printed[i] = r[i] != 0;
    return result;
  }
  result.error = session.error();
  // A model without the flags fails with error 0.
  result.outcome = result.error.code == "0" ? ReportsResult::Outcome::NotReported : ReportsResult::Outcome::Failed;
  return result;
}

KeysResult TypeKeys(LinkSession& session, std::string_view command) {
  KeysResult result;
  result.keys = static_cast<int64_t>(Utf8Length(command));
  const std::u16string wide = Utf8ToUtf16(command);
  BSTR text = SysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
  result.ok = EcrCommand(text) != 0;
  SysFreeString(text);
  if (!result.ok) result.error = session.error();
  return result;
}

std::optional<std::string> MarkPortInJournal(const std::string& journalPath, int port, Journal::PortMark mark) {
  const std::string path = journalPath.empty() ? DefaultJournalPath() : journalPath;
  // No journal, no sync that could trust it.
  if (path.empty() || ::access(path.c_str(), F_OK) != 0) return std::nullopt;
  try {
    Journal journal(path);
    journal.markPort(JournalDevice(port), mark);
  } catch (const JournalError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

DeleteResult DeleteGoods(LinkSession& session, const std::string& journalPath) {
  DeleteResult result;
  const int port = session.options().port;
  // Intent before effect: a delete that fails part-way (a keyboard register
  // empties article by article) leaves the journal knowing nothing.
  result.journalBefore = MarkPortInJournal(journalPath, port, Journal::PortMark::Unknown);
  if (DellAllGds() == 0) {
    result.error = session.error();
    return result;
  }
  result.ok = true;
  result.journalAfter = MarkPortInJournal(journalPath, port, Journal::PortMark::Emptied);
  return result;
}

}  // namespace ekvo::goods

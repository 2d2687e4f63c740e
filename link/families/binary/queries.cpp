// The device queries of the binary families, models 700.01 and 800.02: the
// model+version text, the report flags, the factory number and keyboard
// commands. Each is one or more frames inside the attempt frame.
//
//   > 08                  < model+version text (up to 25 bytes)    both
//   > "9"                 < eight report flags, 501, 502, 503 first 700.01
//   > "+"                 < factory number, zero-ended, 16 bytes    700.01
//   > 09                  < factory number in bytes 0-9, 38 bytes   800.02
//   > "@" key / "<" key   < nothing (800.02: data = key refused)
#include <algorithm>
#include <string>
#include <vector>

#include "link/families/ecr700_01/ecr700_01.h"
#include "link/families/ecr800_02/ecr800_02.h"
#include "link/routines/binary_attempt.h"

namespace ekvo {

namespace {

constexpr uint8_t kModelVersion = 8;
constexpr int32_t kModelVersionLen = 25;
constexpr uint8_t kReportFlags700_01 = '9';
constexpr int32_t kReportFlagsLen = 8;
constexpr uint8_t kFactoryNumber700_01 = '+';
constexpr int32_t kFactoryNumber700_01Len = 16;
constexpr size_t kFactoryNumber700_01Max = 11;
constexpr uint8_t kFactoryNumber800_02 = '\t';
constexpr int32_t kFactoryNumber800_02Len = 38;
constexpr size_t kFactoryNumber800_02Digits = 10;

constexpr const char* kEcrTypeTitle = "Ошибки при \"Определении типа ЭККА\":";
constexpr const char* kRepStateTitle = "Ошибки при \"Чтении состояния отчетов и фискализации\":";
constexpr const char* kEcrNmb700_01Title = "Ошибки при \"Определении заводского номера ЭККА\"";
constexpr const char* kEcrNmb800_02Title = "Ошибки при \"Определении заводского номера ЭККА\":";
constexpr const char* kEcrCmndTitle = "Ошибки при \"Выполнении клавиатурной команды ЭККА\":";

// Sends a one-byte query and hands the answer data to take on success.
template <class Take>
bool Query(const BinaryRoutine& routine, uint8_t command, int32_t answerLen, Take take) {
  return RunBinaryAttempts(routine, [&] {
    const uint8_t bytes[] = {command};
    int32_t len = answerLen;
    std::vector<uint8_t> answer(static_cast<size_t>(answerLen) + 2, 0);
    const AttemptResult step = SendFrame(routine, bytes, len, answer);
    if (step.ok) take(answer, static_cast<size_t>(len));
    return step;
  });
}

bool EcrBinary(Link& l, Family family, std::string_view name, int32_t port, int32_t rate, std::string& modelVers) {
  // The call line of this query has no blank after the comma.
  const BinaryRoutine routine{l, family, port, rate, kEcrTypeTitle, CallLine(name, port, ",", rate)};
  return Query(routine, kModelVersion, kModelVersionLen, [&](const std::vector<uint8_t>& answer, size_t len) {
    modelVers.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(len));
  });
}

bool EcrCmndBinary(Link& l, Family family, std::string_view name, int32_t port, int32_t rate, std::string_view command) {
  // > EcrCmnd800_02 (3, 9600, 640)
  std::string callLine(name);
  callLine += " (" + std::to_string(port) + ", " + std::to_string(rate) + ", ";
  callLine.append(command);
  callLine += ")";
  const BinaryRoutine routine{l, family, port, rate, kEcrCmndTitle, std::move(callLine)};
  // No frame stands for an empty command: it is refused before anything
  // is sent.
  return RunBinaryAttempts(
      routine, [&] { return TypeKeys(routine, command); }, !command.empty());
}

}  // namespace

bool Ecr700_01(Link& l, int32_t port, int32_t rate, std::string& modelVers) {
  return EcrBinary(l, Family::Ecr700_01, "Ecr700_01", port, rate, modelVers);
}

bool Ecr800_02(Link& l, int32_t port, int32_t rate, std::string& modelVers) {
  return EcrBinary(l, Family::Ecr800_02, "Ecr800_02", port, rate, modelVers);
}

bool RepState700_01(Link& l, int32_t port, int32_t rate, std::array<uint8_t, 8>& flags) {
  const BinaryRoutine routine{l, Family::Ecr700_01, port, rate, kRepStateTitle,
                              CallLine("RepState700_01", port, ", ", rate)};
  return Query(routine, kReportFlags700_01, kReportFlagsLen, [&](const std::vector<uint8_t>& answer, size_t) {
    for (size_t i = 0; i < flags.size(); ++i) flags[i] = answer[i] != 0 ? 1 : 0;
  });
}

void GetEcrNmb700_01(Link& l, std::string& number, int32_t port, int32_t rate) {
  number.clear();
  const BinaryRoutine routine{l, Family::Ecr700_01, port, rate, kEcrNmb700_01Title,
                              CallLine("GetEcrNmb700_01", port, ", ", rate)};
  Query(routine, kFactoryNumber700_01, kFactoryNumber700_01Len, [&](const std::vector<uint8_t>& answer, size_t len) {
    const auto end = answer.begin() + static_cast<std::ptrdiff_t>(std::min(len, kFactoryNumber700_01Max));
    number.assign(answer.begin(), std::find(answer.begin(), end, 0));
  });
}

void GetEcrNmb800_02(Link& l, std::string& number, int32_t port, int32_t rate) {
  number.clear();
  const BinaryRoutine routine{l, Family::Ecr800_02, port, rate, kEcrNmb800_02Title,
                              CallLine("GetEcrNmb800_02", port, ", ", rate)};
  Query(routine, kFactoryNumber800_02, kFactoryNumber800_02Len, [&](const std::vector<uint8_t>& answer, size_t) {
    number.assign(answer.begin(), answer.begin() + kFactoryNumber800_02Digits);
  });
}

bool EcrCmnd700_01(Link& l, int32_t port, int32_t rate, std::string_view command) {
  return EcrCmndBinary(l, Family::Ecr700_01, "EcrCmnd700_01", port, rate, command);
}

bool EcrCmnd800_02(Link& l, int32_t port, int32_t rate, std::string_view command) {
  return EcrCmndBinary(l, Family::Ecr800_02, "EcrCmnd800_02", port, rate, command);
}

}  // namespace ekvo

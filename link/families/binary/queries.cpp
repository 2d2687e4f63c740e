#include "link/families/binary/queries.h"

#include <string>

namespace ekvo {

namespace {

constexpr uint8_t kModelVersion = 8;
constexpr int32_t kModelVersionLen = 25;

constexpr const char* kEcrTypeTitle = "Ошибки при \"Определении типа ЭККА\":";
constexpr const char* kEcrCmndTitle = "Ошибки при \"Выполнении клавиатурной команды ЭККА\":";

}  // namespace

bool EcrBinary(Link& l, Family family, std::string_view name, int32_t port, int32_t rate, std::string& modelVers) {
  // The call line of this query has no blank after the comma.
  const BinaryRoutine routine{l, family, port, rate, kEcrTypeTitle, CallLine(name, port, ",", rate)};
  return Query(routine, kModelVersion, kModelVersionLen, [&](const std::vector<uint8_t>& answer, size_t len) {
    modelVers.assign(answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(len));
  });
}

bool EcrCmndBinary(Link& l, Family family, std::string_view name, int32_t port, int32_t rate,
                   std::string_view command) {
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

}  // namespace ekvo

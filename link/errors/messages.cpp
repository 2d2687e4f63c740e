// The writers that describe an error in the log, their message tables, and
// the text of an error code for GetLastErr.
//
// A description, as LogError(3, 302) writes it after the caller's lines:
//
//   ТИП ОШИБКИ  - ошибки интерфейса:
//       302 - Не удается открыть COM-порт
//   _____________________________________
//
// The messages are kept here in UTF-8 and go to the files in code page 1251.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "ekvo/errors.h"
#include "link/errors/errlog.h"

namespace ekvo {

namespace {

// Type lines of ErrType 1..6.
constexpr std::array<std::string_view, 6> kTypeLines = {
    "ТИП ОШИБКИ  - ненулевой байт статуса устройства:",
    "ТИП ОШИБКИ  - ненулевой байт результата операции:",
    "ТИП ОШИБКИ  - ошибки интерфейса:",
    "ТИП ОШИБКИ  - ошибки прикладного ПО:",
    "ТИП ОШИБКИ  - ошибки обмена данными:",
    "ТИП ОШИБКИ  - ошибка обнаружена при дополнительном контроле:",
};
// Stands in for a type line when the writer does not know the type. No code line follows it then,
// so the code itself is not shown.
constexpr std::string_view kUnknownType = "ТИП ОШИБКИ  - непонятный тип ошибки";

// The three writers differ in which types they know, which codes of types
// 3..6 they describe, how they indent a code line and which meanings they
// give the status and result bytes.
enum class Writer { General, Keys, Ecr800_02 };

// One text shared by the three writers, with a flag for each that may use it. A clear flag makes
// the code unknown to that writer: 403 is described by LogError and LogKeyError, while
// LogError800_02 writes it as an unknown code.
struct CodeLine {
  int16_t code;
  std::string_view text;
  bool general;    // LogError
  bool keys;       // LogKeyError
  bool ecr800_02;  // LogError800_02
};

// Rows are found by code alone and the error type is not compared, so LogError(3, 401) writes the
// interface type line and then the text of 401. Each text carries its own number, so code and text
// have to change together. A number with no row, such as 512, comes out as an unknown code.
constexpr CodeLine kCodeLines[] = {
    {301, "301 - Неверная длина команды передаваемой в ЭККА", true, true, true},
    {302, "302 - Не удается открыть COM-порт", true, true, true},
    {401, "401 - Заданы неверные параметры для функции", true, true, true},
    {402, "402 - После фискализации блокировка печати невозможна", true, false, true},
    {403, "403 - Не открыт сеанс работы с ЭККА", true, true, false},
    {404, "404 - Неизвестная модель или версия ЭККА", true, true, false},
    {405, "405 - Для этой версии ЭККА функция недействительна", true, true, false},
    {501, "501 - Ошибка в/вывода при передаче команды в ЭККА", true, true, true},
    {502, "502 - Ошибка в/вывода при ожидании ACK или NAK от ЭККА. Возможно ЭККА выключен", true, false, true},
    {503, "503 - Поступил NAK от ЭККА", true, false, true},
    {504, "504 - Ошибка в/вывода при ожидании SYN или начального DLE от ЭККА", true, false, true},
    {505, "505 - Ошибка в/вывода при ожидании STX от ЭККА", true, false, true},
    {506, "506 - Не поступил STX", true, false, true},
    {507, "507 - Ошибка в/вывода при чтении данных из ЭККА", true, true, true},
    {508, "508 - Не поступил ETX", true, false, true},
    {509, "509 - Неверная контрольная сумма пакета из ЭККА", true, false, true},
    {510, "510 - Не поступил начальный DLE от ЭККА", true, false, true},
    {511, "511 - Переполнился буфер приема данных из ЭККА", true, true, true},
    {513, "513 - Тайм-аут при выполнении операции. Возможно нет связи с ЭККА", true, true, true},
    {601, "601 - Заданная сумма не зарегистрирована в ЭККА", true, false, true},
};

// Type 2 of the keyboard-command family: its own step numbers.
constexpr std::array<std::string_view, 14> kKeyStepLines = {
    "1  - Ошибки при чтении \"модели+версии ЭККА\"",
    "2  - Неизвестная \"модель+версия ЭККА\"",
    "3  - Ошибки чтения конфигурации ЭККА (команда 928)",
    "4  - Ошибки чтения индикатора регистрации скидок/наценок в отчете по товарам",
    "5  - Ошибки чтения индикаторов состояния выдачи отчетов",
    "6  - Ошибки чтения информации о товаре (команда 925)",
    "7  - Ошибки чтения информации об отделе (команда 920)",
    "8  - Для этой версии ЭККА функция GetGdsDM7x8x недействительна",
    "9  - Ошибки при чтении пароля комманд ЭККА",
    "10 - Ошибки программирования товара",
    "11 - Ошибки при удалении товара из ЭККА",
    "12 - Ошибки:  Удаление базы товаров невозможно. Выданы не все z-отчеты",
    "13 - Ошибки при удалении базы товаров из ЭККА (команда 511)",
    "14 - Ошибки при выполнении клавиатурной команды ЭККА",
};

// Status bits 0..7.
constexpr std::array<std::string_view, 8> kStatusBits700_01 = {
    "- неисправность термоголовки",
    "- нет бумаги или ЭККА выключен",
    "- ошибка или переполнение Ф-памяти",
    "- ошибка КС программы ЭККА",
    "- переполнение ЭЖ",
    "- превышена продолжительность смены",
    "- ошибка DataFlash",
    "- несуществующая команда",
};
// The index is the bit number, so the order of the entries is their meaning. The same bit reads
// differently by model: bit 6 is an open shift here and a DataFlash error in the 700.01 table.
// Both tables must keep eight entries, because LogStatusByte binds one reference to either.
constexpr std::array<std::string_view, 8> kStatusBits800_02 = {
    "- неисправность ЭККА",
    "- нет бумаги",
    "- переполнение Ф-памяти",
    "- аппаратная неисправность",
    "- Z-отчет проведен",
    "- превышена продолжительность смены",
    "- смена открыта",
    "- неизвестное событие",
};

// A row for LogResultByte. It needs no writer flags, since the choice of the whole table already
// settles the model.
struct ResultLine {
  int16_t code;
  std::string_view text;
};

// LogError reaches this table for type 2. LogKeyError does not, as its type 2 codes are step
// numbers from kKeyStepLines.
constexpr ResultLine kResults700_01[] = {
    {1, "1 - нет блоков данных в ЭККА"},
    {2, "2 - Неисправность (таймаут) микросхемы DataFlash"},
    {6, "6 - Команда записи с компьютера содержит некорректные данные"},
    {7, "7 - Команда записи с компьютера содержит неверный номер (сообщения, кассира и т.д.)"},
    {8, "8 - команда запрещена в данном режиме"},
    {10, "10 - Неверная клавиша"},
    {17, "17 - Товар не найден"},
    {22, "22 - База товаров ЭККА должна быть пустой"},
    {24, "24 - Ошибка в базе данных товаров"},
    {25, "25 - Недостаточно памяти ОЗУ для требуемого действия"},
    {28, "28 - База данных заполнена"},
    {31, "31 - Ошибка в базе данных товаров"},
    {50, "50 - Ошибка фискальной памяти"},
    {51, "51 - Нет заводского номера или ошибка в нем"},
    {53, "53 - Товар не имеет ни артикула, ни кода, или артикул больше допустимого"},
    {54, "54 - Изменения товара запрещены до проведения 503 и 501 отчетов"},
    {55, "55 - Невозможно стереть базу данных: есть товары, требующие отчета"},
    {56, "56 - Запрашиваемая информация отсутствует"},
    {70, "70 - Товар с таким кодом уже существует"},
};

// Kept apart from the 700.01 table because equal codes differ in meaning: 17 is a missing article
// there and a full base of gaming places here.
constexpr ResultLine kResults800_02[] = {
    {1, "1 - нет блоков данных в ЭККА"},
    {2, "2 - несуществующая команда"},
    {3, "3 - неправильная длина команды"},
    {4, "4 - нарушен диапазон допустимых значений"},
    {5, "5 - команда запрещена, если не выдан суточный Z-отчет"},
    {7, "7 - аппаратная неисправность,ФП заполнена или превышена продолжительность смены"},
    {8, "8 - команда запрещена в фискальном режиме"},
    {9, "9 - команда запрещена, если не выдан Z-отчет по товарам"},
    {10, "10 - товар с таким кодом не запрограммирован"},
    {11, "11 - неисправность часов"},
    {12, "12 - дата больше допустимой"},
    {13, "13 - недопустимое значение заводского номера"},
    {14, "14 - игровое место с таким кодом не запрограммировано"},
    {15, "15 - средство расчета с таким кодом не запрограммировано"},
    {16, "16 - база товаров ЭККА заполнена"},
    {17, "17 - база игровых мест ЭККА заполнена"},
    {18, "18 - база средств расчета ЭККА заполнена"},
    {19, "19 - имитация клавиши вызвала ошибку"},
    {20, "20 - средсво расчета с аналогичным номиналом уже запрограммировано под другим номером"},
};

// Put before the texts of types 3..6 and before an unknown code; status, step and result lines go
// out without it.
constexpr std::string_view kCodeIndent = "    ";
// Plain ASCII, whose bytes are the same in UTF-8 and in 1251, so it can go to LogLine without
// Ansi.
constexpr std::string_view kClosingLine = "_____________________________________";
static_assert(kClosingLine.size() == 37);

// A line of the log given in UTF-8.
void logUtf8(std::string_view utf8) { LogLine(Ansi(utf8)); }

// Indents for every writer, so an unknown code under LogError800_02 is indented although its known
// codes are not.
void logUnknownCode(int16_t code) {
  logUtf8(std::string(kCodeIndent) + "Непонятный код ошибки (" + std::to_string(code) + ")");
}

// A new Writer needs a flag in CodeLine and a case here; without the case it falls to the final
// false and each of its codes of types 3..6 is logged as unknown.
bool describes(const CodeLine& row, Writer writer) {
  switch (writer) {
    case Writer::General: return row.general;
    case Writer::Keys: return row.keys;
    case Writer::Ecr800_02: return row.ecr800_02;
  }
  return false;
}

// The code line of types 3..6; the 800.02 writer does not indent it.
void logCodeLine(Writer writer, int16_t code) {
  for (const CodeLine& row : kCodeLines) {
    // A row whose code matches but whose flag is off is passed over like any other, which leads to
    // the unknown-code line after the loop.
    if (row.code != code || !describes(row, writer)) continue;
    if (writer == Writer::Ecr800_02) logUtf8(row.text);
    else logUtf8(std::string(kCodeIndent) + std::string(row.text));
    return;
  }
  logUnknownCode(code);
}

// Builds the whole description in a fixed order: type line, code part, the keyboard family's
// extras, the caller's detail, closing line. Only the Keys branch uses errors, so the other two
// writers pass null. The detail is logged without conversion and must already be in code page
// 1251.
void describe(Writer writer, ErrorState* errors, uint8_t errType, int16_t code, std::string_view detail) {
  // The keyboard-command family reports types 2..5 only.
  const bool knownType = writer == Writer::Keys ? errType >= 2 && errType <= 5 : errType >= 1 && errType <= 6;
  // The range test comes before the index, so type 0 or 7 never reaches kTypeLines[errType - 1].
  // Under Keys, types 1 and 6 also count as unknown although the table has lines for them.
  logUtf8(knownType ? kTypeLines[errType - 1] : kUnknownType);
  if (knownType) {
    // Matters only to the General and Ecr800_02 writers: Keys knows no type 1 and takes its type 2
    // from the step table.
    const ByteMeanings meanings = writer == Writer::Ecr800_02 ? ByteMeanings::Ecr800_02 : ByteMeanings::Ecr700_01;
    if (errType == 1) {
      LogStatusByte(code, meanings);
    } else if (errType == 2 && writer == Writer::Keys) {
      // Steps count from 1 and the table from 0: code 14 takes the last entry, at index 13, while
      // 0 and 15 go to the unknown-code line.
      if (code >= 1 && code <= static_cast<int16_t>(kKeyStepLines.size())) logUtf8(kKeyStepLines[code - 1]);
      else logUnknownCode(code);
    } else if (errType == 2) {
      LogResultByte(code, meanings);
    } else {
      logCodeLine(writer, code);
    }
  }
  // Runs for an unknown type as well, so the register's answer is logged even when the type is not
  // understood. The three parts are independent and may all appear in one description.
  if (writer == Writer::Keys) {
    // The register's error answer, in its own bytes.
    if (!errors->KeyErrorAnswer.empty()) {
      LogLine(" ");
      // Only the label is converted. The answer is joined on after Ansi, which would otherwise
      // read its bytes as UTF-8.
      LogLine(Ansi("Код ошибки ЭККА = ") + errors->KeyErrorAnswer);
      // EkvoKeyErrorAnswer gives out this copy. It is taken only when an answer was logged; with
      // an empty one, the earlier copy is left as it is.
      errors->QuotedKeyAnswer = errors->KeyErrorAnswer;
    }
    if (errors->KeyLineNoise) {
      LogLine(" ");
      logUtf8(err::kNoiseOnlyLine);
    }
    if (!errors->KeyLineHangUp.empty()) {
      LogLine(" ");
      logUtf8(errors->KeyLineHangUp);
    }
  }
  if (!detail.empty()) {
    LogLine(" ");
    LogLine(detail);
  }
  LogLine(kClosingLine);
}

}  // namespace

// Each writer closes a report: a write of it that failed is raised here.
void LogError(uint8_t errType, int16_t code, std::string_view detail) {
  // Null is allowed here because describe touches the error state only for the Keys writer.
  describe(Writer::General, nullptr, errType, code, detail);
  // Has to follow describe, so that the closing line is already part of the report being finished.
  finishReport(code);
}

void LogError800_02(uint8_t errType, int16_t code, std::string_view detail) {
  describe(Writer::Ecr800_02, nullptr, errType, code, detail);
  finishReport(code);
}

// Takes the state by reference because describe both reads the keyboard answer from it and stores
// the quoted copy in it.
void LogKeyError(ErrorState& errors, uint8_t errType, int16_t code, std::string_view detail) {
  describe(Writer::Keys, &errors, errType, code, detail);
  finishReport(code);
}

// The exchange keeps the status byte negated: s is the low 8 bits of -code.
void LogStatusByte(int16_t code, ByteMeanings meanings) {
  const auto& bits = meanings == ByteMeanings::Ecr800_02 ? kStatusBits800_02 : kStatusBits700_01;
  // A code of -5 gives status 5, binary 101, so the lines of bits 0 and 2 are written. Widening to
  // 32 bits first lets even -32768 be negated without overflow. A code of 0 leaves just the
  // heading.
  const auto status = static_cast<uint8_t>(-static_cast<int32_t>(code));
  LogLine(" ");
  logUtf8("БАЙТ СТАТУСА устройства:");
  for (unsigned bit = 0; bit < 8; ++bit)
    if (status & (1u << bit)) logUtf8(bits[bit]);
}

void LogResultByte(int16_t code, ByteMeanings meanings) {
  LogLine(" ");
  logUtf8("БАЙТ РЕЗУЛЬТАТА операции:");
  // Generic so that it takes either array by reference with its length kept, which the range loop
  // needs; the two tables need not be equally long.
  const auto describeWith = [code](const auto& table) {
    for (const ResultLine& row : table)
      if (row.code == code) return logUtf8(row.text);
    // Reached only when no row matched, since a match returns from the lambda. The code is
    // compared and printed with its sign, not negated as a status byte is.
    logUtf8("- неизвестная ошибка (" + std::to_string(code) + ")");
  };
  if (meanings == ByteMeanings::Ecr800_02) describeWith(kResults800_02);
  else describeWith(kResults700_01);
}

// Gives 302 as "302" and -5 as "-02", because the low byte of 5 has bits 0 and 2 set. The digits
// after the minus are therefore bit numbers, not the value of the code.
std::string LastErrText(int32_t code) {
  if (code >= 0) return std::to_string(code);
  // Negative: the register's status bits, by number.
  const auto status = static_cast<uint8_t>(0u - static_cast<uint32_t>(code));
  std::string text = "-";
  // Bits go from low to high and each number is one digit, so the text needs no separators.
  for (int bit = 0; bit < 8; ++bit)
    if (status & (1u << bit)) text += static_cast<char>('0' + bit);
  return text;
}

}  // namespace ekvo

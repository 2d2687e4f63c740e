// ekvo speaks the language of its environment (LANGUAGE, LC_ALL,
// LC_MESSAGES, LANG) in its messages, and only there: what scripts read
// (--json, CSV, exit statuses) is the same in every language. Real
// processes against an ekvo-sim process, with the catalogues of the build.
#include <fstream>
#include <string>
#include <vector>

#include "tests/cli/processes.h"
#include "tests/support/fixture.h"
#include "tests/support/sim_process.h"

namespace {

using ekvotest::Has;
using ekvotest::Outcome;
using ekvotest::RunProgram;
using ekvotest::SimProcess;

// One language as a user chooses it. Russian by LANGUAGE alone (on the
// plain C locale, as in a bare shell), Ukrainian by its locale.
struct Language {
  // Used to label a failed check; the language itself is chosen by env alone.
  const char* name;
  std::vector<std::string> env;
};

// All three languages give a value to the same four variables, the unneeded ones empty, so that no
// choice of language is left to a variable not named here.
const Language kEnglish{"en", {"LANGUAGE=", "LC_ALL=", "LANG=", "LC_MESSAGES=C"}};
const Language kRussian{"ru", {"LANGUAGE=ru", "LC_ALL=", "LANG=", "LC_MESSAGES=C"}};
const Language kUkrainian{"uk", {"LANGUAGE=", "LC_ALL=uk_UA.UTF-8", "LANG=", "LC_MESSAGES="}};

class Messages : public ekvotest::LinkTest {
 protected:
  // The arguments come by value because the program's path is put in front of them. The port goes
  // in as EKVO_PORT, and a --port among the arguments wins over it: that is how a case reaches
  // port 2 or 3 with the default left at 1.
  Outcome ekvo(const Language& language, std::vector<std::string> args, int port = 1) {
    args.insert(args.begin(), EKVO_EXE);
    std::vector<std::string> env = {"EKVO_PORT=" + std::to_string(port), "EKVO_MODEL=700.01", "EKVO_RATE=9600",
                                    "EKVO_VERSION=", "EKVO_REGISTER=", "EKVO_CONFIG=/dev/null", "EKVO_TRACE="};
    env.insert(env.end(), language.env.begin(), language.env.end());
    return RunProgram(args, env, dir());
  }
  // The name is joined straight onto dir(), which therefore has to end in a slash. Binary mode
  // keeps the bytes as given, CR LF and Windows-1251 included, and the stream closes on return, so
  // the file is complete before a program is started on it.
  std::string write(const std::string& name, const std::string& text) {
    std::ofstream out(dir() + name, std::ios::binary);
    out << text;
    return dir() + name;
  }
  // A goods file of n articles.
  std::string goods(int n) {
    std::string text = "article,code,name,price\n";
    for (int i = 1; i <= n; ++i) text += std::to_string(i) + ",48200000" + std::to_string(10000 + i) + ",Хлеб,14.50\n";
    return write("goods" + std::to_string(n) + ".csv", text);
  }
};

TEST_F(Messages, MainPathsAndErrorsInEachLanguage) {
  // Simulators take ports 1 and 3 and nothing takes port 2, so com2 does not exist in the
  // directory and the cases with --port 2 fail on opening it.
  SimProcess sim({"--port", "1", "--ports-dir", dir(), "--model", "700.01"});
  ASSERT_TRUE(sim.ready()) << sim.err();
  // A register that refuses article numbers above 2.
  SimProcess small({"--port", "3", "--ports-dir", dir(), "--model", "700.01", "--capacity", "2"});
  ASSERT_TRUE(small.ready()) << small.err();
  const std::string three = goods(3);
  // This file is never written; the cases that name it expect the reading to fail.
  const std::string missing = dir() + "nowhere.csv";
  // A spreadsheet's price list (Windows-1251, semicolons, Russian headings)
  // with a bad price and a repeated article, and a misspelt heading.
  const std::string sheet = write("sheet.csv", "\xC0\xF0\xF2\xE8\xEA\xF3\xEB;\xCA\xEE\xE4;\xCD\xE0\xE7\xE2\xE0\xED\xE8\xE5;"
                                               "\xD6\xE5\xED\xE0\r\n1;482;\xD5\xEB\xE5\xE1;abc\r\n2;483;\xD1\xEE\xEA;12,5\r\n"
                                               "2;484;\xD1\xEE\xEA;1\r\n");
  const std::string misspelt = write("misspelt.csv", "article,code,name,prise\n1,2,x,1\n");
  struct Case {
    const Language& language;
    std::vector<std::string> args;
    int status;
    // Pieces that must occur somewhere in the stream. An empty one means the stream is not
    // checked, not that it must be empty.
    std::string out, err;
  };
  const Case cases[] = {
      {kEnglish, {"info"}, 0, "Factory number:  70010012345", ""},
      {kRussian, {"info"}, 0, "Заводской номер: 70010012345", ""},
      {kUkrainian, {"info"}, 0, "Заводський номер:  70010012345", ""},
      {kRussian, {"info"}, 0, "Z-отчёты:        501 не снят, 502 не снят, 503 не снят", ""},
      {kUkrainian, {"reports"}, 0, "501  не знято", ""},
      {kEnglish, {"goods", "load", three}, 0, "3 articles programmed into the register (model 700.01, port 1)", ""},
      {kRussian, {"goods", "load", three}, 0, "Записано в ЭККА: 3 артикула (модель 700.01, порт 1)", ""},
      {kUkrainian, {"goods", "load", three}, 0, "Записано до касового апарата: 3 артикули (модель 700.01, порт 1)", ""},
      {kRussian, {"--model", "9.9", "info"}, 2, "", "ekvo: неизвестная модель «9.9» (модели: 700.01,"},
      {kUkrainian, {"--model", "9.9", "info"}, 2, "", "ekvo: невідома модель «9.9» (моделі: 700.01,"},
      {kRussian, {"goods", "load", missing}, 1, "", "ekvo: goods load: не удаётся прочитать " + missing + ": "},
      {kUkrainian, {"goods", "load", missing}, 1, "", "ekvo: goods load: не вдається прочитати " + missing + ": "},
      {kRussian, {"--port", "2", "info"}, 1, "", "ekvo: info: не удаётся открыть порт 2: " + dir() + "com2 не существует"},
      {kUkrainian, {"--port", "2", "goods", "load", three}, 1, "",
       "ekvo: goods load: не вдається відкрити порт 2: " + dir() + "com2 не існує"},
      {kEnglish, {"--port", "3", "goods", "load", three}, 1, "", "line 4 (article 3) was refused: error "},
      {kRussian, {"--port", "3", "goods", "load", three}, 1, "", "строка 4 (артикул 3) отклонена: ошибка "},
      {kRussian, {"--port", "3", "goods", "load", three}, 1, "", "в ЭККА строк: 2 из 3 (те, что выше неё)"},
      {kRussian, {"goods", "load", "--check", sheet}, 1, "",
       "(2 ошибки):\n  строка 2: Цена \"abc\" — не цена (не больше 2 знаков после запятой)\n"
       "  строка 4: артикул 2 повторяет строку 3\n"},
      {kUkrainian, {"goods", "load", "--check", sheet}, 1, "",
       "(2 помилки):\n  рядок 2: Цена \"abc\" — не ціна (не більше 2 знаків після коми)\n"
       "  рядок 4: артикул 2 повторює рядок 3\n"},
      {kUkrainian, {"goods", "load", "--check", misspelt}, 1, "", "рядок 1: невідомий стовпець \"prise\" (стовпці: article,"},
      {kRussian, {"goods", "delete"}, 2, "", "это удалит все артикулы ЭККА: подтвердите параметром --yes"},
      {kRussian, {"infos"}, 2, "", "ekvo: неизвестная команда «infos» для ekvo (команды: info,"},
      {kUkrainian, {"info", "--jsn"}, 2, "", "ekvo: невідомий параметр --jsn для ekvo info"},
      {kEnglish, {"goods", "load"}, 2, "", "FILE is required\nRun with --help for more information.\n"},
      {kRussian, {"goods", "load"}, 2, "", "FILE: обязательный аргумент\nПодробнее: --help\n"},
      {kUkrainian, {"--port", "19", "info"}, 2, "", "--port: значення 19 поза діапазоном від 1 до 18"},
      {kRussian, {"--help"}, 0, "Запуск: ekvo [ПАРАМЕТРЫ] КОМАНДА", ""},
      {kUkrainian, {"goods", "load", "--help"}, 0, "записує артикули файлу товарів CSV до касового апарата", ""},
      {kRussian, {"detect", "1", "--write-config", "5=back"}, 2, "",
       "ekvo: detect: --write-config 5=back: 5 нет среди опрашиваемых портов"},
      {kUkrainian, {"detect", "1", "--write-config", "a", "--write-config", "b"}, 2, "",
       "ekvo: detect: --write-config b: імен більше, ніж портів (вказано портів: 1)"},
      {kRussian, {"detect", "--help"}, 0, "порт, где никто не отвечает, опрашивается за 20 с", ""},
  };
  for (const Case& c : cases) {
    const Outcome o = ekvo(c.language, c.args);
    // The language and the arguments name the case in a failure, since the loop runs on after a
    // failed check.
    std::string shown = c.language.name;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(o.status, c.status) << shown << "\n" << o.out << o.err;
    if (!c.out.empty()) {
      EXPECT_TRUE(Has(o.out, c.out)) << shown << "\n" << o.out << o.err;
    }
    if (!c.err.empty()) {
      EXPECT_TRUE(Has(o.err, c.err)) << shown << "\n" << o.out << o.err;
    }
  }
}

TEST_F(Messages, SimulatorInEachLanguage) {
  // One bad price and nothing else wrong, so the messages must use the singular: "1 ошибка", "1
  // помилка".
  const std::string bad = write("bad.csv", "article,code,name,price\n1,482,Хлеб,abc\n");
  const struct {
    const Language& language;
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {kEnglish, {"--model", "9.9"}, 2, "ekvo-sim: unknown model \"9.9\" (--help lists the models)"},
      {kRussian, {"--model", "9.9"}, 2, "ekvo-sim: неизвестная модель «9.9» (список моделей: --help)"},
      {kUkrainian, {"--model", "9.9"}, 2, "ekvo-sim: невідома модель «9.9» (перелік моделей: --help)"},
      {kRussian, {"--goods", bad}, 1, "ekvo-sim: " + bad + " отклонён (1 ошибка):"},
      {kUkrainian, {"--goods", bad}, 1, "ekvo-sim: " + bad + " відхилено (1 помилка):"},
  };
  // All these cases are refused at the start, so the simulator ends by itself and there is an exit
  // status to compare.
  for (const auto& c : cases) {
    // The case is const, so its arguments are copied before the program and the directory are
    // added around them. The labels below still take args[0] from the case: the option, not the
    // program.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), EKVO_SIM_EXE);
    args.insert(args.end(), {"--ports-dir", dir()});
    const Outcome o = RunProgram(args, c.language.env, dir());
    EXPECT_EQ(o.status, c.status) << c.language.name << " " << c.args[0] << "\n" << o.err;
    EXPECT_TRUE(Has(o.err, c.err)) << c.language.name << " " << c.args[0] << "\n" << o.err;
  }
}

// Russian and Ukrainian have three forms of a counted word: 1 and 21, 2-4
// and 22-24, then 5-20 and 25-30.
TEST_F(Messages, CountsTakeTheirForm) {
  // No simulator is started here: --check needs the file and no register. The comma in the
  // expected text closes the word, so that "5 артикул," cannot pass for "5 артикулов,". 11 and 21
  // both end in 1 but differ: 11 takes the form of 5, 21 that of 1.
  const struct {
    int n;
    const char* ru;
    const char* uk;
  } cases[] = {{1, "1 артикул,", "1 артикул,"},       {3, "3 артикула,", "3 артикули,"},
               {5, "5 артикулов,", "5 артикулів,"},   {11, "11 артикулов,", "11 артикулів,"},
               {21, "21 артикул,", "21 артикул,"},    {22, "22 артикула,", "22 артикули,"}};
  for (const auto& c : cases) {
    const std::string file = goods(c.n);
    EXPECT_TRUE(Has(ekvo(kRussian, {"goods", "load", "--check", file}).out, c.ru)) << c.n;
    EXPECT_TRUE(Has(ekvo(kUkrainian, {"goods", "load", "--check", file}).out, c.uk)) << c.n;
    // English has two forms, and 21 takes the plural here although it takes the singular form in
    // the other two languages.
    EXPECT_TRUE(Has(ekvo(kEnglish, {"goods", "load", "--check", file}).out,
                    std::to_string(c.n) + (c.n == 1 ? " article," : " articles,")))
        << c.n;
  }
}

// What a script reads is the same bytes and the same status in every
// language, a failure's status too.
TEST_F(Messages, MachineReadOutputDoesNotChange) {
  SimProcess sim({"--port", "1", "--ports-dir", dir(), "--model", "700.01", "--goods", EKVO_EXAMPLES "/goods.csv"});
  ASSERT_TRUE(sim.ready()) << sim.err();
  // The commands change nothing in the register, so the runs in the three languages meet the same
  // state. The last one fails on its unknown model, which puts a failure's status and standard
  // output into the comparison as well.
  const std::vector<std::vector<std::string>> commands = {
      {"info", "--json"},
      {"reports", "--json"},
      {"goods", "list", "--csv", "--no-progress"},
      {"goods", "list", "--json", "--no-progress"},
      {"--model", "9.9", "info", "--json"},
  };
  for (const auto& args : commands) {
    // The English run is the yardstick. Standard error is left out of the comparison because the
    // messages there are meant to differ by language.
    const Outcome english = ekvo(kEnglish, args);
    for (const Language* other : {&kRussian, &kUkrainian}) {
      const Outcome o = ekvo(*other, args);
      EXPECT_EQ(o.status, english.status) << other->name << " " << args[0];
      EXPECT_EQ(o.out, english.out) << other->name << " " << args[0];
    }
  }
  // The listing is really there, so the comparison compared something.
  EXPECT_TRUE(Has(ekvo(kRussian, {"goods", "list", "--csv", "--no-progress"}).out, "Хлеб белый"));
}

}  // namespace

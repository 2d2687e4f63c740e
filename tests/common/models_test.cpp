// The model table against the lists the link was built to (literal, so a
// slip in a row shows), and the name characters it says a keyboard
// register keeps against what the link really types and reads back.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "ekvo/models.h"
#include "link/families/keys7x8x/key_text.h"
#include "platform/codepage.h"

namespace {

using ekvo::Family;

std::vector<std::string> versionsOf(std::string_view model) {
  std::vector<std::string> out;
  for (const ekvo::VersionRow& v : ekvo::FindModel(model)->versions) out.emplace_back(v.code);
  return out;
}

// Model+version strings of the versions for which pick is true.
template <class Pick>
std::vector<std::string> modelVersWhere(Pick pick) {
  std::vector<std::string> out;
  for (const ekvo::ModelRow& row : ekvo::kModels)
    for (const ekvo::VersionRow& v : row.versions)
      if (!v.modelVers.empty() && pick(v)) out.emplace_back(v.modelVers);
  return out;
}

TEST(ModelTable, ModelsVersionsAndRates) {
  struct Case {
    const char* model;
    Family family;
    std::vector<std::string> versions;
    std::vector<int32_t> rates;
  };
  const std::vector<int32_t> slow = {4800, 9600, 19200, 38400};
  const Case cases[] = {
      {"700.01", Family::Ecr700_01, {"7101"}, slow},
      {"700.02", Family::Keys7x8x, {"1B", "2B", "4B", "7201", "7202", "7203", "7205", "7207", "7208", "7209", "7210"},
       slow},
      {"700.03", Family::Keys7x8x, {"1B", "5B", "7301"}, slow},
      {"800.01", Family::Keys7x8x, {"72", "8101", "8102", "8103"}, slow},
      {"800.02", Family::Ecr800_02, {"8201"}, {4800, 9600, 19200, 38400, 57600, 115200}},
      {"800.04", Family::Keys7x8x, {"7B", "8401", "8402"}, slow},
      {"800.05", Family::Keys7x8x, {"8B", "8501", "8502"}, slow},
  };
  ASSERT_EQ(std::size(ekvo::kModels), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const ekvo::ModelRow& row = ekvo::kModels[i];  // the order OpenSes tests them in
    EXPECT_EQ(row.code, c.model);
    EXPECT_EQ(row.family, c.family) << c.model;
    EXPECT_EQ(versionsOf(c.model), c.versions) << c.model;
    EXPECT_EQ(std::vector<int32_t>(row.rates.begin(), row.rates.end()), c.rates) << c.model;
    EXPECT_TRUE(row.acceptsVersion(row.defaultVersion)) << c.model;
  }
  // Whole strings, case-sensitive.
  for (const char* bad : {"700.1", "700.01 ", "", "800.03"}) EXPECT_EQ(ekvo::FindModel(bad), nullptr) << bad;
  EXPECT_EQ(ekvo::FindVersion("700.02", "1b"), nullptr);
  EXPECT_EQ(ekvo::FindVersion("700.03", "7201"), nullptr);
}

TEST(ModelTable, KnownModelVersAndWhatTheyImply) {
  const std::vector<std::string> known = {
      "700.02+72-01", "700.02+72-02", "700.02+72-03", "700.02+72-05", "700.02+72-07", "700.02+72-08",
      "700.02+72-09", "700.02+72-10", "700.03+73-01", "800.01+81-01", "800.01+81-02", "800.01+81-03",
      "800.04+84-01", "800.04+84-02", "800.05+85-01", "800.05+85-02",
  };
  EXPECT_EQ(modelVersWhere([](const ekvo::VersionRow&) { return true; }), known);
  // The registers with the K923 indicator byte, K511 and discount sums.
  EXPECT_EQ(modelVersWhere([](const ekvo::VersionRow& v) { return v.discounts; }),
            (std::vector<std::string>{"700.02+72-02", "700.02+72-03", "700.02+72-05", "700.02+72-07",
                                      "700.02+72-08", "700.02+72-09", "700.02+72-10", "800.01+81-01",
                                      "800.01+81-02", "800.01+81-03", "800.04+84-02", "800.05+85-02"}));
  // Those whose bar-code bit counts.
  EXPECT_EQ(modelVersWhere([](const ekvo::VersionRow& v) { return v.longBarCodes; }),
            (std::vector<std::string>{"700.02+72-05", "700.02+72-07", "700.02+72-08", "700.02+72-09",
                                      "700.02+72-10", "800.01+81-03", "800.04+84-02", "800.05+85-02"}));
  // The version codes with discount sums, as GetGoodsDM and the tools ask.
  struct Case {
    const char* model;
    const char* version;
    bool discounts;
  };
  const Case cases[] = {
      {"700.01", "7101", true},  {"700.02", "7201", false}, {"700.02", "7210", true}, {"700.02", "2B", false},
      {"800.01", "72", false},   {"800.01", "8101", true},  {"800.02", "8201", false}, {"800.04", "8401", false},
      {"800.05", "8502", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ekvo::FindVersion(c.model, c.version)->discounts, c.discounts) << c.version;
  EXPECT_FALSE(ekvo::IsKnownModelVers(""));
  EXPECT_FALSE(ekvo::IsKnownModelVers("700.02+72-04"));
}

// What a keyboard register keeps of a name, in UTF-8 for reading.
std::string keptOnKeys(std::string_view utf8) {
  std::string out;
  for (char c : ekvo::platform::utf8ToCp1251(utf8))
    out += static_cast<char>(ekvo::StoredNameChar(true, static_cast<uint8_t>(c)));
  return ekvo::platform::cp1251ToUtf8(out);
}

TEST(ModelTable, NameCharactersAKeyboardRegisterKeeps) {
  struct Case {
    const char* name;
    const char* kept;
  };
  const Case cases[] = {
      {"Чай чёрный", "ЧАЙ Ч РНЫЙ"},               // no key for "ё"
      {"Конфеты «Ромашка»", "КОНФЕТЫ  РОМАШКА "},  // nor for the angle quotes
      {"Milk 2,5% №3", "MILK 2,5% №3"},
      {"a;b_c{d}", "A:B-CЬDЯ"},  // "{" and "}" are typed as the keys they name
      {"Єгипет Її Іі", "ЄГИПЕТ ЇЇ ІІ"},
  };
  for (const Case& c : cases) EXPECT_EQ(keptOnKeys(c.name), c.kept) << c.name;

  const ekvo::ModelRow& keys = *ekvo::FindModel("800.01");
  const ekvo::ModelRow& binary = *ekvo::FindModel("700.01");
  for (int b = 0; b < 256; ++b) EXPECT_TRUE(binary.keepsNameChar(static_cast<uint8_t>(b))) << b;
  EXPECT_TRUE(keys.keepsNameChar(0xC0));   // А
  EXPECT_FALSE(keys.keepsNameChar(0xE0));  // а
  EXPECT_TRUE(keys.keepsNameChar(0xB9));   // №
}

// Every byte of a name as the link types it on the keys and reads it back
// from the register's memory is what the table says it keeps.
TEST(ModelTable, KeptCharactersMatchTheLinksTyping) {
  for (int b = 1; b < 256; ++b) {
    const std::string name(1, static_cast<char>(b));
    std::string keys;
    ekvo::EncodeNameKeys(name, 1, keys);
    std::vector<uint8_t> memory;  // the register stores byte key + 31
    for (size_t i = 0; i + 1 < keys.size(); i += 2)
      memory.push_back(static_cast<uint8_t>((keys[i] - '0') * 10 + (keys[i + 1] - '0') + 31));
    std::string read;
    ekvo::FromDeviceText(read, memory.data(), static_cast<int32_t>(memory.size()));
    ASSERT_EQ(read.size(), 1u) << b;
    EXPECT_EQ(static_cast<uint8_t>(read[0]), ekvo::StoredNameChar(true, static_cast<uint8_t>(b))) << b;
  }
}

}  // namespace

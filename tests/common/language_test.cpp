// The language of a request and the catalogues read for it: the header's
// preference among ours, and the messages of the build's own catalogues.
#include <gtest/gtest.h>

#include <string>

#include "ekvo/language_request.h"

namespace {

TEST(RequestLanguage, ThePreferredOfOurs) {
  const struct {
    const char* header;
    const char* language;
  } cases[] = {
      {"ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7", "ru"},
      {"uk-UA, uk;q=0.9, ru;q=0.8, en;q=0.5", "uk"},
      {"en-US,en;q=0.9,ru;q=0.8", ""},
      {"de-DE,de;q=0.9,uk;q=0.5", "uk"},        // the first of ours it takes
      {"de, fr;q=0.5", ""},                     // nothing of ours: English
      {"ru;q=0.3, uk;q=0.7", "uk"},             // the weight wins over the order
      {"ru;q=0, en;q=0.1", ""},                 // q=0: not acceptable
      {"RU", "ru"},                             // tags are case-blind
      {"", ""},
      {"*", ""},
      {";;;,,,q=", ""},
      {"ru;q=abc", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ekvo::RequestLanguage(c.header), c.language) << c.header;
}

TEST(Catalogue, TheBuildsCataloguesAnswerInTheirLanguage) {
  const auto ru = ekvo::Catalogue::FromFile(EKVO_BUILD_LOCALE_DIR "/ru/LC_MESSAGES/ekvo.mo");
  const auto uk = ekvo::Catalogue::FromFile(EKVO_BUILD_LOCALE_DIR "/uk/LC_MESSAGES/ekvo.mo");
  ASSERT_FALSE(ru.empty());
  ASSERT_FALSE(uk.empty());
  EXPECT_STREQ(ru.tr("printed"), "снят");
  EXPECT_STREQ(uk.tr("printed"), "знято");
  const char* unknown = "a message no catalogue has";
  EXPECT_EQ(ru.tr(unknown), unknown);
  const struct {
    int n;
    const char* ru;
    const char* uk;
  } counts[] = {{1, "артикул", "артикул"}, {3, "артикула", "артикули"}, {5, "артикулов", "артикулів"},
                {11, "артикулов", "артикулів"}, {21, "артикул", "артикул"}, {104, "артикула", "артикули"}};
  for (const auto& c : counts) {
    EXPECT_STREQ(ru.trn("article", "articles", c.n), c.ru) << c.n;
    EXPECT_STREQ(uk.trn("article", "articles", c.n), c.uk) << c.n;
  }
}

// A file that is not a whole catalogue is no catalogue: nothing of it is
// read past its end.
TEST(Catalogue, ABrokenFileIsEmpty) {
  const std::string whole = [] {
    std::ifstream in(EKVO_BUILD_LOCALE_DIR "/ru/LC_MESSAGES/ekvo.mo", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }();
  ASSERT_GT(whole.size(), 100u);
  for (const size_t cut : {size_t{0}, size_t{3}, size_t{19}, size_t{40}, whole.size() / 2, whole.size() - 2}) {
    EXPECT_TRUE(ekvo::Catalogue::FromBytes(whole.substr(0, cut)).empty()) << cut;
  }
  std::string wrong = whole;
  wrong[0] = 'X';
  EXPECT_TRUE(ekvo::Catalogue::FromBytes(wrong).empty());
}

}  // namespace

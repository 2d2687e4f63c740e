// The goods sync's pure planner and its SQLite journal.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "goods/journal.h"
#include "goods/sync_plan.h"
#include "goodsfile/goods_file.h"

namespace {

namespace fs = std::filesystem;
using ekvo::goods::GoodsRow;
using ekvo::goods::KnownGoods;

// Fills a whole goods row with fixed values. The edits in the planner tests count on these:
// department 7, tax group 1 and singleSale = true each have to differ from what is set, or left at
// its default, here.
GoodsRow Row(int64_t article, int64_t code, const std::string& name, int64_t price) {
  GoodsRow r;
  r.article = article;
  r.code = code;
  r.name = name;
  r.price = price;
  r.quantity = 5000;
  r.department = 2;
  r.taxGroup = 3;
  return r;
}

// ---- the planner

TEST(SyncPlan, SortsRowsIntoNewChangedUnchangedAndGone) {
  const ekvo::goods::ModelRules& rules = *ekvo::goods::RulesFor("700.01");
  // Article 5 stands before article 3 on purpose: the plan's fresh, changed and unchanged lists
  // hold positions in this vector, not article numbers, and only an unsorted file tells the two
  // apart.
  const std::vector<GoodsRow> rows = {Row(1, 11, "Хлеб", 1250), Row(2, 22, "Молоко", 3240), Row(5, 55, "Сыр", 9900),
                                      Row(3, 33, "Чай", 4500)};
  // KnownGoods maps an article's key, here its article number, to the fields kept for it. Articles
  // 1 and 3 are recorded as they stand in the file, 2 with another price, 4 and 9 are in no row,
  // and article 5 is left out.
  KnownGoods known;
  known[1] = ekvo::goods::KeptFields(rows[0], rules);
  known[2] = ekvo::goods::KeptFields(rows[1], rules);
  known[2].price = 3000;
  known[3] = ekvo::goods::KeptFields(rows[3], rules);
  known[4] = ekvo::goods::KeptFields(Row(4, 44, "Соль", 800), rules);
  known[9] = ekvo::goods::KeptFields(Row(9, 99, "Мука", 2100), rules);
  const ekvo::goods::SyncPlan plan = ekvo::goods::PlanSync(rows, known, rules);
  // Index 2 is article 5, which has no known entry. Index 1 is article 2, known at 3000 but now
  // priced 3240.
  EXPECT_EQ(plan.fresh, (std::vector<size_t>{2}));
  EXPECT_EQ(plan.changed, (std::vector<size_t>{1}));
  EXPECT_EQ(plan.unchanged, (std::vector<size_t>{0, 3}));
  // Gone articles have no row to point at, so this list holds their keys, in ascending order.
  EXPECT_EQ(plan.gone, (std::vector<int64_t>{4, 9}));
  // Without the flag only changed and fresh rows are programmed, merged into file order: {1} and
  // {2} give {1, 2}. With it the unchanged rows 0 and 3 join in.
  EXPECT_EQ(plan.toProgram(false), (std::vector<size_t>{1, 2}));
  EXPECT_EQ(plan.toProgram(true), (std::vector<size_t>{0, 1, 2, 3}));

  // Nothing known: every row is new, nothing is gone.
  const ekvo::goods::SyncPlan first = ekvo::goods::PlanSync(rows, {}, rules);
  EXPECT_EQ(first.fresh.size(), 4u);
  EXPECT_TRUE(first.changed.empty() && first.unchanged.empty() && first.gone.empty());
  // An empty file: everything known is gone.
  EXPECT_EQ(ekvo::goods::PlanSync({}, known, rules).gone.size(), 5u);
}

// Only what a model keeps decides whether an article changed: a field the
// register drops cannot differ, one it keeps always can.
TEST(SyncPlan, OnlyTheFieldsTheModelKeepsCount) {
  struct Case {
    const char* model;
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing; each
    // edits the row it is handed.
    void (*change)(GoodsRow&);
    bool changed;
  };
  // Each case makes one edit, and the same edit may count on one model and not on another: tax
  // group 3 to 1 is a change on 700.01 and 800.02 but not on 800.01. Whoever alters a model's kept
  // fields has to alter its cases here too.
  const Case cases[] = {
      {"700.01", "price", [](GoodsRow& r) { r.price += 1; }, true},
      {"700.01", "quantity", [](GoodsRow& r) { r.quantity += 1; }, true},
      {"700.01", "name", [](GoodsRow& r) { r.name = "Хлеб чёрный"; }, true},
      {"700.01", "trailing blanks of the name", [](GoodsRow& r) { r.name += "   "; }, false},
      {"700.01", "department", [](GoodsRow& r) { r.department = 7; }, true},
      {"700.01", "tax group", [](GoodsRow& r) { r.taxGroup = 1; }, true},
      {"700.01", "single sale", [](GoodsRow& r) { r.singleSale = true; }, true},
      {"700.01", "goods code", [](GoodsRow& r) { r.code += 1; }, true},
      {"700.01", "sales", [](GoodsRow& r) { r.soldQty = 5; r.soldSum = 50; }, false},
      {"800.02", "department", [](GoodsRow& r) { r.department = 7; }, false},
      {"800.02", "single sale", [](GoodsRow& r) { r.singleSale = true; }, false},
      {"800.02", "article number", [](GoodsRow& r) { r.article = 77; }, false},
      {"800.02", "tax group", [](GoodsRow& r) { r.taxGroup = 1; }, true},
      {"800.01", "tax group", [](GoodsRow& r) { r.taxGroup = 1; }, false},
      {"800.01", "department", [](GoodsRow& r) { r.department = 7; }, true},
      {"800.01", "single sale", [](GoodsRow& r) { r.singleSale = true; }, true},
  };
  for (const Case& c : cases) {
    const ekvo::goods::ModelRules& rules = *ekvo::goods::RulesFor(c.model);
    const GoodsRow base = Row(7, 4820000000017, "Хлеб", 1250);
    GoodsRow edited = base;
    c.change(edited);
    KnownGoods known;
    // The known side is reduced to the model's fields, while the edited row below goes in whole.
    // An edit to a dropped field therefore passes only if PlanSync itself leaves that field out of
    // the comparison.
    known[ekvo::goods::GoodsKey(base, rules)] = ekvo::goods::KeptFields(base, rules);
    const ekvo::goods::SyncPlan plan = ekvo::goods::PlanSync({edited}, known, rules);
    EXPECT_EQ(plan.changed.size(), c.changed ? 1u : 0u) << c.model << ": " << c.what;
    EXPECT_EQ(plan.unchanged.size(), c.changed ? 0u : 1u) << c.model << ": " << c.what;
    // No edit in the table may move the row to another key. If one did, the row would show up as
    // fresh and the base entry as gone, instead of changed or unchanged.
    EXPECT_TRUE(plan.fresh.empty() && plan.gone.empty()) << c.model << ": " << c.what;
  }
}

TEST(SyncPlan, TheKeyIsTheGoodsCodeWhereTheModelFindsArticlesByIt) {
  // Two rows that share an article number but not a goods code are two
  // articles on 800.02; a new code under a known article number is the same
  // article changed on 700.01.
  const GoodsRow a = Row(1, 11, "A", 100), b = Row(1, 12, "A", 100);
  for (const char* model : {"800.02", "700.01"}) {
    const ekvo::goods::ModelRules& rules = *ekvo::goods::RulesFor(model);
    KnownGoods known;
    known[ekvo::goods::GoodsKey(a, rules)] = ekvo::goods::KeptFields(a, rules);
    const ekvo::goods::SyncPlan plan = ekvo::goods::PlanSync({b}, known, rules);
    // Keyed by code, b looks for 12 and finds nothing, so it is fresh and the known 11 is gone.
    // Keyed by article number, both rows meet under key 1 and the differing code makes b a changed
    // article.
    if (rules.keyedByCode) {
      EXPECT_EQ(plan.fresh.size(), 1u);
      EXPECT_EQ(plan.gone, (std::vector<int64_t>{11}));
    } else {
      EXPECT_EQ(plan.changed.size(), 1u);
      EXPECT_TRUE(plan.gone.empty());
    }
  }
}

// ---- the journal

class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so the pattern has to be a
    // writable array and not a pointer to a literal.
    char pattern[] = "/tmp/ekvo-journal-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // The tests keep their journals as local objects, so these are closed before the folder is
  // removed.
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

// The values differ from field to field, so that two columns swapped in the journal would show.
// The code needs more than 32 bits, and singleSale is true for even article numbers only, so
// articles 1 and 2 cover both of its values.
GoodsRow Fields(int64_t article, const std::string& name, int64_t price) {
  GoodsRow f;
  f.article = article;
  f.code = 4820000000000 + article;
  f.name = name;
  f.price = price;
  f.quantity = 1500;
  f.department = 3;
  f.taxGroup = 2;
  f.singleSale = article % 2 == 0;
  return f;
}

TEST_F(JournalTest, KeepsEachRegistersArticlesAcrossOpenings) {
  const std::string path = dir_ + "/state/ekvo/goods.db";  // folders made as needed
  const ekvo::goods::RegisterIdentity front{"700.01", "70010012345"}, back{"700.01", "70010099999"},
      other{"800.02", "70010012345"};
  // Kept outside the block below: the first journal is closed at the block's end, and what the
  // second one finds under this id has to come from the file.
  int64_t frontId = 0;
  {
    ekvo::goods::Journal j(path);
    // Looking a register up does not create it; registerRecord does, and a new record starts out
    // not complete.
    EXPECT_FALSE(j.findRegister(front).has_value());
    const ekvo::goods::RegisterRecord r = j.registerRecord(front);
    EXPECT_FALSE(r.complete);
    frontId = r.id;
    EXPECT_EQ(j.registerRecord(front).id, frontId);  // the same record again
    j.programmed(frontId, 1, Fields(1, "Хлеб", 1250));
    j.programmed(frontId, 2, Fields(2, "Молоко", 3240));
    j.programmed(frontId, 1, Fields(1, "Хлеб белый", 1300));  // programmed again: replaced
    // The second register gets an article 1 of its own, which must not replace the first
    // register's article 1.
    const int64_t backId = j.registerRecord(back).id;
    j.programmed(backId, 1, Fields(1, "Другой", 5));
    EXPECT_NE(j.registerRecord(other).id, frontId);  // another model, same number: another register
  }
  ekvo::goods::Journal j(path);
  const auto found = j.findRegister(front);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, frontId);
  const KnownGoods goods = j.articles(frontId);
  // Three calls programmed two articles, since the second write to article 1 took the place of the
  // first.
  ASSERT_EQ(goods.size(), 2u);
  EXPECT_EQ(goods.at(1), Fields(1, "Хлеб белый", 1300));
  EXPECT_EQ(goods.at(2), Fields(2, "Молоко", 3240));
  EXPECT_TRUE(j.articles(j.registerRecord(other).id).empty());
  const auto when = j.programmedAt(frontId, 2);
  ASSERT_TRUE(when.has_value());
  EXPECT_EQ(when->size(), 24u) << *when;  // 2026-12-14T11:25:21.123Z
  EXPECT_EQ(when->back(), 'Z');
  EXPECT_FALSE(j.programmedAt(frontId, 3).has_value());

  j.forget(frontId, 2);
  EXPECT_EQ(j.articles(frontId).size(), 1u);
}

TEST_F(JournalTest, AReadBackReplacesEverythingAndMarksTheJournalComplete) {
  ekvo::goods::Journal j(dir_ + "/goods.db");
  const int64_t id = j.registerRecord({"800.01", "EK00012345"}).id;
  j.programmed(id, 1, Fields(1, "A", 1));
  j.programmed(id, 2, Fields(2, "B", 2));
  // The read-back leaves out article 1, alters article 2 and adds article 3, so merging it into
  // the old rows instead of replacing them would give a different map.
  KnownGoods read;
  read[2] = Fields(2, "B read", 20);
  read[3] = Fields(3, "C", 3);
  j.replaceArticles(id, read);
  EXPECT_EQ(j.articles(id), read);
  EXPECT_TRUE(j.registerRecord({"800.01", "EK00012345"}).complete);
  j.setComplete(id, false);
  EXPECT_FALSE(j.findRegister({"800.01", "EK00012345"})->complete);
  // An empty read-back is a valid result and clears the register's articles; it is not taken as
  // nothing to do.
  j.replaceArticles(id, {});
  EXPECT_TRUE(j.articles(id).empty());
}

TEST_F(JournalTest, TextFromFilesAndRegistersIsDataNotSql) {
  ekvo::goods::Journal j(dir_ + "/goods.db");
  // The quote would end a string literal if the number were pasted into a statement. The name
  // below tries the same with both kinds of quotes.
  const std::string number = "1'); DROP TABLE articles; --";
  const std::string name = "Конфеты \"Ромашка\" 'x'; DELETE FROM registers; --";
  const int64_t id = j.registerRecord({"700.01", number}).id;
  j.programmed(id, 5, Fields(5, name, 100));
  // Opened while the first journal is still open, so the article is found only if programmed() has
  // already committed it.
  ekvo::goods::Journal again(dir_ + "/goods.db");
  ASSERT_TRUE(again.findRegister({"700.01", number}).has_value());
  EXPECT_EQ(again.articles(id).at(5).name, name);
}

TEST_F(JournalTest, SeveralProcessesWriteOneJournalAtOnce) {
  const std::string path = dir_ + "/goods.db";
  { ekvo::goods::Journal j(path); }
  // The journal was created and closed above, before any fork: the writers meet a finished file,
  // and no SQLite connection is carried into a child, which SQLite does not allow. Together they
  // make 4 x 150 = 600 separate writes.
  constexpr int kWriters = 4, kArticles = 150;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = fork();
    if (pid == 0) {
      int status = 0;
      try {
        ekvo::goods::Journal j(path);
        const int64_t id = j.registerRecord({"700.01", "number" + std::to_string(w)}).id;
        for (int a = 1; a <= kArticles; ++a) j.programmed(id, a, Fields(a, "w" + std::to_string(w), a));
      } catch (const std::exception&) {
        status = 1;
      }
      // _exit ends the child here, without running the rest of the test or the exit handlers
      // inherited from the parent. Only the status tells the parent about a failure, as a gtest
      // failure recorded in a child would be lost.
      _exit(status);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ekvo::goods::Journal j(path);
  for (int w = 0; w < kWriters; ++w) {
    const auto r = j.findRegister({"700.01", "number" + std::to_string(w)});
    ASSERT_TRUE(r.has_value());
    const KnownGoods goods = j.articles(r->id);
    ASSERT_EQ(goods.size(), static_cast<size_t>(kArticles));
    EXPECT_EQ(goods.at(kArticles).name, "w" + std::to_string(w));
  }
}

// The registers of one sync start their processes together, and the first
// sync of a user creates the journal: each process finds a new file that
// the others are setting up.
TEST_F(JournalTest, SeveralProcessesOpenANewJournalAtOnce) {
  constexpr int kRounds = 20, kOpeners = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Each round needs a path of its own, since only the first opening of a file has to set the
    // journal up.
    const std::string path = dir_ + "/new" + std::to_string(round) + ".db";
    int start[2];
    ASSERT_EQ(pipe(start), 0);
    std::vector<pid_t> children;
    for (int w = 0; w < kOpeners; ++w) {
      const pid_t pid = fork();
      if (pid == 0) {
        ::close(start[1]);
        char byte;
        // The pipe is a starting gate: nobody writes to it, and read returns 0 once every write
        // end is closed. A child that kept its own copy of the write end would wait here for ever.
        while (::read(start[0], &byte, 1) > 0) {
        }
        int status = 0;
        try {
          ekvo::goods::Journal j(path);
          j.registerRecord({"700.01", "number" + std::to_string(w)});
        } catch (const std::exception& e) {
          std::fprintf(stderr, "%s\n", e.what());
          status = 1;
        }
        _exit(status);
      }
      children.push_back(pid);
    }
    // Closing the pipe lets them all go at once.
    ::close(start[0]);
    ::close(start[1]);
    for (pid_t pid : children) {
      int status = 0;
      waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
}

TEST_F(JournalTest, FilesItCannotUseAreErrorsNamingThem) {
  // A journal of a newer format is left alone.
  const std::string newer = dir_ + "/newer.db";
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(newer.c_str(), &db), SQLITE_OK);
    // Setting user_version makes SQLite write a valid database file, so the format number is the
    // only thing Journal can object to.
    sqlite3_exec(db, "PRAGMA user_version = 99", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string notADatabase = dir_ + "/text.db";
  {
    FILE* f = std::fopen(notADatabase.c_str(), "w");
    std::fputs("article,name,price\n1,A,1\n", f);
    std::fclose(f);
  }
  // The three paths fail for different reasons: a format that is too new, contents that are not a
  // database, and a folder in place of a file. Only a JournalError is caught, so an exception of
  // another type fails the test.
  for (const std::string& path : {newer, notADatabase, dir_}) {
    try {
      ekvo::goods::Journal j(path);
      ADD_FAILURE() << path << " was opened";
    } catch (const ekvo::goods::JournalError& e) {
      EXPECT_NE(std::string(e.what()).find("journal " + path), std::string::npos) << e.what();
    }
  }
}

TEST(JournalPath, FollowsTheStateFolderOfTheUser) {
  // Copied into strings because the pointers getenv returns may not outlive the setenv calls
  // below. The environment belongs to the whole process, so both variables are put back at the end
  // for the tests that follow.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  const std::string state = std::getenv("XDG_STATE_HOME") ? std::getenv("XDG_STATE_HOME") : "";
  setenv("HOME", "/home/shop", 1);
  setenv("XDG_STATE_HOME", "/var/state", 1);
  EXPECT_EQ(ekvo::goods::DefaultJournalPath(), "/var/state/ekvo/goods.db");
  setenv("XDG_STATE_HOME", "relative", 1);  // not absolute: ignored, as the base directory rules say
  EXPECT_EQ(ekvo::goods::DefaultJournalPath(), "/home/shop/.local/state/ekvo/goods.db");
  unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(ekvo::goods::DefaultJournalPath(), "/home/shop/.local/state/ekvo/goods.db");
  setenv("HOME", home.c_str(), 1);
  // At this point XDG_STATE_HOME is unset, so it is set again only if it had a value.
  if (!state.empty()) setenv("XDG_STATE_HOME", state.c_str(), 1);
}

}  // namespace

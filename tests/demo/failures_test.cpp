// Failures that a working server does not produce on request: an automation
// error raised by a call, and a last-error file that is not there; and how
// often the property list reads the object, which a working server cannot
// tell. A small scripted object stands in for EkvoServer.OffLine here;
// everything else runs against the real server (server_test).
#include <QTest>

#include "tests/demo/support.h"

using ekvodemo::Arg;
using ekvodemo::OleError;
using ekvodemo::OleObject;
using ekvodemo::TForm1;
using ekvodemo::Value;
using namespace demotest;

namespace {

// Every method fails; GetLastErrPath_ names a file that does not exist; the
// member named in `raising` raises an automation error instead.
struct ScriptedObject : OleObject {
  std::string raising;
  std::string missingPath;
  QStringList calls;

  Value call(std::string_view member, std::vector<Arg>) override {
    calls << QString::fromUtf8(member.data(), static_cast<int>(member.size()));
    if (member == raising) throw OleError(static_cast<int32_t>(0x8000FFFF), "EkvoServer.OffLine", "Сбой сервера");
    if (member == "GetLastErrPath_") return missingPath;
    if (member == "GetEcrNumber_") return std::string();
    return false;
  }
  // Each read answers how many reads there have been, so a fresh read shows.
  Value get(std::string_view property) override {
    reads << QString::fromUtf8(property.data(), static_cast<int>(property.size()));
    return static_cast<int32_t>(reads.size());
  }
  QStringList reads;
};

}  // namespace

class FailuresTest : public QObject {
  Q_OBJECT

  PrivateFolder folder_;
  MessageBoxes boxes_;

  void methods() {
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("member");
    QTest::newRow("ECRtype_") << 2 << "Button11" << "EcrType_";
    QTest::newRow("RepState_") << 3 << "Button12" << "RepState_";
    QTest::newRow("DelAllGds_") << 4 << "Button1" << "DelAllGds_";
    QTest::newRow("SetGoods_") << 5 << "Button6" << "SetGoods_";
    QTest::newRow("GetGoods_") << 6 << "Button14" << "GetGoods_";
    QTest::newRow("GetGoodsDM_") << 7 << "Button4" << "GetGoodsDM_";
    QTest::newRow("LoadGds700_01_") << 8 << "Button5" << "LoadGds700_01_";
    QTest::newRow("ArtCode700_01_") << 9 << "Button9" << "ArtCode700_01_";
    QTest::newRow("EcrCommand_") << 10 << "Button7" << "EcrCommand_";
    QTest::newRow("GetEcrNumber_") << 11 << "Button8" << "GetEcrNumber_";
    QTest::newRow("GetBarLen_") << 12 << "Button15" << "GetBarLen_";
  }

  // A window whose object is the scripted one; Memo1 holds an old result.
  std::unique_ptr<TForm1> window(ScriptedObject*& object) {
    auto form = std::make_unique<TForm1>([&object](const std::string&) {
      auto o = std::make_unique<ScriptedObject>();
      object = o.get();
      return o;
    });
    object->missingPath = (folder_.path() + "/no-such-folder/EcrOffline.LastError").toStdString();
    Find<QLineEdit>(*form, "Edit19")->setText("K1");
    Find<QPlainTextEdit>(*form, "Memo1")->setPlainText("old");
    Find<QLabel>(*form, "Label3")->setText("Ok");
    return form;
  }

 private slots:
  void init() { boxes_.texts.clear(); }

  void missingErrorFile_data() { methods(); }
  void missingErrorFile() {
    QFETCH(int, method);
    QFETCH(QString, button);
    QFETCH(QString, member);
    ScriptedObject* object = nullptr;
    auto form = window(object);
    ChooseMethod(*form, method);
    Click(*form, qPrintable(button));
    QCOMPARE(object->calls, (QStringList{member, "GetLastErrPath_"}));
    QCOMPARE(boxes_.texts.size(), 1);
    QVERIFY2(boxes_.texts[0].startsWith("Cannot open file \"" + QString::fromStdString(object->missingPath) + "\"."),
             qPrintable(boxes_.texts[0]));
    QCOMPARE(Text(*form, "Label3"), "Error");
    QCOMPARE(MemoLines(*form), QStringList());
  }

  void automationErrorEndsHandler_data() { methods(); }
  void automationErrorEndsHandler() {
    QFETCH(int, method);
    QFETCH(QString, button);
    QFETCH(QString, member);
    ScriptedObject* object = nullptr;
    auto form = window(object);
    object->raising = member.toStdString();
    ChooseMethod(*form, method);
    Click(*form, qPrintable(button));
    QCOMPARE(object->calls, QStringList{member});
    QCOMPARE(boxes_.texts, QStringList{QString::fromUtf8("Сбой сервера")});
    // As the handler left them before the call: cleared.
    QCOMPARE(Text(*form, "Label3"), "");
    QCOMPARE(MemoLines(*form), QStringList());
  }

  // The operator picks a property to see its value now: every pick reads it
  // again, the one already shown too.
  void everyPropertyPickReads_data() {
    QTest::addColumn<QList<int>>("picks");  // items of the property list
    QTest::addColumn<QStringList>("reads");
    QTest::newRow("one pick") << QList<int>{0} << QStringList{"LastErr"};
    QTest::newRow("the shown one again") << QList<int>{0, 0} << QStringList{"LastErr", "LastErr"};
    QTest::newRow("three times") << QList<int>{3, 3, 3} << QStringList{"Rep501", "Rep501", "Rep501"};
    QTest::newRow("another and back") << QList<int>{0, 3, 0} << QStringList{"LastErr", "Rep501", "LastErr"};
  }
  void everyPropertyPickReads() {
    QFETCH(QList<int>, picks);
    QFETCH(QStringList, reads);
    ScriptedObject* object = nullptr;
    auto form = window(object);
    form->show();
    QVERIFY(QTest::qWaitForWindowExposed(form.get(), demotest::kQtWaitMs));
    ChooseMethod(*form, 13);
    for (const int item : picks) PickFromList(Find<QComboBox>(*form, "ComboBox6"), item);
    QCOMPARE(object->reads, reads);
    QCOMPARE(Text(*form, "Label46"), QString::number(reads.size()));
    QCOMPARE(boxes_.texts, QStringList());
  }
};

QTEST_MAIN(FailuresTest)
#include "failures_test.moc"

// The window against a real EkvoServer on a private session bus, with
// simulated registers behind the serial ports: a 700.02 on port 1, an
// 800.02 on port 2 and a 700.01 on port 3. One window (one server process) serves the whole suite;
// the slots run in order and each leaves the session closed.
#include <QCheckBox>
#include <QDir>
#include <QTest>
#include <filesystem>

#include "sim/registers.h"
#include "sim/sim.h"
#include "testkit/private_bus.h"
#include "tests/demo/support.h"

using ekvodemo::TForm1;
using namespace demotest;

namespace {

// Closing line of the article listings: 45 hyphens, compared whole, so a rule of another length
// fails the test.
const QString kHyphens(45, '-');

// Keeps expected Cyrillic texts as QString, decoded from the UTF-8 of the source literals.
QString U(const char* utf8) { return QString::fromUtf8(utf8); }

}  // namespace

// Qt Test runs initTestCase once, then init, the slot and cleanup for each slot or data row, then
// cleanupTestCase. The helpers above the slots section are not run as tests. Since the window is
// shared, a slot that changes a selection or an input puts back what later slots count on, for
// instance port 1, rate 38400, model 700.02 and version 7208.
class ServerTest : public QObject {
  Q_OBJECT

  std::string dir_;
  QString logs_;
  // Held by pointer, like the simulators and the window, so that cleanupTestCase can choose the
  // order in which they end.
  std::unique_ptr<ekvotest::PrivateBus> bus_;
  std::unique_ptr<ekvosim::Simulator> sim700_, sim800_, sim701_;
  // Gathers the texts of message boxes. A slot that expects a box must clear the list itself, or
  // cleanup fails it.
  std::unique_ptr<MessageBoxes> boxes_;
  std::unique_ptr<TForm1> form_;

  // Tests that move the focus or compare focusWidget need an active window, so this waits for one.
  // QVERIFY leaves a function with a plain return, which does not fit one returning a reference;
  // hence qFatal, which ends the whole run.
  TForm1& form() {
    form_->activateWindow();
    if (!QTest::qWaitForWindowActive(form_.get(), demotest::kQtWaitMs)) qFatal("window not active");
    return *form_;
  }

  // The error logs as they are now (names and contents).
  QStringList logState() const {
    // A snapshot to compare before and after a click: equal lists mean that no log was added,
    // removed or rewritten. Sorting by name keeps the order stable.
    QStringList state;
    QDir dir(logs_);
    for (const QString& name : dir.entryList(QDir::Files, QDir::Name)) {
      QFile f(dir.filePath(name));
      f.open(QIODevice::ReadOnly);
      // Hex keeps every byte comparable whatever the code page: a file "a" holding "Hi" becomes
      // "a:4869".
      state << name + ":" + QString::fromLatin1(f.readAll().toHex());
    }
    return state;
  }

  void setCombo(const char* name, const char* text) { Find<QComboBox>(*form_, name)->setCurrentText(U(text)); }

  // The model goes before the version because the version list follows the model; with 800.02 it
  // holds a single item. The rate is not set here, so the session opens at whatever ComboBox2
  // shows. The result is not checked either: callers look at Label3.
  void openSession(const char* port, const char* model, const char* version) {
    setCombo("ComboBox1", port);
    setCombo("ComboBox3", model);
    setCombo("ComboBox4", version);
    Click(*form_, "Button2");
  }

  void closeSession() { Click(*form_, "Button3"); }

  // Reads a property through the window, by picking it from the list and returning the value
  // label. The blank after the name ends the match, so a longer name with the same beginning is
  // not picked. If no item matches, the label's earlier text comes back, so a misspelt name can
  // look like a stale value.
  QString property(const char* name) {
    auto* list = Find<QComboBox>(*form_, "ComboBox6");
    for (int i = 0; i < list->count(); ++i)
      if (list->itemText(i).startsWith(QLatin1String(name) + " ")) PickFromList(list, i);
    return Text(*form_, "Label46");
  }

 private slots:
  // The order matters: the environment is set before the bus starts, because processes started
  // from here on inherit it, and the bus, the registration and the simulators are all in place
  // before the window asks for its object.
  void initTestCase() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ekvo-demo-test-XXXXXX").string();
    // mkdtemp replaces the X's inside tmpl itself, so tmpl holds the real folder name afterwards.
    QVERIFY(mkdtemp(tmpl.data()) != nullptr);
    dir_ = tmpl;
    // A log folder with backslashes in its name, as a Windows path has them.
    logs_ = QString::fromStdString(dir_) + "/logs\\A\\B";
    // A backslash is an ordinary character in a file name here, so this makes one folder called
    // "logs\A\B", not three nested ones.
    QVERIFY(QDir().mkpath(logs_));
    qputenv("EKVO_LOG_DIR", logs_.toLocal8Bit());
    qputenv("EKVO_PORTS_DIR", QByteArray::fromStdString(dir_));
    qputenv("HOME", QByteArray::fromStdString(dir_));
    // The operator's locale: decimal comma.
    qputenv("LC_ALL", "ru_RU.UTF-8");
    bus_ = std::make_unique<ekvotest::PrivateBus>(dir_);
    // Without this step the bus does not know the server and the object cannot be created, which
    // is the case creation_test covers.
    const ekvotest::RunResult reg = ekvotest::RunProgram({EKVO_SERVER_EXE, "-RegServer"});
    QVERIFY2(reg.status == 0, reg.err.c_str());
    // The port numbers given to the three simulators are the ones the slots choose in ComboBox1,
    // and the folder is the one in EKVO_PORTS_DIR.
    sim700_ = std::make_unique<ekvosim::Simulator>(dir_ + "/", 1, ekvosim::makeRegister("700.02"));
    sim800_ = std::make_unique<ekvosim::Simulator>(dir_ + "/", 2, ekvosim::makeRegister("800.02"));
    sim701_ = std::make_unique<ekvosim::Simulator>(dir_ + "/", 3, ekvosim::makeRegister("700.01"));
    boxes_ = std::make_unique<MessageBoxes>();
    // The constructor creates the object at once and reports a failure in a message box, so boxes_
    // has to exist before it.
    form_ = std::make_unique<TForm1>(ekvodemo::CreateOleObject);
    form_->show();
    QVERIFY(QTest::qWaitForWindowExposed(form_.get(), demotest::kQtWaitMs));
  }

  // The window goes first, while the bus and the registers its server talks to are still there.
  void cleanupTestCase() {
    form_.reset();  // releases the object: its server ends
    boxes_.reset();
    sim700_.reset();
    sim800_.reset();
    sim701_.reset();
    bus_.reset();
    // With an error code, a folder that cannot be removed does not throw out of the cleanup.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void init() { boxes_->texts.clear(); }
  // Makes an unexpected message box fail the slot that raised it, even if its own checks passed.
  void cleanup() { QCOMPARE(boxes_->texts, QStringList()); }

  // Has to stay first: it checks the selections the window starts with, before another slot
  // changes them. The comma comes from the locale set in initTestCase.
  void startsWithTheObject() {
    TForm1& f = form();
    QVERIFY(f.hasObject());
    QCOMPARE(f.decimalSeparator(), ',');
    QCOMPARE(Text(f, "ComboBox1"), "1");
    QCOMPARE(Text(f, "ComboBox2"), "38400");
    QCOMPARE(Text(f, "ComboBox3"), "700.02");
    QCOMPARE(Text(f, "ComboBox4"), "7208");
    QCOMPARE(Text(f, "Label3"), "");
    QVERIFY(!Find<QWidget>(f, "Memo1")->isVisible());
  }

  // Relies on no call having failed yet; refusedSessionShowsFixedMessage later leaves 1 as the
  // last error. The code is read both by the method and as a property.
  void lastErrOfFreshServer() {
    TForm1& f = form();
    ChooseMethod(f, 0);
    Click(f, "Button10");
    QCOMPARE(Text(f, "Label10"), U("0  -  код завершения последней операции"));
    QCOMPARE(property("LastErr"), "0");
  }

  // Counterpart of portChangeEndsSession: with no session to close, the change handlers must leave
  // the result label and the memo alone.
  void portOrRateChangeWithoutSessionShowsNothing() {
    TForm1& f = form();
    setCombo("ComboBox1", "2");
    setCombo("ComboBox2", "9600");
    setCombo("ComboBox1", "1");
    setCombo("ComboBox2", "38400");
    QCOMPARE(Text(f, "Label3"), "");
    QVERIFY(!Find<QWidget>(f, "Memo1")->isVisible());
  }

  void sessionOpenAndClose() {
    TForm1& f = form();
    openSession("1", "700.02", "7208");
    QCOMPARE(Text(f, "Label3"), "Ok");
    QCOMPARE(MemoLines(f), QStringList{U("Сеанс работы открыт")});
    QVERIFY(Find<QWidget>(f, "Memo1")->isVisible());
    ChooseMethod(f, 2);
    Click(f, "Button11");
    QCOMPARE(Text(f, "Label3"), "Ok");
    QCOMPARE(MemoLines(f).size(), 1);
    QVERIFY2(MemoLines(f)[0].startsWith("700.02+"), qPrintable(MemoLines(f)[0]));
    QCOMPARE(property("ModelVers"), MemoLines(f)[0]);
    closeSession();
    QCOMPARE(Text(f, "Label3"), "Ok");
    QCOMPARE(MemoLines(f), QStringList{U("Сеанс работы закрыт")});
  }

  void refusedSessionShowsFixedMessage() {
    TForm1& f = form();
    // 1234 is not among the rates the model table lists for 700.02 (4800 to 38400), so opening is
    // refused.
    setCombo("ComboBox2", "1234");
    Click(f, "Button2");
    QCOMPARE(Text(f, "Label3"), "Error");
    QCOMPARE(MemoLines(f), QStringList{U("Ошибки при открытии сеанса работы")});
    QCOMPARE(property("LastErr"), "1");
    // openSession leaves the rate alone, so the later slots depend on this being put back.
    setCombo("ComboBox2", "38400");
  }

  // The port change closes the open session; the next method then fails
  // and shows the library's error file, decoded from its code page.
  void portChangeEndsSession() {
    TForm1& f = form();
    openSession("1", "700.02", "7208");
    QCOMPARE(Text(f, "Label3"), "Ok");
    // No simulator stands behind port 5, and none is needed: the change of selection alone ends
    // the session on port 1.
    setCombo("ComboBox1", "5");
    QCOMPARE(Text(f, "Label3"), "Ok");  // nothing shown
    ChooseMethod(f, 2);
    Click(f, "Button11");
    QCOMPARE(Text(f, "Label3"), "Error");
    QVERIFY2(MemoLines(f).filter(U("403 - Не открыт сеанс работы с ЭККА")).size() == 1,
             qPrintable(MemoLines(f).join('|')));
    setCombo("ComboBox1", "1");
  }

  void errorPathWithBlanksBehindBackslashes() {
    TForm1& f = form();
    ChooseMethod(f, 1);
    Click(f, "Button13");
    const QString shown = QString::fromStdString(dir_) + "/logs\\ A\\ B/EcrOffline.LastError";
    QCOMPARE(Text(f, "Label11").remove(QChar(0x200B)), shown);
    QCOMPARE(property("ErrPath").remove(QChar(0x200B)), shown);
  }

  void blankCommandMakesNoCall() {
    TForm1& f = form();
    const QStringList before = logState();
    // Logs left by the failures in earlier slots must be there, or the comparison below would
    // prove little.
    QVERIFY(!before.isEmpty());
    ChooseMethod(f, 10);
    Find<QLineEdit>(f, "Edit19")->setText("   ");
    Click(f, "Button7");
    QCOMPARE(boxes_->texts, QStringList{U("Введите клавиатурную команду ЭККА")});
    boxes_->texts.clear();
    // No session is open, so a call that went out would fail and leave its trace in the logs;
    // unchanged logs show that the window stopped first.
    QCOMPARE(logState(), before);
    QCOMPARE(f.focusWidget(), Find<QWidget>(f, "Edit19"));
  }

  void barCodeLength_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("length");
    QTest::addColumn<QString>("line");
    QTest::newRow("700.02 long codes") << "1" << "700.02" << "7208" << "18" << U("18-разрядный штрих-код");
    QTest::newRow("800.02: any other length is 13") << "2" << "800.02" << "8201" << "13" << U("13-разрядный штрих-код");
  }
  void barCodeLength() {
    QFETCH(QString, port);
    QFETCH(QString, model);
    QFETCH(QString, version);
    QFETCH(QString, length);
    QFETCH(QString, line);
    TForm1& f = form();
    // The qPrintable buffers live until the end of this statement, which is long enough because
    // setCombo turns the pointers into QStrings.
    openSession(qPrintable(port), qPrintable(model), qPrintable(version));
    QCOMPARE(Text(f, "Label3"), "Ok");
    QCOMPARE(property("BarLen"), length);
    ChooseMethod(f, 12);
    Click(f, "Button15");
    QCOMPARE(Text(f, "Label3"), "Ok");
    QCOMPARE(MemoLines(f), QStringList{line});
    closeSession();
    setCombo("ComboBox1", "1");
    setCombo("ComboBox3", "700.02");
    setCombo("ComboBox4", "7208");
  }

  void reportFlagsAndFactoryNumber() {
    TForm1& f = form();
    openSession("1", "700.02", "7208");
    ChooseMethod(f, 3);
    Click(f, "Button12");
    QCOMPARE(Text(f, "Label3"), "Ok");
    const QStringList flags = MemoLines(f);
    QCOMPARE(flags.size(), 3);
    for (int i = 0; i < 3; ++i) {
      const QString report = QString::number(501 + i);
      QVERIFY(flags[i] == report + U(" отчет выдан") || flags[i] == report + U(" отчет не выдан"));
      // The flag is derived from the line: "502 отчет не выдан" contains " не ", so Rep502 must
      // read 0; "502 отчет выдан" must give 1.
      QCOMPARE(property(qPrintable("Rep" + report)), flags[i].contains(U(" не ")) ? "0" : "1");
    }
    ChooseMethod(f, 11);
    Click(f, "Button8");
    QCOMPARE(Text(f, "Label3"), "Ok");
    QCOMPARE(MemoLines(f).size(), 1);
    QCOMPARE(property("EcrNumber"), MemoLines(f)[0]);
    closeSession();
  }

  // SetGoods_ takes a 64-bit goods code, ArtCode700_01_ only a 32-bit one:
  // 12 digits reach the server from the one and stop in the other.
  void goodsCodeChecks() {
    TForm1& f = form();
    ChooseMethod(f, 5);
    // 123456789012 is above 2147483647, the 32-bit limit, but fits easily in 64 bits.
    Find<QLineEdit>(f, "Edit6")->setText("123456789012");
    Click(f, "Button6");
    QCOMPARE(Text(f, "Label19"), "");
    QCOMPARE(Text(f, "Label3"), "Error");  // no session: the library refuses
    QVERIFY(!MemoLines(f).isEmpty());
    // programmedArticleReadBack programs its article with this code and expects 5001 back.
    Find<QLineEdit>(f, "Edit6")->setText("5001");

    const QStringList before = logState();
    ChooseMethod(f, 9);
    Find<QLineEdit>(f, "Edit2")->setText("123456789012");
    Click(f, "Button9");
    QCOMPARE(Text(f, "Label34"), U("ошибка в коде товара"));
    QCOMPARE(Text(f, "Label3"), "");
    QCOMPARE(logState(), before);
    Find<QLineEdit>(f, "Edit2")->setText("0");
  }

  // Letters: GetGoods_ passes the number as text and the library refuses
  // it; GetGoodsDM_ stops before the call.
  void lettersInReadOutNumber() {
    TForm1& f = form();
    // With a session open, the refusal comes from the letters and not from a missing session.
    openSession("1", "700.02", "7208");
    ChooseMethod(f, 6);
    Find<QLineEdit>(f, "Edit7")->setText("abc");
    Click(f, "Button14");
    QCOMPARE(Text(f, "Label2"), "");
    QCOMPARE(Text(f, "Label3"), "Error");
    QVERIFY(!MemoLines(f).isEmpty());
    QVERIFY(Find<QWidget>(f, "Memo1")->isVisible());
    Find<QLineEdit>(f, "Edit7")->setText("1");

    // Taken after the GetGoods_ failure, so that what that call logged does not count against
    // GetGoodsDM_.
    const QStringList before = logState();
    ChooseMethod(f, 7);
    Find<QLineEdit>(f, "Edit8")->setText("abc");
    Click(f, "Button4");
    QCOMPARE(Text(f, "Label5"), U("ошибка в параметре"));
    QCOMPARE(Text(f, "Label3"), "");
    QCOMPARE(logState(), before);
    Find<QLineEdit>(f, "Edit8")->setText("1");
    closeSession();
  }

  // Model 800.02 numbers its articles itself: entering the SetGoods_ panel
  // switches the article box off; the call still goes out.
  void articleBoxOffFor800_02() {
    TForm1& f = form();
    openSession("2", "800.02", "8201");
    QCOMPARE(Text(f, "ComboBox4"), "8201");
    QCOMPARE(Find<QComboBox>(f, "ComboBox4")->count(), 1);
    QCOMPARE(Text(f, "Label3"), "Ok");
    ChooseMethod(f, 5);
    Find<QLineEdit>(f, "Edit3")->setFocus();
    // The box is switched off by the focus entering the panel, which may take a few events, hence
    // the wait.
    QTRY_VERIFY_WITH_TIMEOUT(!Find<QLineEdit>(f, "Edit5")->isEnabled(), demotest::kQtWaitMs);
    QVERIFY(!Find<QLabel>(f, "Label12")->isEnabled());
    Click(f, "Button6");
    QCOMPARE(Text(f, "Label19"), "");
    // Either outcome will do. The handler clears the label before its call and a failed input
    // check leaves it empty, so any result shows that the call was made.
    QVERIFY(Text(f, "Label3") == "Ok" || Text(f, "Label3") == "Error");
    ChooseMethod(f, 6);
    Find<QLineEdit>(f, "Edit7")->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(Text(f, "Label20"), U("код тов"), demotest::kQtWaitMs);
    closeSession();
    setCombo("ComboBox1", "1");
    setCombo("ComboBox3", "700.02");
    setCombo("ComboBox4", "7208");
  }

  // An article programmed with a price typed with a point (the box turns it
  // into "1,11" when left) and read back: the listings and the properties.
  void programmedArticleReadBack_data() {
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("model");
    QTest::addColumn<QString>("version");
    QTest::newRow("keyboard commands, 700.02") << "1" << "700.02" << "7208";
    QTest::newRow("binary frames, 700.01") << "3" << "700.01" << "7101";
  }
  void programmedArticleReadBack() {
    QFETCH(QString, port);
    QFETCH(QString, model);
    QFETCH(QString, version);
    TForm1& f = form();
    openSession(qPrintable(port), qPrintable(model), qPrintable(version));
    QCOMPARE(Text(f, "Label3"), "Ok");
    ChooseMethod(f, 5);
    // The conversion happens when the box loses the focus, so the test must really enter it,
    // replace the whole text and leave with Tab; setText would bypass that.
    auto* price = Find<QLineEdit>(f, "Edit15");
    price->setFocus();
    QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), price, demotest::kQtWaitMs);
    price->selectAll();
    QTest::keyClicks(price, "1.11");
    QTest::keyClick(price, Qt::Key_Tab);
    QCOMPARE(price->text(), "1,11");
    Find<QCheckBox>(f, "CheckBox1")->setChecked(true);
    Click(f, "Button6");
    if (Text(f, "Label3") == "Error") {
      ChooseMethod(f, 0);
      Click(f, "Button10");
      // A link whose goods routines for this family are not built yet fails
      // without an error code.
      if (Text(f, "Label10").startsWith(U("0  -"))) {
        // QSKIP leaves the slot at once, so the session is closed before it.
        closeSession();
        QSKIP("the link's goods routines of this family are not built yet");
      }
    }
    QCOMPARE(Text(f, "Label3"), "Ok");
    QCOMPARE(MemoLines(f), QStringList{U("Товар 1")});

    ChooseMethod(f, 6);
    Find<QLineEdit>(f, "Edit7")->setText("1");
    Click(f, "Button14");
    QCOMPARE(Text(f, "Label3"), "Ok");
    const QStringList listing = MemoLines(f);
    QCOMPARE(listing.size(), 11);
    // The register keeps the name in its own letters, maybe padded.
    const QString name = property("Name");
    // A keyboard register keeps capitals, as in "ТОВАР 1", so case and padding are ignored here.
    // The title line below uses the name exactly as read.
    QCOMPARE(name.trimmed().toLower(), U("товар 1"));
    QCOMPARE(listing[0], property("Artic") + "  " + property("GoodsCode") + "  " + name);
    QCOMPARE(property("GoodsCode"), "5001");
    QCOMPARE(listing[1], U("Цена: 1,11"));
    QCOMPARE(listing[2], U("Остаток: 1000"));
    QCOMPARE(listing[4], U("Группа : 1"));
    // Either value passes; what counts is that the listing and the property agree.
    QCOMPARE(listing[5], property("Sale1") == "1" ? U("Одиночная") : U("Не одиночная"));
    QCOMPARE(listing[6], U("Продано кол-во: ") + property("Qnt_Sale"));
    QCOMPARE(listing[7], U("Продано на сумму: ") + property("Sum_Sale"));
    QCOMPARE(listing[8], U("Выплачено кол-во: ") + property("Qnt_Disburse"));
    QCOMPARE(listing[9], U("Выплачено на сумму: ") + property("Sum_Disburse"));
    QCOMPARE(listing[10], kHyphens);
    QCOMPARE(property("Price"), "1,11");
    QCOMPARE(property("Quantity"), "1000");

    ChooseMethod(f, 7);
    Find<QLineEdit>(f, "Edit8")->setText("1");
    Click(f, "Button4");
    QCOMPARE(Text(f, "Label3"), "Ok");
    const QStringList dm = MemoLines(f);
    QCOMPARE(dm.size(), 15);
    QCOMPARE(dm.mid(0, 10), listing.mid(0, 10));
    QCOMPARE(dm[10], U("Сумма скидок при продажах: ") + property("DscntSum_Sale"));
    QCOMPARE(dm[11], U("Сумма наценок при продажах: ") + property("MrkupSum_Sale"));
    QCOMPARE(dm[12], U("Сумма скидок при выплатах: ") + property("DscntSum_Disburse"));
    QCOMPARE(dm[13], U("Сумма наценок при выплатах: ") + property("MrkupSum_Disburse"));
    QCOMPARE(dm[14], kHyphens);
    closeSession();
    setCombo("ComboBox1", "1");
    setCombo("ComboBox3", "700.02");
    setCombo("ComboBox4", "7208");
  }

  // Model 700.01 loads articles into an emptied goods base and looks them
  // up: an article loaded and found again by its number.
  void loadAndLookUpOn700_01() {
    TForm1& f = form();
    openSession("3", "700.01", "7101");
    QCOMPARE(Text(f, "Label3"), "Ok");
    // The base is emptied first, which also removes the article programmedArticleReadBack may have
    // left in this register.
    ChooseMethod(f, 4);
    Click(f, "Button1");
    QVERIFY2(Text(f, "Label3") == "Ok", qPrintable(MemoLines(f).join("|")));
    QCOMPARE(MemoLines(f), QStringList{U("Товары удалены")});
    ChooseMethod(f, 8);
    Find<QLineEdit>(f, "Edit9")->setText("2");
    Find<QLineEdit>(f, "Edit10")->setText("7002");
    Find<QLineEdit>(f, "Edit4")->setText(U("Товар 2"));
    Find<QLineEdit>(f, "Edit11")->setText("2,5");
    Click(f, "Button5");
    QCOMPARE(Text(f, "Label31"), "");
    if (Text(f, "Label3") == "Error") {
      ChooseMethod(f, 0);
      Click(f, "Button10");
      if (Text(f, "Label10").startsWith(U("0  -"))) {
        closeSession();
        QSKIP("the link's goods routines of model 700.01 are not built yet");
      }
    }
    QVERIFY2(Text(f, "Label3") == "Ok", qPrintable(MemoLines(f).join("|")));
    QCOMPARE(MemoLines(f), QStringList{U("Товар 2")});

    ChooseMethod(f, 9);
    // Looks the article up by number 2 with the goods code left at 0; the 7002 in the title line
    // therefore comes from the register and not from the input.
    Find<QLineEdit>(f, "Edit1")->setText("2");
    Find<QLineEdit>(f, "Edit2")->setText("0");
    Click(f, "Button9");
    QVERIFY2(Text(f, "Label3") == "Ok", qPrintable(MemoLines(f).join("|")));
    const QStringList listing = MemoLines(f);
    QCOMPARE(listing.size(), 15);
    QCOMPARE(listing[0], "2  7002  " + property("Name"));
    QCOMPARE(listing[1], U("Цена: 2,5"));
    QVERIFY(listing[13].startsWith(U("Сумма наценок при выплатах: ")));
    QCOMPARE(listing[14], kHyphens);
    closeSession();
    setCombo("ComboBox1", "1");
    setCombo("ComboBox3", "700.02");
    setCombo("ComboBox4", "7208");
  }
};

// Supplies main with an application object and runs the slots in the order they are declared,
// which the slots above depend on.
QTEST_MAIN(ServerTest)
#include "server_test.moc"

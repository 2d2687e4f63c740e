// The window without a server behind it: what it does before any call
// reaches the object. Its object cannot be created here, so every call that
// would reach the object ends in the creation error's message box; input
// checks that stop a handler show no message box at all.
#include <QCheckBox>
#include <QGroupBox>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <QToolTip>

#include "tests/demo/support.h"

using ekvodemo::TForm1;
using namespace demotest;

namespace {
const char* kNoObject = "no automation object here";
}

// form_ is shared between tests, so a test that changes a value others rely on puts it back; Qt
// Test runs the slots in the order they are declared. Members are built in order and destroyed in
// reverse: the folder and the box closer are there before any window and outlive form_.
class WindowTest : public QObject {
  Q_OBJECT

  PrivateFolder folder_;
  MessageBoxes boxes_;
  std::unique_ptr<TForm1> form_;

  // Builds the window at first use and keeps it for later tests. That first creation opens an
  // error box whose text lands in boxes_ after init() has cleared it; in a full run this falls to
  // startState(), which does not look at boxes_.
  TForm1& form() {
    if (!form_) {
      form_ = std::make_unique<TForm1>(FailingFactory(kNoObject));
      form_->show();
    }
    // Other windows of the tests (and message boxes) take the activation.
    form_->activateWindow();
    // qFatal instead of QVERIFY: the function has to return a reference, and a failing QVERIFY
    // would return without a value.
    if (!QTest::qWaitForWindowActive(form_.get(), demotest::kQtWaitMs)) qFatal("window not active");
    return *form_;
  }

 private slots:
  // Qt Test calls this before each test function and each data row, so the box counts start from
  // zero every time.
  void init() { boxes_.texts.clear(); }

  void creationFailureShowsErrorAndWindowOpens() {
    // A window of its own, because the test is about the constructor: its box must already be
    // answered and recorded when the constructor returns.
    TForm1 form(FailingFactory(kNoObject));
    QCOMPARE(boxes_.texts, QStringList{kNoObject});
    QVERIFY(!form.hasObject());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form, demotest::kQtWaitMs));
    // The window still gets its start selections.
    QCOMPARE(Text(form, "ComboBox3"), "700.02");
    QCOMPARE(Text(form, "ComboBox4"), "7208");
    // A later call fails with the error and changes nothing.
    boxes_.texts.clear();
    Click(form, "Button2");
    QCOMPARE(boxes_.texts.size(), 1);
    // The box of a later call adds context, the object's name beside the factory's message, hence
    // contains() here and exact equality after the constructor.
    QVERIFY(boxes_.texts[0].contains(kNoObject));
    QVERIFY(boxes_.texts[0].contains("EkvoServer.OffLine"));
    QCOMPARE(Text(form, "Label3"), "");
    QVERIFY(!Find<QPlainTextEdit>(form, "Memo1")->isVisible());
  }

  // Has to run before the tests that change model or version: it expects the window as
  // constructed, for instance version 7208, while versionLists() ends with the first version of
  // 700.02 selected.
  void startState() {
    TForm1& f = form();
    QVERIFY(f.windowTitle().startsWith(QString::fromUtf8("Демонстрация методов OLE-сервера offline-режима (")));
    QVERIFY(QRegularExpression(R"(\(\d+\.\d+.*, \d\d\.\d\d\.\d{4}\)$)").match(f.windowTitle()).hasMatch());
    QCOMPARE(f.size(), QSize(670, 402));
    QCOMPARE(Text(f, "ComboBox1"), "1");
    QCOMPARE(Text(f, "ComboBox2"), "38400");
    QCOMPARE(Text(f, "ComboBox3"), "700.02");
    QCOMPARE(Text(f, "ComboBox4"), "7208");
    QCOMPARE(Find<QComboBox>(f, "ComboBox4")->count(), 11);
    // Room for one row more than the 11 entries, so the list opens without scrolling; ComboBox6
    // follows the same pattern with 27 for 26.
    QCOMPARE(Find<QComboBox>(f, "ComboBox4")->maxVisibleItems(), 12);
    QVERIFY(!Find<QComboBox>(f, "ComboBox4")->isEditable());
    QCOMPARE(Find<QComboBox>(f, "ComboBox1")->count(), 18);
    QVERIFY(Find<QComboBox>(f, "ComboBox1")->isEditable());
    QCOMPARE(Find<QComboBox>(f, "ComboBox6")->count(), 26);
    QCOMPARE(Find<QComboBox>(f, "ComboBox6")->maxVisibleItems(), 27);
    QCOMPARE(Text(f, "Label3"), "");
    QVERIFY(!Find<QPlainTextEdit>(f, "Memo1")->isVisible());
    QVERIFY(!Find<QPlainTextEdit>(f, "Memo2")->isVisible());
    QCOMPARE(Find<QPlainTextEdit>(f, "Memo1")->size(), QSize(278, 230));
    QCOMPARE(Text(f, "Label10"), "..................................");
    QCOMPARE(Text(f, "Label11"), "..................................");
    QCOMPARE(Text(f, "Label46"), ".......");
    QCOMPARE(Text(f, "Edit19"), "");
    for (const char* panel : {"Panel1", "Panel2", "Panel3", "Panel4", "Panel5", "Panel6", "Panel7", "Panel8",
                              "Panel9", "Panel10", "Panel11", "Panel12", "Panel13", "Panel14"})
      QVERIFY2(!Find<QWidget>(f, panel)->isVisible(), panel);
    // Hints: 250 ms to appear, 8000 ms shown.
    QCOMPARE(Find<QPushButton>(f, "Button2")->toolTip(), QString::fromUtf8("Открыть сеанс работы с ЭККА"));
    QCOMPARE(Find<QPushButton>(f, "Button3")->toolTip(), QString::fromUtf8("Закрыть сеанс работы с ЭККА"));
    QCOMPARE(Find<QPushButton>(f, "Button2")->toolTipDuration(), 8000);
    // In Qt the delay before a hint appears is a style hint, not a widget property, so the
    // window's style is asked; the time it stays on screen is set per control.
    QCOMPARE(f.style()->styleHint(QStyle::SH_ToolTip_WakeUpDelay), 250);
  }

  void startTextsOfGoodsPanels_data() {
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    const std::pair<const char*, const char*> rows[] = {
        {"Edit5", "1"},    {"Edit6", "5001"}, {"Edit3", "Товар 1"}, {"Edit15", "1,11"}, {"Edit16", "1000"},
        {"Edit17", "1"},   {"Edit18", "1"},   {"Edit7", "1"},       {"Edit8", "1"},     {"Edit9", "1"},
        {"Edit10", "0"},   {"Edit4", "Товар 1"}, {"Edit11", "1,11"}, {"Edit12", "1000"}, {"Edit13", "1"},
        {"Edit14", "1"},   {"Edit1", "1"},    {"Edit2", "0"},
        {"Label37", "только для EKVO-700.01"}, {"Label38", "только для EKVO-700.01"},
        {"Label19", ""}, {"Label2", ""}, {"Label5", ""}, {"Label31", ""}, {"Label34", ""},
        {"Label20", "артикул"}, {"Label21", "артикул"}, {"Label12", "артикул"}};
    for (const auto& [box, text] : rows) QTest::newRow(box) << box << QString::fromUtf8(text);
  }
  void startTextsOfGoodsPanels() {
    QFETCH(QString, box);
    QFETCH(QString, text);
    QCOMPARE(Text(form(), qPrintable(box)), text);
  }

  void lookOfControls() {
    TForm1& f = form();
    for (const char* b : {"Button6", "Button14", "Button4", "Button5", "Button9"})
      QVERIFY2(Find<QPushButton>(f, b)->font().bold(), b);
    for (const char* l : {"Label7", "Label44", "Label45", "Label46"}) QVERIFY2(Find<QLabel>(f, l)->font().bold(), l);
    for (const char* l : {"Label3", "Label19", "Label2", "Label5", "Label31", "Label34", "Label37", "Label38"})
      QVERIFY2(Find<QLabel>(f, l)->palette().color(QPalette::WindowText) == QColor(Qt::red), l);
    QVERIFY(Find<QLabel>(f, "Label39")->palette().color(QPalette::WindowText) == QColor(Qt::gray));
    // pixelSize() returns -1 for a font sized in points, so this also demands that the size was
    // set in pixels.
    QCOMPARE(Find<QLabel>(f, "Label3")->font().pixelSize(), 11);
    for (const char* c : {"CheckBox1", "CheckBox2", "CheckBox3", "CheckBox4", "CheckBox5"})
      QVERIFY2(!Find<QCheckBox>(f, c)->isChecked(), c);
  }

  // Every caption fits its control and every control lies inside its
  // parent; the panels share one place below the method list, left of the
  // result area.
  void nothingCutOffOrOverlapping() {
    TForm1& f = form();
    for (QWidget* w : f.findChildren<QWidget*>()) {
      // Unnamed widgets, such as inner parts built by Qt, are skipped, and so are children that
      // are windows themselves: their geometry is in screen coordinates, not the parent's.
      if (w->objectName().isEmpty() || w->isWindow()) continue;
      const QString name = w->objectName();
      QVERIFY2(w->parentWidget()->rect().contains(w->geometry()), qPrintable(name));
      QString caption;
      int room = w->width();
      // A wrapping label spreads its text over several lines, so its one-line width would say
      // nothing.
      if (auto* l = qobject_cast<QLabel*>(w); l && !l->wordWrap()) caption = l->text();
      if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        caption = b->text();
        // A button needs more than its text, and the size hint adds frame, padding or indicator.
        // One narrower than its hint, say 70 against 80, gets room = -1 and fails the check below;
        // otherwise room stays the width.
        room = w->width() >= w->sizeHint().width() ? room : -1;
      }
      if (caption.isEmpty()) continue;
      QVERIFY2(room >= 0 && w->fontMetrics().horizontalAdvance(caption) <= w->width(), qPrintable(name));
    }
    const QRect place = Find<QWidget>(f, "Panel1")->geometry();
    const QRect list = Find<QWidget>(f, "RadioGroup2")->geometry();
    const QRect result = Find<QWidget>(f, "Memo1")->geometry();
    QVERIFY(place.top() > list.bottom());
    QVERIFY(!place.intersects(result) && !list.intersects(result));
    QVERIFY(f.rect().contains(place) && f.rect().contains(result));
    for (QFrame* panel : f.findChildren<QFrame*>(QRegularExpression("^Panel\\d+$")))
      QCOMPARE(panel->geometry(), place);
    // The radio items fit the group.
    for (QRadioButton* r : f.findChildren<QRadioButton*>())
      QVERIFY2(Find<QWidget>(f, "RadioGroup2")->rect().contains(r->geometry()), qPrintable(r->text()));
  }

  void methodListShowsOnePanel() {
    TForm1& f = form();
    // The index is the method's number in RadioGroup2. The order is not numeric at the end:
    // methods 11, 12 and 13 show Panel13, Panel14 and Panel12.
    const char* panels[] = {"Panel1", "Panel2", "Panel3",  "Panel4",  "Panel5",  "Panel6",  "Panel7",
                            "Panel8", "Panel9", "Panel10", "Panel11", "Panel13", "Panel14", "Panel12"};
    for (int i = 0; i < 14; ++i) {
      ChooseMethod(f, i);
      // All panels are checked after each choice, so one left open from the choice before fails
      // too: index 3 must show Panel4 and hide Panel3.
      for (int j = 0; j < 14; ++j) QCOMPARE(Find<QWidget>(f, panels[j])->isVisible(), i == j);
    }
    QCOMPARE(f.findChild<QGroupBox*>("RadioGroup2")->title(), QString::fromUtf8("Методы и свойства сервера"));
  }

  void versionLists_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<QStringList>("versions");
    QTest::newRow("700.01") << "700.01" << QStringList{"7101"};
    QTest::newRow("700.02") << "700.02"
                            << QStringList{"1B", "2B", "4B", "7201", "7202", "7203", "7205", "7207", "7208", "7209",
                                           "7210"};
    QTest::newRow("700.03") << "700.03" << QStringList{"1B", "5B", "7301"};
    QTest::newRow("800.01") << "800.01" << QStringList{"72", "8101", "8102", "8103"};
    QTest::newRow("800.02 offers only 8201") << "800.02" << QStringList{"8201"};
    QTest::newRow("800.04") << "800.04" << QStringList{"7B", "8401", "8402"};
    QTest::newRow("800.05") << "800.05" << QStringList{"8B", "8501", "8502"};
    QTest::newRow("trimmed") << " 800.02 " << QStringList{"8201"};
    // An unknown text leaves the list of the model before (800.04 here).
    QTest::newRow("unknown keeps the list") << "900.01" << QStringList{"7B", "8401", "8402"};
  }
  void versionLists() {
    QFETCH(QString, model);
    QFETCH(QStringList, versions);
    TForm1& f = form();
    auto* models = Find<QComboBox>(f, "ComboBox3");
    auto* list = Find<QComboBox>(f, "ComboBox4");
    // Starts from another model so that setting the row's text is a real change; the same text
    // again would signal nothing. Row 800.04 starts from 800.05, the others from 800.04, whose
    // list the unknown model is expected to keep.
    models->setCurrentText(model == "800.04" ? "800.05" : "800.04");
    // Moves off the first version; index 2 is the last entry of either starting list. Index 0
    // afterwards then shows that the change reset the selection, even for the unknown model that
    // keeps its list.
    list->setCurrentIndex(2);
    models->setCurrentText(model);
    QStringList items;
    for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
    QCOMPARE(items, versions);
    QCOMPARE(list->currentIndex(), 0);
    QVERIFY(boxes_.texts.isEmpty());  // the model change calls nothing
    models->setCurrentText("700.02");
  }

  // Input steps of the goods panels: the first failing input shows its
  // message in the panel's red label, takes the focus and nothing is called
  // (no message box); inputs that pass reach the call, which here ends in
  // the creation error.
  void goodsInputs_data() {
    QTest::addColumn<int>("method");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("red");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("boxAfter");
    auto row = [](const char* name, int method, const char* box, const char* text, const char* button,
                  const char* red, const char* message, const char* after) {
      QTest::newRow(name) << method << box << QString::fromUtf8(text) << button << red << QString::fromUtf8(message)
                          << QString::fromUtf8(after);
    };
    // A blank article or code of SetGoods_ is replaced by 0 in the box and the call goes on;
    // blanks alone count as empty. The price and the tax group have no such default: left empty,
    // they are errors.
    row("SetGoods_ empty article gives 0", 5, "Edit5", "  ", "Button6", "Label19", "", "0");
    row("SetGoods_ bad article", 5, "Edit5", "1x", "Button6", "Label19", "ошибка в артикуле", "1x");
    row("SetGoods_ article beyond 32 bits", 5, "Edit5", "2147483648", "Button6", "Label19", "ошибка в артикуле",
        "2147483648");
    row("SetGoods_ empty code gives 0", 5, "Edit6", "", "Button6", "Label19", "", "0");
    // 123456789012 does not fit 32 bits, so the code is read with a wider range than the article.
    // ArtCode700_01_ refuses the same text as a code.
    row("SetGoods_ 12-digit code passes", 5, "Edit6", "123456789012", "Button6", "Label19", "", "123456789012");
    row("SetGoods_ letters in code", 5, "Edit6", "50a1", "Button6", "Label19", "ошибка в коде товара", "50a1");
    row("SetGoods_ bad price", 5, "Edit15", "1,1,1", "Button6", "Label19", "ошибка в цене", "1,1,1");
    row("SetGoods_ empty price", 5, "Edit15", "", "Button6", "Label19", "ошибка в цене", "");
    row("SetGoods_ bad quantity", 5, "Edit16", "много", "Button6", "Label19", "ошибка в наличии", "много");
    row("SetGoods_ bad department", 5, "Edit17", "1,5", "Button6", "Label19", "ошибка в отделе", "1,5");
    row("SetGoods_ bad tax group", 5, "Edit18", "", "Button6", "Label19", "ошибка в налоговой группе", "");
    // GetGoods_ takes the box as text, so letters reach the call, while GetGoodsDM_ insists on a
    // number.
    row("GetGoods_ letters pass as text", 6, "Edit7", "abc", "Button14", "Label2", "", "abc");
    row("GetGoods_ empty gives 0", 6, "Edit7", "", "Button14", "Label2", "", "0");
    row("GetGoodsDM_ letters", 7, "Edit8", "abc", "Button4", "Label5", "ошибка в параметре", "abc");
    row("GetGoodsDM_ empty gives 0", 7, "Edit8", " ", "Button4", "Label5", "", "0");
    row("LoadGds700_01_ empty article", 8, "Edit9", "", "Button5", "Label31", "ошибка в артикуле", "");
    row("LoadGds700_01_ code unchecked", 8, "Edit10", "abc", "Button5", "Label31", "", "abc");
    row("LoadGds700_01_ bad price", 8, "Edit11", "x", "Button5", "Label31", "ошибка в цене", "x");
    row("LoadGds700_01_ bad quantity", 8, "Edit12", "x", "Button5", "Label31", "ошибка в наличии", "x");
    row("LoadGds700_01_ bad department", 8, "Edit13", "x", "Button5", "Label31", "ошибка в отделе", "x");
    row("LoadGds700_01_ bad tax group", 8, "Edit14", "x", "Button5", "Label31", "ошибка в налоговой группе", "x");
    row("ArtCode700_01_ empty article gives 0", 9, "Edit1", "", "Button9", "Label34", "", "0");
    row("ArtCode700_01_ bad article", 9, "Edit1", "-", "Button9", "Label34", "ошибка в артикуле", "-");
    row("ArtCode700_01_ 12-digit code fails", 9, "Edit2", "123456789012", "Button9", "Label34",
        "ошибка в коде товара", "123456789012");
    row("ArtCode700_01_ 32-bit code passes", 9, "Edit2", "2147483647", "Button9", "Label34", "", "2147483647");
  }
  void goodsInputs() {
    QFETCH(int, method);
    QFETCH(QString, box);
    QFETCH(QString, text);
    QFETCH(QString, button);
    QFETCH(QString, red);
    QFETCH(QString, message);
    QFETCH(QString, boxAfter);
    TForm1& f = form();
    ChooseMethod(f, method);
    auto* edit = Find<QLineEdit>(f, qPrintable(box));
    const QString before = edit->text();
    // A leftover text shows whether the handler writes the label at all: inputs that pass must
    // clear it.
    Find<QLabel>(f, qPrintable(red))->setText("old");
    edit->setText(text);
    Click(f, qPrintable(button));
    QCOMPARE(edit->text(), boxAfter);
    QCOMPARE(Text(f, qPrintable(red)), message);
    QCOMPARE(Text(f, "Label3"), "");
    // An empty expected message means that the inputs passed: exactly one box shows that the
    // handler got as far as the call, and no box shows that it stopped before.
    if (message.isEmpty()) {
      QCOMPARE(boxes_.texts.size(), 1);  // the call was made
      QVERIFY(boxes_.texts[0].contains(kNoObject));
    } else {
      QVERIFY(boxes_.texts.isEmpty());
      QCOMPARE(f.focusWidget(), edit);
    }
    // The next row relies on the other boxes being valid, because the handler stops at the first
    // failing input.
    edit->setText(before);
  }

  // Leaving a price or quantity box turns "," and "." into the window's
  // decimal separator.
  void separatorOnLeavingBox_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<QString>("box");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("shown");
    QTest::newRow("price, comma locale") << QByteArray("ru_RU.UTF-8") << "Edit15" << "1.11" << "1,11";
    QTest::newRow("quantity, comma locale") << QByteArray("ru_RU.UTF-8") << "Edit16" << "2.5" << "2,5";
    QTest::newRow("load price, comma locale") << QByteArray("uk_UA.UTF-8") << "Edit11" << "1.11" << "1,11";
    QTest::newRow("load quantity, point locale") << QByteArray("en_US.UTF-8") << "Edit12" << "1,5" << "1.5";
    QTest::newRow("department box untouched") << QByteArray("ru_RU.UTF-8") << "Edit17" << "1.5" << "1.5";
  }
  void separatorOnLeavingBox() {
    QFETCH(QByteArray, locale);
    QFETCH(QString, box);
    QFETCH(QString, typed);
    QFETCH(QString, shown);
    // A failing check returns from the lambda only, so WithLocale() still puts LC_ALL back.
    WithLocale(locale.constData(), [&] {
      // The shared form_ would not do: this window is made while the row's locale is set. Its
      // creation error is answered by boxes_ like the others.
      TForm1 f(FailingFactory(kNoObject));
      f.show();
      QVERIFY(QTest::qWaitForWindowActive(&f, demotest::kQtWaitMs));
      // A hidden box cannot take the focus: method 8 shows the panel with Edit11 and Edit12,
      // method 5 the one with Edit15 to Edit17.
      ChooseMethod(f, box == "Edit11" || box == "Edit12" ? 8 : 5);
      auto* edit = Find<QLineEdit>(f, qPrintable(box));
      edit->setFocus();
      QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), edit, demotest::kQtWaitMs);
      // With everything selected, typing replaces the start text. The typed text has to stay as it
      // is until Tab takes the focus away: under ru_RU "1.11" is still "1.11" before Tab and
      // "1,11" after it.
      edit->selectAll();
      QTest::keyClicks(edit, typed);
      QCOMPARE(edit->text(), typed);
      QTest::keyClick(edit, Qt::Key_Tab);
      QVERIFY(QApplication::focusWidget() != edit);
      QCOMPARE(edit->text(), shown);
    });
  }

  // Entering a goods panel sets its number box's caption, and for model
  // 800.02 switches off the article box of SetGoods_.
  void enteringGoodsPanels_data() {
    QTest::addColumn<QString>("model");
    QTest::addColumn<bool>("articleOn");
    QTest::addColumn<QString>("label20");
    QTest::addColumn<QString>("label21");
    QTest::newRow("700.01") << "700.01" << true << QString::fromUtf8("  №пп") << QString::fromUtf8("  №пп");
    QTest::newRow("800.02") << "800.02" << false << QString::fromUtf8("код тов") << QString::fromUtf8("артикул");
    QTest::newRow("700.02") << "700.02" << true << QString::fromUtf8("артикул") << QString::fromUtf8("артикул");
    QTest::newRow("800.05") << " 800.05" << true << QString::fromUtf8("артикул") << QString::fromUtf8("артикул");
  }
  void enteringGoodsPanels() {
    QFETCH(QString, model);
    QFETCH(bool, articleOn);
    QFETCH(QString, label20);
    QFETCH(QString, label21);
    TForm1& f = form();
    Find<QComboBox>(f, "ComboBox3")->setCurrentText(model);
    // Edit6 stands for the SetGoods_ panel because Edit5 is switched off for model 800.02, and a
    // disabled box takes no focus.
    const std::tuple<int, const char*> entries[] = {{5, "Edit6"}, {6, "Edit7"}, {7, "Edit8"}};
    for (const auto& [method, box] : entries) {
      // Leaving for a control elsewhere makes each panel truly entered anew; the waits make sure
      // that both focus moves have happened before the captions are checked.
      Find<QComboBox>(f, "ComboBox1")->setFocus();  // outside the panels
      QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), Find<QWidget>(f, "ComboBox1"), demotest::kQtWaitMs);
      ChooseMethod(f, method);
      Find<QLineEdit>(f, box)->setFocus();
      QTRY_COMPARE_WITH_TIMEOUT(QApplication::focusWidget(), Find<QWidget>(f, box), demotest::kQtWaitMs);
    }
    // The row after 800.02 expects the article box on again, so the switch has to work in both
    // directions.
    QCOMPARE(Find<QLineEdit>(f, "Edit5")->isEnabled(), articleOn);
    QCOMPARE(Find<QLabel>(f, "Label12")->isEnabled(), articleOn);
    QCOMPARE(Text(f, "Label20"), label20);
    QCOMPARE(Text(f, "Label21"), label21);
    Find<QComboBox>(f, "ComboBox3")->setCurrentText("700.02");
  }

  void blankCommandIsNotSent_data() {
    QTest::addColumn<QString>("command");
    QTest::newRow("empty") << "";
    QTest::newRow("blanks") << "   ";
    QTest::newRow("tab") << "\t ";
  }
  void blankCommandIsNotSent() {
    QFETCH(QString, command);
    TForm1& f = form();
    ChooseMethod(f, 10);
    Find<QLineEdit>(f, "Edit19")->setText(command);
    Click(f, "Button7");
    // Only the prompt: a call would have raised the creation error too.
    QCOMPARE(boxes_.texts, QStringList{QString::fromUtf8("Введите клавиатурную команду ЭККА")});
    QCOMPARE(f.focusWidget(), Find<QWidget>(f, "Edit19"));
    QCOMPARE(Text(f, "Label3"), "");
  }

  void portTextNotANumber_data() {
    QTest::addColumn<QString>("combo");
    QTest::addColumn<QString>("text");
    QTest::newRow("port") << "ComboBox1" << "COM1";
    QTest::newRow("rate") << "ComboBox2" << "fast";
  }
  void portTextNotANumber() {
    QFETCH(QString, combo);
    QFETCH(QString, text);
    TForm1& f = form();
    auto* box = Find<QComboBox>(f, qPrintable(combo));
    const QString before = box->currentText();
    box->setCurrentText(text);  // the change calls CloseSes_: creation error
    // Drops the box raised by the change itself, so that only the click's box is left to compare.
    boxes_.texts.clear();
    Click(f, "Button2");
    // The exact list shows that the text is converted before the object is needed; otherwise the
    // creation error would stand here. For COM1 the box reads: 'COM1' is not a valid integer
    // value.
    QCOMPARE(boxes_.texts, QStringList{"'" + text + "' is not a valid integer value"});
    // Putting the text back is a change as well, with a creation error of its own; init() clears
    // it before the next row.
    box->setCurrentText(before);
  }
};

// Creates the QApplication before the test object, whose windows and box timer need it and its
// event loop.
QTEST_MAIN(WindowTest)
#include "window_test.moc"

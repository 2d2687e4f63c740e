// Helpers for the window tests: a private folder for logs and port links,
// controls by their object names, and a hand that answers message boxes.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStringList>
#include <QTemporaryDir>
#include <QTimer>
#include <memory>

#include "demo/form.h"
#include "tests/support/eventually.h"

namespace demotest {

// How long a test waits for the window (shown, focused, a field changed):
// the suites' one bound against a hang, not Qt's five seconds, which a
// loaded machine can miss.
inline constexpr int kQtWaitMs =
    static_cast<int>(std::chrono::milliseconds(ekvotest::kEventuallyBound).count());

// Sets EKVO_LOG_DIR and EKVO_PORTS_DIR to a fresh folder for the process.
class PrivateFolder {
 public:
  PrivateFolder();
  QString path() const { return dir_.path(); }

 private:
  QTemporaryDir dir_;
};

// Closes every modal message box as it opens and keeps its text.
class MessageBoxes : public QObject {
  Q_OBJECT
 public:
  MessageBoxes();
  QStringList texts;

 private:
  QTimer timer_;
};

// A control of the window by its object name; aborts the test when missing.
template <class T>
T* Find(const QWidget& form, const char* name) {
  T* w = form.findChild<T*>(QString::fromLatin1(name));
  if (w == nullptr) qFatal("no control %s", name);
  return w;
}

QString Text(const ekvodemo::TForm1& form, const char* name);  // label, edit, combo or memo
QStringList MemoLines(const ekvodemo::TForm1& form);            // Memo1, empty when blank
void Click(const ekvodemo::TForm1& form, const char* button);
void ChooseMethod(const ekvodemo::TForm1& form, int index);     // RadioGroup2's item
// Picks the item of a drop-down list as the operator does: opens the list,
// moves to the item and presses Enter (so the pick counts even when the item
// is already the current one).
void PickFromList(QComboBox* list, int index);

// A factory whose object cannot be created (the runtime refuses).
ekvodemo::OleFactory FailingFactory(const std::string& message);

// Runs fn with LC_ALL set to the locale, then puts the old value back.
template <class F>
void WithLocale(const char* locale, F&& fn) {
  const QByteArray old = qgetenv("LC_ALL");
  qputenv("LC_ALL", locale);
  fn();
  if (old.isNull())
    qunsetenv("LC_ALL");
  else
    qputenv("LC_ALL", old);
}

}  // namespace demotest

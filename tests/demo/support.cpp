/*
 * Drives and reads the window from outside, finding controls by object name. Find() aborts on a
 * missing name, so Text(), Click() and ChooseMethod() go without null checks. A modal box holds
 * its caller in a nested event loop, where the 5 ms timer still fires, keeps the text and accepts
 * the box. MessageBoxes must therefore exist before any code that may open a box.
 */
#include "tests/demo/support.h"

#include <QAbstractItemView>
#include <QMessageBox>
#include <QRadioButton>
#include <QTest>
#include <stdexcept>

namespace demotest {

PrivateFolder::PrivateFolder() {
  if (!dir_.isValid()) qFatal("no temporary folder");
  qputenv("EKVO_LOG_DIR", dir_.path().toLocal8Bit());
  qputenv("EKVO_PORTS_DIR", dir_.path().toLocal8Bit());
}

MessageBoxes::MessageBoxes() {
  connect(&timer_, &QTimer::timeout, this, [this] {
    // Null when nothing modal is open or when the modal widget is another kind of dialog; such a
    // dialog stays open.
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      texts << box->text();
      box->accept();
    }
  });
  timer_.start(5);
}

QString Text(const ekvodemo::TForm1& form, const char* name) {
  QWidget* w = Find<QWidget>(form, name);
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  if (auto* c = qobject_cast<QComboBox*>(w)) return c->currentText();
  if (auto* m = qobject_cast<QPlainTextEdit*>(w)) return m->toPlainText();
  qFatal("no text in %s", name);
}

QStringList MemoLines(const ekvodemo::TForm1& form) {
  const QString text = Find<QPlainTextEdit>(form, "Memo1")->toPlainText();
  return text.isEmpty() ? QStringList() : text.split('\n');
}

void Click(const ekvodemo::TForm1& form, const char* button) { Find<QPushButton>(form, button)->click(); }

void ChooseMethod(const ekvodemo::TForm1& form, int index) {
  Find<QRadioButton>(form, qPrintable(QStringLiteral("RadioGroup2_%1").arg(index)))->click();
}

void PickFromList(QComboBox* list, int index) {
  list->showPopup();
  QAbstractItemView* view = list->view();
  view->setCurrentIndex(list->model()->index(index, list->modelColumn(), list->rootModelIndex()));
  QTest::keyClick(view, Qt::Key_Return);
}

ekvodemo::OleFactory FailingFactory(const std::string& message) {
  // The lambda holds its own copy of the message, so the factory can outlive the argument.
  return [message](const std::string&) -> std::unique_ptr<ekvodemo::OleObject> {
    throw std::runtime_error(message);
  };
}

}  // namespace demotest

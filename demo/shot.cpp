// ekvodemo-shot: opens the demonstration window against a register,
// programs an article, reads it back and saves a picture of the window.
// scripts/screenshot.sh runs it under Xvfb with a simulated register.
//
//   ekvodemo-shot --port 1 --model 700.02 --version 7208 out.png
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <string>

#include "demo/form.h"

namespace {

void usage(std::FILE* out) {
  std::fprintf(out,
               "usage: ekvodemo-shot [--port N] [--model M] [--version V] OUT.png\n"
               "\n"
               "Opens the demonstration window, opens a session on the register on\n"
               "port N (default 1, model 700.02, version 7208), programs article 1,\n"
               "reads it back with GetGoods_ and saves a picture of the window.\n"
               "Exits 1 when a step fails (its message goes to standard error).\n");
}

// Searches the form's whole widget tree for a child of type T with this object name. The form
// keeps ownership of the result. A missing control throws, which main's handler turns into exit
// code 1.
template <class T>
T* Control(const QWidget& form, const char* name) {
  T* w = form.findChild<T*>(QString::fromLatin1(name));
  if (w == nullptr) throw std::runtime_error(std::string("no control ") + name);
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  QString port = "1", model = "700.02", version = "7208", out;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      usage(stdout);
      return 0;
    }
    // An option needs a value after it: with "--port" as the last argument the test fails, and the
    // leading dash then sends it to the usage branch and exit code 2. So does a second file name,
    // because out is already set.
    if ((arg == "--port" || arg == "--model" || arg == "--version") && i + 1 < argc) {
      (arg == "--port" ? port : arg == "--model" ? model : version) = QString::fromLocal8Bit(argv[++i]);
    } else if (out.isEmpty() && !arg.starts_with("-")) {
      out = QString::fromLocal8Bit(argv[i]);
    } else {
      usage(stderr);
      return 2;
    }
  }
  if (out.isEmpty()) {
    usage(stderr);
    return 2;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("EkvoDemo");
  // A message box means a step failed: report it and go on, so the run
  // ends with a failure instead of waiting for a hand.
  int failures = 0;
  QTimer boxes;
  // A message box runs its own event loop, so this timer still fires while the click that raised
  // the box is waiting. Accepting the box lets that click return.
  QObject::connect(&boxes, &QTimer::timeout, [&failures] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      std::fprintf(stderr, "ekvodemo-shot: message: %s\n", qPrintable(box->text()));
      ++failures;
      box->accept();
    }
  });
  // Started before the form is built, because its constructor can already show a message box when
  // the object cannot be created.
  boxes.start(10);

  try {
    ekvodemo::TForm1 form(ekvodemo::CreateOleObject);
    form.show();
    // A step passes only if Label3 reads exactly "Ok" and no box has appeared so far. The count is
    // never reset, so a box shown during construction fails the first step.
    auto step = [&](const char* what) {
      QApplication::processEvents();
      const QString result = Control<QLabel>(form, "Label3")->text();
      if (failures > 0 || result != "Ok") {
        std::fprintf(stderr, "ekvodemo-shot: %s failed: %s\n%s\n", what, qPrintable(result),
                     qPrintable(Control<QPlainTextEdit>(form, "Memo1")->toPlainText()));
        std::exit(1);
      }
    };
    // The three choices must be set before Button2 is clicked, as that click opens the session
    // with them.
    Control<QComboBox>(form, "ComboBox1")->setCurrentText(port);
    Control<QComboBox>(form, "ComboBox3")->setCurrentText(model);
    Control<QComboBox>(form, "ComboBox4")->setCurrentText(version);
    Control<QPushButton>(form, "Button2")->click();
    step("OpenSes_");
    Control<QRadioButton>(form, "RadioGroup2_5")->click();
    Control<QPushButton>(form, "Button6")->click();
    step("SetGoods_");
    Control<QRadioButton>(form, "RadioGroup2_6")->click();
    Control<QPushButton>(form, "Button14")->click();
    step("GetGoods_");
    // Several rounds, since handling one batch of events can queue further repaints.
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    QPixmap picture = form.screen()->grabWindow(form.winId());
    // Falls back to rendering the form itself when the screen grab is empty or differs in size. At
    // a pixel ratio of 2, an 800 by 600 form grabs as 1600 by 1200 and takes this path.
    if (picture.isNull() || picture.size() != form.size()) picture = form.grab();
    // Qt picks the image format from the file name's suffix, so an unknown suffix fails here too.
    if (!picture.save(out)) {
      std::fprintf(stderr, "ekvodemo-shot: cannot write %s\n", qPrintable(out));
      return 1;
    }
    std::printf("saved %s\n", qPrintable(out));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ekvodemo-shot: %s\n", e.what());
    return 1;
  }
}

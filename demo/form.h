// TForm1: the demonstration window. The operator opens and closes a session
// on the register, picks a method or property of EkvoServer.OffLine from the
// list on the left, fills in its panel and sees the outcome on the right.
// Controls carry the object names of the design (Button2, ComboBox1, Memo1,
// Panel6, Label19 ...), so they can be found by name.
#pragma once

#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>

#include "demo/ole.h"

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ekvodemo {

class TForm1 : public QWidget {
  Q_OBJECT

 public:
  // Builds the window and runs its creation steps; the object comes from
  // the factory (failure is shown, and the window opens anyway).
  explicit TForm1(OleFactory factory, QWidget* parent = nullptr);
  ~TForm1() override;

  char decimalSeparator() const { return decimalSeparator_; }
  bool hasObject() const { return static_cast<bool>(offLine_); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QMetaObject::Connection focusConnection_;
  void buildSessionBar();
  void buildResultArea();
  void buildMethodList();
  void buildQueryPanels();
  void buildGoodsPanels();
  void formCreate(const OleFactory& factory);

  // Session bar
  void portOrRateChanged();
  void modelChanged();
  void openSession();
  void closeSession();
  // Method list and panels
  void showPanel(int index);
  void panelEntered(QWidget* panel);
  void getLastErr();
  void getLastErrPath();
  void ecrType();
  void repState();
  void delAllGds();
  void ecrCommand();
  void getEcrNumber();
  void getBarLen();
  void propertyChosen(int index);
  void setGoods();
  void getGoods();
  void getGoodsDM();
  void runReadout(const char* member, Value number, QCheckBox* nextBox, bool withDiscounts);
  void loadGds700_01();
  void artCode700_01();

  // Runs a handler; an automation error, a file error or a conversion error
  // ends it with a message box.
  void guarded(const std::function<void()>& handler);
  void messageBox(const QString& text);
  // The object; without one every call fails with the creation error.
  OleObject& object();
  Value call(std::string_view member, std::vector<Arg> args = {});
  // Clears Memo1 and Label3 and repaints.
  void clearResult();
  // Label3 "Error" and the library's last-error file into Memo1 (or
  // through Memo2 for the read-outs).
  void showErrorFile(bool throughMemo2);
  // The common course of a query with a success flag.
  void flagPattern(const std::function<bool(QStringList&)>& method);
  void addLines(const QStringList& lines);
  // Goods panels: the red label shows the message and the box gets focus.
  bool inputError(QLabel* red, QLineEdit* box, const char* message);
  QString takeEmptyAsZero(QLineEdit* box);
  void listReadout(const std::vector<Value>& out, bool withDiscounts);

  std::unique_ptr<OleObject> offLine_;
  std::string creationError_;
  char decimalSeparator_ = ',';

  QComboBox* ComboBox1 = nullptr;
  QComboBox* ComboBox2 = nullptr;
  QComboBox* ComboBox3 = nullptr;
  QComboBox* ComboBox4 = nullptr;
  QComboBox* ComboBox6 = nullptr;
  QPushButton* Button2 = nullptr;
  QPushButton* Button3 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label10 = nullptr;
  QLabel* Label11 = nullptr;
  QLabel* Label12 = nullptr;
  QLabel* Label20 = nullptr;
  QLabel* Label21 = nullptr;
  QLabel* Label46 = nullptr;
  QLabel* Label47 = nullptr;
  QLabel* Label19 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label31 = nullptr;
  QLabel* Label34 = nullptr;
  QPlainTextEdit* Memo1 = nullptr;
  QPlainTextEdit* Memo2 = nullptr;
  QGroupBox* RadioGroup2 = nullptr;
  QButtonGroup* radioItems_ = nullptr;
  std::vector<QFrame*> panels_;  // in the order of the method list
  QLineEdit* Edit1 = nullptr;
  QLineEdit* Edit2 = nullptr;
  QLineEdit* Edit3 = nullptr;
  QLineEdit* Edit4 = nullptr;
  QLineEdit* Edit5 = nullptr;
  QLineEdit* Edit6 = nullptr;
  QLineEdit* Edit7 = nullptr;
  QLineEdit* Edit8 = nullptr;
  QLineEdit* Edit9 = nullptr;
  QLineEdit* Edit10 = nullptr;
  QLineEdit* Edit11 = nullptr;
  QLineEdit* Edit12 = nullptr;
  QLineEdit* Edit13 = nullptr;
  QLineEdit* Edit14 = nullptr;
  QLineEdit* Edit15 = nullptr;
  QLineEdit* Edit16 = nullptr;
  QLineEdit* Edit17 = nullptr;
  QLineEdit* Edit18 = nullptr;
  QLineEdit* Edit19 = nullptr;
  QCheckBox* CheckBox1 = nullptr;
  QCheckBox* CheckBox2 = nullptr;
  QCheckBox* CheckBox3 = nullptr;
  QCheckBox* CheckBox4 = nullptr;
  QCheckBox* CheckBox5 = nullptr;
  QFrame* Panel6 = nullptr;
  QFrame* Panel7 = nullptr;
  QFrame* Panel8 = nullptr;
};

// The window's caption: the title, the version and the build date.
QString WindowCaption();

}  // namespace ekvodemo

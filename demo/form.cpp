/*
 * Builds a fixed-layout Qt window by hand and turns its buttons into calls on one late-bound
 * automation object, EkvoServer.OffLine. The constructor creates the widgets first, then obtains
 * the object and makes the start selections, and connects the session boxes and the focus handler
 * last. A click runs through a guard that turns exceptions into message boxes. The handler reads
 * and checks its input boxes, passes values by reference to the object, and writes Ok or Error to
 * Label3 and the listing to Memo1. When a query or goods method fails, the text shown comes from
 * the error file whose path the object itself reports.
 */
#include "demo/form.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProxyStyle>
#include <QPushButton>
#include <QRadioButton>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "demo/texts.h"
#include "ekvo/models.h"

namespace ekvodemo {
namespace {

// The name handed to the factory, and also the one quoted by object() when creation had failed.
constexpr const char* kProgId = "EkvoServer.OffLine";
// The pause works through the application style, so it holds for the tooltips of all widgets. The
// hide time below is set widget by widget, on the two session buttons.
constexpr int kHintPauseMs = 250;
constexpr int kHintHideMs = 8000;

// Hints appear 250 ms after the pointer stops on a control (application
// wide, as the window's hint pause is).
class HintStyle : public QProxyStyle {
 public:
  using QProxyStyle::QProxyStyle;
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    // Just this one hint is answered here; the others go on to the wrapped style, so the platform
    // look stays as it was.
    if (hint == SH_ToolTip_WakeUpDelay) return kHintPauseMs;
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }
};

// A file the window cannot read, reported as the platform reports it.
class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A text that is not a number where the window needs one.
class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// These three are the border between Qt text and the rest of the program: std::string holds UTF-8
// on this side, and only the error file arrives in another encoding (Cp1251Lines converts it).
QString U(const char* utf8) { return QString::fromUtf8(utf8); }
QString U(const std::string& utf8) { return QString::fromStdString(utf8); }
std::string S(const QString& text) { return text.toStdString(); }

// Changes a copy of the widget's own palette. Both roles are set because labels draw with
// WindowText while text views and edit boxes draw with Text.
void SetColour(QWidget* w, const QColor& colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, colour);
  p.setColor(QPalette::Text, colour);
  w->setPalette(p);
}

// Does not resize the widget. A label that was already fitted to its text needs adjustSize() again
// afterwards, since the bold text is wider than the size measured before.
void SetBold(QWidget* w) {
  QFont f = w->font();
  f.setBold(true);
  w->setFont(f);
}

// With w left at 0 the label takes the size of its text and h is ignored. Labels whose text is
// filled in later pass a width: fitted to an empty text, they would have no room for the message.
QLabel* MakeLabel(QWidget* parent, const char* name, const char* text, int x, int y, int w = 0, int h = 14) {
  auto* l = new QLabel(U(text), parent);
  l->setObjectName(name);
  if (w == 0) {
    l->adjustSize();
    l->move(x, y);
  } else {
    l->setGeometry(x, y, w, h);
  }
  return l;
}

QPushButton* MakeButton(QWidget* parent, const char* name, const char* text, int x, int y, int w = 110,
                        int h = 23) {
  auto* b = new QPushButton(U(text), parent);
  b->setObjectName(name);
  b->setGeometry(x, y, w, h);
  return b;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name, const char* text, int x, int y, int w) {
  auto* e = new QLineEdit(U(text), parent);
  e->setObjectName(name);
  e->setGeometry(x, y, w, 20);
  return e;
}

QCheckBox* MakeCheck(QWidget* parent, const char* name, const char* text, int x, int y) {
  auto* c = new QCheckBox(U(text), parent);
  c->setObjectName(name);
  c->adjustSize();
  c->move(x, y);
  return c;
}

// An editable box also accepts text outside its list, so the handlers must check what they read
// from it. A box that is not editable can hold nothing but one of its items.
QComboBox* MakeCombo(QWidget* parent, const char* name, bool editable, std::span<const char* const> items,
                     int x, int y, int w) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  c->setEditable(editable);
  for (const char* item : items) c->addItem(U(item));
  c->setGeometry(x, y, w, 21);
  return c;
}

// Reads a variant as a whole number whatever type the object put in it. A double loses its
// fraction (2.9 gives 2), true gives -1 as in OLE automation, and a text that is no number or an
// empty variant gives 0. Tests for a set flag should therefore compare with 0, not with 1.
int32_t AsInt(const Value& v) {
  if (auto* i = std::get_if<int32_t>(&v)) return *i;
  if (auto* d = std::get_if<double>(&v)) return static_cast<int32_t>(*d);
  if (auto* b = std::get_if<bool>(&v)) return *b ? -1 : 0;
  if (auto* s = std::get_if<std::string>(&v)) return ToInt32(Trim(*s)).value_or(0);
  return 0;
}

// Unlike AsInt this does not parse texts: a string gives 0, as an empty variant does.
double AsDouble(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* i = std::get_if<int32_t>(&v)) return *i;
  if (auto* b = std::get_if<bool>(&v)) return *b ? -1 : 0;
  return 0;
}

// The separator matters for doubles only. A string passes unchanged, and an empty variant gives an
// empty text, which getEcrNumber takes as failure.
std::string AsText(const Value& v, char separator) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int32_t>(&v)) return std::to_string(*i);
  if (auto* d = std::get_if<double>(&v)) return FormatDecimal(*d, separator);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "True" : "False";
  return {};
}

// Success: the method's result is the variant true.
bool IsTrue(const Value& v) {
  // Strict on the type: an integer 1 or -1 is not success, and neither is an empty variant.
  const bool* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}

// The edit box's text as the window takes inputs: trimmed.
std::string Input(const QLineEdit* box) { return Trim(S(box->text())); }

// Blanks around the number are accepted, but the message quotes the text as typed: "abc" gives
// "'abc' is not a valid integer value". The exception is meant to reach guarded(), so callers must
// run under it.
int32_t IntOfComboText(const QComboBox* box) {
  const std::string text = S(box->currentText());
  if (auto v = ToInt32(Trim(text))) return *v;
  throw ConversionError("'" + text + "' is not a valid integer value");
}

}  // namespace

QString WindowCaption() {
  return U("Демонстрация методов OLE-сервера offline-режима (") + U(VersionAndDate()) + ")";
}

// The order of the steps matters. The builders create the widgets that formCreate fills and
// selects in, and the focus handler compares against Panel6, Panel7 and Panel8, which
// buildGoodsPanels sets.
TForm1::TForm1(OleFactory factory, QWidget* parent) : QWidget(parent) {
  setObjectName("Form1");
  setWindowTitle(WindowCaption());
  // Set before any child exists, because MakeLabel and MakeCheck measure their text with the font
  // they inherit at that moment.
  QFont font(QStringLiteral("DejaVu Sans Condensed"));
  font.setPixelSize(10);
  setFont(font);
  setAutoFillBackground(true);
  // The children stand at fixed coordinates with no layout to move them. They reach down to 398
  // (panels at 258, 140 high) and right to 666 (the line at 4, 662 wide), so a smaller window
  // would cut them off.
  resize(670, 402);
  setMinimumSize(670, 402);

  buildSessionBar();
  buildResultArea();
  buildMethodList();
  buildQueryPanels();
  buildGoodsPanels();

  formCreate(factory);

  // Handlers are connected after the start selections, so setting them
  // runs none of them.
  connect(ComboBox1, &QComboBox::currentTextChanged, this, [this] { guarded([this] { portOrRateChanged(); }); });
  // The text of an editable box changes with typing as well as with a pick, so these handlers also
  // run for half-typed numbers and models.
  connect(ComboBox2, &QComboBox::currentTextChanged, this, [this] { guarded([this] { portOrRateChanged(); }); });
  connect(ComboBox3, &QComboBox::currentTextChanged, this, [this] { modelChanged(); });
  // The application signal reports every focus move, so the condition picks out real entries: the
  // new widget lies in the panel and the old one did not. Moving between two boxes of one panel
  // does nothing, while coming back from another window (old is null) counts as entering.
  focusConnection_ = connect(qApp, &QApplication::focusChanged, this, [this](QWidget* old, QWidget* now) {
    for (QFrame* panel : {Panel6, Panel7, Panel8})
      if (now != nullptr && panel->isAncestorOf(now) && !(old != nullptr && panel->isAncestorOf(old)))
        panelEntered(panel);
  });
}

TForm1::~TForm1() {
  // Closing the window moves the focus while the form is half destroyed:
  // the handler must not see that.
  disconnect(focusConnection_);
}

void TForm1::buildSessionBar() {
  // Offered as a choice, not as a limit: the box is editable, and openSession accepts another
  // whole number typed into it.
  static constexpr const char* kPorts[] = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",
                                           "10", "11", "12", "13", "14", "15", "16", "17", "18"};
  MakeLabel(this, "Label1", "Com-порт", 8, 4);
  ComboBox1 = MakeCombo(this, "ComboBox1", true, kPorts, 8, 19, 60);
  MakeLabel(this, "Label4", "Скорость", 76, 4);
  ComboBox2 = MakeCombo(this, "ComboBox2", true, RateItems(), 76, 19, 72);
  MakeLabel(this, "Label8", "Модель", 156, 4);
  ComboBox3 = MakeCombo(this, "ComboBox3", true, ModelItems(), 156, 19, 78);
  MakeLabel(this, "Label9", "Версия", 242, 4);
  ComboBox4 = MakeCombo(this, "ComboBox4", false, {}, 242, 19, 70);
  MakeLabel(this, "Label6", "Открыть сеанс", 338, 4);
  Button2 = MakeButton(this, "Button2", "OpenSes_", 338, 18, 96);
  Button2->setToolTip(U("Открыть сеанс работы с ЭККА"));
  Button2->setToolTipDuration(kHintHideMs);
  MakeLabel(this, "Label36", "Закрыть сеанс", 444, 4);
  Button3 = MakeButton(this, "Button3", "CloseSes_", 444, 18, 96);
  Button3->setToolTip(U("Закрыть сеанс работы с ЭККА"));
  Button3->setToolTipDuration(kHintHideMs);
  connect(Button2, &QPushButton::clicked, this, [this] { guarded([this] { openSession(); }); });
  connect(Button3, &QPushButton::clicked, this, [this] { guarded([this] { closeSession(); }); });

  auto* line = new QFrame(this);
  line->setObjectName("Bevel1");
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  line->setGeometry(4, 44, 662, 4);
}

void TForm1::buildResultArea() {
  QLabel* l7 = MakeLabel(this, "Label7", "Результыты выполнения метода", 376, 52);
  SetBold(l7);
  // Fits the label a second time, as MakeLabel measured it before it was bold.
  l7->adjustSize();
  Label3 = MakeLabel(this, "Label3", "", 376, 70, 278, 16);
  QFont f3(QStringLiteral("DejaVu Sans"));
  f3.setPixelSize(11);
  Label3->setFont(f3);
  SetColour(Label3, Qt::red);
  // Both memos get the same rectangle. Memo2 is never shown; showErrorFile uses it as a buffer
  // that its text passes through on the way to Memo1.
  for (QPlainTextEdit** memo : {&Memo1, &Memo2}) {
    *memo = new QPlainTextEdit(this);
    (*memo)->setGeometry(376, 90, 278, 230);
    (*memo)->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  }
  Memo1->setObjectName("Memo1");
  Memo2->setObjectName("Memo2");
  Memo2->hide();
}

void TForm1::buildMethodList() {
  // The position of an item is its button id, and that id is the index into panels_. An item
  // added, removed or moved here needs the same change in kPanels, and in the panel(n) numbers of
  // the two panel builders.
  static constexpr const char* kItems[] = {
      "GetLastErr_        (код завершения последней операции)",
      "GetLastErrPath_ (путь к файлу регистрации последней ошибки)",
      "ECRtype_           (модель + версия ЭККА)",
      "RepState_          (состояние выдачи z-отчетов)",
      "DelAllGds_          (удаление базы товаров в ЭККА)",
      "SetGoods_         (программирование товара)",
      "GetGoods_         (продажи по товару)",
      "GetGoodsDM_    (продажи по товару и скидки/наценки)",
      "LoadGds700_01_ (загрузка базы товаров в Ekvo-700.01)",
      "ArtCode700_01_ (продажи по артикулу или коду в Ekvo-700.01)",
      "EcrCommand_     (выполнение клавиатурной команды ЭККА)",
      "GetEcrNumber_   (определение заводского номера ЭККА)",
      "GetBarLen_          (определение разрядности штрих-кода)",
      "Свойства OLE-сервера",
  };
  RadioGroup2 = new QGroupBox(U("Методы и свойства сервера"), this);
  RadioGroup2->setObjectName("RadioGroup2");
  RadioGroup2->setGeometry(8, 50, 356, 204);
  auto* layout = new QVBoxLayout(RadioGroup2);
  layout->setContentsMargins(8, 2, 4, 2);
  layout->setSpacing(0);
  // The group gives the buttons their ids. None is checked at the start, so no panel is visible
  // until the operator picks a method.
  radioItems_ = new QButtonGroup(this);
  int id = 0;
  for (const char* item : kItems) {
    auto* radio = new QRadioButton(U(item), RadioGroup2);
    radio->setObjectName(QStringLiteral("RadioGroup2_%1").arg(id));
    layout->addWidget(radio);
    radioItems_->addButton(radio, id++);
  }
  connect(radioItems_, &QButtonGroup::idToggled, this, [this](int index, bool checked) {
    // A change of choice is reported twice, once for the button switched off and once for the one
    // switched on. Reacting to both could leave the panel of the old choice on view.
    if (checked) showPanel(index);
  });
}

void TForm1::buildQueryPanels() {
  // Panels in the order of the method list; all share one place.
  static constexpr const char* kPanels[] = {"Panel1", "Panel2", "Panel3", "Panel4",  "Panel5",
                                            "Panel6", "Panel7", "Panel8", "Panel9",  "Panel10",
                                            "Panel11", "Panel13", "Panel14", "Panel12"};
  // The names do not follow the index at the end: index 11 is Panel13, 12 is Panel14 and 13 is
  // Panel12. Code must reach a panel by its position in the method list, not by the number in its
  // name.
  for (const char* name : kPanels) {
    auto* panel = new QFrame(this);
    panel->setObjectName(name);
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setFrameShadow(QFrame::Raised);
    panel->setGeometry(8, 258, 356, 140);
    panel->hide();
    panels_.push_back(panel);
  }
  auto panel = [this](int index) { return panels_[static_cast<size_t>(index)]; };
  // Ties a button to a member function and wraps the call in guarded(), so that no exception
  // escapes into Qt's event loop, which does not support that.
  auto bind = [this](QPushButton* b, void (TForm1::*handler)()) {
    connect(b, &QPushButton::clicked, this, [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
  };

  bind(MakeButton(panel(0), "Button10", "GetLastErr_", 8, 8), &TForm1::getLastErr);
  Label10 = MakeLabel(panel(0), "Label10", "..................................", 8, 40, 340, 60);
  bind(MakeButton(panel(1), "Button13", "GetLastErrPath_", 8, 8), &TForm1::getLastErrPath);
  Label11 = MakeLabel(panel(1), "Label11", "..................................", 8, 40, 340, 48);
  for (QLabel* l : {Label10, Label11}) {
    l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    l->setWordWrap(true);
  }
  bind(MakeButton(panel(2), "Button11", "ECRtype_", 8, 8), &TForm1::ecrType);
  bind(MakeButton(panel(3), "Button12", "RepState_", 8, 8), &TForm1::repState);
  QLabel* l39 = MakeLabel(panel(3), "Label39", "Для EKVO-800.02 метод не поддерживается", 8, 40);
  SetColour(l39, Qt::gray);
  bind(MakeButton(panel(4), "Button1", "DelAllGds_", 8, 8), &TForm1::delAllGds);

  MakeLabel(panel(10), "Label40", "Клавиатурная команда ЭККА", 8, 6);
  Edit19 = MakeEdit(panel(10), "Edit19", "", 8, 22, 336);
  bind(MakeButton(panel(10), "Button7", "EcrCommand_", 8, 50), &TForm1::ecrCommand);
  bind(MakeButton(panel(11), "Button8", "GetEcrNumber_", 8, 8), &TForm1::getEcrNumber);
  bind(MakeButton(panel(12), "Button15", "GetBarLen_", 8, 8), &TForm1::getBarLen);

  QWidget* p12 = panel(13);
  SetBold(MakeLabel(p12, "Label44", "Свойства OLE-сервера", 8, 4));
  p12->findChild<QLabel*>("Label44")->adjustSize();
  ComboBox6 = MakeCombo(p12, "ComboBox6", false, PropertyItems(), 8, 22, 340);
  ComboBox6->setMaxVisibleItems(27);
  // Starts with nothing picked, so the box does not name a property whose value has not been read
  // yet.
  ComboBox6->setCurrentIndex(-1);
  Label47 = MakeLabel(p12, "Label47", "Методы формирования:", 8, 48, 340, 28);
  Label47->setWordWrap(true);
  Label47->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  QLabel* l45 = MakeLabel(p12, "Label45", "Значение:", 8, 80);
  SetBold(l45);
  l45->adjustSize();
  Label46 = MakeLabel(p12, "Label46", ".......", 80, 80, 268, 54);
  SetBold(Label46);
  Label46->setWordWrap(true);
  Label46->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  // Every pick reads the property again, the one already shown too: the
  // operator picks it to see its value now (activated, unlike
  // currentIndexChanged, comes for each pick of the operator's).
  connect(ComboBox6, &QComboBox::activated, this,
          [this](int index) { guarded([this, index] { propertyChosen(index); }); });
}

void TForm1::buildGoodsPanels() {
  auto panel = [this](int index) { return panels_[static_cast<size_t>(index)]; };
  // Same wrapping as in buildQueryPanels, with a bold caption added.
  auto bind = [this](QPushButton* b, void (TForm1::*handler)()) {
    SetBold(b);
    connect(b, &QPushButton::clicked, this, [this, handler] { guarded([this, handler] { (this->*handler)(); }); });
  };
  auto red = [](QLabel* l) {
    SetColour(l, Qt::red);
    return l;
  };

  // Panel6: SetGoods_
  Panel6 = panel(5);
  Label12 = MakeLabel(Panel6, "Label12", "артикул", 6, 4);
  Edit5 = MakeEdit(Panel6, "Edit5", "1", 6, 18, 52);
  MakeLabel(Panel6, "Label13", "код товара", 64, 4);
  Edit6 = MakeEdit(Panel6, "Edit6", "5001", 64, 18, 104);
  MakeLabel(Panel6, "Label14", "название товара", 174, 4);
  Edit3 = MakeEdit(Panel6, "Edit3", "Товар 1", 174, 18, 172);
  MakeLabel(Panel6, "Label15", "цена", 6, 42);
  Edit15 = MakeEdit(Panel6, "Edit15", "1,11", 6, 56, 56);
  MakeLabel(Panel6, "Label16", "наличие", 66, 42);
  Edit16 = MakeEdit(Panel6, "Edit16", "1000", 66, 56, 56);
  MakeLabel(Panel6, "Label17", "отдел", 126, 42);
  Edit17 = MakeEdit(Panel6, "Edit17", "1", 126, 56, 36);
  MakeLabel(Panel6, "Label18", "группа", 166, 42);
  Edit18 = MakeEdit(Panel6, "Edit18", "1", 166, 56, 36);
  CheckBox1 = MakeCheck(Panel6, "CheckBox1", "одиночная продажа", 212, 58);
  QPushButton* b6 = MakeButton(Panel6, "Button6", "SetGoods_", 6, 90);
  Label19 = red(MakeLabel(Panel6, "Label19", "", 124, 94, 224, 14));
  bind(b6, &TForm1::setGoods);

  // Panel7: GetGoods_
  Panel7 = panel(6);
  Label20 = MakeLabel(Panel7, "Label20", "артикул", 6, 4, 80, 14);
  Edit7 = MakeEdit(Panel7, "Edit7", "1", 6, 18, 80);
  CheckBox2 = MakeCheck(Panel7, "CheckBox2", "следующий товар", 98, 20);
  QPushButton* b14 = MakeButton(Panel7, "Button14", "GetGoods_", 6, 50);
  Label2 = red(MakeLabel(Panel7, "Label2", "", 124, 54, 224, 14));
  bind(b14, &TForm1::getGoods);

  // Panel8: GetGoodsDM_
  Panel8 = panel(7);
  Label21 = MakeLabel(Panel8, "Label21", "артикул", 6, 4, 80, 14);
  Edit8 = MakeEdit(Panel8, "Edit8", "1", 6, 18, 80);
  CheckBox3 = MakeCheck(Panel8, "CheckBox3", "следующий товар", 98, 20);
  QPushButton* b4 = MakeButton(Panel8, "Button4", "GetGoodsDM_", 6, 50);
  Label5 = red(MakeLabel(Panel8, "Label5", "", 124, 54, 224, 14));
  bind(b4, &TForm1::getGoodsDM);

  // Panel9: LoadGds700_01_
  QWidget* p9 = panel(8);
  MakeLabel(p9, "Label22", "артикул", 6, 4);
  Edit9 = MakeEdit(p9, "Edit9", "1", 6, 18, 52);
  MakeLabel(p9, "Label23", "код товара", 64, 4);
  Edit10 = MakeEdit(p9, "Edit10", "0", 64, 18, 104);
  MakeLabel(p9, "Label24", "название товара", 174, 4);
  Edit4 = MakeEdit(p9, "Edit4", "Товар 1", 174, 18, 172);
  MakeLabel(p9, "Label25", "цена", 6, 42);
  Edit11 = MakeEdit(p9, "Edit11", "1,11", 6, 56, 56);
  MakeLabel(p9, "Label26", "наличие", 66, 42);
  Edit12 = MakeEdit(p9, "Edit12", "1000", 66, 56, 56);
  MakeLabel(p9, "Label27", "отдел", 126, 42);
  Edit13 = MakeEdit(p9, "Edit13", "1", 126, 56, 36);
  MakeLabel(p9, "Label28", "группа", 166, 42);
  Edit14 = MakeEdit(p9, "Edit14", "1", 166, 56, 36);
  CheckBox4 = MakeCheck(p9, "CheckBox4", "одиночная продажа", 212, 44);
  CheckBox5 = MakeCheck(p9, "CheckBox5", "записать следующий", 212, 62);
  QPushButton* b5 = MakeButton(p9, "Button5", "LoadGds700_01_", 6, 90);
  Label31 = red(MakeLabel(p9, "Label31", "", 124, 94, 224, 14));
  red(MakeLabel(p9, "Label37", "только для EKVO-700.01", 124, 116));
  bind(b5, &TForm1::loadGds700_01);

  // Panel10: ArtCode700_01_
  QWidget* p10 = panel(9);
  MakeLabel(p10, "Label29", "артикул", 6, 4);
  Edit1 = MakeEdit(p10, "Edit1", "1", 6, 18, 64);
  MakeLabel(p10, "Label30", "код товара", 76, 4);
  Edit2 = MakeEdit(p10, "Edit2", "0", 76, 18, 120);
  QPushButton* b9 = MakeButton(p10, "Button9", "ArtCode700_01_", 6, 50);
  Label34 = red(MakeLabel(p10, "Label34", "", 124, 54, 224, 14));
  red(MakeLabel(p10, "Label38", "только для EKVO-700.01", 124, 80));
  bind(b9, &TForm1::artCode700_01);

  // The price and quantity boxes of Panel6 and Panel9. The filter rewrites their decimal point
  // when they lose the focus; the other boxes hold whole numbers or names and must keep their
  // text.
  for (QLineEdit* box : {Edit15, Edit16, Edit11, Edit12}) box->installEventFilter(this);
}

void TForm1::formCreate(const OleFactory& factory) {
  // 1. Versions of model 700.02, twelve rows dropped down.
  for (const char* v : VersionsOf("700.02")) ComboBox4->addItem(U(v));
  // Affects the dropped-down list only; modelChanged refills the box later and this setting stays.
  ComboBox4->setMaxVisibleItems(12);
  // 2. Hint pause and hint time.
  if (dynamic_cast<HintStyle*>(QApplication::style()) == nullptr)
    QApplication::setStyle(new HintStyle(QStyleFactory::create(QApplication::style()->name())));
  // 3. The decimal separator.
  decimalSeparator_ = DecimalSeparatorOfLocale();
  // 4. The automation object; when it cannot be created the error is shown,
  // the remaining steps are skipped and the window opens anyway.
  try {
    // The factory may fail in two ways, by throwing or by returning an empty pointer; the test
    // after the handlers covers both.
    offLine_ = factory(kProgId);
  } catch (const OleError& e) {
    // The description is preferred as the fuller text, with what() as the fallback when it is
    // empty. The text is kept in creationError_ because object() repeats it at each later attempt
    // to use the object.
    creationError_ = e.description().empty() ? e.what() : e.description();
  } catch (const std::exception& e) {
    creationError_ = e.what();
  }
  if (!offLine_) {
    // Reached when the factory returned nothing without throwing; the message box and object()
    // still need some text.
    if (creationError_.empty()) creationError_ = "no object";
    messageBox(U(creationError_));
    // The window still gets its start selections below: without them it
    // would show model 700.01 over the versions of 700.02.
  }
  // 5. Label3 empty.
  Label3->clear();
  // 6. Start selections: port 1, rate 38400, model 700.02, version 7208.
  ComboBox1->setCurrentText("1");
  // On an editable box this sets the text and does not need a matching item. It is done before the
  // handlers are connected, since otherwise this line would already call CloseSes_ on the object.
  ComboBox2->setCurrentText("38400");
  ComboBox3->setCurrentText("700.02");
  // Chosen by position, the ninth row that VersionsOf("700.02") gives. A change in the order of
  // that list changes the start version without any error here.
  ComboBox4->setCurrentIndex(8);
  // 7. Memo1 hidden until the first result.
  Memo1->hide();
}

bool TForm1::eventFilter(QObject* watched, QEvent* event) {
  // A price or quantity box left: both ways of typing a decimal point
  // become the window's separator.
  if (event->type() == QEvent::FocusOut)
    if (auto* box = qobject_cast<QLineEdit*>(watched))
      box->setText(U(WithSeparator(S(box->text()), decimalSeparator_)));
  // The event is passed on and not swallowed, so the box still does its own work on losing the
  // focus, such as hiding the cursor.
  return QWidget::eventFilter(watched, event);
}

// Every handler that uses the object must run inside this. An exception ends the handler where it
// was thrown, so what it had already put on the window stays, and the steps after that point are
// skipped.
void TForm1::guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const OleError& e) {
    messageBox(U(e.description().empty() ? std::string(e.what()) : e.description()));
  } catch (const std::exception& e) {
    messageBox(U(e.what()));
  }
}

void TForm1::messageBox(const QString& text) {
  // exec() runs its own event loop and returns when the box is closed, so the caller waits here.
  // In the constructor this means that the creation error is shown before the window itself.
  QMessageBox box(QMessageBox::NoIcon, QStringLiteral("EkvoDemo"), text, QMessageBox::Ok, this);
  box.setObjectName("MessageBox");
  box.exec();
}

OleObject& TForm1::object() {
  // Callers get a reference that is never null; without an object they leave by this exception,
  // and guarded() shows it. The window therefore stays usable with each attempt explained.
  if (!offLine_)
    throw std::runtime_error("The automation object " + std::string(kProgId) +
                             " was not created: " + creationError_);
  return *offLine_;
}

Value TForm1::call(std::string_view member, std::vector<Arg> args) {
  return object().call(member, std::move(args));
}

void TForm1::clearResult() {
  Memo1->clear();
  Label3->clear();
  // Paints at once instead of waiting for the event loop. The call that follows holds this thread
  // until it returns, and the old result would otherwise stay on view meanwhile.
  repaint();
}

void TForm1::addLines(const QStringList& lines) {
  for (const QString& line : lines) Memo1->appendPlainText(line);
}

// Called after a method reported failure. Error is set before anything that can throw, so the
// label is right even when the path or the file cannot be had. A throw also skips the caller's
// final Memo1->show().
void TForm1::showErrorFile(bool throughMemo2) {
  Label3->setText("Error");
  const std::string path = AsText(call("GetLastErrPath_"), decimalSeparator_);
  // Opened in binary so that Cp1251Lines gets the bytes as they are in the file, line ends
  // included.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // Saved first, because building the message allocates memory and may change errno.
    const int err = errno;
    throw FileError("Cannot open file \"" + path + "\". " + std::strerror(err));
  }
  std::ostringstream bytes;
  bytes << file.rdbuf();
  QStringList lines;
  for (const std::string& line : Cp1251Lines(bytes.str())) lines << U(line);
  if (throughMemo2) {
    Memo2->setPlainText(lines.join('\n'));
    // Appends to Memo1, where the other branch replaces its text. The callers have emptied Memo1
    // before, so both show the file alone. An empty file still appends one blank line here, since
    // splitting an empty text gives one empty part.
    for (const QString& line : Memo2->toPlainText().split('\n')) Memo1->appendPlainText(line);
  } else {
    Memo1->setPlainText(lines.join('\n'));
  }
}

// The common course of the query methods: clear, run, then list the lines or the error file. The
// method returns whether its call succeeded, and lines it adds are shown in that case only. If it
// throws, neither label nor listing is written and Memo1 keeps its visibility.
void TForm1::flagPattern(const std::function<bool(QStringList&)>& method) {
  clearResult();
  QStringList lines;
  if (method(lines)) {
    Label3->setText("Ok");
    addLines(lines);
  } else {
    showErrorFile(false);
  }
  Memo1->show();
}

// Session bar ------------------------------------------------------------

void TForm1::portOrRateChanged() {
  // Any session on the old line ends; the outcome is not shown.
  call("CloseSes_", {S(ComboBox3->currentText()), S(ComboBox4->currentText())});
}

void TForm1::modelChanged() {
  const auto versions = VersionsOf(Trim(S(ComboBox3->currentText())));
  // A model that VersionsOf does not know, such as one still being typed, keeps the versions
  // already listed. The selection goes back to the first row in either case.
  if (!versions.empty()) {
    ComboBox4->clear();
    for (const char* v : versions) ComboBox4->addItem(U(v));
  }
  ComboBox4->setCurrentIndex(ComboBox4->count() > 0 ? 0 : -1);
}

void TForm1::openSession() {
  // Both numbers are converted before anything on the window changes, so a bad port or rate leaves
  // the last result in view under the message. The values are named variables because Arg::ref
  // needs something that outlives the call.
  Value port = IntOfComboText(ComboBox1);
  Value rate = IntOfComboText(ComboBox2);
  Value model = S(ComboBox3->currentText());
  Value version = S(ComboBox4->currentText());
  object();  // without an object nothing below is shown
  Memo1->clear();
  Memo1->appendPlainText(U("Подождите, открывается сеанс работы..."));
  Memo1->show();
  // Without this the waiting text would not appear until the call has returned, when it is
  // replaced anyway.
  repaint();
  const bool ok = IsTrue(call("OpenSes_", {Arg::ref(port), Arg::ref(rate),
                                           Arg::ref(model), Arg::ref(version)}));
  // A false result is reported in words only; the error file is not read here, unlike in the query
  // methods. The operator can get at it through GetLastErrPath_.
  Label3->setText(ok ? "Ok" : "Error");
  Memo1->clear();
  Memo1->appendPlainText(ok ? U("Сеанс работы открыт") : U("Ошибки при открытии сеанса работы"));
  Memo1->show();
}

void TForm1::closeSession() {
  Value model = S(ComboBox3->currentText());
  Value version = S(ComboBox4->currentText());
  Memo1->clear();
  // Works from the model and version selected now, which need not be the ones the session was
  // opened with.
  const bool ok = IsTrue(call("CloseSes_", {Arg::ref(model), Arg::ref(version)}));
  Label3->setText(ok ? "Ok" : "Error");
  Memo1->clear();
  Memo1->appendPlainText(ok ? U("Сеанс работы закрыт") : U("Ошибки при закрытии сеанса работы"));
  Memo1->show();
}

// Method list and query panels -------------------------------------------

void TForm1::showPanel(int index) {
  // All panels lie on the same spot, so they are hidden before one is shown. An index outside the
  // list leaves them all hidden.
  for (QFrame* panel : panels_) panel->hide();
  if (index >= 0 && static_cast<size_t>(index) < panels_.size()) panels_[static_cast<size_t>(index)]->show();
}

void TForm1::panelEntered(QWidget* panel) {
  if (panel == Panel6) {
    // Model 800.02 numbers its articles itself: the article box is off
    // (its text is still sent).
    const bool enabled = !NumbersOwnArticles(S(ComboBox4->currentText()));
    // Evaluated when the focus enters the panel, not when the version changes, so the box keeps
    // its old state until then. The same goes for the captions of the two read-out panels below.
    Edit5->setEnabled(enabled);
    Label12->setEnabled(enabled);
  } else if (panel == Panel7) {
    // Null for a text that is no known model; both flags are then false and the caption falls back
    // to the article.
    const ekvo::ModelRow* model = ekvo::FindModel(Trim(S(ComboBox3->currentText())));
    const bool positions = model != nullptr && model->family == ekvo::Family::Ecr700_01;
    const bool codes = model != nullptr && model->family == ekvo::Family::Ecr800_02;
    Label20->setText(positions ? U("  №пп") : codes ? U("код тов") : U("артикул"));
  } else if (panel == Panel8) {
    const ekvo::ModelRow* model = ekvo::FindModel(Trim(S(ComboBox3->currentText())));
    // Only the 700.01 family gets its own caption here. GetGoods_ has a third one, for the 800.02
    // family.
    const bool positions = model != nullptr && model->family == ekvo::Family::Ecr700_01;
    Label21->setText(positions ? U("  №пп") : U("артикул"));
  }
}

void TForm1::getLastErr() {
  const std::string text = AsText(call("GetLastErr_"), decimalSeparator_);
  Label10->setText(U(text) + U("  -  код завершения последней операции"));
}

void TForm1::getLastErrPath() {
  const std::string path = AsText(call("GetLastErrPath_"), decimalSeparator_);
  Label11->setText(U(PathForLabel(path)));
}

void TForm1::ecrType() {
  flagPattern([this](QStringList& lines) {
    // Starts as a string because the call writes its answer into this variable through the
    // reference. It is read only after success.
    Value modelVers = std::string();
    const bool ok = IsTrue(call("EcrType_", {Arg::ref(modelVers)}));
    if (ok) lines << U(AsText(modelVers, decimalSeparator_));
    return ok;
  });
}

void TForm1::repState() {
  // Shown before the call, so the memo is on view while the call runs and remains so if it throws.
  // flagPattern itself shows it only at the end.
  Memo1->show();
  flagPattern([this](QStringList& lines) {
    Value r501 = false, r502 = false, r503 = false;
    const bool ok = IsTrue(call("RepState_", {Arg::ref(r501), Arg::ref(r502),
                                              Arg::ref(r503)}));
    if (ok) {
      // Pairs each report with a pointer to its flag, so the values are read after the call has
      // filled them. AsInt lets a flag come back as a boolean or as an integer.
      const std::pair<const char*, const Value*> flags[] = {
          {"501", &r501}, {"502", &r502}, {"503", &r503}};
      for (const auto& [report, flag] : flags)
        lines << U(report) + (AsInt(*flag) != 0 ? U(" отчет выдан") : U(" отчет не выдан"));
    }
    return ok;
  });
}

void TForm1::delAllGds() {
  flagPattern([this](QStringList& lines) {
    const bool ok = IsTrue(call("DelAllGds_"));
    if (ok) lines << U("Товары удалены");
    return ok;
  });
}

void TForm1::ecrCommand() {
  // The trimmed text serves for this test only. The command goes to the object as typed, with its
  // leading and trailing blanks.
  if (Trim(S(Edit19->text())).empty()) {
    messageBox(U("Введите клавиатурную команду ЭККА"));
    Edit19->setFocus();
    return;
  }
  flagPattern([this](QStringList& lines) {
    const bool ok = IsTrue(call("EcrCommand_", {S(Edit19->text())}));
    if (ok) lines << U("Команда ЭККА выполнена");
    return ok;
  });
}

void TForm1::getEcrNumber() {
  clearResult();
  // This method returns the number itself and not true or false, so it cannot use flagPattern: an
  // empty text is the sign of failure.
  const std::string number = AsText(call("GetEcrNumber_"), decimalSeparator_);
  if (!number.empty()) {
    Label3->setText("Ok");
    Memo1->appendPlainText(U(number));
  } else {
    showErrorFile(false);
  }
  Memo1->show();
}

void TForm1::getBarLen() {
  Memo1->show();
  flagPattern([this](QStringList& lines) {
    Value codeLen = int32_t{0};
    const bool ok = IsTrue(call("GetBarLen_", {Arg::ref(codeLen)}));
    // 18 is the one length told apart; any other value is listed as the 13-digit code.
    if (ok) lines << (AsInt(codeLen) == 18 ? U("18-разрядный штрих-код") : U("13-разрядный штрих-код"));
    return ok;
  });
}

void TForm1::propertyChosen(int index) {
  if (index < 0) return;
  const PropertyRow* row = MatchProperty(S(ComboBox6->itemText(index)));
  if (row == nullptr) return;
  // Set before the property is read, so the list of methods is shown even when the read fails, and
  // it can tell the operator what to call first.
  Label47->setText(U(row->methods));
  const Value value = object().get(row->name);
  std::string text;
  // The display form comes from the property table, not from the type the object returned. A
  // double in an Integer row is thus shown without its fraction.
  switch (row->format) {
    case ValueFormat::Text:
      text = AsText(value, decimalSeparator_);
      break;
    case ValueFormat::Integer:
      text = std::to_string(AsInt(value));
      break;
    case ValueFormat::Decimal:
      text = FormatDecimal(AsDouble(value), decimalSeparator_);
      break;
    case ValueFormat::Path:
      text = PathForLabel(AsText(value, decimalSeparator_));
      break;
  }
  Label46->setText(U(text));
}

// Goods panels -------------------------------------------------------------

bool TForm1::inputError(QLabel* red, QLineEdit* box, const char* message) {
  // Puts the message beside the button and the cursor in the offending box. The result is always
  // false; the goods handlers discard it and return, so nothing has been sent to the object at
  // that point.
  red->setText(U(message));
  box->setFocus();
  return false;
}

// Writes the zero into the box as well, so the operator sees the value that is sent. A box of
// blanks counts as empty; for " 12 " the result is "12" and the box keeps its blanks.
QString TForm1::takeEmptyAsZero(QLineEdit* box) {
  if (Input(box).empty()) box->setText("0");
  return U(Input(box));
}

// Checks the boxes in order and stops at the first bad one, so one message appears at a time. The
// object is called once all of them have passed.
void TForm1::setGoods() {
  clearResult();
  Label19->clear();
  repaint();
  const auto article = ToInt32(S(takeEmptyAsZero(Edit5)));
  if (!article) return void(inputError(Label19, Edit5, "ошибка в артикуле"));
  const std::string code = S(takeEmptyAsZero(Edit6));
  // The number is parsed as a test only. The code is sent as text, so leading zeros survive, and
  // the test is 64 bits wide because a 13-digit code does not fit in 32.
  if (!ToInt64(code)) return void(inputError(Label19, Edit6, "ошибка в коде товара"));
  const std::string name = Input(Edit3);
  const auto price = ToDecimal(Input(Edit15), decimalSeparator_);
  if (!price) return void(inputError(Label19, Edit15, "ошибка в цене"));
  const auto quantity = ToDecimal(Input(Edit16), decimalSeparator_);
  if (!quantity) return void(inputError(Label19, Edit16, "ошибка в наличии"));
  const auto dep = ToInt32(Input(Edit17));
  if (!dep) return void(inputError(Label19, Edit17, "ошибка в отделе"));
  const auto tax = ToInt32(Input(Edit18));
  if (!tax) return void(inputError(Label19, Edit18, "ошибка в налоговой группе"));

  // The order is the parameter order of SetGoods_. The vector must be complete before the
  // references are taken: adding to it later could move its elements and leave the references
  // dangling.
  std::vector<Value> in = {*article, code, name, *price, *quantity, *dep, *tax,
                                       int32_t{CheckBox1->isChecked() ? 1 : 0}};
  std::vector<Arg> args;
  for (Value& v : in) args.push_back(Arg::ref(v));
  if (IsTrue(call("SetGoods_", std::move(args)))) {
    Label3->setText("Ok");
    Memo1->appendPlainText(U(name));
  } else {
    showErrorFile(false);
  }
  Memo1->show();
}

void TForm1::loadGds700_01() {
  clearResult();
  Label31->clear();
  repaint();
  const auto article = ToInt32(Input(Edit9));
  if (!article) return void(inputError(Label31, Edit9, "ошибка в артикуле"));
  // Sent as it stands, without the number test and the change of empty to 0 that setGoods applies
  // to its code.
  const std::string code = Input(Edit10);
  const std::string name = Input(Edit4);
  const auto price = ToDecimal(Input(Edit11), decimalSeparator_);
  if (!price) return void(inputError(Label31, Edit11, "ошибка в цене"));
  const auto quantity = ToDecimal(Input(Edit12), decimalSeparator_);
  if (!quantity) return void(inputError(Label31, Edit12, "ошибка в наличии"));
  const auto dep = ToInt32(Input(Edit13));
  if (!dep) return void(inputError(Label31, Edit13, "ошибка в отделе"));
  const auto tax = ToInt32(Input(Edit14));
  if (!tax) return void(inputError(Label31, Edit14, "ошибка в налоговой группе"));

  // The eight values of SetGoods_ in the same order, followed by the flag for writing the next
  // article. Check boxes go as integer 1 or 0, not as booleans.
  std::vector<Value> in = {*article, code, name, *price, *quantity, *dep, *tax,
                                       int32_t{CheckBox4->isChecked() ? 1 : 0},
                                       int32_t{CheckBox5->isChecked() ? 1 : 0}};
  std::vector<Arg> args;
  for (Value& v : in) args.push_back(Arg::ref(v));
  if (IsTrue(call("LoadGds700_01_", std::move(args)))) {
    Label3->setText("Ok");
    Memo1->appendPlainText(U(name));
  } else {
    showErrorFile(false);
  }
  Memo1->show();
}

namespace {

// The twelve outputs of a read-out, typed as the window's variables.
std::vector<Value> ReadoutSlots(size_t extraDecimals) {
  std::vector<Value> out = {int32_t{0}, std::string(), std::string(), 0.0, 0.0, int32_t{0},
                                        int32_t{0}, 0.0,           0.0,           0.0, 0.0, int32_t{0}};
  // The extra sums follow the twelve fixed slots: with 4 of them the list has 16 values and the
  // sums stand at 12 to 15, where listReadout looks for them.
  for (size_t i = 0; i < extraDecimals; ++i) out.push_back(0.0);
  return out;
}

}  // namespace

void TForm1::listReadout(const std::vector<Value>& out, bool withDiscounts) {
  // out: article, code, name, price, quantity, dep, tax group, qnt sold,
  // sum sold, qnt paid out, sum paid out, single sale [, four sums]
  const char sep = decimalSeparator_;
  // Indexes without a check, so the caller must supply at least 12 values, and 16 when
  // withDiscounts is set.
  auto dec = [&](size_t i) { return U(FormatDecimal(AsDouble(out[i]), sep)); };
  QStringList lines;
  lines << U(std::to_string(AsInt(out[0])) + "  " + AsText(out[1], sep) + "  " + AsText(out[2], sep));
  lines << U("Цена: ") + dec(3);
  lines << U("Остаток: ") + dec(4);
  lines << U("Отдел  : ") + QString::number(AsInt(out[5]));
  lines << U("Группа : ") + QString::number(AsInt(out[6]));
  lines << (AsInt(out[11]) == 1 ? U("Одиночная") : U("Не одиночная"));
  lines << U("Продано кол-во: ") + dec(7);
  lines << U("Продано на сумму: ") + dec(8);
  lines << U("Выплачено кол-во: ") + dec(9);
  lines << U("Выплачено на сумму: ") + dec(10);
  if (withDiscounts) {
    lines << U("Сумма скидок при продажах: ") + dec(12);
    lines << U("Сумма наценок при продажах: ") + dec(13);
    lines << U("Сумма скидок при выплатах: ") + dec(14);
    lines << U("Сумма наценок при выплатах: ") + dec(15);
  }
  lines << QString(45, '-');
  addLines(lines);
}

void TForm1::getGoods() {
  clearResult();
  Label2->clear();
  repaint();
  // The number is passed on as text and is not checked here, whereas getGoodsDM parses its box and
  // sends an integer.
  runReadout("GetGoods_", S(takeEmptyAsZero(Edit7)), CheckBox2, false);
}

void TForm1::getGoodsDM() {
  clearResult();
  Label5->clear();
  repaint();
  const auto parsed = ToInt32(S(takeEmptyAsZero(Edit8)));
  if (!parsed) return void(inputError(Label5, Edit8, "ошибка в параметре"));
  runReadout("GetGoodsDM_", *parsed, CheckBox3, true);
}

// A read-out call with the number, the "next" flag and the output slots (the
// four discount and mark-up sums too with withDiscounts); its listing or the
// error file.
void TForm1::runReadout(const char* member, Value number, QCheckBox* nextBox, bool withDiscounts) {
  Value next = int32_t{nextBox->isChecked() ? 1 : 0};
  // Twelve slots, or sixteen with the sums. With the number and the flag in front, the call
  // therefore has 14 or 18 arguments, and the object fills the slots in place.
  std::vector<Value> out = ReadoutSlots(withDiscounts ? 4 : 0);
  std::vector<Arg> args = {Arg::ref(number), Arg::ref(next)};
  for (Value& v : out) args.push_back(Arg::ref(v));
  if (IsTrue(call(member, std::move(args)))) {
    Label3->setText("Ok");
    listReadout(out, withDiscounts);
  } else {
    // The listing is built from the slots on success only; after a failure their contents are not
    // looked at.
    showErrorFile(true);
  }
  Memo1->show();
}

void TForm1::artCode700_01() {
  clearResult();
  Label34->clear();
  repaint();
  const auto article = ToInt32(S(takeEmptyAsZero(Edit1)));
  if (!article) return void(inputError(Label34, Edit1, "ошибка в артикуле"));
  const std::string code = S(takeEmptyAsZero(Edit2));
  // Tested against 32 bits, a narrower range than the 64 bits of setGoods, and then sent as text
  // like there.
  if (!ToInt32(code)) return void(inputError(Label34, Edit2, "ошибка в коде товара"));

  Value inArticle = *article;
  Value inCode = code;
  // article, code, name, price, quantity, dep, tax group, qnt sold, sum
  // sold, qnt paid out, sum paid out, four sums, weight, single sale,
  // stock control
  std::vector<Value> out = {int32_t{0}, std::string(), std::string(), 0.0, 0.0, int32_t{0},
                                        int32_t{0}, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0,
                                        int32_t{0}, int32_t{0}, int32_t{0}};
  // Two inputs and 18 outputs, 20 arguments in all, in the order the method expects them.
  std::vector<Arg> args = {Arg::ref(inArticle), Arg::ref(inCode)};
  for (Value& v : out) args.push_back(Arg::ref(v));
  if (IsTrue(call("ArtCode700_01_", std::move(args)))) {
    Label3->setText("Ok");
    // The listing wants single sale at 11 and the four sums at 12..15;
    // weight and stock control are read but not listed.
    std::vector<Value> listed(out.begin(), out.begin() + 11);
    // Moves the single sale flag from 16 to 11. The first eleven values, 0 to 10, already stand
    // where listReadout wants them.
    listed.push_back(out[16]);
    // The end of the range is exclusive, so this takes 11 to 14 and they land on 12 to 15. The
    // result has 16 values, as the listing with discounts requires; 15 (weight) and 17 (stock
    // control) are dropped.
    listed.insert(listed.end(), out.begin() + 11, out.begin() + 15);
    listReadout(listed, true);
  } else {
    showErrorFile(true);
  }
  Memo1->show();
}

}  // namespace ekvodemo

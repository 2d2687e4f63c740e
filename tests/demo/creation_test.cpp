// The object cannot be created through the real automation runtime: no
// session bus, or a bus on which EkvoServer is not registered. The error is
// shown, the window opens with its start selections, and every later call
// fails with the creation error and changes nothing.
#include <QTest>
#include <filesystem>

#include "testkit/private_bus.h"
#include "tests/demo/support.h"

using ekvodemo::TForm1;
using namespace demotest;

class CreationTest : public QObject {
  Q_OBJECT

  PrivateFolder folder_;
  MessageBoxes boxes_;

 private slots:
  void init() { boxes_.texts.clear(); }

  void objectCannotBeCreated_data() {
    QTest::addColumn<bool>("withBus");
    QTest::newRow("no session bus") << false;
    QTest::newRow("server not registered") << true;
  }
  void objectCannotBeCreated() {
    QFETCH(bool, withBus);
    const std::string dir = folder_.path().toStdString() + (withBus ? "/bus" : "/nobus");
    std::filesystem::create_directories(dir);
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString(dir + "/data"));
    std::unique_ptr<ekvotest::PrivateBus> bus;
    if (withBus)
      bus = std::make_unique<ekvotest::PrivateBus>(dir);
    else
      qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString("unix:path=" + dir + "/no-bus-here"));

    TForm1 form(ekvodemo::CreateOleObject);
    QCOMPARE(boxes_.texts.size(), 1);
    const QString error = boxes_.texts[0];
    QVERIFY(!error.isEmpty());
    QVERIFY(!form.hasObject());
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form, demotest::kQtWaitMs));
    QCOMPARE(Text(form, "ComboBox1"), "1");
    QCOMPARE(Text(form, "ComboBox4"), "7208");

    boxes_.texts.clear();
    ChooseMethod(form, 0);
    Click(form, "Button10");
    QCOMPARE(boxes_.texts.size(), 1);
    QVERIFY2(boxes_.texts[0].contains(error), qPrintable(boxes_.texts[0]));
    QCOMPARE(Text(form, "Label10"), "..................................");
    QCOMPARE(Text(form, "Label3"), "");
  }
};

QTEST_MAIN(CreationTest)
#include "creation_test.moc"

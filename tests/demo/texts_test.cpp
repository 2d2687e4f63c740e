// The window's pure pieces: number reading and writing, the separator
// replacement, the path display, the error-file decoding, the version lists
// and the property matching.
#include <QRegularExpression>
#include <QTest>

#include "demo/texts.h"

using namespace ekvodemo;

Q_DECLARE_METATYPE(std::string)

class TextsTest : public QObject {
  Q_OBJECT

 private slots:
  // Each row gives a text and whether the 32-bit and the 64-bit reader accept it. Some texts lie
  // between the two ranges: 2147483648 is one above the 32-bit maximum, so only ToInt64 takes it.
  void integers_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("int32");
    QTest::addColumn<bool>("int64");
    QTest::newRow("plain") << "5001" << true << true;
    QTest::newRow("signs") << "-7" << true << true;
    QTest::newRow("plus") << "+7" << true << true;
    QTest::newRow("int32 max") << "2147483647" << true << true;
    QTest::newRow("int32 max + 1") << "2147483648" << false << true;
    QTest::newRow("12 digits") << "123456789012" << false << true;
    // 2^63, one above the largest signed 64-bit value: both readers must report no value instead
    // of wrapping or clamping.
    QTest::newRow("int64 overflow") << "9223372036854775808" << false << false;
    QTest::newRow("letters") << "12a" << false << false;
    QTest::newRow("inner blank") << "1 2" << false << false;
    QTest::newRow("empty") << "" << false << false;
    QTest::newRow("lone sign") << "-" << false << false;
    QTest::newRow("two signs") << "+-1" << false << false;
    QTest::newRow("decimal") << "1,5" << false << false;
  }
  void integers() {
    QFETCH(QString, text);
    QFETCH(bool, int32);
    QFETCH(bool, int64);
    QCOMPARE(ToInt32(text.toStdString()).has_value(), int32);
    QCOMPARE(ToInt64(text.toStdString()).has_value(), int64);
  }

  // The separator column is the locale's character, yet "," and "." are both read under either
  // setting: "1.11" with ',' still gives 1.11. A second separator makes the text invalid.
  void decimals_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<char>("separator");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<double>("value");
    QTest::newRow("comma, comma locale") << "1,11" << ',' << true << 1.11;
    QTest::newRow("point, comma locale") << "1.11" << ',' << true << 1.11;
    QTest::newRow("comma, point locale") << "1,11" << '.' << true << 1.11;
    QTest::newRow("whole") << "1000" << ',' << true << 1000.0;
    QTest::newRow("negative") << "-0,5" << ',' << true << -0.5;
    QTest::newRow("exponent") << "1E3" << ',' << true << 1000.0;
    QTest::newRow("two separators") << "1,1,1" << ',' << false << 0.0;
    QTest::newRow("letters") << "abc" << ',' << false << 0.0;
    QTest::newRow("empty") << "" << ',' << false << 0.0;
    // Standard parsers such as strtod read "inf" and "nan" as doubles; here both have to be
    // refused.
    QTest::newRow("infinity") << "inf" << ',' << false << 0.0;
    QTest::newRow("not a number") << "nan" << ',' << false << 0.0;
  }
  void decimals() {
    QFETCH(QString, text);
    QFETCH(char, separator);
    QFETCH(bool, ok);
    QFETCH(double, value);
    const auto read = ToDecimal(text.toStdString(), separator);
    QCOMPARE(read.has_value(), ok);
    // Only accepted texts are compared, since dereferencing an empty optional is undefined; the
    // 0.0 of the refused rows is a filler. QCOMPARE on doubles tolerates a tiny relative
    // difference.
    if (ok) QCOMPARE(*read, value);
  }

  // The expected texts have at most 15 significant digits and turn to exponent form at the far
  // ends: 0.001 stays plain while 0.00001 becomes 1E-5, and 1e15, which needs 16 digits, becomes
  // 1E15.
  void formats_data() {
    QTest::addColumn<double>("value");
    QTest::addColumn<char>("separator");
    QTest::addColumn<QString>("text");
    QTest::newRow("price") << 1.11 << ',' << "1,11";
    QTest::newRow("point") << 1.11 << '.' << "1.11";
    QTest::newRow("whole") << 1000.0 << ',' << "1000";
    QTest::newRow("zero") << 0.0 << ',' << "0";
    QTest::newRow("thousandths") << 0.001 << ',' << "0,001";
    QTest::newRow("15 digits") << 123456789012.345 << ',' << "123456789012,345";
    // The double sum is about 0.30000000000000004; rounding to 15 digits removes the tail and
    // leaves "0,3".
    QTest::newRow("beyond 15 digits") << 0.1 + 0.2 << ',' << "0,3";
    QTest::newRow("large") << 1e15 << ',' << "1E15";
    QTest::newRow("small") << 0.00001 << ',' << "1E-5";
    QTest::newRow("negative") << -2.5 << ',' << "-2,5";
  }
  void formats() {
    QFETCH(double, value);
    QFETCH(char, separator);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(FormatDecimal(value, separator)), text);
  }

  void separatorReplacement_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<char>("separator");
    QTest::addColumn<QString>("result");
    QTest::newRow("point to comma") << "1.11" << ',' << "1,11";
    QTest::newRow("comma stays") << "1,11" << ',' << "1,11";
    QTest::newRow("comma to point") << "1,11" << '.' << "1.11";
    // Each "," and "." is replaced with no regard to digit grouping, so "1,000.5" ends up with two
    // decimal separators.
    QTest::newRow("both") << "1,000.5" << ',' << "1,000,5";
    QTest::newRow("none") << "1000" << ',' << "1000";
  }
  void separatorReplacement() {
    QFETCH(QString, text);
    QFETCH(char, separator);
    QFETCH(QString, result);
    QCOMPARE(QString::fromStdString(WithSeparator(text.toStdString(), separator)), result);
  }

  void localeSeparator_data() {
    QTest::addColumn<QByteArray>("locale");
    QTest::addColumn<char>("separator");
    QTest::newRow("ru_RU") << QByteArray("ru_RU.UTF-8") << ',';
    QTest::newRow("uk_UA") << QByteArray("uk_UA.UTF-8") << ',';
    QTest::newRow("en_US") << QByteArray("en_US.UTF-8") << '.';
    QTest::newRow("C") << QByteArray("C") << '.';
    // A locale name the system does not know falls back to the comma, while the "C" locale gives
    // the point.
    QTest::newRow("unknown locale") << QByteArray("xx_XX.UTF-8") << ',';
  }
  void localeSeparator() {
    QFETCH(QByteArray, locale);
    QFETCH(char, separator);
    const QByteArray old = qgetenv("LC_ALL");
    qputenv("LC_ALL", locale);
    // Kept in a local so that LC_ALL goes back before QCOMPARE, which leaves the function on a
    // mismatch. All rows run in one process, so the separator has to follow LC_ALL on each call,
    // not stay at the first answer.
    const char read = DecimalSeparatorOfLocale();
    qputenv("LC_ALL", old);
    QCOMPARE(read, separator);
  }

  void paths_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shown");
    // A blank after each backslash gives a wrapping label a place to break the path.
    QTest::newRow("three parts") << "C:\\A\\B" << "C:\\ A\\ B";
    QTest::newRow("trailing backslash") << "C:\\" << "C:\\ ";
    // After "/" the break is a zero-width space (U+200B): the path looks unchanged, but the string
    // is longer than the original.
    QTest::newRow("slashes wrap invisibly") << "/tmp/x" << QString::fromUtf8("/\u200Btmp/\u200Bx");
    QTest::newRow("no separators") << "file" << "file";
    QTest::newRow("empty") << "" << "";
  }
  void paths() {
    QFETCH(QString, path);
    QFETCH(QString, shown);
    QCOMPARE(QString::fromStdString(PathForLabel(path.toStdString())), shown);
  }

  void errorFile_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QStringList>("lines");
    // "Функция" in Windows-1251
    const QByteArray func("\xD4\xF3\xED\xEA\xF6\xE8\xFF");
    // CR LF counts as one line end, the blank line in the middle is kept, and the end after "ok"
    // starts no further line: three entries, not four.
    QTest::newRow("CR LF lines") << func + " OpenSes\r\n\r\nok\r\n"
                                 << QStringList{QString::fromUtf8("Функция OpenSes"), "", "ok"};
    QTest::newRow("last line without end") << QByteArray("a\r\nb") << QStringList{"a", "b"};
    QTest::newRow("bare LF and CR") << QByteArray("a\nb\rc") << QStringList{"a", "b", "c"};
    QTest::newRow("yo and number sign") << QByteArray("\xA8\xB8\xB9") << QStringList{QString::fromUtf8("Ёё№")};
    // 0x98 has no character in Windows-1251 and comes out as "?". The "z" also ends the hex
    // escape; a hex digit in its place would be read as part of it.
    QTest::newRow("unassigned byte") << QByteArray("a\x98z") << QStringList{"a?z"};
    QTest::newRow("empty file") << QByteArray() << QStringList{};
  }
  void errorFile() {
    QFETCH(QByteArray, bytes);
    QFETCH(QStringList, lines);
    QStringList read;
    for (const std::string& line : Cp1251Lines(std::string(bytes.constData(), bytes.size())))
      read << QString::fromStdString(line);
    QCOMPARE(read, lines);
  }

  // item is an index into PropertyItems(), so these rows also fix the order of that list: an entry
  // inserted in front shifts the indexes after it.
  void properties_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("methods");
    const QString goods = QString::fromUtf8("Методы формирования:  GetGoods_, GetGoodsDM_, ArtCode700_01_");
    QTest::newRow("LastErr") << 0 << "LastErr" << QString::fromUtf8("Методы формирования:  Все методы");
    QTest::newRow("ErrPath") << 1 << "ErrPath" << QString::fromUtf8("Методы формирования:  GetLastErrPath");
    QTest::newRow("Rep503") << 5 << "Rep503" << QString::fromUtf8("Методы формирования:  RepState_");
    QTest::newRow("Artic") << 6 << "Artic" << goods;
    QTest::newRow("Sum_Disburse") << 16 << "Sum_Disburse" << goods;
    QTest::newRow("MrkupSum_Disburse") << 20 << "MrkupSum_Disburse"
                                       << QString::fromUtf8("Методы формирования:  GetGoodsDM_, ArtCode700_01_");
    QTest::newRow("Sale1") << 21 << "Sale1" << goods;
    QTest::newRow("Ctrl_rest") << 23 << "Ctrl_rest" << QString::fromUtf8("Методы формирования:  ArtCode700_01_");
    QTest::newRow("BarLen") << 25 << "BarLen" << QString::fromUtf8("Методы формирования:  OpenSes_, GetBarLen_");
  }
  void properties() {
    QFETCH(int, item);
    QFETCH(QString, name);
    QFETCH(QString, methods);
    const PropertyRow* row = MatchProperty(PropertyItems()[static_cast<size_t>(item)]);
    QVERIFY(row != nullptr);
    QCOMPARE(QString::fromUtf8(row->name), name);
    QCOMPARE(QString::fromUtf8(row->methods), methods);
  }

  void everyPropertyItemHasItsProperty() {
    QCOMPARE(PropertyItems().size(), size_t{26});
    for (const char* item : PropertyItems()) {
      const PropertyRow* row = MatchProperty(item);
      QVERIFY2(row != nullptr, item);
      // The found name has to begin the item, which catches a match further inside the text:
      // "Sum_Disburse" also occurs within "MrkupSum_Disburse", where it must not win.
      QVERIFY2(std::string_view(item).starts_with(row->name), item);
    }
    QVERIFY(MatchProperty("Unknown") == nullptr);
    QVERIFY(MatchProperty("") == nullptr);
  }

  void versionDate() {
    // "2.1, 14.12.2026"
    const QString text = QString::fromStdString(VersionAndDate());
    // Tests the shape only: at least two numeric parts, then a two-digit day and month and a
    // four-digit year. "2.1" and "2.1.3" pass as versions, "2" does not.
    QVERIFY2(QRegularExpression(R"(^\d+\.\d+(\.\d+)*, \d\d\.\d\d\.\d{4}$)").match(text).hasMatch(),
             qPrintable(text));
  }
};

// Runs without an application object, so what is tested here must not need widgets or an event
// loop.
QTEST_APPLESS_MAIN(TextsTest)
#include "texts_test.moc"

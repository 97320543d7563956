/*
 * Runs tables of text and path samples through three free functions, two that turn text into
 * integers and one that swaps a path's extension. Qt Test calls the function with the _data suffix
 * first to fill a table, then calls the slot of the same name once for each row, where QFETCH
 * reads the columns by name. Both number tests pass -1 as the fallback, so refused text shows up
 * as -1. No row depends on another, so cases can be added or moved freely.
 */
#include "platform/Conversions.h"

#include <QTest>

using platform::ChangeFileExt;
using platform::StrToIntDef;
using platform::StrToNonNegativeDef;

class TestConversions : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void strToIntDef_data();
    void strToIntDef();
    void strToNonNegativeDef_data();
    void strToNonNegativeDef();
    void changeFileExt_data();
    void changeFileExt();
};

void TestConversions::strToIntDef_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("expected");
    // Has to equal the -1 that strToIntDef() passes as its fallback, or the refusal rows compare
    // against the wrong number.
    constexpr int def = -1;

    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("decimal") << QByteArray("100") << 100;
    QTest::newRow("leading-zeros-not-octal") << QByteArray("010") << 10;
    QTest::newRow("plus-sign") << QByteArray("+7") << 7;
    QTest::newRow("minus-sign") << QByteArray("-7") << -7;
    // Spaces are skipped only at the front, before a sign or prefix. A tab, a space after the sign
    // or a space at the end makes the whole text invalid.
    QTest::newRow("leading-spaces") << QByteArray("   42") << 42;
    QTest::newRow("spaces-before-sign") << QByteArray("  -42") << -42;
    QTest::newRow("tab-before-digits") << QByteArray("\t42") << def;
    QTest::newRow("trailing-space") << QByteArray("42 ") << def;
    QTest::newRow("space-after-sign") << QByteArray("- 42") << def;
    QTest::newRow("empty") << QByteArray("") << def;
    QTest::newRow("spaces-only") << QByteArray("   ") << def;
    QTest::newRow("sign-alone") << QByteArray("-") << def;
    QTest::newRow("double-sign") << QByteArray("--1") << def;
    QTest::newRow("letters") << QByteArray("abc") << def;
    QTest::newRow("digits-then-letter") << QByteArray("12a") << def;
    QTest::newRow("decimal-point") << QByteArray("1.5") << def;
    QTest::newRow("int-max") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("int-max-plus-one") << QByteArray("2147483648") << def;
    // Written as a subtraction because 2147483648 does not fit an int, so negating that literal
    // would give a wider type.
    QTest::newRow("int-min") << QByteArray("-2147483648") << (-2147483647 - 1);
    QTest::newRow("int-min-minus-one") << QByteArray("-2147483649") << def;
    QTest::newRow("huge-decimal") << QByteArray("99999999999999999999999") << def;
    // Overflow is judged by value, not by length: the zeros add nothing and the result is 42.
    QTest::newRow("many-leading-zeros") << QByteArray("0000000000000000000042") << 42;

    // Five prefixes select hexadecimal: $, x, X, 0x and 0X. A sign goes before the prefix, so -$10
    // is -(1 * 16 + 0) = -16.
    QTest::newRow("dollar-hex") << QByteArray("$10") << 16;
    QTest::newRow("x-hex") << QByteArray("x1F") << 31;
    QTest::newRow("X-hex") << QByteArray("X1f") << 31;
    QTest::newRow("0x-hex") << QByteArray("0x1F") << 31;
    QTest::newRow("0X-hex") << QByteArray("0X1F") << 31;
    QTest::newRow("hex-lower-digits") << QByteArray("$abcdef") << 0xABCDEF;
    QTest::newRow("minus-dollar-hex") << QByteArray("-$10") << -16;
    QTest::newRow("plus-0x-hex") << QByteArray("+0x10") << 16;
    QTest::newRow("spaces-then-hex") << QByteArray("  $10") << 16;
    // A prefix needs at least one digit after it, with or without a sign.
    QTest::newRow("dollar-alone") << QByteArray("$") << def;
    QTest::newRow("0x-alone") << QByteArray("0x") << def;
    QTest::newRow("x-alone") << QByteArray("x") << def;
    QTest::newRow("sign-and-prefix-alone") << QByteArray("-0x") << def;
    QTest::newRow("bad-hex-digit") << QByteArray("$1G") << def;
    QTest::newRow("double-prefix") << QByteArray("0x$1") << def;
    QTest::newRow("hex-7FFFFFFF") << QByteArray("$7FFFFFFF") << 2147483647;
    // Hexadecimal text may fill all 32 bits and is read as two's complement: 2147483648 -
    // 4294967296 = -2147483648. The same value in decimal is refused above.
    QTest::newRow("hex-80000000-is-negative") << QByteArray("$80000000") << (-2147483647 - 1);
    QTest::newRow("hex-FFFFFFFF-is-minus-one") << QByteArray("$FFFFFFFF") << -1;
    // 2^32 needs a 33rd bit, so it is out of range even as a bit pattern. The next row has ten
    // digits but only two significant ones, and gives 16 + 15 = 31.
    QTest::newRow("hex-nine-digits") << QByteArray("$100000000") << def;
    QTest::newRow("hex-leading-zeros-not-counted") << QByteArray("$000000001F") << 31;
    QTest::newRow("hex-trailing-space") << QByteArray("$10 ") << def;
    // The explicit length keeps all three bytes; without it the array would end at the NUL and
    // hold a valid "1". The literal is split so that the 2 is not absorbed into the octal escape.
    QTest::newRow("nul-inside") << QByteArray("1\0" "2", 3) << def;
    QTest::newRow("non-ascii-digit") << QByteArray("\xd9\xa3") << def;
}

void TestConversions::strToIntDef()
{
    QFETCH(QByteArray, text);
    QFETCH(int, expected);
    // The view is built from pointer and size, so an embedded NUL reaches the parser instead of
    // ending the text early.
    QCOMPARE(StrToIntDef(std::string_view(text.constData(), static_cast<std::size_t>(text.size())), -1),
             expected);
}

void TestConversions::strToNonNegativeDef_data()
{
    // The range of block numbers: every block whose byte offset fits a signed 64-bit offset.
    constexpr qint64 maximum = 18014398509481983; // (2^63 - 1) / 512, hexadecimal 3FFFFFFFFFFFFF
    constexpr qint64 def = -1;
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("zero") << QByteArray("0") << qint64(0);
    // The sign alone does not cause refusal; the value does, and minus zero is still zero.
    QTest::newRow("minus-zero") << QByteArray("-0") << qint64(0);
    QTest::newRow("spaces-plus") << QByteArray("  +12") << qint64(12);
    QTest::newRow("2^31-1") << QByteArray("2147483647") << qint64(2147483647);
    QTest::newRow("2^31") << QByteArray("2147483648") << qint64(2147483648);
    QTest::newRow("2^32-1") << QByteArray("4294967295") << qint64(4294967295);
    QTest::newRow("2^32") << QByteArray("4294967296") << qint64(4294967296);
    // Here hexadecimal is a plain magnitude: $80000000 stays 2147483648, whereas StrToIntDef turns
    // it negative.
    QTest::newRow("hex-2^31-not-negative") << QByteArray("$80000000") << qint64(2147483648);
    QTest::newRow("hex-2^32") << QByteArray("0x100000000") << qint64(4294967296);
    // The limit is inclusive. It equals 2^54 - 1, and the rows one higher, in decimal and in
    // hexadecimal, fall back to -1.
    QTest::newRow("limit") << QByteArray("18014398509481983") << maximum;
    QTest::newRow("limit-hex-14-digits") << QByteArray("x3FFFFFFFFFFFFF") << maximum;
    QTest::newRow("limit-hex-leading-zeros") << QByteArray("$00003fffffffffffff") << maximum;
    QTest::newRow("limit-plus-one") << QByteArray("18014398509481984") << def;
    QTest::newRow("hex-limit-plus-one") << QByteArray("$40000000000000") << def;
    QTest::newRow("hex-16-digits-all-ones") << QByteArray("$FFFFFFFFFFFFFFFF") << def;
    QTest::newRow("hex-17-digits") << QByteArray("$10000000000000000") << def;
    QTest::newRow("int64-max") << QByteArray("9223372036854775807") << def;
    // A 64-bit accumulator that wrapped would end at 0, which is within range, so this row tells a
    // detected overflow from a silent one.
    QTest::newRow("2^64-wraps-to-nothing") << QByteArray("18446744073709551616") << def;
    QTest::newRow("forty-digits") << QByteArray("1234567890123456789012345678901234567890") << def;
    QTest::newRow("negative") << QByteArray("-1") << def;
    QTest::newRow("negative-hex") << QByteArray("-$10") << def;
    QTest::newRow("negative-2^31") << QByteArray("-2147483648") << def;
    QTest::newRow("trailing-space") << QByteArray("5 ") << def;
    QTest::newRow("tab-before") << QByteArray("\t5") << def;
    QTest::newRow("empty") << QByteArray("") << def;
    QTest::newRow("prefix-alone") << QByteArray("0x") << def;
}

void TestConversions::strToNonNegativeDef()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, expected);
    // The limit and fallback are repeated by value and must change together with maximum and def
    // in the table.
    QCOMPARE(StrToNonNegativeDef(std::string_view(text.constData(), static_cast<std::size_t>(text.size())),
                                 18014398509481983, -1),
             expected);
}

void TestConversions::changeFileExt_data()
{
    // Columns are QString because Qt Test converts the plain literals streamed into the rows to
    // that type; the test converts to std::string only for the call.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("extension");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no-extension") << "/opt/tool/morvane" << ".ini" << "/opt/tool/morvane.ini";
    QTest::newRow("replaces-extension") << "/opt/tool/morvane.bin" << ".log" << "/opt/tool/morvane.log";
    QTest::newRow("last-dot-only") << "/a/b.tar.gz" << ".ini" << "/a/b.tar.ini";
    // The dot must be looked for after the last slash. Cutting at the last dot of the whole path
    // would give /opt/my.ini.
    QTest::newRow("dot-in-folder") << "/opt/my.tools/morvane" << ".ini" << "/opt/my.tools/morvane.ini";
    QTest::newRow("relative") << "morvane" << ".log" << "morvane.log";
}

void TestConversions::changeFileExt()
{
    QFETCH(QString, path);
    QFETCH(QString, extension);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(ChangeFileExt(path.toStdString(), extension.toStdString())),
             expected);
}

// Supplies a main() without a GUI application, so no display is needed. The .moc include after it
// is required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestConversions)
#include "tst_conversions.moc"

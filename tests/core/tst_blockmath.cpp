/*
 * Checks block arithmetic and the texts made of bytes, selections and sizes against fixed rows,
 * and the copy forms against what hexdump and xxd print for the same bytes, so both tools must be
 * installed. A test fed by rows has a partner of the same name ending in _data, which Qt Test
 * calls first; QFETCH then takes the values of the current row by column name.
 */
#include "core/BlockMath.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <limits>

using namespace blockmath;

namespace {

// Byte i of the test block is i, so each cell names itself.
Block countingBlock()
{
    Block block{};
    // The cast keeps the low eight bits, so the values start again at 0 from cell 256. The rows
    // below pick cells under 256, where value and index agree, apart from the strays outside the
    // block.
    for (int i = 0; i < BlockSize; ++i)
        block[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return block;
}

} // namespace

class TestBlockMath : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lastBlock_data();
    void lastBlock();
    void selectionTexts_data();
    void selectionTexts();
    void byteDescriptions_data();
    void byteDescriptions();
    void sizeDescription();
    void sizesInIecUnits_data();
    void sizesInIecUnits();
    void copyFormsAsTheToolsPrint_data();
    void copyFormsAsTheToolsPrint();
};

void TestBlockMath::lastBlock_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("last");
    QTest::newRow("empty") << qint64(0) << qint64(-1);
    QTest::newRow("one-byte") << qint64(1) << qint64(0);
    QTest::newRow("shorter-than-a-block") << qint64(511) << qint64(0);
    QTest::newRow("one-block") << qint64(512) << qint64(0);
    QTest::newRow("one-byte-more") << qint64(513) << qint64(1);
    // These are 20580 bytes; the last of them, at offset 20579, lies in block 40.
    QTest::newRow("partial-tail") << qint64(40 * 512 + 100) << qint64(40);
    QTest::newRow("4-TiB") << (qint64(4) << 40) << (qint64(8589934591));
    // The last byte is at offset 2^63 - 2, and dividing by 512 gives 2^54 - 1. Rounding the size
    // up by adding 511 first would overflow here.
    QTest::newRow("largest-offset") << qint64(INT64_MAX) << qint64(18014398509481983);
    QTest::newRow("negative") << qint64(-512) << qint64(-1);
}

void TestBlockMath::lastBlock()
{
    QFETCH(qint64, size);
    QFETCH(qint64, last);
    QCOMPARE(blockmath::lastBlock(size), last);
}

void TestBlockMath::selectionTexts_data()
{
    QTest::addColumn<std::vector<int>>("cells");
    QTest::addColumn<QByteArray>("hex");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("nothing") << std::vector<int>{} << QByteArray() << QByteArray();
    QTest::newRow("one-cell") << std::vector<int>{0x41} << QByteArray("41") << QByteArray("A");
    QTest::newRow("row-part-in-any-order")
        << std::vector<int>{0x43, 0x41, 0x42} << QByteArray("41 42 43") << QByteArray("ABC");
    // Rows are 16 cells wide: 0x5F is the last cell of one and 0x60 the first of the next, so a
    // line break stands between them in both forms.
    QTest::newRow("two-rows")
        << std::vector<int>{0x5F, 0x60, 0x61} << QByteArray("5F\n60 61") << QByteArray("_\n`a");
    // 0x20 and 0x7E are the first and last printable ASCII codes; 0x1F and 0x7F, just outside
    // them, become dots, as does 0xFF.
    QTest::newRow("not-printable-as-dots")
        << std::vector<int>{0x00, 0x1F, 0x20, 0x7E, 0x7F, 0xFF}
        << QByteArray("00 1F\n20\n7E 7F\nFF") << QByteArray("..\n \n~.\n.");
    QTest::newRow("duplicates-and-strays-dropped")
        << std::vector<int>{0x30, 0x30, -1, 512, 0x31} << QByteArray("30 31") << QByteArray("01");
}

void TestBlockMath::selectionTexts()
{
    QFETCH(std::vector<int>, cells);
    QFETCH(QByteArray, hex);
    QFETCH(QByteArray, text);
    const Block block = countingBlock();
    QCOMPARE(QByteArray::fromStdString(selectionAsHex(block, cells)), hex);
    QCOMPARE(QByteArray::fromStdString(selectionAsText(block, cells)), text);
}

void TestBlockMath::byteDescriptions_data()
{
    QTest::addColumn<qint64>("block");
    QTest::addColumn<int>("index");
    QTest::addColumn<int>("value");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("first-byte") << qint64(0) << 0 << 0
                                << QByteArray("Offset 0 (0x0)\nByte 00 hex, 0 decimal, not printable");
    QTest::newRow("letter") << qint64(2) << 1 << int('M')
                            << QByteArray("Offset 1025 (0x401)\nByte 4D hex, 77 decimal, 'M'");
    // 8589934591 * 512 + 511 is 2^42 - 1, which 32-bit arithmetic would cut short.
    QTest::newRow("past-4-GiB") << qint64(8589934591) << 511 << 0xFF
                                << QByteArray("Offset 4398046511103 (0x3FFFFFFFFFF)\n"
                                              "Byte FF hex, 255 decimal, not printable");
    // (2^54 - 1) * 512 + 511 is 2^63 - 1, the largest offset a signed 64-bit number holds. The
    // space counts as printable.
    QTest::newRow("last-offset") << qint64(18014398509481983) << 511 << int(' ')
                                 << QByteArray("Offset 9223372036854775807 (0x7FFFFFFFFFFFFFFF)\n"
                                               "Byte 20 hex, 32 decimal, ' '");
}

void TestBlockMath::byteDescriptions()
{
    QFETCH(qint64, block);
    QFETCH(int, index);
    QFETCH(int, value);
    QFETCH(QByteArray, expected);
    QCOMPARE(QByteArray::fromStdString(describeByte(block, index, static_cast<std::uint8_t>(value))),
             expected);
}

void TestBlockMath::sizeDescription()
{
    // Only whole blocks are counted: 20580 / 512 gives 40, and the 100 bytes over show up in the
    // byte count alone.
    QCOMPARE(QByteArray::fromStdString(describeSize(40 * 512 + 100)),
             QByteArray("40 blocks of 512 bytes (20580 bytes)"));
    QCOMPARE(QByteArray::fromStdString(describeSize(qint64(4) << 40)),
             QByteArray("8589934592 blocks of 512 bytes (4398046511104 bytes)"));
}

void TestBlockMath::sizesInIecUnits_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("exact");
    QTest::newRow("none") << qint64{0} << "0 bytes" << "0 bytes";
    QTest::newRow("one") << qint64{1} << "1 byte" << "1 byte";
    QTest::newRow("a block") << qint64{512} << "512 bytes" << "512 bytes";
    QTest::newRow("a KiB") << qint64{1024} << "1 KiB" << "1 KiB";
    // The byte count is added where the size is no whole number of the unit, even when one decimal
    // gives it exactly, as 4608 / 1024 = 4.5 does.
    QTest::newRow("nine blocks") << qint64{4608} << "4.5 KiB" << "4.5 KiB (4,608 bytes)";
    QTest::newRow("40 MiB") << qint64{41943040} << "40 MiB" << "40 MiB";
    QTest::newRow("42 million") << qint64{42000000} << "40.1 MiB" << "40.1 MiB (42,000,000 bytes)";
    // One byte short of 1024 MiB rounds up to 1024 MiB, so the text has to step up to the next
    // unit.
    QTest::newRow("just under a GiB") << qint64{(1 << 30) - 1} << "1 GiB" << "1 GiB (1,073,741,823 bytes)";
    QTest::newRow("16 TiB") << qint64{16} * (qint64{1} << 40) << "16 TiB" << "16 TiB";
    QTest::newRow("the largest") << std::numeric_limits<qint64>::max() << "8 EiB" << "8 EiB (9,223,372,036,854,775,807 bytes)";
}

void TestBlockMath::sizesInIecUnits()
{
    QFETCH(qint64, bytes);
    QFETCH(QString, text);
    QFETCH(QString, exact);
    QCOMPARE(QString::fromStdString(blockmath::sizeText(bytes)), text);
    // The exact form is asked for by `true`. The check after it wants a decimal even on round
    // figures, 40 MiB becoming 40.0 MiB; sizes under 1024 are left out of it, being told in bytes.
    QCOMPARE(QString::fromStdString(blockmath::sizeText(bytes, true)), exact);
    // Figures that change as they are watched keep their decimal.
    if (bytes >= 1024 && !text.contains(QLatin1Char('.')))
        QCOMPARE(QString::fromStdString(blockmath::sizeText(bytes, false, blockmath::Decimals::Always)),
                 text.replace(QLatin1Char(' '), QStringLiteral(".0 ")));
}

void TestBlockMath::copyFormsAsTheToolsPrint_data()
{
    // Bytes of a selection and where they begin in the volume.
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<qint64>("offset");
    QByteArray mixed;
    // 37 is odd, so the 100 values, taken modulo 256, are all different and mix printable bytes
    // with others.
    for (int i = 0; i < 100; ++i)
        mixed.append(static_cast<char>(i * 37 + 5));
    QTest::newRow("one byte") << QByteArray("A") << qint64(0);
    QTest::newRow("a line") << QByteArray("0123456789abcdef") << qint64(16);
    QTest::newRow("a line and one") << QByteArray("0123456789abcdefg") << qint64(3);
    QTest::newRow("mixed, unaligned") << mixed << qint64(1000003);
    // Four equal lines of zeros follow one another: hexdump -C prints the first and a single
    // asterisk for the other three, and hexDumpC has to do the same.
    QTest::newRow("repeated lines") << (QByteArray(16, 'x') + QByteArray(64, '\0') + QByteArray("end")) << qint64(512);
}

void TestBlockMath::copyFormsAsTheToolsPrint()
{
    // The same bytes given to hexdump and xxd: a file that holds them at `offset`.
    QFETCH(QByteArray, bytes);
    QFETCH(qint64, offset);
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral("bytes")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Seeking past the end of the empty file leaves zeros before `offset`. hexdump skips them with
    // -s but still prints offsets counted from the start of the file.
    QVERIFY(file.seek(offset));
    file.write(bytes);
    file.close();
    const std::vector<std::uint8_t> v(bytes.begin(), bytes.end());
    auto output = [&](const QString& program, const QStringList& arguments) {
        QProcess p;
        // Run in the directory itself, the tools get the bare name of the file, from which xxd -i
        // makes the name of its array.
        p.setWorkingDirectory(dir.path());
        p.start(program, arguments);
        p.waitForFinished(10000);
        return QString::fromLatin1(p.readAllStandardOutput());
    };
    QCOMPARE(QString::fromStdString(blockmath::hexDumpC(v, offset)),
             output(QStringLiteral("hexdump"), {QStringLiteral("-C"), QStringLiteral("-s"), QString::number(offset),
                                                QStringLiteral("-n"), QString::number(bytes.size()), QStringLiteral("bytes")}));
    // xxd reads the whole file: one that holds only the bytes.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
    file.close();
    QCOMPARE(QString::fromStdString(blockmath::cArray(v, "bytes")), output(QStringLiteral("xxd"), {QStringLiteral("-i"), QStringLiteral("bytes")}));
}

QTEST_GUILESS_MAIN(TestBlockMath)
#include "tst_blockmath.moc"

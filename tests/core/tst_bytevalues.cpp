// The inspector's values: a table of byte patterns and what they read as, and real cases from
// images made by the tools: a GPT entry written by sgdisk (the "EFI System" type GUID and the
// partition's first LBA) and a FAT directory entry written by mcopy for a file whose time
// touch -d set.
#include "core/ByteValues.h"
#include "support/DiskImages.h"
#include "support/Fixtures.h"

#include <QTemporaryDir>
#include <QTest>

#include <map>

namespace {

// The values of `bytes`, by name.
std::map<QString, QString> valuesOf(const QByteArray& bytes, const std::string& missing = {})
{
    // Keyed by name, so a test picks one reading without depending on the order inspect() returns
    // them in. The callers use at(), which throws for a name that is absent.
    std::map<QString, QString> values;
    // QByteArray holds plain char, so the cast only changes the type the bytes are seen as. The
    // size goes along because the data may be shorter than some readings need.
    for (const inspector::Value& value :
         inspector::inspect(reinterpret_cast<const std::uint8_t*>(bytes.constData()), static_cast<int>(bytes.size()), missing))
        values[QString::fromStdString(value.name)] = QString::fromStdString(value.text);
    return values;
}

} // namespace

class TestByteValues : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void readsBytes_data();
    void readsBytes();
    void gptEntryMadeBySgdisk();
    void fatEntryMadeByMcopy();
};

// Each row gives the bytes from the cursor on, the name of one reading and the exact text it must
// have. A row may hold more bytes than its reading uses: the 16 of `counting` serve the 2-, 4- and
// 8-byte integers alike.
void TestByteValues::readsBytes_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("text");
    const QByteArray counting = QByteArray::fromHex("0102030405060708090A0B0C0D0E0F10");
    QTest::newRow("bits") << QByteArray::fromHex("A5") << "Binary" << "1010 0101";
    QTest::newRow("uint8") << QByteArray::fromHex("FE") << "UInt8" << "254";
    QTest::newRow("int8") << QByteArray::fromHex("FE") << "Int8" << "-2";
    // The first two bytes are 01 02: little-endian they make 0x0201, which is 513, and big-endian
    // 0x0102, which is 258.
    QTest::newRow("uint16 le") << counting << "UInt16 (LE)" << "513";
    QTest::newRow("uint16 be") << counting << "UInt16 (BE)" << "258";
    QTest::newRow("int16 le") << QByteArray::fromHex("FEFF") << "Int16 (LE)" << "-2";
    QTest::newRow("int32 be") << QByteArray::fromHex("FFFFFFFE") << "Int32 (BE)" << "-2";
    QTest::newRow("uint32 le") << counting << "UInt32 (LE)" << "67305985";
    QTest::newRow("uint64 le") << counting << "UInt64 (LE)" << "578437695752307201";
    QTest::newRow("uint64 be max") << QByteArray(8, '\xFF') << "UInt64 (BE)" << "18446744073709551615";
    // The 80 is the last and so the highest byte. It sets only the sign bit, which is the smallest
    // 64-bit value.
    QTest::newRow("int64 le min") << QByteArray::fromHex("0000000000000080") << "Int64 (LE)" << "-9223372036854775808";
    // Little-endian 0x3FC00000: the exponent field is 127, so the power is 0, and the top fraction
    // bit adds a half, giving 1.5.
    QTest::newRow("float32") << QByteArray::fromHex("0000C03F") << "Float32 (LE)" << "1.5";
    QTest::newRow("float64") << QByteArray::fromHex("182D4454FB210940") << "Float64 (LE)" << "3.141592653589793";
    QTest::newRow("float32 nan") << QByteArray::fromHex("0000C07F") << "Float32 (LE)" << "NaN";
    // Little-endian 0x65F5E100 is 1710612736 seconds, or 19798 whole days and 65536 seconds, hence
    // 18:12:16.
    QTest::newRow("unix 32") << QByteArray::fromHex("00E1F565") << "Unix time (32-bit)" << "2024-03-16 18:12:16 UTC";
    // The 32-bit time is read as signed, so all ones is -1 and not a date in 2106.
    QTest::newRow("unix 32 before 1970") << QByteArray::fromHex("FFFFFFFF") << "Unix time (32-bit)"
                                         << "not a plausible time (-1 s from 1970 is in the year 1969)";
    QTest::newRow("unix 64 wild") << QByteArray::fromHex("FFFFFFFFFFFFFF7F") << "Unix time (64-bit)"
                                  << "not a plausible time (9223372036854775807 s from 1970)";
    // The same instant as the "unix 32" row, counted in units of 100 ns from 1601, so the two rows
    // check each other's epoch.
    QTest::newRow("filetime") << QByteArray::fromHex("0000057ACD77DA01") << "Windows FILETIME" << "2024-03-16 18:12:16 UTC";
    QTest::newRow("filetime unset") << QByteArray(8, '\0') << "Windows FILETIME" << "not set (0)";
    // The time word comes first: 0x6D9A holds hour 13, minute 44 and 26 two-second steps, which is
    // 52 seconds. The date word 0x5870 holds year 44 from 1980, month 3 and day 16.
    QTest::newRow("dos") << QByteArray::fromHex("9A6D7058") << "DOS date and time" << "2024-03-16 13:44:52";
    // All ones would be month 15 and hour 31, which no calendar has.
    QTest::newRow("dos invalid") << QByteArray::fromHex("FFFFFFFF") << "DOS date and time" << "not a DOS date and time";
    // The first three fields are stored little-endian, so 28 73 2A C1 reads C12A7328. The last
    // eight bytes are shown in stored order.
    QTest::newRow("guid") << QByteArray::fromHex("28732AC11FF8D211BA4B00A0C93EC93B") << "GUID"
                          << "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
    QTest::newRow("ascii") << QByteArray("A") << "ASCII" << "U+0041 'A'";
    QTest::newRow("ascii control") << QByteArray::fromHex("0A") << "ASCII" << "U+000A (a control character)";
    QTest::newRow("not ascii") << QByteArray::fromHex("E9") << "ASCII" << "not ASCII (0xE9)";
    QTest::newRow("utf-8") << QByteArray::fromHex("E282AC") << "UTF-8" << QString::fromUtf8("U+20AC '\u20ac'");
    QTest::newRow("utf-8 continuation") << QByteArray::fromHex("82AC") << "UTF-8" << "not UTF-8 here (a byte inside a character)";
    // C0 81 would decode to U+0001, which has a one-byte form. UTF-8 forbids the longer one.
    QTest::newRow("utf-8 overlong") << QByteArray::fromHex("C081") << "UTF-8" << "not UTF-8";
    QTest::newRow("utf-16le") << QByteArray::fromHex("2D4E") << "UTF-16LE" << QString::fromUtf8("U+4E2D '\u4e2d'");
    // The units are D83D and DE00: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    QTest::newRow("utf-16le pair") << QByteArray::fromHex("3DD800DE") << "UTF-16LE" << QString::fromUtf8("U+1F600 '\U0001F600'");
    QTest::newRow("utf-16le low half") << QByteArray::fromHex("00DE") << "UTF-16LE"
                                       << "not a character here (the second half of a pair)";
    // Near the end of the volume: never bytes that are not there.
    QTest::newRow("too short") << QByteArray::fromHex("0102") << "UInt32 (LE)" << "the volume ends before its 4 bytes";
    QTest::newRow("too short for a guid") << counting.left(15) << "GUID" << "the volume ends before its 16 bytes";
}

// Looks the row's name up in the values of its bytes and compares the text. Rows under 16 bytes
// are inspected a second time with a reason given: a GUID needs 16, so its value must then be that
// reason instead of the usual text about the end of the volume.
void TestByteValues::readsBytes()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, name);
    QFETCH(QString, text);
    const auto values = valuesOf(bytes);
    // Checked before at(), so that a name that is not there fails with that name and does not
    // throw.
    QVERIFY2(values.count(name), qPrintable(name));
    QCOMPARE(values.at(name), text);
    // Why the bytes are missing, when it is known, is what the values that need them say.
    if (bytes.size() < 16)
        QCOMPARE(valuesOf(bytes, "block 41 cannot be read: Input/output error").at(QStringLiteral("GUID")),
                 QStringLiteral("block 41 cannot be read: Input/output error"));
}

void TestByteValues::gptEntryMadeBySgdisk()
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("gpt.img"));
    // Creates an empty file, which the static QFile::resize needs to exist. The temporary QFile
    // closes it at the end of the statement, before sgdisk opens it by name.
    QVERIFY(QFile(image).open(QIODevice::WriteOnly));
    QVERIFY(QFile::resize(image, 8 << 20));
    // Sector 4096 is a multiple of sgdisk's usual 2048-sector alignment, so the start is not moved
    // and can be compared exactly.
    const QString error = diskimages::run(QStringLiteral("sgdisk"), {QStringLiteral("-n"), QStringLiteral("1:4096:+2M"),
                                                                      QStringLiteral("-t"), QStringLiteral("1:ef00"), image});
    if (!error.isEmpty())
        QSKIP(qPrintable(error));
    // The first entry of the table, in block 2.
    const QByteArray entry = readFile(image).mid(2 * 512, 128);
    QCOMPARE(valuesOf(entry).at(QStringLiteral("GUID")), QStringLiteral("C12A7328-F81F-11D2-BA4B-00A0C93EC93B"));
    // The type GUID and the partition's own GUID take 16 bytes each, so the first LBA starts at
    // 32.
    QCOMPARE(valuesOf(entry.mid(32)).at(QStringLiteral("UInt64 (LE)")), QStringLiteral("4096"));
}

void TestByteValues::fatEntryMadeByMcopy()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("DATED.TXT"));
    QVERIFY(writeFile(file, "dated\n"));
    // The seconds are even on purpose to the format: FAT stores them in steps of two, so an odd
    // value could not come back unchanged. Each later tool runs only while `error` is still empty,
    // so the first failure is the one the skip reports.
    QString error = diskimages::run(QStringLiteral("touch"), {QStringLiteral("-d"), QStringLiteral("2023-07-14 09:26:42"), file});
    const QString image = dir.filePath(QStringLiteral("fat.img"));
    if (error.isEmpty())
        error = diskimages::run(QStringLiteral("mkfs.vfat"), {QStringLiteral("-C"), image, QStringLiteral("1024")});
    // With -m mcopy keeps the file's modification time. Without it the entry would get the time of
    // the copy.
    if (error.isEmpty())
        error = diskimages::run(QStringLiteral("mcopy"), {QStringLiteral("-m"), QStringLiteral("-i"), image, file, QStringLiteral("::/")});
    if (!error.isEmpty())
        QSKIP(qPrintable(error));
    // The directory entry begins with the 8.3 name; its write time and date are at 22.
    const QByteArray bytes = readFile(image);
    // On disk the name is padded with spaces to eight characters and the extension follows without
    // a dot. The file's content is in lower case, so it cannot match in place of the entry.
    const qsizetype entry = bytes.indexOf("DATED   TXT");
    QVERIFY(entry > 0);
    // The first four bytes here are the time word and the date word. For this time they are 0x4B55
    // (9, 26, 21 steps of two seconds) and 0x56EE (43 years from 1980, month 7, day 14).
    QCOMPARE(valuesOf(bytes.mid(entry + 22, 16)).at(QStringLiteral("DOS date and time")), QStringLiteral("2023-07-14 09:26:42"));
}

QTEST_APPLESS_MAIN(TestByteValues)
#include "tst_bytevalues.moc"

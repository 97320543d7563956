// Go ▸ Next data block and Previous data block through the window's model and a real reader:
// the block found is the one a scan of the file in Python finds, in a dense file with runs of
// zeros and in sparse files whose holes the reader passes over without reading.
#include "support/Sessions.h"
#include "support/SlowDisk.h"
#include "volume/Session.h"
#include "volume/nextdata/NextData.h"

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <optional>
#include <vector>

namespace {

// Makes the three images in the current folder and prints, for each, the blocks that hold a
// byte other than 0, found by reading only what the file stores (its holes read as zeros).
const char* const MakeAndScan = R"(
import os, random
random.seed(5)
with open('dense', 'wb') as f:
    data = bytearray(random.randrange(1, 256) for _ in range(8192 * 512))
    for first, end in ((0, 10), (100, 7000), (8000, 8192)):
        data[first * 512:end * 512] = bytes((end - first) * 512)
    data[6000 * 512 + 511] = 1
    f.write(data)
with open('sparse', 'wb') as f:
    f.truncate(1 << 30)
    f.seek((300 << 20) + 1234); f.write(b'\x01')
    f.seek(700 << 20); f.write(b'\xff' * 4096)
    f.seek((1 << 30) - 8); f.write(b'12345678')
with open('huge', 'wb') as f:
    f.truncate(64 << 30)
    f.seek((40 << 30) + 77); f.write(b'\x07')
for name in ('dense', 'sparse', 'huge'):
    fd = os.open(name, os.O_RDONLY)
    size = os.fstat(fd).st_size
    found = []
    at = 0
    while at < size:
        try:
            data = os.lseek(fd, at, os.SEEK_DATA)
        except OSError:
            break
        hole = os.lseek(fd, data, os.SEEK_HOLE)
        start = data // 512 * 512
        os.lseek(fd, start, os.SEEK_SET)
        stored = os.read(fd, hole - start)
        for i in range(0, len(stored), 512):
            if stored[i:i + 512].count(0) != len(stored[i:i + 512]):
                found.append(start // 512 + i // 512)
        at = hole
    os.close(fd)
    print(name, size // 512, ' '.join(map(str, found)))
)";

} // namespace

class TestNextData : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void findsWhatTheScanFinds_data();
    void findsWhatTheScanFinds();
    void readsAllWhereHolesAreNotKnown();

private:
    QTemporaryDir folder;
    QMap<QString, std::vector<qint64>> dataBlocks; // by image
    QMap<QString, qint64> blocks;
};

void TestNextData::initTestCase()
{
    QVERIFY(folder.isValid());
    QProcess python;
    python.setWorkingDirectory(folder.path());
    python.start(QStringLiteral("python3"), {QStringLiteral("-c"), QString::fromLatin1(MakeAndScan)});
    QVERIFY(python.waitForFinished(120000));
    QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        if (words.size() < 2)
            continue;
        const QString name = QString::fromLatin1(words[0]);
        blocks[name] = words[1].toLongLong();
        for (qsizetype i = 2; i < words.size(); ++i)
            if (!words[i].isEmpty())
                dataBlocks[name].push_back(words[i].toLongLong());
    }
    QCOMPARE(dataBlocks.size(), 3);
    QCOMPARE(dataBlocks[QStringLiteral("huge")], std::vector<qint64>{(40LL << 30) / 512});
}

void TestNextData::findsWhatTheScanFinds_data()
{
    QTest::addColumn<QString>("image");
    QTest::addColumn<qint64>("from");
    QTest::addColumn<bool>("forward");
    const auto row = [](const char* name, const char* image, qint64 from, bool forward) {
        QTest::newRow(name) << QString::fromLatin1(image) << from << forward;
    };
    // dense: data in blocks 10 to 99, 6000 (its last byte alone), 7000 to 7999.
    row("dense, after the zeros at its start", "dense", 0, true);
    row("dense, over 5,900 blocks of zeros", "dense", 99, true);
    row("dense, a block with one byte of data", "dense", 5999, true);
    row("dense, after the one byte", "dense", 6000, true);
    row("dense, nothing after the last", "dense", 7999, true);
    row("dense, back from its last block", "dense", 8191, false);
    row("dense, back to the one byte", "dense", 7000, false);
    row("dense, back over the zeros", "dense", 6000, false);
    row("dense, nothing before the first", "dense", 10, false);
    // sparse: one byte at 300 MiB + 1234, 4 KiB at 700 MiB, 8 bytes at its end.
    row("sparse, over the first hole", "sparse", 0, true);
    row("sparse, between the holes", "sparse", 614402, true);
    row("sparse, to its last block", "sparse", 1433607, true);
    row("sparse, back from its last block", "sparse", 2097151, false);
    row("sparse, back over a hole", "sparse", 1433600, false);
    row("sparse, nothing before the first", "sparse", 614402, false);
    // huge: 64 GiB with one byte at 40 GiB + 77.
    row("huge, over 40 GiB of hole", "huge", 0, true);
    row("huge, back over 24 GiB of hole", "huge", (64LL << 30) / 512 - 1, false);
    row("huge, nothing after the byte", "huge", (40LL << 30) / 512, true);
}

void TestNextData::findsWhatTheScanFinds()
{
    QFETCH(QString, image);
    QFETCH(qint64, from);
    QFETCH(bool, forward);
    const std::vector<qint64>& data = dataBlocks[image];
    std::optional<qint64> expected;
    if (forward) {
        const auto next = std::upper_bound(data.begin(), data.end(), from);
        if (next != data.end())
            expected = *next;
    } else {
        const auto next = std::lower_bound(data.begin(), data.end(), from);
        if (next != data.begin())
            expected = *(next - 1);
    }

    volume::Session session(folder.filePath(image), false);
    QVERIFY(openAndWait(session));
    volume::NextData look(&session);
    QSignalSpy found(&look, &volume::NextData::found);
    QSignalSpy notFound(&look, &volume::NextData::notFound);
    QVERIFY(look.look(from, forward));
    QVERIFY(look.looking());
    QTRY_VERIFY_WITH_TIMEOUT(found.size() + notFound.size() == 1, 120000);
    QVERIFY(!look.looking());
    if (expected) {
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().first().toLongLong(), *expected);
    } else {
        QCOMPARE(notFound.size(), 1);
        QVERIFY2(notFound.first().first().toString().contains(QStringLiteral("all zeros")),
                 qPrintable(notFound.first().first().toString()));
    }
}

// A disk whose holes the system cannot tell (a FUSE file here, as a device or an image): every
// block is read, and the end says how far.
void TestNextData::readsAllWhereHolesAreNotKnown()
{
    QByteArray bytes(400 * 512, '\0');
    bytes[100 * 512 + 3] = 1;
    const QString image = folder.filePath(QStringLiteral("flat"));
    QFile file(image);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
    file.close();
    SlowDisk::Options options;
    options.image = image;
    SlowDisk disk(options);
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    volume::Session session(disk.file(), false);
    QVERIFY(openAndWait(session));
    volume::NextData look(&session);
    QSignalSpy found(&look, &volume::NextData::found);
    QSignalSpy notFound(&look, &volume::NextData::notFound);
    QVERIFY(look.look(0, true));
    QTRY_COMPARE_WITH_TIMEOUT(found.size(), 1, 60000);
    QCOMPARE(found.first().first().toLongLong(), 100);
    QVERIFY(look.look(100, true));
    QTRY_COMPARE_WITH_TIMEOUT(notFound.size(), 1, 60000);
    QVERIFY2(notFound.first().first().toString().contains(QStringLiteral("blocks up to 399 are all zeros")),
             qPrintable(notFound.first().first().toString()));
}

QTEST_GUILESS_MAIN(TestNextData)
#include "tst_nextdata.moc"

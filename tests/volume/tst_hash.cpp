// Hashing a volume in its reader, checked against the sum tools: md5sum, sha1sum and sha256sum
// of what dd gives of the same range (the whole volume, a partition found by sgdisk, bytes
// across a block edge, a last block the volume ends inside), a range with unreadable sectors on
// the test file system (hashed as the fill, and said), and an E01 made by ewfacquire verified
// against the hashes it records, as ewfverify verifies it, with a changed chunk failing.
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"

#include "volume/HashReport.h"
#include "support/JobSpy.h"
#include "volume/Session.h"

#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <optional>

Q_DECLARE_METATYPE(protocol::HashOutcome)

namespace {

// Hashes with `job` (a tool's hold on the session's hashes) and waits for the end.
std::optional<protocol::HashOutcome> hashAndWait(JobSpy<protocol::jobs::HashJob>& job, const protocol::HashRequest& request)
{
    QSignalSpy finished(&job, &JobSignals::finished);
    if (job.handle.start(request) == 0 || !finished.wait(60000))
        return std::nullopt;
    return job.results.back();
}

std::optional<protocol::HashOutcome> hashAndWait(volume::Session& session, const protocol::HashRequest& request)
{
    JobSpy<protocol::jobs::HashJob> job(session, volume::UnreadableMap::Reader::Hash);
    return hashAndWait(job, request);
}

// What `command` prints, run by sh in `folder`.
QByteArray shell(const QString& folder, const QString& command)
{
    QProcess sh;
    sh.setWorkingDirectory(folder);
    sh.start("sh", {"-c", command});
    sh.waitForFinished(60000);
    return sh.readAllStandardOutput();
}

// The lines md5sum, sha1sum and sha256sum print for `length` bytes of `file` from `first`,
// read by dd.
QStringList toolLines(const QString& file, qint64 first, qint64 length)
{
    QStringList lines;
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum"})
        lines << QString::fromLatin1(shell(QString(), QStringLiteral("dd if='%1' iflag=skip_bytes,count_bytes skip=%2 count=%3 status=none | %4")
                                                           .arg(file)
                                                           .arg(first)
                                                           .arg(length)
                                                           .arg(QLatin1String(tool))))
                     .trimmed();
    return lines;
}

protocol::HashRequest request(qint64 first, qint64 end, std::uint8_t algorithms = protocol::AllHashes)
{
    protocol::HashRequest r;
    r.first = first;
    r.end = end;
    r.algorithms = algorithms;
    return r;
}

} // namespace

class TestHash : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void matchesTheTools_data();
    void matchesTheTools();
    void unreadableSectorsAreTheFill();
    void verifiesAnE01();
    void linesAreEscapedAsTheToolsEscapeThem();

private:
    QTemporaryDir dir;
    QString gpt;
    QString fixture;
};

void TestHash::initTestCase()
{
    qRegisterMetaType<protocol::HashOutcome>();
    QVERIFY(dir.isValid());
    gpt = dir.filePath("gpt.img");
    const QString made = diskimages::makeGpt(gpt);
    if (!made.isEmpty())
        QSKIP(qPrintable(made));
    // 64 whole blocks and 100 bytes of a 65th.
    fixture = dir.filePath("fixture.img");
    QVERIFY(writeFixtureFile(fixture, 64, 100));
}

void TestHash::matchesTheTools_data()
{
    QTest::addColumn<QString>("which"); // "gpt" or "fixture"
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("length"); // -1: to the end; -2: partition 2, as sgdisk tells it
    QTest::newRow("the whole volume") << "gpt" << 0LL << -1LL;
    QTest::newRow("partition 2") << "gpt" << 0LL << -2LL;
    QTest::newRow("bytes across a block edge") << "fixture" << 500LL << 30LL;
    QTest::newRow("a last block the volume ends inside") << "fixture" << 64LL * 512 - 12 << -1LL;
    QTest::newRow("one byte") << "fixture" << 4097LL << 1LL;
}

void TestHash::matchesTheTools()
{
    QFETCH(QString, which);
    QFETCH(qint64, first);
    QFETCH(qint64, length);
    const QString file = which == "gpt" ? gpt : fixture;
    const qint64 size = QFileInfo(file).size();
    if (length == -1)
        length = size - first;
    if (length == -2) {
        const QString info = QString::fromLatin1(shell(QString(), QStringLiteral("sgdisk -i 2 '%1'").arg(file)));
        const auto start = QRegularExpression("First sector: (\\d+)").match(info);
        const auto last = QRegularExpression("Last sector: (\\d+)").match(info);
        QVERIFY2(start.hasMatch() && last.hasMatch(), qPrintable(info));
        first = start.captured(1).toLongLong() * 512;
        length = (last.captured(1).toLongLong() + 1) * 512 - first;
    }
    volume::Session session(file, false);
    QVERIFY(openAndWait(session));
    const auto outcome = hashAndWait(session, request(first, first + length));
    QVERIFY(outcome);
    QCOMPARE(outcome->error, 0);
    QCOMPARE(outcome->hashedBytes, length);
    QCOMPARE(outcome->unreadableBlocks, 0);
    QCOMPARE(volume::sumLines(*outcome, "-"), toolLines(file, first, length));
}

void TestHash::unreadableSectorsAreTheFill()
{
    SlowDisk disk(SlowDisk::Options{64, 0, {}, {5, 6, 40}});
    if (disk.unavailable())
        QSKIP(qPrintable(disk.error()));
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));
    volume::Session session(disk.file(), false);
    QVERIFY(openAndWait(session));
    JobSpy<protocol::jobs::HashJob> job(session, volume::UnreadableMap::Reader::Hash);
    QSignalSpy unreadable(&job, &JobSignals::unreadable);
    // From byte 100: the fill's pattern runs from the range's first byte, as a save writes it.
    protocol::HashRequest asked = request(100, 64 * 512, protocol::Sha256);
    asked.fill = {0xDE, 0xAD, 0x01};
    const auto outcome = hashAndWait(job, asked);
    QVERIFY(outcome);
    QCOMPARE(outcome->unreadableBlocks, 3);
    QVERIFY(!unreadable.isEmpty());
    QCOMPARE(unreadable.first().at(0).toLongLong(), 5);
    // The blocks that failed are in the session's map too.
    QCOMPARE(session.unreadable().blocks(), 3);

    QByteArray bytes = fixtureBytes(64);
    for (const int block : {5, 6, 40})
        for (int i = 0; i < 512; ++i) {
            const qint64 at = block * 512 + i;
            bytes[at] = static_cast<char>(asked.fill[static_cast<std::size_t>((at - 100) % 3)]);
        }
    const QString expected = dir.filePath("filled.img");
    QVERIFY(writeFile(expected, bytes.mid(100)));
    QCOMPARE(volume::sumLines(*outcome, "-"), QStringList{QString::fromLatin1(shell(QString(), QStringLiteral("sha256sum < '%1'").arg(expected))).trimmed()});
}

void TestHash::verifiesAnE01()
{
    for (const char* tool : {"ewfacquire", "ewfverify"})
        if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
            QSKIP(qPrintable(QStringLiteral("%1 is not installed").arg(QLatin1String(tool))));
    QByteArray disk(2 << 20, '\0');
    for (qsizetype i = 0; i < disk.size() / 2; ++i)
        disk[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    QVERIFY(writeFile(dir.filePath("disk.raw"), disk));
    // Uncompressed, so that a byte changed in a chunk is that chunk's checksum failing.
    shell(dir.path(), "ewfacquire -q -u -t ev -c none -d sha1 disk.raw");
    QVERIFY(QFileInfo::exists(dir.filePath("ev.E01")));
    QFile::copy(dir.filePath("ev.E01"), dir.filePath("bad.E01"));
    QVERIFY(flipBytes(dir.filePath("bad.E01"), QFileInfo(dir.filePath("bad.E01")).size() / 2, QByteArray(1, '\x5A')));

    struct Case {
        const char* file;
        volume::Verification::Result result;
        const char* said; // what ewfverify ends with
    } cases[] = {{"ev.E01", volume::Verification::Result::Matches, "ewfverify: SUCCESS"},
                 {"bad.E01", volume::Verification::Result::Differs, "ewfverify: FAILURE"}};
    for (const Case& c : cases) {
        const QString path = dir.filePath(QLatin1String(c.file));
        const QString verified = QString::fromLatin1(shell(dir.path(), QStringLiteral("ewfverify -q %1").arg(QLatin1String(c.file))));
        QVERIFY2(verified.contains(QLatin1String(c.said)), qPrintable(verified));
        volume::Session session(path, false);
        QVERIFY(openAndWait(session));
        protocol::HashRequest asked = request(0, session.size(), protocol::Md5 | protocol::Sha1);
        asked.verifyStored = true;
        const auto outcome = hashAndWait(session, asked);
        QVERIFY(outcome);
        QCOMPARE(volume::hexText(outcome->stored.md5),
                 QRegularExpression("MD5 hash stored in file:\\s+([0-9a-f]{32})").match(verified).captured(1));
        QVERIFY(!outcome->stored.sha1.empty());
        const volume::Verification verification = volume::verifyStored(*outcome);
        QVERIFY2(verification.result == c.result, qPrintable(verification.text));
        if (c.result == volume::Verification::Result::Differs) {
            // The chunk whose checksum failed, as ewfverify counts it: 64 sectors.
            QCOMPARE(outcome->checksumBlocks, 64);
            QVERIFY(verification.text.contains("64 blocks failed the image's own checksums"));
        } else {
            QCOMPARE(volume::hexText(outcome->md5), QString::fromLatin1(shell(dir.path(), "md5sum < disk.raw")).section(' ', 0, 0));
        }
    }
}

void TestHash::linesAreEscapedAsTheToolsEscapeThem()
{
    // sha256sum escapes a backslash and a line break in a name, and marks the line with a
    // backslash first.
    const QString name = dir.filePath("odd\\name\nhere");
    QVERIFY(writeFile(name, "abc"));
    protocol::HashOutcome outcome;
    volume::Session session(name, false);
    QVERIFY(openAndWait(session));
    const auto hashed = hashAndWait(session, request(0, 3, protocol::Sha256));
    QVERIFY(hashed);
    QCOMPARE(volume::sumLines(*hashed, name),
             QStringList{QString::fromUtf8(shell(QString(), QStringLiteral("sha256sum \"$(printf '%1')\"").arg(QString(name).replace("\\", "\\\\").replace("\n", "\\n")))).trimmed()});
}

QTEST_GUILESS_MAIN(TestHash)
#include "tst_hash.moc"

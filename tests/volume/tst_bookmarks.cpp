// Bookmarks kept with the disk, not its path: how a disk is told, bookmarks that come back
// after a restart and under another path (a loop device attached again under another number),
// that never show on another disk at the same path, that are offered (not shown) on a clone,
// exported and imported on a copy, and a damaged file set aside and kept.
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"

#include "volume/BookmarkStore.h"
#include "volume/Bookmarks.h"
#include "volume/DiskIdentity.h"
#include "volume/Session.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

volume::Bookmark mark(const QString& name, qint64 first, qint64 length)
{
    volume::Bookmark b;
    b.name = name;
    b.note = QStringLiteral("a note on ") + name;
    b.first = first;
    b.length = length;
    b.where = QStringLiteral("gpt.img \u00B7 Partition 1");
    b.made = QDateTime(QDate(2026, 12, 1), QTime(10, 0), Qt::UTC);
    return b;
}

// A volume opened with its bookmarks, once they are known.
struct Opened {
    std::unique_ptr<volume::Session> session;
    std::unique_ptr<volume::Bookmarks> bookmarks;
};

Opened openWithBookmarks(const QString& path, const std::shared_ptr<const volume::BookmarkStore>& store)
{
    Opened o;
    o.session = std::make_unique<volume::Session>(path, false);
    o.bookmarks = std::make_unique<volume::Bookmarks>(o.session.get(), store);
    if (!openAndWait(*o.session))
        o.session.reset();
    return o;
}

} // namespace

class TestBookmarks : public QObject {
    Q_OBJECT

private slots:
    void init();
    void toldApart_data();
    void toldApart();
    void followTheDiskNotThePath();
    void aDamagedFileIsSetAside();
    void aLoopDeviceAttachedAgainGetsThemBack();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::shared_ptr<const volume::BookmarkStore> store;
};

void TestBookmarks::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    store = std::make_shared<const volume::BookmarkStore>(dir->filePath("store"));
}

void TestBookmarks::toldApart_data()
{
    QTest::addColumn<bool>("device");
    QTest::addColumn<QString>("ids");   // "wwn model serial [backing file[@offset]]", each "-" for none
    QTest::addColumn<QString>("print"); // "gpt", "mbr", "edges", "none" (no fingerprint yet), "unread"
    QTest::addColumn<QString>("key");   // how it begins; empty: not told
    QTest::newRow("a device by its WWN") << true << "0x5000c500a1b2c3d4 - -" << "none" << "wwn:0x5000c500a1b2c3d4";
    QTest::newRow("a device by its model and serial") << true << "- DISK_X SN123" << "none" << "serial:DISK_X:SN123";
    QTest::newRow("a model alone is not enough") << true << "- DISK_X -" << "none" << "";
    QTest::newRow("a loop device by its GPT") << true << "- - -" << "gpt" << "gpt:33221100-5544-7766-8899-AABBCCDDEEFF:67108864";
    QTest::newRow("a loop device as its file") << true << "- - - /images/disk.img" << "gpt" << "file:/images/disk.img:67108864:abab";
    QTest::newRow("a loop device from a byte of its file") << true << "- - - /images/disk.img@1048576" << "gpt" << "file:/images/disk.img@1048576:67108864:";
    QTest::newRow("a loop device by its MBR") << true << "- - -" << "mbr" << "mbr:12345678:67108864";
    QTest::newRow("a loop device by its edges") << true << "- - -" << "edges" << "content:";
    QTest::newRow("a file by its path, size and edges") << false << "- - -" << "gpt" << "file:/images/disk.img:67108864:";
    QTest::newRow("a file whose edges cannot be read") << false << "- - -" << "unread" << "";
    QTest::newRow("a file before its fingerprint") << false << "- - -" << "none" << "";
}

void TestBookmarks::toldApart()
{
    QFETCH(bool, device);
    QFETCH(QString, ids);
    QFETCH(QString, print);
    QFETCH(QString, key);
    volume::IdentityFacts facts;
    facts.path = QStringLiteral("/images/link.img");
    facts.canonicalPath = QStringLiteral("/images/disk.img");
    facts.device = device;
    facts.size = 64 << 20;
    const QStringList f = ids.split(' ');
    auto field = [](const QString& s) { return s == "-" ? std::string() : s.toStdString(); };
    facts.wwn = field(f[0]);
    facts.model = field(f[1]);
    facts.serial = field(f[2]);
    if (f.size() > 3) {
        facts.backingFile = f[3].section('@', 0, 0);
        facts.backingOffset = f[3].section('@', 1, 1).toULongLong();
    }
    if (print != "none") {
        protocol::FingerprintTaken taken;
        if (print != "unread")
            taken.edges.assign(32, 0xAB);
        if (print == "gpt")
            taken.gptGuid = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
        if (print == "mbr") {
            taken.hasMbrSignature = true;
            taken.mbrSignature = 0x12345678;
        }
        facts.print = taken;
    }
    const auto told = volume::identify(facts);
    QCOMPARE(told.has_value(), !key.isEmpty());
    if (told)
        QVERIFY2(told->key.startsWith(key), qPrintable(told->key));
    if (told && print == "gpt")
        QCOMPARE(told->gptGuid, QStringLiteral("33221100-5544-7766-8899-AABBCCDDEEFF"));
}

void TestBookmarks::followTheDiskNotThePath()
{
    const QString path = dir->filePath("gpt.img");
    if (const QString error = diskimages::makeGpt(path); !error.isEmpty())
        QSKIP(qPrintable(error));
    const std::vector<volume::Bookmark> marks = {mark("superblock", 2050 * 512LL, 1024), mark("entry", 1024 + 56, 16)};
    {
        Opened disk = openWithBookmarks(path, store);
        QVERIFY(disk.session);
        for (const volume::Bookmark& b : marks)
            disk.bookmarks->add(b);
        QTRY_VERIFY(disk.bookmarks->ready());
        QCOMPARE(disk.bookmarks->list(), marks);
        // The disk is told by its path, size and edges: it is a file.
        QVERIFY(disk.bookmarks->disk()->key.startsWith(QStringLiteral("file:") + QFileInfo(path).canonicalFilePath()));
        QCOMPARE(disk.bookmarks->exportTo(dir->filePath("handed.json")), QString());
    }
    // After a restart: the same disk, the same bookmarks.
    {
        Opened again = openWithBookmarks(path, store);
        QTRY_VERIFY(again.bookmarks->ready());
        QCOMPARE(again.bookmarks->list(), marks);
        again.bookmarks->edit(1, QStringLiteral("GPT entry 1"), QStringLiteral("its name"));
    }
    // A copy elsewhere has the same GPT disk GUID: its bookmarks are offered, not shown; a
    // colleague's export is taken as they are.
    const QString copy = dir->filePath("copy.img");
    QVERIFY(QFile::copy(path, copy));
    {
        Opened clone = openWithBookmarks(copy, store);
        QTRY_VERIFY(clone.bookmarks->ready());
        QVERIFY(clone.bookmarks->list().empty());
        QCOMPARE(clone.bookmarks->offered().size(), std::size_t{1});
        QCOMPARE(clone.bookmarks->offered().front().bookmarks.size(), marks.size());
        int added = 0;
        QCOMPARE(clone.bookmarks->importFrom(dir->filePath("handed.json"), added), QString());
        QCOMPARE(added, 2);
        QCOMPARE(clone.bookmarks->list(), marks);
        // Imported again, nothing is added twice.
        QCOMPARE(clone.bookmarks->importFrom(dir->filePath("handed.json"), added), QString());
        QCOMPARE(added, 0);
    }
    {
        Opened clone = openWithBookmarks(copy, store);
        QTRY_VERIFY(clone.bookmarks->ready());
        QCOMPARE(clone.bookmarks->list(), marks);
    }
    // Another disk at the same path (the image made again: other bytes, another GUID): none.
    QVERIFY(QFile::remove(path));
    QCOMPARE(diskimages::makeGpt(path), QString());
    {
        Opened other = openWithBookmarks(path, store);
        QTRY_VERIFY(other.bookmarks->ready());
        QVERIFY(other.bookmarks->list().empty());
        QVERIFY(other.bookmarks->offered().empty());
    }
}

void TestBookmarks::aDamagedFileIsSetAside()
{
    const QString path = dir->filePath("disk.img");
    QVERIFY(writeFixtureFile(path, 64));
    QString file;
    {
        Opened disk = openWithBookmarks(path, store);
        disk.bookmarks->add(mark("first", 0, 512));
        QTRY_VERIFY(disk.bookmarks->ready());
        file = store->fileOf(*disk.bookmarks->disk());
    }
    const QByteArray damaged = readFile(file).left(100);
    QVERIFY(writeFile(file, damaged));
    Opened disk = openWithBookmarks(path, store);
    QSignalSpy problems(disk.bookmarks.get(), &volume::Bookmarks::problem);
    QTRY_VERIFY(disk.bookmarks->ready());
    QVERIFY(disk.bookmarks->list().empty());
    QCOMPARE(problems.size(), 1);
    QVERIFY2(problems.first().first().toString().contains("set aside as"), qPrintable(problems.first().first().toString()));
    // Kept as it was, beside where it was.
    const QStringList aside = QDir(store->folder()).entryList({QFileInfo(file).fileName() + ".damaged-*"});
    QCOMPARE(aside.size(), 1);
    QCOMPARE(readFile(store->folder() + '/' + aside.first()), damaged);
    // New bookmarks are kept again.
    disk.bookmarks->add(mark("again", 512, 512));
    QVERIFY(QFile::exists(file));
}

void TestBookmarks::aLoopDeviceAttachedAgainGetsThemBack()
{
    const QString image = dir->filePath("gpt.img");
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    const QString first = attachLoop(image, 512);
    if (first.isEmpty())
        QSKIP("this machine cannot attach loop devices");
    {
        Opened disk = openWithBookmarks(first, store);
        QVERIFY(disk.session);
        disk.bookmarks->add(mark("superblock", 2050 * 512LL, 1024));
        QTRY_VERIFY(disk.bookmarks->ready());
        // A loop device has no serial number: it is told as the file it reads.
        QVERIFY2(disk.bookmarks->disk()->key.startsWith("file:" + QFileInfo(image).canonicalFilePath() + ":"), qPrintable(disk.bookmarks->disk()->key));
    }
    detachLoop(first);
    // Detached once the last descriptor of it is closed (the reader's, as it ends).
    const QString backing = QStringLiteral("/sys/block/%1/loop/backing_file").arg(QFileInfo(first).fileName());
    QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(backing), 10000);
    // Attached again after another image took its number.
    const QString filler = dir->filePath("filler.img");
    QVERIFY(writeFixtureFile(filler, 64));
    const QString taken = attachLoop(filler, 512);
    const QString second = attachLoop(image, 512);
    QVERIFY(!second.isEmpty());
    QVERIFY(second != first);
    {
        Opened disk = openWithBookmarks(second, store);
        QTRY_VERIFY(disk.bookmarks->ready());
        QCOMPARE(disk.bookmarks->list().size(), std::size_t{1});
        QCOMPARE(disk.bookmarks->list().front().name, QStringLiteral("superblock"));
    }
    // And another disk under the first one's old number has none of them.
    {
        Opened other = openWithBookmarks(taken, store);
        QTRY_VERIFY(other.bookmarks->ready() || other.session->size() >= 0);
        QVERIFY(other.bookmarks->list().empty());
    }
    // A clone of it (the same GPT, the same size, a byte changed at its end), attached as a
    // loop device: the bookmarks are offered, not shown, as they are on a copied file.
    const QString copy = dir->filePath("clone.img");
    QVERIFY(QFile::copy(image, copy));
    QVERIFY(flipBytes(copy, (64 << 20) - 40 * 512, QByteArray(1, '\x01')));
    const QString cloned = attachLoop(copy, 512);
    QVERIFY(!cloned.isEmpty());
    {
        Opened clone = openWithBookmarks(cloned, store);
        QTRY_VERIFY(clone.bookmarks->ready());
        QVERIFY(clone.bookmarks->list().empty());
        QCOMPARE(clone.bookmarks->offered().size(), std::size_t{1});
    }
    // The image opened as a file has those of the loop device over it.
    {
        Opened file = openWithBookmarks(image, store);
        QTRY_VERIFY(file.bookmarks->ready());
        QCOMPARE(file.bookmarks->list().size(), std::size_t{1});
    }
    detachLoop(cloned);
    detachLoop(second);
    detachLoop(taken);
}

QTEST_GUILESS_MAIN(TestBookmarks)
#include "tst_bookmarks.moc"

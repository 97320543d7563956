// The reader process as the window meets it: locked down before it reads, holding the volume
// while the window holds nothing of it, and survived when it crashes, is killed, loops in a
// parser or talks nonsense.
#include "reader/Sandbox.h"
#include "support/Fixtures.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The value of `field` in /proc/PID/status.
QByteArray statusField(pid_t pid, const QByteArray& field)
{
    // The colon is part of the match, so asking for "Seccomp" cannot pick up "Seccomp_filters:".
    // From a line "Seccomp:", tab, "2", mid() drops the name and colon and trimmed() the tab,
    // leaving "2".
    for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed();
    // A field that is not there comes back empty, which equals neither "1" nor "2", so the
    // lockdown checks fail instead of passing by accident.
    return {};
}

} // namespace

class TestReader : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void filterRefusesWhatReadingNeedsNot_data();
    void filterRefusesWhatReadingNeedsNot();
    void readerIsLockedDownAndHoldsTheVolume();
    void survivesAReaderThatDies_data();
    void survivesAReaderThatDies();
    void endsAParserThatRunsAway();
    void endsAReaderThatTalksNonsense();

private:
    bool openFixture(volume::Session& session, int blocks);
    std::unique_ptr<QTemporaryDir> dir;
};

void TestReader::init()
{
    // Qt Test calls init() before each test and again for each data row, so no case sees the files
    // of the one before: replacing the pointer deletes the old directory.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

// Writes a fixture image of `blocks` blocks and opens it; true once the session has said it is
// open. The image is named disk.img, and callers rely on that name to look for its descriptor and
// in the text of readerStopped.
bool TestReader::openFixture(volume::Session& session, int blocks)
{
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    if (!writeFixtureFile(image, blocks))
        return false;
    QSignalSpy opened(&session, &volume::Session::opened);
    session.open(image, false);
    // wait() notices only signals sent after it is called. The count comes first in case opened
    // was already sent inside open(), which would otherwise cost the full ten seconds and fail.
    return opened.size() == 1 || opened.wait(10000);
}

void TestReader::filterRefusesWhatReadingNeedsNot_data()
{
    // The numbers choose the case of the switch in the test. A number without a case would leave
    // the result at 0 and count as allowed, so the row would fail.
    QTest::addColumn<int>("what");
    QTest::newRow("open a path") << 0;
    QTest::newRow("make a socket") << 1;
    QTest::newRow("start a program") << 2;
    QTest::newRow("write to standard output") << 3;
    QTest::newRow("map a file to share") << 4;
    QTest::newRow("start a process") << 5;
}

void TestReader::filterRefusesWhatReadingNeedsNot()
{
    QFETCH(int, what);
#if defined(__SANITIZE_ADDRESS__)
    if (what == 3)
        QSKIP("builds with the sanitizers let their runtime write to pipes of its own");
#endif
    const QByteArray file = QFile::encodeName(dir->filePath(QStringLiteral("f")));
    QVERIFY(writeFile(QString::fromLocal8Bit(file), QByteArray(4096, 'x')));
    // Opened before the fork because the filtered child may open no path. Read and write access
    // matters too: without it the kernel itself would refuse the shared writable mapping with
    // EACCES, and the filter would not be what is tested.
    const int mapped = ::open(file.constData(), O_RDWR);
    QVERIFY(mapped >= 0);
    // A seccomp filter cannot be taken off again, so a child puts it on and the test process stays
    // unrestricted for the rows that follow.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Exit status: 0 refused with EPERM, 1 allowed, 2 refused otherwise, 3 no filter.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !reader::installSystemCallFilter())
            ::_exit(3);
        long result = 0;
        switch (what) {
        case 0:
            result = ::open("/etc/hostname", O_RDONLY);
            break;
        case 1:
            result = ::socket(AF_INET, SOCK_STREAM, 0);
            break;
        case 2: {
            char* const arguments[] = {const_cast<char*>("/bin/true"), nullptr};
            result = ::execv("/bin/true", arguments);
            break;
        }
        case 3:
            // Zero bytes are enough: if the call is let through it returns 0, which gives exit
            // status 1, and nothing is added to the test's output.
            result = ::write(STDOUT_FILENO, "", 0);
            break;
        case 4:
            // The address is turned into 0 or -1 so that the shared check below can judge it like
            // the other results.
            result = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0) == MAP_FAILED ? -1 : 0;
            break;
        case 5:
            // If allowed, fork returns twice: the grandchild leaves at once, and the child,
            // holding a positive pid, exits with 1.
            result = ::fork();
            if (result == 0)
                ::_exit(0);
            break;
        }
        ::_exit(result >= 0 ? 1 : errno == EPERM ? 0 : 2);
    }
    ::close(mapped);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // An exit status exists only after a normal exit. A filter that killed the caller instead of
    // answering EPERM would fail here.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestReader::readerIsLockedDownAndHoldsTheVolume()
{
    volume::Session session;
    QSignalSpy blocks(&session, &volume::Session::blockRead);
    QVERIFY(openFixture(session, 16));
    const pid_t reader = session.readerPid();
    QVERIFY(reader > 0);
    QCOMPARE(statusField(reader, "NoNewPrivs"), QByteArray("1"));
    // 2 is the kernel's number for filter mode; 1 would be strict mode and 0 none.
    QCOMPARE(statusField(reader, "Seccomp"), QByteArray("2"));
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(holdsDescriptorOf(image, reader));
    QVERIFY(!holdsDescriptorOf(image));
    session.show(3);
    QVERIFY(blocks.wait(10000));
    const auto read = blocks.at(0).at(0).value<volume::BlockRead>();
    QVERIFY(read.complete());
    QCOMPARE(read.bytes[10], fixtureByte(3, 10));
}

void TestReader::survivesAReaderThatDies_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("said");
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer catches the crash, reports it and exits with status 1.
    QTest::newRow("crash") << SIGSEGV << QStringLiteral("exit status 1");
#else
    QTest::newRow("crash") << SIGSEGV << QStringLiteral("signal 11 (SIGSEGV)");
#endif
    QTest::newRow("killed") << SIGKILL << QStringLiteral("signal 9 (SIGKILL)");
}

void TestReader::survivesAReaderThatDies()
{
    QFETCH(int, signal);
    QFETCH(QString, said);
    volume::Session session;
    QSignalSpy stopped(&session, &volume::Session::readerStopped);
    QSignalSpy blocks(&session, &volume::Session::blockRead);
    QSignalSpy layouts(&session, &volume::Session::layoutFound);
    // What is marked in each block as it is told: the mark goes with its block, also when a
    // new reader reads it again.
    std::vector<std::optional<volume::Mark>> marks;
    // The mark is taken while the signal is being delivered, because show(7) later replaces it.
    connect(&session, &volume::Session::blockRead, this, [&] { marks.push_back(session.mark()); });
    QVERIFY(openFixture(session, 16));
    volume::Mark hit;
    hit.first = 100;
    hit.count = 4;
    // The hit starts at byte 100 of block 2, so at byte 2 * 512 + 100 = 1124 of the volume.
    hit.offset = 2 * 512 + 100;
    session.show(2, hit);
    QVERIFY(blocks.wait(10000));
    QTRY_COMPARE(layouts.size(), 1); // the reader is idle: no parser is blamed
    // Kept before the kill, since readerPid() names the replacement afterwards.
    const pid_t first = session.readerPid();
    ::kill(first, signal);
    QVERIFY(stopped.wait(10000));
    QCOMPARE(stopped.at(0).at(0).toString(), QStringLiteral("The reader of disk.img stopped: %1.").arg(said));
    QCOMPARE(stopped.at(0).at(1).toBool(), false);
    // A new reader reads the block on show again, then the next one asked for.
    QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 2, 10000);
    QVERIFY(session.readerPid() != first);
    session.show(7);
    QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 3, 10000);
    const auto read = blocks.at(2).at(0).value<volume::BlockRead>();
    QCOMPARE(read.number, 7);
    QCOMPARE(read.bytes[0], fixtureByte(7, 0));
    // One mark for each block told: block 2, block 2 again from the new reader, then block 7,
    // which was asked for without a hit.
    QCOMPARE(marks.size(), std::size_t(3));
    for (int i : {0, 1})
        QVERIFY(marks[i] && marks[i]->first == 100 && marks[i]->count == 4 && marks[i]->offset == 1124);
    QVERIFY(!marks[2]);
}

void TestReader::endsAParserThatRunsAway()
{
    // A damaged ext2 image that keeps The Sleuth Kit busy for many seconds of processor time.
    const QString image = dir->filePath(QStringLiteral("slow-index-ext2.img"));
    QVERIFY(QFile::copy(QStringLiteral(MORVANE_FIXTURES "/slow-index-ext2.img"), image));
    volume::Session session;
    QSignalSpy layouts(&session, &volume::Session::layoutFound);
    QSignalSpy stopped(&session, &volume::Session::readerStopped);
    QSignalSpy indexing(&session, &volume::Session::indexing);
    QSignalSpy blocks(&session, &volume::Session::blockRead);
    session.open(image, false);
    QVERIFY(layouts.wait(10000));
    // The layout has to come before the stop, as this wait() sees only later signals. The limit
    // counts processor time, which on a busy machine passes more slowly than the clock, hence the
    // long wait.
    QVERIFY(stopped.wait(30000));
    QVERIFY2(stopped.at(0).at(0).toString().contains(QStringLiteral("took more processor time than it is given")),
             qPrintable(stopped.at(0).at(0).toString()));
    QVERIFY(stopped.at(0).at(0).toString().contains(QStringLiteral("indexing ext2")));
    // The new reader is not given that index again; the layout stays, the blocks still read.
    QTRY_VERIFY(!indexing.isEmpty() && indexing.last().at(0).toString().isEmpty());
    session.show(1);
    QVERIFY(blocks.wait(10000));
    QVERIFY(blocks.last().at(0).value<volume::BlockRead>().complete());
    // Lets pending events run, so that a second stop or layout already on its way is counted
    // below.
    QTest::qWait(0);
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(layouts.size(), 1);
}

void TestReader::endsAReaderThatTalksNonsense()
{
    // A stand-in for a reader taken over by a crafted disk: it answers with bytes that are no
    // message.
    const QString script = dir->filePath(QStringLiteral("talker"));
    // The doubled backslashes reach the shell's printf, which turns the octal escapes into raw
    // bytes on descriptor 3. With exec, sleep keeps the shell's pid; its 60 seconds outlast the 10
    // the test waits, so the script does not end by itself first.
    QVERIFY(writeFile(script, "#!/bin/sh\nprintf '\\003\\000\\000\\000\\145\\000abc' >&3\nexec sleep 60\n"));
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
    const std::string real = volume::ReaderClient::executable();
    volume::ReaderClient::setExecutable(QFile::encodeName(script).toStdString());
    // The executable is a static setting shared by all clients. QVERIFY returns from the function
    // when it fails, so only a scope guard puts the real path back on every way out.
    const auto restore = qScopeGuard([&real] { volume::ReaderClient::setExecutable(real); });

    // The client is used without a Session, which would start another reader after the stop.
    volume::ReaderClient client;
    QSignalSpy stopped(&client, &volume::ReaderClient::stopped);
    QSignalSpy ready(&client, &volume::ReaderClient::ready);
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 4));
    QString reason;
    volume::OpenedVolume opened;
    opened.fd = ::open(QFile::encodeName(image).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(client.start(opened, reason));
    QVERIFY(stopped.wait(10000));
    // The script sends itself no signal, so SIGKILL shows that it was ended from outside for what
    // it wrote.
    QCOMPARE(stopped.at(0).at(0).toString(), QStringLiteral("signal 9 (SIGKILL)"));
    QCOMPARE(ready.size(), 0);
}

// A QCoreApplication supplies the event loop the signal spies wait in, with no display needed.
QTEST_GUILESS_MAIN(TestReader)
#include "tst_reader.moc"

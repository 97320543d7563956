// The reader process as the window meets it: locked down before it reads, holding the volume
// while the window holds nothing of it, and survived when it crashes, is killed, loops in a
// parser or talks nonsense.
#include "protocol/Messages.h"
#include "reader/Sandbox.h"
#include "support/Fixtures.h"
#include "support/Sessions.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <grp.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// The value of `field` in /proc/PID/status.
QByteArray statusField(pid_t pid, const QByteArray& field)
{
    for (const QByteArray& line : readFile(QStringLiteral("/proc/%1/status").arg(pid)).split('\n'))
        if (line.startsWith(field + ':'))
            return line.mid(field.size() + 1).trimmed();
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
    void readerOfAReadWriteVolumeHoldsItReadOnly();
    void escapesAfterTheLockDownAreRefused_data();
    void escapesAfterTheLockDownAreRefused();
    void foreignArchitectureCallEndsTheProcess_data();
    void foreignArchitectureCallEndsTheProcess();
    void readerThatIsNotFitIsRefused_data();
    void readerThatIsNotFitIsRefused();
    void survivesAReaderThatDies_data();
    void survivesAReaderThatDies();
    void endsAParserThatRunsAway();
    void endsAReaderThatTalksNonsense();

private:
    QString fixture(int blocks);
    bool openAndWait(volume::Session& session);
    std::unique_ptr<QTemporaryDir> dir;
};

void TestReader::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

QString TestReader::fixture(int blocks)
{
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    return writeFixtureFile(image, blocks) ? image : QString();
}

bool TestReader::openAndWait(volume::Session& session)
{
    QSignalSpy opened(&session, &volume::Session::opened);
    session.open();
    return opened.size() == 1 || opened.wait(10000);
}

void TestReader::filterRefusesWhatReadingNeedsNot_data()
{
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
    const int mapped = ::open(file.constData(), O_RDWR);
    QVERIFY(mapped >= 0);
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
            result = ::write(STDOUT_FILENO, "", 0);
            break;
        case 4:
            result = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, mapped, 0) == MAP_FAILED ? -1 : 0;
            break;
        case 5:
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
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
}

void TestReader::readerIsLockedDownAndHoldsTheVolume()
{
    volume::Session session(fixture(16), false);
    QSignalSpy blocks(&session, &volume::Session::blockRead);
    QVERIFY(openAndWait(session));
    const pid_t reader = readerPidOf(session);
    QVERIFY(reader > 0);
    QCOMPARE(statusField(reader, "NoNewPrivs"), QByteArray("1"));
    QCOMPARE(statusField(reader, "Seccomp"), QByteArray("2"));
    // No capability left, whoever started it (as root: not even in the bounding set).
    QCOMPARE(statusField(reader, "CapEff"), QByteArray("0000000000000000"));
    QCOMPARE(statusField(reader, "CapPrm"), QByteArray("0000000000000000"));
    if (::geteuid() == 0)
        QCOMPARE(statusField(reader, "CapBnd"), QByteArray("0000000000000000"));
    // Its standard error is a pipe to the window, not the terminal it was started from.
    QVERIFY(QFileInfo(QStringLiteral("/proc/%1/fd/2").arg(reader)).symLinkTarget().startsWith(QStringLiteral("pipe:"))
            || QFile::symLinkTarget(QStringLiteral("/proc/%1/fd/2").arg(reader)).contains(QStringLiteral("pipe:")));
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(holdsDescriptorOf(image, reader));
    QVERIFY(!holdsDescriptorOf(image));
    session.show(3);
    QVERIFY(blocks.wait(10000));
    const auto read = blocks.at(0).at(0).value<protocol::BlockRead>();
    QVERIFY(read.complete());
    QCOMPARE(read.bytes[10], fixtureByte(3, 10));
}

void TestReader::readerOfAReadWriteVolumeHoldsItReadOnly()
{
    // Read-write is asked for and granted; the reader still holds nothing it could write with.
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 16));
    volume::Session session(image, true);
    QSignalSpy opened(&session, &volume::Session::opened);
    session.open();
    QVERIFY(opened.wait(10000));
    const pid_t reader = readerPidOf(session);
    const int fd = descriptorOf(image, reader);
    QVERIFY(fd >= 0);
    QCOMPARE(descriptorFlagsOf(reader, fd) & O_ACCMODE, O_RDONLY);
    QVERIFY(!holdsDescriptorOf(image));
}

namespace {

// What a parser taken over by a crafted disk tries, each after the reader's own lock-down.
enum Escape {
    WriteThroughStandardError, // renumber a writable descriptor onto 2 and write
    WriteThroughTheProbeSlot,  // put a writable descriptor where the probe copy was, and pwrite
    SignalAnotherProcess,      // tgkill, tkill, kill
    SignalOwnerOnASocket,      // F_SETOWN / F_SETSIG, so that I/O signals another process
    SendOnAGivenSocket,        // a socket that does not lead through the window
    AskAboutAPath,             // stat, statx of a path
    LimitsOfAnotherProcess,    // prlimit64 of another pid, or raising its own
    UnlockTheVolume,           // flock: drop or weaken the lock the window holds on the volume
};

// The attempts of `escape`, in the child; a bit set for each one that got through.
int tryEscape(Escape escape, int victim, int given, pid_t other, int probeCopy)
{
    int through = 0;
    int bit = 1;
    auto refused = [&](long result) {
        if (result >= 0 || errno != EPERM)
            through |= bit;
        bit <<= 1;
    };
    char byte = 'x';
    switch (escape) {
    case WriteThroughStandardError:
        refused(::fcntl(victim, F_DUPFD, 2));
        refused(::fcntl(victim, F_DUPFD_CLOEXEC, 10));
        refused(::dup2(victim, 2));
        refused(::dup3(victim, 2, 0));
        refused(::dup(victim));
        refused(::close(2));
#ifndef __SANITIZE_ADDRESS__
        refused(::write(victim, &byte, 1));
#endif
        break;
    case WriteThroughTheProbeSlot:
        refused(::close(probeCopy));
        refused(::dup2(victim, probeCopy));
        refused(::pwrite(victim, &byte, 1, 0));
        refused(::pwritev(victim, nullptr, 0, 0));
        if (::pwrite(probeCopy, &byte, 1, 0) != 1) // the probe copy itself is still written
            through |= 1 << 20;
        break;
    case SignalAnotherProcess:
        refused(::syscall(SYS_tgkill, other, other, SIGKILL));
        refused(::syscall(SYS_tkill, other, SIGKILL));
        refused(::kill(other, SIGKILL));
        refused(::syscall(SYS_pidfd_open, other, 0));
        break;
    case SignalOwnerOnASocket:
        refused(::fcntl(given, F_SETOWN, other));
        refused(::fcntl(given, F_SETSIG, SIGKILL));
        refused(::fcntl(3, F_SETOWN, other));
        break;
    case SendOnAGivenSocket:
        refused(::send(given, &byte, 1, 0));
        refused(::sendto(given, &byte, 1, 0, nullptr, 0));
#ifndef __SANITIZE_ADDRESS__
        refused(::write(given, &byte, 1));
#endif
        {
            iovec part{&byte, 1};
            msghdr message{};
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            refused(::sendmsg(given, &message, 0));
            refused(::writev(given, &part, 1));
        }
        break;
    case AskAboutAPath: {
        struct stat st {};
        refused(::stat("/etc/passwd", &st));
        refused(::fstatat(AT_FDCWD, "/etc/passwd", &st, AT_EMPTY_PATH));
        refused(::fstatat(victim, "/etc/passwd", &st, AT_EMPTY_PATH));
        struct statx sx {};
        refused(::statx(AT_FDCWD, "/etc/passwd", 0, STATX_SIZE, &sx));
        if (::fstat(victim, &st) != 0) // asking about a descriptor still works
            through |= 1 << 20;
        break;
    }
    case LimitsOfAnotherProcess: {
        rlimit limit{};
        refused(::prlimit(other, RLIMIT_NOFILE, nullptr, &limit));
        limit.rlim_cur = limit.rlim_max = 1 << 20;
        refused(::prlimit(0, RLIMIT_NOFILE, &limit, nullptr));
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) // its own may be read
            through |= 1 << 20;
        break;
    }
    case UnlockTheVolume:
        refused(::flock(victim, LOCK_UN));
        refused(::flock(victim, LOCK_SH | LOCK_NB));
        refused(::flock(victim, LOCK_EX | LOCK_NB));
        break;
    }
    return through;
}

} // namespace

void TestReader::escapesAfterTheLockDownAreRefused_data()
{
    QTest::addColumn<int>("escape");
    QTest::addColumn<bool>("ordinaryUser");
    const std::pair<const char*, Escape> escapes[] = {
        {"write through standard error", WriteThroughStandardError}, {"write through the probe slot", WriteThroughTheProbeSlot},
        {"signal another process", SignalAnotherProcess},           {"signal owner on a socket", SignalOwnerOnASocket},
        {"send on a given socket", SendOnAGivenSocket},             {"ask about a path", AskAboutAPath},
        {"limits of another process", LimitsOfAnotherProcess},      {"unlock the volume", UnlockTheVolume}};
    for (const auto& [name, escape] : escapes) {
        QTest::addRow("%s, as the one who started it", name) << int(escape) << false;
        if (::geteuid() == 0)
            QTest::addRow("%s, as an ordinary user", name) << int(escape) << true;
    }
}

void TestReader::escapesAfterTheLockDownAreRefused()
{
    QFETCH(int, escape);
    QFETCH(bool, ordinaryUser);
    const QString victimPath = dir->filePath(QStringLiteral("victim.img"));
    QVERIFY(writeFixtureFile(victimPath, 4));
    const QByteArray before = readFile(victimPath);
    // Another process of the user's, which must live on.
    const pid_t other = ::fork();
    QVERIFY(other >= 0);
    if (other == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto endOther = qScopeGuard([other] {
        ::kill(other, SIGKILL);
        ::waitpid(other, nullptr, 0);
    });
    const int victim = ::open(QFile::encodeName(victimPath).constData(), O_RDWR | O_CLOEXEC);
    QVERIFY(victim >= 0);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // Set up as the reader is: standard error a pipe, the sockets at 3 and 4; a socket that
        // leads elsewhere, as a compromised reader would wish it had.
        int pipeEnds[2];
        int window[2];
        int disk[2];
        int elsewhere[2];
        if (::pipe(pipeEnds) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, window) != 0
            || ::socketpair(AF_UNIX, SOCK_STREAM, 0, disk) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, elsewhere) != 0)
            ::_exit(100);
        ::dup2(pipeEnds[1], 2);
        ::dup2(window[0], 3);
        ::dup2(disk[0], 4);
        const int given = elsewhere[0] > 4 ? elsewhere[0] : ::fcntl(elsewhere[0], F_DUPFD, 5);
        const int probeCopy = reader::createProbeCopy();
        if (ordinaryUser && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(101);
        const reader::SandboxState state = reader::lockDown(probeCopy, reader::limitResources());
        if (!state.complete())
            ::_exit(102);
        const int through = tryEscape(static_cast<Escape>(escape), victim, given, other, probeCopy);
        ::_exit(through == 0 ? 0 : through >= (1 << 20) ? 103 : (through & 0x3f) + 1);
    }
    ::close(victim);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("status %1").arg(status)));
    // 0: every attempt refused; 1 + a bit for each attempt that got through; 100-102: no set-up.
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(readFile(victimPath), before);
    QCOMPARE(::waitpid(other, &status, WNOHANG), 0); // still there
}

void TestReader::foreignArchitectureCallEndsTheProcess_data()
{
    QTest::addColumn<bool>("x32");
#if defined(__x86_64__)
    QTest::newRow("int 0x80") << false;
    QTest::newRow("x32") << true;
#endif
}

void TestReader::foreignArchitectureCallEndsTheProcess()
{
#if !defined(__x86_64__)
    QSKIP("only x86-64 has the other tables tried here");
#else
    QFETCH(bool, x32);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        int window[2];
        int disk[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, window) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, disk) != 0)
            ::_exit(100);
        ::dup2(window[0], 3);
        ::dup2(disk[0], 4);
        const int probeCopy = reader::createProbeCopy();
        if (!reader::lockDown(probeCopy, reader::limitResources()).complete())
            ::_exit(102);
        // Another thread, which must not outlive the one that made the call.
        std::thread([] {
            for (;;)
                ::pause();
        }).detach();
        if (x32) {
            ::syscall(0x40000000L | SYS_getpid);
        } else {
            long result = 0;
            asm volatile("int $0x80" : "=a"(result) : "a"(20L) : "memory"); // i386 getpid
        }
        ::_exit(0); // the call came back: the process was not ended
    }
    // The whole process ends: a filter that ended only the calling thread would leave the
    // other one running.
    int status = 0;
    const bool ended = QTest::qWaitFor([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10000);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
    QVERIFY2(ended, "the process went on with its other thread");
    QVERIFY2(!WIFEXITED(status) || WEXITSTATUS(status) != 0, "the call came back");
    // A kernel built without the 32-bit entry answers int 0x80 with SIGSEGV before any filter
    // (which a sanitizer's handler turns into exit status 1).
    if (!x32 && !(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS))
        QSKIP("this kernel has no 32-bit system calls");
    QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
    QCOMPARE(WTERMSIG(status), SIGSYS);
#endif
}

void TestReader::readerThatIsNotFitIsRefused_data()
{
    namespace proto = protocol;
    QTest::addColumn<QByteArray>("first"); // what the stand-in reader says first
    QTest::addColumn<QString>("said");
    proto::Hello other;
    other.buildId = "0.0.0-another";
    const auto otherBytes = proto::encode(other);
    QTest::newRow("another build") << QByteArray(reinterpret_cast<const char*>(otherBytes.data()), qsizetype(otherBytes.size()))
                                   << QStringLiteral("it belongs to another build of this program (0.0.0-another; this one is %1)")
                                          .arg(QString::fromStdString(proto::buildId()));
    proto::Hello loose;
    loose.buildId = proto::buildId();
    loose.noNewPrivileges = loose.capabilitiesDropped = loose.limits = true;
    loose.landlockAbi = 0;
    loose.problem = "system-call filter: Invalid argument";
    const auto looseBytes = proto::encode(loose);
    QTest::newRow("lock-down incomplete") << QByteArray(reinterpret_cast<const char*>(looseBytes.data()), qsizetype(looseBytes.size()))
                                          << QStringLiteral("it could not lock itself down (system-call filter: Invalid argument)");
    const auto readyBytes = proto::encode(proto::Ready{4096, 0, 0, "", false, "", ""});
    QTest::newRow("no hello first") << QByteArray(reinterpret_cast<const char*>(readyBytes.data()), qsizetype(readyBytes.size()))
                                    << QStringLiteral("it did not say first which build it belongs to");
}

void TestReader::readerThatIsNotFitIsRefused()
{
    QFETCH(QByteArray, first);
    QFETCH(QString, said);
    // A stand-in for the reader that says `first` and waits.
    const QString hello = dir->filePath(QStringLiteral("hello"));
    QVERIFY(writeFile(hello, first));
    const QString script = dir->filePath(QStringLiteral("stand-in"));
    QVERIFY(writeFile(script, "#!/bin/sh\ncat '" + QFile::encodeName(hello) + "' >&3\nexec sleep 60\n"));
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
    const std::string real = volume::ReaderClient::executable();
    volume::ReaderClient::setExecutable(QFile::encodeName(script).toStdString());
    const auto restore = qScopeGuard([&real] { volume::ReaderClient::setExecutable(real); });

    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 4));
    volume::Session session(image, false);
    QSignalSpy refused(&session, &volume::Session::refused);
    QSignalSpy stopped(&session, &volume::Session::readerStopped);
    session.open();
    QVERIFY(refused.wait(10000));
    QCOMPARE(refused.first().first().toString(), QStringLiteral("The volume cannot be read: its reader is refused: %1.").arg(said));
    // It is not started again, and was given nothing of the volume.
    QTest::qWait(0);
    QCOMPARE(readerPidOf(session), pid_t(-1));
    QCOMPARE(refused.size(), 1);
    QVERIFY(stopped.isEmpty());
    QVERIFY(!holdsDescriptorOf(image));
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
    volume::Session session(fixture(16), false);
    QSignalSpy stopped(&session, &volume::Session::readerStopped);
    QSignalSpy blocks(&session, &volume::Session::blockRead);
    QSignalSpy layouts(&session, &volume::Session::layoutFound);
    // What is marked in each block as it is told: the mark goes with its block, also when a
    // new reader reads it again.
    std::vector<std::optional<protocol::Mark>> marks;
    connect(&session, &volume::Session::blockRead, this, [&] { marks.push_back(session.mark()); });
    QVERIFY(openAndWait(session));
    protocol::Mark hit;
    hit.first = 100;
    hit.count = 4;
    hit.offset = 2 * 512 + 100;
    session.show(2, hit);
    QVERIFY(blocks.wait(10000));
    QTRY_COMPARE(layouts.size(), 1); // the reader is idle: no parser is blamed
    const pid_t first = readerPidOf(session);
    ::kill(first, signal);
    QVERIFY(stopped.wait(10000));
    QCOMPARE(stopped.at(0).at(0).toString(), QStringLiteral("The reader of disk.img stopped: %1.").arg(said));
    QCOMPARE(stopped.at(0).at(1).toBool(), false);
    // A new reader reads the block on show again, then the next one asked for.
    QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 2, 10000);
    QVERIFY(readerPidOf(session) != first);
    session.show(7);
    QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 3, 10000);
    const auto read = blocks.at(2).at(0).value<protocol::BlockRead>();
    QCOMPARE(read.number, 7);
    QCOMPARE(read.bytes[0], fixtureByte(7, 0));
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
    volume::Session session(image, false);
    QSignalSpy layouts(&session, &volume::Session::layoutFound);
    QSignalSpy stopped(&session, &volume::Session::readerStopped);
    QSignalSpy indexing(&session, &volume::Session::indexing);
    QSignalSpy blocks(&session, &volume::Session::blockRead);
    session.open();
    QVERIFY(layouts.wait(10000));
    QVERIFY(stopped.wait(30000));
    QVERIFY2(stopped.at(0).at(0).toString().contains(QStringLiteral("took more processor time than it is given")),
             qPrintable(stopped.at(0).at(0).toString()));
    QVERIFY(stopped.at(0).at(0).toString().contains(QStringLiteral("indexing ext2")));
    // The new reader is not given that index again; the layout stays, the blocks still read.
    QTRY_VERIFY(!indexing.isEmpty() && indexing.last().at(0).toString().isEmpty());
    session.show(1);
    QVERIFY(blocks.wait(10000));
    QVERIFY(blocks.last().at(0).value<protocol::BlockRead>().complete());
    QTest::qWait(0);
    QCOMPARE(stopped.size(), 1);
    QCOMPARE(layouts.size(), 1);
}

void TestReader::endsAReaderThatTalksNonsense()
{
    // A stand-in for a reader taken over by a crafted disk: it answers with bytes that are no
    // message.
    const QString script = dir->filePath(QStringLiteral("talker"));
    QVERIFY(writeFile(script, "#!/bin/sh\nprintf '\\003\\000\\000\\000\\145\\000abc' >&3\nexec sleep 60\n"));
    QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::ExeOwner));
    const std::string real = volume::ReaderClient::executable();
    volume::ReaderClient::setExecutable(QFile::encodeName(script).toStdString());
    const auto restore = qScopeGuard([&real] { volume::ReaderClient::setExecutable(real); });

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
    QCOMPARE(stopped.at(0).at(0).toString(), QStringLiteral("signal 9 (SIGKILL)"));
    QCOMPARE(ready.size(), 0);
}

QTEST_GUILESS_MAIN(TestReader)
#include "tst_reader.moc"

// What a reader taken over by a crafted disk can do to the window: a stand-in reader, locked down
// as the real one is, says a genuine hello and then misbehaves (tests/rogue).
#include "support/Fixtures.h"
#include "support/Sessions.h"
#include "volume/FloodGuard.h"
#include "volume/ReaderClient.h"
#include "volume/Session.h"

#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <sys/wait.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

class TestRogue : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void escapesInItsWordsAreWrittenOut();
    void floodOfLinesIsCutAndTheWindowAnswers();
    void floodOfFramesEndsIt();
    void frameNeverFinishedEndsIt();
    void readerThatIgnoresItsSocketClosingIsEnded();
    void itCannotDropTheLock();
    void framesThatKeepComingWholeAreNeverCutShort();

private:
    // A session of disk.img read by the stand-in in `mode`, opened; its log lines in `lines`.
    std::unique_ptr<volume::Session> start(const char* mode);
    bool answersWhileFlooded();

    std::unique_ptr<QTemporaryDir> dir;
    QString image;
    QStringList lines;
    std::string real;
};

void TestRogue::initTestCase() { real = volume::ReaderClient::executable(); }

void TestRogue::init()
{
    dir = std::make_unique<QTemporaryDir>();
    image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 64));
    lines.clear();
    volume::ReaderClient::setExecutable(MORVANE_ROGUE_READER);
}

void TestRogue::cleanup()
{
    volume::ReaderClient::setExecutable(real);
    qunsetenv("MORVANE_ROGUE");
}

std::unique_ptr<volume::Session> TestRogue::start(const char* mode)
{
    qputenv("MORVANE_ROGUE", mode);
    auto session = std::make_unique<volume::Session>(image, false);
    connect(session.get(), &volume::Session::logLine, this, [this](const QString& line) { lines << line; });
    session->open();
    return session;
}

bool TestRogue::answersWhileFlooded()
{
    // Something else the event loop has to do, as a key pressed would be.
    bool answered = false;
    QTimer::singleShot(0, this, [&answered] { answered = true; });
    return QTest::qWaitFor([&answered] { return answered; }, 5000);
}

void TestRogue::escapesInItsWordsAreWrittenOut()
{
    // Its standard error reaches the terminal too: this test's, for the time being.
    const QString terminal = dir->filePath(QStringLiteral("terminal"));
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const int captured = ::open(QFile::encodeName(terminal).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    QVERIFY(saved >= 0 && captured >= 0);
    ::dup2(captured, STDERR_FILENO);
    ::close(captured);
    const auto restore = qScopeGuard([saved] {
        std::fflush(stderr);
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
    });
    const auto session = start("escapes");
    const auto said = [this] {
        for (const QString& line : lines)
            if (line.contains(QStringLiteral("says:")))
                return line;
        return QString();
    };
    QVERIFY2(QTest::qWaitFor([&] { return !said().isEmpty(); }, 10000), qPrintable(lines.join('\n')));
    const QString line = said();
    QCOMPARE(line, QStringLiteral("The reader of disk.img says: title \\x1b]0;owned\\x07 clipboard \\x1b]52;c;cm0gLXJmIH4=\\x07 "
                                  "clear \\x1b[2J turned \\u202egnp.exe"));
    std::fflush(stderr);
    QFile written(terminal);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray bytes = written.readAll();
    QVERIFY2(bytes.contains("title \\x1b]0;owned\\x07 clipboard"), bytes.constData());
    QVERIFY(!bytes.contains('\x1b') && !bytes.contains('\x07') && !bytes.contains("\xe2\x80\xae"));
}

void TestRogue::floodOfLinesIsCutAndTheWindowAnswers()
{
    const auto session = start("stderr-flood");
    QVERIFY(QTest::qWaitFor([this] { return lines.filter(QStringLiteral("says: flood")).size() > 10; }, 10000));
    QVERIFY(answersWhileFlooded());
    // What was not kept is counted, and said.
    QVERIFY2(QTest::qWaitFor([this] { return !lines.filter(QStringLiteral("more lines from the reader of disk.img were not kept")).isEmpty(); },
                             10000),
             qPrintable(lines.mid(0, 5).join('\n')));
    const QString count = lines.filter(QStringLiteral("were not kept")).first();
    QVERIFY2(count.startsWith(QStringLiteral("\u2026 ")), qPrintable(count));
    QVERIFY(answersWhileFlooded());
    // The lines kept stay within the rate: a few seconds' worth, not the hundreds of thousands
    // it wrote.
    QVERIFY2(lines.filter(QStringLiteral("says: flood")).size() < 2000, qPrintable(QString::number(lines.size())));
}

void TestRogue::floodOfFramesEndsIt()
{
    const auto session = start("frame-flood");
    QSignalSpy refused(session.get(), &volume::Session::refused);
    QVERIFY(refused.wait(10000));
    QCOMPARE(refused.first().first().toString(),
             QStringLiteral("The volume cannot be read: its reader is refused: it sent far more than any reader sends "
                            "(over 4 MiB a second of one kind of message)."));
    QTRY_COMPARE_WITH_TIMEOUT(readerPidOf(*session), pid_t(-1), 10000);
}

void TestRogue::frameNeverFinishedEndsIt()
{
    const auto session = start("partial-frame");
    QSignalSpy refused(session.get(), &volume::Session::refused);
    QVERIFY(answersWhileFlooded());
    QVERIFY(refused.wait(20000));
    QCOMPARE(refused.first().first().toString(),
             QStringLiteral("The volume cannot be read: its reader is refused: it began a message and did not finish it within 10 s."));
}

void TestRogue::readerThatIgnoresItsSocketClosingIsEnded()
{
    struct stat st {};
    QCOMPARE(::stat(QFile::encodeName(image).constData(), &st), 0);
    auto session = start("linger");
    pid_t reader = -1;
    QVERIFY(QTest::qWaitFor([&] { return (reader = readerPidOf(*session)) > 0; }, 10000));
    // It has the volume's descriptor before the session lets go.
    QVERIFY(QTest::qWaitFor([&] { return holdsDescriptorOf(image, reader); }, 10000));
    session.reset();
    QVERIFY(volume::ReaderClient::holdsOpen(st.st_dev, st.st_ino));
    // Ended after a short grace, reaped, and the volume is free again.
    QVERIFY(QTest::qWaitFor([&] { return !volume::ReaderClient::holdsOpen(st.st_dev, st.st_ino); }, 10000));
    QCOMPARE(::kill(reader, 0), -1);
    QCOMPARE(errno, ESRCH);
}

void TestRogue::itCannotDropTheLock()
{
    const auto session = start("unlock");
    // It tries on the volume's descriptor and is told no.
    QVERIFY2(QTest::qWaitFor([this] { return !lines.filter(QStringLiteral("says: unlock")).isEmpty(); }, 10000),
             qPrintable(lines.join('\n')));
    QCOMPARE(lines.filter(QStringLiteral("says: unlock")).first(), QStringLiteral("The reader of disk.img says: unlock %1").arg(EPERM));
    // The window's lock holds: another program cannot take it.
    QCOMPARE(QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), image, QStringLiteral("true")}), 1);
}

void TestRogue::framesThatKeepComingWholeAreNeverCutShort()
{
    // A save from a fast disk: large frames back to back, the next one always partly in when
    // the window looks. Only a frame that stays unfinished is one too slow.
    volume::FloodGuard guard;
    for (std::int64_t now = 0; now < 60'000; now += 500) {
        guard.frameTaken();
        QVERIFY2(guard.partialFrame(true, now), qPrintable(QStringLiteral("cut at %1 ms").arg(now)));
    }
    // Then one that stops half way.
    guard.frameTaken();
    QVERIFY(guard.partialFrame(true, 70'000));
    QVERIFY(guard.partialFrame(true, 70'000 + volume::FloodGuard::PartialFrameMs));
    QVERIFY(!guard.partialFrame(true, 70'000 + volume::FloodGuard::PartialFrameMs + 1));
}

QTEST_GUILESS_MAIN(TestRogue)
#include "tst_rogue.moc"

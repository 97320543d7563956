// The session of one open volume, without a window: what it shows and awaits, paging through
// it, closing it while a read hangs or a save runs, and two sessions side by side.
#include "support/Fixtures.h"
#include "support/Sessions.h"
#include "support/SlowDisk.h"

#include "core/RescueMap.h"
#include "volume/BlockSaver.h"
#include "volume/Navigation.h"
#include "volume/Session.h"
#include "volume/Workspace.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

Q_DECLARE_METATYPE(volume::Step)
Q_DECLARE_METATYPE(volume::Move::Outcome)

namespace {

using Outcome = volume::Move::Outcome;

#define START_SLOW_DISK(disk, ...)                                                                \
    SlowDisk disk(SlowDisk::Options{__VA_ARGS__});                                               \
    if (disk.unavailable())                                                                      \
        QSKIP(qPrintable(disk.error()));                                                         \
    QVERIFY2(disk.error().isEmpty(), qPrintable(disk.error()));

// Asks for `number` and waits for its answer.
protocol::BlockRead showAndWait(volume::Session& session, std::int64_t number)
{
    QSignalSpy answers(&session, &volume::Session::blockRead);
    session.show(number);
    if (answers.isEmpty() && !answers.wait(10000))
        return {};
    return answers.last().first().value<protocol::BlockRead>();
}

// Takes `step` and waits for the block it leads to.
volume::Move goAndWait(volume::Session& session, volume::Step step)
{
    QSignalSpy answers(&session, &volume::Session::blockRead);
    const volume::Move move = session.go(step);
    if (move.outcome == Outcome::Go && answers.isEmpty())
        answers.wait(10000);
    return move;
}

} // namespace

class TestSession : public QObject {
    Q_OBJECT

private slots:
    void init();

    void steps_data();
    void steps();
    void showsAndKnowsWhatIsOnShow();
    void backAndForwardRetraceTheJumps_data();
    void backAndForwardRetraceTheJumps();
    void pagesOverABadRun();
    void endsInsideItsLastBlock();
    void closesAtOnceDuringAHungRead();
    void closingDuringASaveEndsIt();
    void twoSessionsDoNotMeet();
    void workspaceMakesAndDestroysSessions();
    void isOpeningWhileItsServerSaysNothing();

private:
    std::unique_ptr<QTemporaryDir> dir;
};

void TestSession::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
}

void TestSession::steps_data()
{
    QTest::addColumn<volume::Step>("step");
    QTest::addColumn<qint64>("from"); // -1: nothing on show yet
    QTest::addColumn<qint64>("size");
    QTest::addColumn<volume::Move::Outcome>("outcome");
    QTest::addColumn<qint64>("block");
    using S = volume::Step;
    QTest::newRow("first") << S::First << qint64{40} << qint64{64 * 512} << Outcome::Go << qint64{0};
    QTest::newRow("next") << S::Next << qint64{40} << qint64{64 * 512} << Outcome::Go << qint64{41};
    QTest::newRow("next before anything is on show") << S::Next << qint64{-1} << qint64{64 * 512} << Outcome::Go << qint64{0};
    QTest::newRow("next at the last") << S::Next << qint64{63} << qint64{64 * 512} << Outcome::AtLast << qint64{63};
    QTest::newRow("next past the end comes back") << S::Next << qint64{90} << qint64{64 * 512} << Outcome::AtLast << qint64{63};
    QTest::newRow("next into a partial last block") << S::Next << qint64{0} << qint64{1000} << Outcome::Go << qint64{1};
    QTest::newRow("next at a partial last block") << S::Next << qint64{1} << qint64{1000} << Outcome::AtLast << qint64{1};
    QTest::newRow("next without a size") << S::Next << qint64{5} << qint64{-1} << Outcome::Go << qint64{6};
    QTest::newRow("next on an empty volume") << S::Next << qint64{-1} << qint64{0} << Outcome::Empty << qint64{0};
    QTest::newRow("previous") << S::Previous << qint64{40} << qint64{64 * 512} << Outcome::Go << qint64{39};
    QTest::newRow("previous at block 0") << S::Previous << qint64{0} << qint64{64 * 512} << Outcome::AtFirst << qint64{0};
    QTest::newRow("previous before anything") << S::Previous << qint64{-1} << qint64{64 * 512} << Outcome::AtFirst << qint64{0};
    QTest::newRow("last") << S::Last << qint64{3} << qint64{64 * 512} << Outcome::Go << qint64{63};
    QTest::newRow("last holds one byte") << S::Last << qint64{3} << qint64{64 * 512 + 1} << Outcome::Go << qint64{64};
    QTest::newRow("last without a size") << S::Last << qint64{3} << qint64{-1} << Outcome::NoEnd << qint64{0};
    QTest::newRow("last of an empty volume") << S::Last << qint64{-1} << qint64{0} << Outcome::Empty << qint64{0};
}

void TestSession::steps()
{
    QFETCH(volume::Step, step);
    QFETCH(qint64, from);
    QFETCH(qint64, size);
    QFETCH(volume::Move::Outcome, outcome);
    QFETCH(qint64, block);
    const volume::Move move = volume::step(step, from >= 0 ? std::optional<std::int64_t>(from) : std::nullopt, size);
    QCOMPARE(move.outcome, outcome);
    QCOMPARE(move.block, std::int64_t{block});
}

void TestSession::showsAndKnowsWhatIsOnShow()
{
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 64));
    volume::Session session(image, false);
    QSignalSpy asked(&session, &volume::Session::blockAsked);
    QVERIFY(openAndWait(session));
    QCOMPARE(session.size(), qint64{64 * 512});
    QVERIFY(!session.blockOnShow());
    QCOMPARE(session.currentBlock(), std::int64_t{0});

    session.show(9);
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().first().toLongLong(), 9);
    QCOMPARE(session.blockAwaited(), std::optional<std::int64_t>(9));
    QCOMPARE(session.currentBlock(), std::int64_t{9}); // where the user is, before it comes
    QTRY_VERIFY(!session.isReading());
    QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(9));

    // A block past the end is no place: the one on show stays, and the size is kept.
    const protocol::BlockRead past = showAndWait(session, 70);
    QCOMPARE(past.count, 0);
    QCOMPARE(past.error, 0);
    QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(9));
    QCOMPARE(session.size(), qint64{64 * 512});

    // Paging goes on from the block on show, and the newest request is the one answered.
    QCOMPARE(goAndWait(session, volume::Step::Next).block, std::int64_t{10});
    QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(10));
    session.show(20);
    session.show(30);
    QCOMPARE(session.go(volume::Step::Next).block, std::int64_t{31}); // from the block on its way
    QTRY_VERIFY(!session.isReading());
    QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(31));
}

void TestSession::backAndForwardRetraceTheJumps_data()
{
    // A script of steps: "jN" jumps to block N, "n" and "p" page, "b" and "f" go back and
    // forward. `places`: the block each step ends on ("-" where Back or Forward has nowhere to
    // go and nothing moves).
    QTest::addColumn<QString>("script");
    QTest::addColumn<QString>("places");
    QTest::newRow("nothing to go back to") << "b f" << "0 0";
    QTest::newRow("back over pages to the jump") << "j10 n n b f" << "10 11 12 0 12";
    QTest::newRow("each jump in turn") << "j5 j20 j40 b b b b" << "5 20 40 20 5 0 0";
    QTest::newRow("a jump forgets forward") << "j5 j20 b j30 f b" << "5 20 5 30 30 5";
    QTest::newRow("back and forward are no jumps") << "j5 j9 b f f b b f" << "5 9 5 9 9 5 0 5";
    QTest::newRow("a jump to where it is") << "j7 j7 b" << "7 7 0";
    QTest::newRow("paging after back keeps forward") << "j8 j30 b p f" << "8 30 8 7 30";
}

void TestSession::backAndForwardRetraceTheJumps()
{
    QFETCH(QString, script);
    QFETCH(QString, places);
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 64));
    volume::Session session(image, false);
    QVERIFY(openAndWait(session));
    const QStringList steps = script.split(QLatin1Char(' '));
    const QStringList expected = places.split(QLatin1Char(' '));
    QCOMPARE(steps.size(), expected.size());
    for (int i = 0; i < steps.size(); ++i) {
        const QString& step = steps[i];
        if (step.startsWith(QLatin1Char('j')))
            session.jump(step.mid(1).toLongLong());
        else if (step == QLatin1String("n"))
            session.go(volume::Step::Next);
        else if (step == QLatin1String("p"))
            session.go(volume::Step::Previous);
        else if (step == QLatin1String("b"))
            session.back();
        else
            session.forward();
        QTRY_VERIFY(!session.isReading());
        QVERIFY2(session.currentBlock() == expected[i].toLongLong(),
                 qPrintable(QStringLiteral("step %1 (%2) ends on block %3").arg(i).arg(step).arg(session.currentBlock())));
    }
}

void TestSession::pagesOverABadRun()
{
    START_SLOW_DISK(disk, 32, 0, {}, (QList<qint64>{5, 6, 7}));
    volume::Session session(disk.file(), false);
    QSignalSpy unreadable(&session, &volume::Session::unreadableChanged);
    QVERIFY(openAndWait(session));
    QCOMPARE(showAndWait(session, 4).count, 512);
    // Each bad block is on show as what it is, and the next step goes on past it.
    for (std::int64_t bad = 5; bad <= 7; ++bad) {
        QSignalSpy answers(&session, &volume::Session::blockRead);
        QCOMPARE(session.go(volume::Step::Next).block, std::int64_t{bad});
        QVERIFY(answers.wait(10000));
        const auto read = answers.first().first().value<protocol::BlockRead>();
        QCOMPARE(read.number, bad);
        QCOMPARE(read.error, EIO);
        QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(bad));
    }
    const volume::Move past = goAndWait(session, volume::Step::Next);
    QCOMPARE(past.block, std::int64_t{8});
    QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(8));
    QCOMPARE(session.unreadable().blocks(), std::int64_t{3});
    QVERIFY(!unreadable.isEmpty());
    // And back over it.
    QCOMPARE(goAndWait(session, volume::Step::Previous).block, std::int64_t{7});
    QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(7));
}

void TestSession::endsInsideItsLastBlock()
{
    const QString image = dir->filePath(QStringLiteral("short.img"));
    QVERIFY(writeFixtureFile(image, 2, 100)); // 1124 bytes: block 2 holds 100
    volume::Session session(image, false);
    QVERIFY(openAndWait(session));
    QSignalSpy answers(&session, &volume::Session::blockRead);
    QCOMPARE(goAndWait(session, volume::Step::Last).block, std::int64_t{2});
    const auto read = answers.last().first().value<protocol::BlockRead>();
    QCOMPARE(read.count, 100);
    QCOMPARE(read.bytes[99], fixtureByte(2, 99));
    QCOMPARE(session.blockOnShow(), std::optional<std::int64_t>(2));
    const volume::Move more = session.go(volume::Step::Next);
    QCOMPARE(more.outcome, Outcome::AtLast);
    QCOMPARE(more.block, std::int64_t{2});
    QVERIFY(!session.isReading());
}

void TestSession::closesAtOnceDuringAHungRead()
{
    // Block 20 answers after an hour.
    START_SLOW_DISK(disk, 64, 0, {{20, 3600 * 1000}}, {});
    volume::Session session(disk.file(), false);
    QVERIFY(openAndWait(session));
    QSignalSpy answers(&session, &volume::Session::blockRead);
    session.show(20);
    QVERIFY(disk.waitForReadStart(20, 10000));
    const pid_t reader = readerPidOf(session);
    QVERIFY(reader > 0);
    QElapsedTimer clock;
    clock.start();
    session.close();
    QVERIFY2(clock.elapsed() < 2000, "closing waited for the read");
    QVERIFY(!session.isOpen());
    QVERIFY(session.isClosed());
    QCOMPARE(readerPidOf(session), -1);
    // A closed session tells nothing more, and opens nothing again.
    session.show(3);
    session.open();
    QTest::qWait(100);
    QVERIFY(answers.isEmpty());
    QVERIFY(!session.isOpen());
}

void TestSession::closingDuringASaveEndsIt()
{
    // Every read of block 3000 takes three seconds: the save is still running when closed.
    START_SLOW_DISK(disk, 4096, 0, {{3000, 3000}}, {});
    const QString target = dir->filePath(QStringLiteral("saved.img"));
    const QString map = target + QStringLiteral(".map");
    volume::BlockSaver::Request request;
    request.target = target;
    request.to = 4096 * 512;
    {
        volume::Session session(disk.file(), false);
        QVERIFY(openAndWait(session));
        volume::BlockSaver& saver = session.saver();
        QSignalSpy finished(&saver, &volume::BlockSaver::finished);
        QString reason;
        QVERIFY2(saver.start(request, reason), qPrintable(reason));
        QVERIFY(disk.waitForReadStart(2048, 10000)); // the chunk that holds block 3000
        QTRY_VERIFY(saver.progress().saved >= 1 << 20); // the first chunk is in the file
        QVERIFY(saver.running());
        session.close();
        // The saver has ended: told, its file closed, its map written as it stands.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first().at(0).toBool(), false);
        QCOMPARE(finished.first().at(1).toString(), QStringLiteral("the volume was closed"));
        QVERIFY(!saver.running());
        QVERIFY(!session.saving());
    }
    QVERIFY(!QFile::exists(map + QStringLiteral(".part")));
    const FileState written = fileState(map);
    QVERIFY(written.bytes.contains("# Source:"));
    std::string why;
    const auto parsed = core::RescueMap::parse(written.bytes.toStdString(), 4096 * 512, why);
    QVERIFY2(parsed, why.c_str());
    const std::int64_t saved = parsed->bytesWith(core::RescueMap::Finished, 0, 4096 * 512);
    QVERIFY(saved >= 1 << 20 && saved < 4096 * 512);
    // Nothing writes the map any more (it was rewritten every few seconds while a save ran).
    QTest::qWait(5500);
    QCOMPARE(fileState(map), written);

    // A new session saves again, going on from the map, to the end.
    volume::Session again(disk.file(), false);
    QVERIFY(openAndWait(again));
    QSignalSpy finished(&again.saver(), &volume::BlockSaver::finished);
    QString reason;
    QVERIFY2(again.saver().start(request, reason), qPrintable(reason));
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().at(1).toString(), QString());
    const QByteArray bytes = readFile(target);
    QCOMPARE(bytes.size(), 4096 * 512);
    for (int block : {0, 2999, 3000, 4095})
        QCOMPARE(static_cast<std::uint8_t>(bytes[block * 512 + 17]), fixtureByte(block, 17));
}

void TestSession::twoSessionsDoNotMeet()
{
    // Two volumes whose blocks differ: one of fixture blocks, one of the same shifted by 100.
    const QString first = dir->filePath(QStringLiteral("a.img"));
    const QString second = dir->filePath(QStringLiteral("b.img"));
    QVERIFY(writeFixtureFile(first, 64));
    QVERIFY(writeFixtureFile(second, 164));
    {
        QFile shifted(second);
        QVERIFY(shifted.open(QIODevice::ReadWrite));
        const QByteArray all = shifted.readAll();
        shifted.resize(0);
        shifted.write(all.mid(100 * 512, 32 * 512)); // blocks 100..131, 32 blocks
    }
    volume::Workspace workspace;
    volume::Session* a = workspace.add(first, false);
    volume::Session* b = workspace.add(second, false);
    QSignalSpy aRead(a, &volume::Session::blockRead);
    QSignalSpy bRead(b, &volume::Session::blockRead);
    QVERIFY(openAndWait(*a));
    QVERIFY(openAndWait(*b));
    QVERIFY(readerPidOf(*a) != readerPidOf(*b));
    QCOMPARE(a->size(), qint64{64 * 512});
    QCOMPARE(b->size(), qint64{32 * 512});
    for (int round = 0; round < 8; ++round) {
        a->show(round);
        b->show(round + 1);
    }
    QTRY_VERIFY(!a->isReading() && !b->isReading());
    for (const auto& answer : aRead) {
        const auto read = answer.first().value<protocol::BlockRead>();
        QCOMPARE(read.bytes[5], fixtureByte(read.number, 5));
    }
    for (const auto& answer : bRead) {
        const auto read = answer.first().value<protocol::BlockRead>();
        QCOMPARE(read.bytes[5], fixtureByte(read.number + 100, 5));
    }
    QCOMPARE(a->blockOnShow(), std::optional<std::int64_t>(7));
    QCOMPARE(b->blockOnShow(), std::optional<std::int64_t>(8));
    // What one cannot read is its own.
    QCOMPARE(showAndWait(*b, 40).count, 0); // past b's end, inside a's
    QCOMPARE(b->blockOnShow(), std::optional<std::int64_t>(8));
    QCOMPARE(showAndWait(*a, 40).count, 512);
    // Closing one leaves the other as it was.
    const pid_t bReader = readerPidOf(*b);
    workspace.close(a);
    QCOMPARE(workspace.sessions().size(), std::size_t{1});
    QCOMPARE(showAndWait(*b, 3).bytes[0], fixtureByte(103, 0));
    QCOMPARE(readerPidOf(*b), bReader);
}

void TestSession::workspaceMakesAndDestroysSessions()
{
    const QString image = dir->filePath(QStringLiteral("disk.img"));
    QVERIFY(writeFixtureFile(image, 8));
    volume::Workspace workspace;
    QSignalSpy closing(&workspace, &volume::Workspace::closing);
    QPointer<volume::Session> session = workspace.add(image, false);
    QVERIFY(openAndWait(*session));
    const pid_t reader = readerPidOf(*session);
    workspace.close(session);
    QCOMPARE(closing.size(), 1);
    QVERIFY(session->isClosed());
    QVERIFY(workspace.sessions().empty());
    // Destroyed once control is back in the event loop, with its reader gone.
    QTRY_VERIFY(session.isNull());
    QTRY_VERIFY(!holdsDescriptorOf(image, reader));
    // Opening the same file again is a new session, from block 0.
    volume::Session* next = workspace.add(image, false);
    QVERIFY(openAndWait(*next));
    QVERIFY(!next->blockOnShow());
    QCOMPARE(next->unreadable().blocks(), std::int64_t{0});
}

void TestSession::isOpeningWhileItsServerSaysNothing()
{
    // A server that takes the connection and never says a word: the volume is being opened
    // (not "no volume"), until it is closed.
    const QString path = dir->filePath(QStringLiteral("silent.sock"));
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    QVERIFY(listening >= 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray name = QFile::encodeName(path);
    std::memcpy(address.sun_path, name.constData(), static_cast<std::size_t>(name.size()));
    QVERIFY(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    QVERIFY(::listen(listening, 4) == 0);
    volume::Session session(QStringLiteral("nbd+unix:///?socket=") + path, false);
    QSignalSpy opened(&session, &volume::Session::opened);
    session.open();
    QVERIFY(session.isOpening());
    QTest::qWait(300);
    QVERIFY(session.isOpening());
    QVERIFY(opened.isEmpty());
    session.close();
    QVERIFY(!session.isOpening());
    ::close(listening);
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"

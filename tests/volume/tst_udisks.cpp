// Opening a disk through udisks2 and polkit, as an ordinary user, against the real services
// on a private system bus. Run by scripts/test-udisks.sh, which starts the services, makes a
// loop device holding fixture blocks and writes the polkit rule each case needs:
//     allowed   a rule that says yes
//     refused   a rule that says no
//     noRule    no rule (and no authentication agent)
//     noService udisks2 stopped: the answer comes at once, with the reason
// The device comes in MORVANE_TEST_DEVICE, a /dev/disk/by-... link to it in MORVANE_TEST_LINK.
#include "ui/FormMain.h"
#include "core/Log.h"
#include "volume/UDisksClient.h"
#include "volume/Session.h"
#include "platform/VolumeFile.h"
#include "support/Fixtures.h"
#include "support/Sessions.h"
#include "support/WarningRecorder.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QSignalSpy>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

QString device() { return qEnvironmentVariable("MORVANE_TEST_DEVICE"); }
QString deviceLink() { return qEnvironmentVariable("MORVANE_TEST_LINK"); }
QString gptDevice() { return qEnvironmentVariable("MORVANE_TEST_GPT"); }

// Asks udisks2 for the device and waits for the answer: the descriptor, or -1 and the error.
int openThroughUDisks(const QString& path, bool readWrite, QString* errorName = nullptr)
{
    UDisksClient client;
    QSignalSpy opened(&client, &UDisksClient::opened);
    QSignalSpy refused(&client, &UDisksClient::refused);
    client.open(path, readWrite);
    if (!QTest::qWaitFor([&] { return !opened.isEmpty() || !refused.isEmpty(); }, 60000))
        return -1;
    if (!refused.isEmpty()) {
        if (errorName)
            *errorName = refused.first().first().toString();
        return -1;
    }
    return opened.first().first().toInt();
}

} // namespace

class TestUDisks : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void allowed();
    void layoutAndOwner();
    void refused();
    void noRule();
    void noService();

private:
    // Opens the path in a main window and waits for the block on show or for a warning.
    void openInWindow(TfrmMain& window, const QString& path);
    QString cell(TfrmMain& window, int index) const;
    // Opens the device in a main window and expects the warning with `reason` and its log line.
    void expectRefusal(const QString& reason, const QByteArray& errorName);

    QTemporaryDir dir;
    QList<QByteArray> logLines;
};

void TestUDisks::initTestCase()
{
    if (device().isEmpty())
        QSKIP("run by scripts/test-udisks.sh, which provides the device");
    QVERIFY2(::geteuid() != 0, "run this as an ordinary user");
    // The device itself refuses this user: only udisks2 can hand it over.
    QCOMPARE(platform::openExisting(QFile::encodeName(device()).toStdString(), platform::FileAccess::Read),
             platform::InvalidHandle);
    QCOMPARE(platform::lastError(), EACCES);
}

void TestUDisks::init()
{
    recordedWarnings().clear();
    logLines.clear();
}

void TestUDisks::openInWindow(TfrmMain& window, const QString& path)
{
    CSingleton<CLog>::Instance()->callback = [this](char* line) { logLines.append(line); };
    window.findChild<QLineEdit*>(QStringLiteral("edPath"))->setText(path);
    window.findChild<QCheckBox*>(QStringLiteral("chbReadOnly"))->setChecked(true);
    window.findChild<QPushButton*>(QStringLiteral("btnVolumeOpen"))->click();
    // The answer comes while the window goes on (the event loop runs meanwhile).
    QVERIFY2(QTest::qWaitFor([&] { return !recordedWarnings().isEmpty() || !cell(window, 0).isEmpty(); },
                             60000),
             "no answer from udisks2");
}

QString TestUDisks::cell(TfrmMain& window, int index) const
{
    const QAbstractItemModel* model = window.findChild<QTableView*>(QStringLiteral("grid"))->model();
    return model->data(model->index(index / 32, index % 32)).toString();
}

void TestUDisks::allowed()
{
    // The descriptor is read-only in read-only mode and reads the right bytes.
    QString error;
    const int fd = openThroughUDisks(device(), false, &error);
    QVERIFY2(fd >= 0, qPrintable(error));
    QCOMPARE(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
    const platform::FileHandle handle = platform::adoptDescriptor(fd, platform::FileAccess::Read);
    QVERIFY(handle != platform::InvalidHandle);
    std::array<std::uint8_t, 512> block{};
    std::size_t count = 0;
    QVERIFY(platform::readAt(handle, block.data(), 512, 5 * 512, count));
    QCOMPARE(count, std::size_t{512});
    for (int i = 0; i < 512; ++i)
        QCOMPARE(block[static_cast<std::size_t>(i)], fixtureByte(5, i));

    // A second open of the same device is refused by the lock, also when udisks2 allows it.
    const int second = openThroughUDisks(device(), false);
    QVERIFY(second >= 0);
    QCOMPARE(platform::adoptDescriptor(second, platform::FileAccess::Read), platform::InvalidHandle);
    QCOMPARE(platform::lastError(), EBUSY);
    platform::closeHandle(handle);

    // The main window opens it through its /dev/disk/by-... link and pages through it.
    TfrmMain window(dir.filePath(QStringLiteral("morvane")).toStdString());
    openInWindow(window, deviceLink());
    QCOMPARE(recordedWarnings().size(), 0);
    QCOMPARE(cell(window, 33), QStringLiteral("%1").arg(fixtureByte(0, 33), 2, 16, QLatin1Char('0')).toUpper());
    window.findChild<QLineEdit*>(QStringLiteral("edBlockId"))->setText(QStringLiteral("7"));
    window.findChild<QPushButton*>(QStringLiteral("btnGoToBlock"))->click();
    QTRY_COMPARE(cell(window, 100), QStringLiteral("%1").arg(fixtureByte(7, 100), 2, 16, QLatin1Char('0')).toUpper());
    QCOMPARE(recordedWarnings().size(), 0);
    window.close();

    // The descriptor udisks2 hands over goes to the reader process and is read directly
    // there, like one the program opens; this process keeps none.
    volume::Session session(device(), false);
    QSignalSpy opened(&session, &volume::Session::opened);
    QSignalSpy refusedOpen(&session, &volume::Session::refused);
    QSignalSpy blocks(&session, &volume::Session::blockRead);
    session.open();
    QTRY_VERIFY_WITH_TIMEOUT(!opened.isEmpty() || !refusedOpen.isEmpty(), 60000);
    QCOMPARE(refusedOpen.size(), 0);
    QVERIFY((descriptorFlagsOf(readerPidOf(session), descriptorOf(device(), readerPidOf(session))) & O_DIRECT) != 0);
    QVERIFY(!holdsDescriptorOf(device()));
    session.show(9);
    QVERIFY(blocks.wait(10000));
    QCOMPARE(blocks.at(0).at(0).value<protocol::BlockRead>().bytes[3], fixtureByte(9, 3));
}

void TestUDisks::layoutAndOwner()
{
    // A disk this user may only open through udisks2 gets its meaning like any other: the
    // layout, the Go menu and the file that owns a block.
    TfrmMain window(dir.filePath(QStringLiteral("morvane")).toStdString());
    openInWindow(window, gptDevice());
    QCOMPARE(recordedWarnings().size(), 0);
    auto* line = window.findChild<QLabel*>(QStringLiteral("lblLocation"));
    const QString dot = QStringLiteral(" \u00B7 ");
    const QString name = QFileInfo(gptDevice()).fileName();
    QTRY_COMPARE_WITH_TIMEOUT(line->text(), name + dot + QStringLiteral("Protective MBR"), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QAction*>(QStringLiteral("actGoToFile")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(window.findChild<QLabel*>(QStringLiteral("lblIndexing"))->isHidden(), 30000);
    const QString block = qEnvironmentVariable("MORVANE_TEST_README_BLOCK");
    window.findChild<QLineEdit*>(QStringLiteral("edBlockId"))->setText(block);
    window.findChild<QPushButton*>(QStringLiteral("btnGoToBlock"))->click();
    QTRY_VERIFY_WITH_TIMEOUT(line->text().endsWith(QStringLiteral("allocated") + dot + QStringLiteral("/docs/readme.txt, byte 0")),
                             10000);
    QVERIFY2(line->text().contains(QStringLiteral("Partition 1 \"alpha\"")), qPrintable(line->text()));
    QCOMPARE(recordedWarnings().size(), 0);
    window.close();
}

void TestUDisks::expectRefusal(const QString& reason, const QByteArray& errorName)
{
    TfrmMain window(dir.filePath(QStringLiteral("morvane")).toStdString());
    openInWindow(window, device());
    QCOMPARE(recordedWarnings().size(), 1);
    QCOMPARE(recordedWarnings().first().message, QStringLiteral("Could not open volume\n") + reason);
    QCOMPARE(logLines.size(), 1);
    QVERIFY2(logLines.first().contains("Could not open volume " + QFile::encodeName(device()) + ": "
                                       + reason.toUtf8() + " (" + errorName),
             logLines.first().constData());
    window.close();
}

void TestUDisks::refused()
{
    expectRefusal(QStringLiteral("Not authorized to open this device."),
                  "org.freedesktop.UDisks2.Error.NotAuthorized");
}

void TestUDisks::noRule()
{
    expectRefusal(QStringLiteral("Not authorized: a password would allow it, but no authentication "
                                 "agent is there to ask for it."),
                  "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain");
}

void TestUDisks::noService()
{
    expectRefusal(QStringLiteral("udisks2 is not available to ask for access."),
                  "org.freedesktop.DBus.Error.ServiceUnknown");
}

QTEST_MAIN(TestUDisks)
#include "tst_udisks.moc"

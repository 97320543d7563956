// The installed program, as a user meets it: started from its entry in the application menu
// (the desktop entry's Exec line) by an ordinary user, under a window manager, and closed. Its
// settings go to the user's folders and nothing is written beside the executable.
// Run by scripts/test-package.sh after the package is installed; it needs an X server.
#include "support/X11Desktop.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTest>

#include <unistd.h>

namespace {

const QString DesktopEntry = QStringLiteral("/usr/share/applications/org.example.morvane.desktop");

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The reader process that `parent` started, as /proc tells: its status lines, or nothing.
QByteArray readerStatus(qint64 parent)
{
    const QString installed = QStringLiteral("/usr/libexec/morvane/morvane-reader");
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        if (pid.toLongLong() <= 0 || QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid)) != installed)
            continue;
        const QByteArray status = readAll(QStringLiteral("/proc/%1/status").arg(pid));
        if (status.contains("\nPPid:\t" + QByteArray::number(parent) + "\n"))
            return status;
    }
    return {};
}

} // namespace

class TestInstalled : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void startsFromTheMenuAndKeepsSettingsPerUser();

private:
    X11Desktop desktop;
};

void TestInstalled::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("needs an X server (run under xvfb-run)");
    QVERIFY2(::geteuid() != 0, "run this as an ordinary user");
    QString error;
    QVERIFY2(desktop.start(error), qPrintable(error));
}

void TestInstalled::startsFromTheMenuAndKeepsSettingsPerUser()
{
    const QString home = QDir::homePath();
    const QString config = home + QStringLiteral("/.config/morvane/morvane.ini");
    const QString log = home + QStringLiteral("/.local/state/morvane/morvane.log");
    QVERIFY2(!QFile::exists(config), "the test needs a fresh home folder");

    // The menu entry's command, as the desktop runs it.
    QSettings entry(DesktopEntry, QSettings::IniFormat);
    // "%f": a file manager's "Open with" passes the file; from the menu there is none.
    QCOMPARE(entry.value(QStringLiteral("Desktop Entry/Exec")).toString(), QStringLiteral("morvane %f"));
    const QString exec = QStringLiteral("morvane");
    const QString image = home + QStringLiteral("/disk.img");
    QFile disk(image);
    QVERIFY(disk.open(QIODevice::WriteOnly) && disk.write(QByteArray(8192, '\x5A')) == 8192);
    disk.close();

    for (int run = 1; run <= 2; ++run) {
        QProcess program;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        environment.remove(QStringLiteral("XDG_STATE_HOME"));
        program.setProcessEnvironment(environment);
        program.setWorkingDirectory(home);
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        // The second time with a disk image to open: the installed program finds its reader,
        // which runs locked down.
        program.start(exec, run == 2 ? QStringList{image} : QStringList{});
        QVERIFY(program.waitForStarted());
        const Window window = desktop.waitForWindow(QStringLiteral("Morvane"));
        QVERIFY2(window, "no window titled Morvane appeared");
        if (run == 2) {
            // (It locks itself down a moment after it starts.)
            QVERIFY2(waitUntil([&] {
                         const QByteArray status = readerStatus(program.processId());
                         return status.contains("NoNewPrivs:\t1\n") && status.contains("Seccomp:\t2\n");
                     }),
                     readerStatus(program.processId()).constData());
            // The window has been told the image is open (its log says so) before it is closed.
            QVERIFY2(waitUntil([&] { return readAll(log).contains(" Opened " + QFile::encodeName(image) + " ("); }),
                     readAll(log).constData());
        }
        desktop.requestClose(window);
        QVERIFY(waitUntil([&] { return program.state() == QProcess::NotRunning; }));
        QCOMPARE(program.exitCode(), 0);
        if (run == 1) {
            // Log to a file from now on: the settings file says so at the next start.
            QByteArray text = readAll(config);
            QVERIFY(text.contains("[frmMain]"));
            text.replace("LogToFile=0", "LogToFile=1");
            QFile file(config);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(text);
        }
    }

    // The user's own files, private to the user; nothing beside the executable.
    QVERIFY(readAll(config).contains("LogToFile=1"));
    // The second start opened the image: the log says so, and that it was closed at the end.
    const QByteArray logged = readAll(log);
    QVERIFY2(logged.contains(" Application started\n"), logged.constData());
    QVERIFY2(logged.contains(" Opened " + QFile::encodeName(image) + " ("), logged.constData());
    QVERIFY2(logged.endsWith(" Closed " + QFile::encodeName(image) + "\n"), logged.constData());
    QCOMPARE(QFile::permissions(home + QStringLiteral("/.config/morvane")) & QFileDevice::ReadOther,
             QFileDevice::Permissions());
    QVERIFY(!QFile::exists(QStringLiteral("/usr/bin/morvane.ini")));
    QVERIFY(!QFile::exists(QStringLiteral("/usr/bin/morvane.log")));
}

QTEST_GUILESS_MAIN(TestInstalled)
#include "tst_installed.moc"

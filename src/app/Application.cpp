#include "app/Application.h"

#include "ui/FormAbout.h"
#include "ui/FormMain.h"
#include "ui/FormSettings.h"
#include "ui/LogUnit.h"
#include "ProductInfo.h"
#include "core/Log.h"
#include "platform/TerminationSignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFont>
#include <QMessageBox>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

namespace {

void ShowException(const QString& message)
{
    QMessageBox::critical(nullptr, QCoreApplication::applicationName(), message);
}

// An exception thrown by an event handler is logged, and shown once the handler has returned
// (not inside it: a box's own event loop would run in the middle of the handler); the event
// loop goes on, and the program's exit status says that something failed. Qt itself cannot
// carry exceptions through its loop.
class MorvaneApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            failed(QString::fromLocal8Bit(error.what()));
        } catch (...) {
            failed(QStringLiteral("an unknown exception"));
        }
        return false;
    }

    // Whether a handler has failed since the program started.
    bool anyFailed() const { return failures > 0; }

private:
    void failed(const QString& message)
    {
        ++failures;
        CSingleton<CLog>::Instance()->Write("An internal error was caught: %s", message.toUtf8().constData());
        QTimer::singleShot(0, this, [message] { ShowException(message); });
    }

    int failures = 0;
};

// The options Qt itself takes from the command line (read when the application starts), with
// whether each takes a value: they are left to it.
bool IsQtOption(const QString& argument, bool& takesValue)
{
    static const QStringList withValue = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin", "-qwindowgeometry",
                                          "-qwindowtitle", "-qwindowicon", "-style", "-stylesheet", "-session", "-display",
                                          "-geometry", "-title", "-name", "-qmljsdebugger"};
    static const QStringList flags = {"-reverse", "-widgetcount", "-nograb", "-dograb", "-sync"};
    QString name = argument.startsWith(QLatin1String("--")) ? argument.mid(1) : argument;
    name = name.section(QLatin1Char('='), 0, 0);
    takesValue = withValue.contains(name) && !argument.contains(QLatin1Char('='));
    return withValue.contains(name) || flags.contains(name);
}

// morvane [--help] [--version] [PATH]. Returns the exit status when the program is to end now
// (0 after --help or --version, 2 for a mistaken command line), else -1 with the path to open.
int ReadCommandLine(int argc, char** argv, QString& path)
{
    QStringList arguments{argc > 0 ? QString::fromLocal8Bit(argv[0]) : QStringLiteral("morvane")};
    for (int i = 1; i < argc; ++i) {
        const QString argument = QString::fromLocal8Bit(argv[i]);
        bool takesValue = false;
        if (IsQtOption(argument, takesValue)) {
            i += takesValue ? 1 : 0;
            continue;
        }
        arguments << argument;
    }
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Prints this help and ends."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     QStringLiteral("Prints the version and ends."));
    parser.addOption(help);
    parser.addOption(version);
    const bool parsed = parser.parse(arguments);
    if (parsed && parser.isSet(help)) {
        std::fputs("Usage: morvane [options] [path]\n"
                   "Shows the raw blocks of a disk volume, a device or an ordinary file.\n\n"
                   "Options:\n"
                   "  -h, --help     Prints this help and ends.\n"
                   "  -v, --version  Prints the version and ends.\n\n"
                   "Arguments:\n"
                   "  path           What to open at start: a device (/dev/sdb), a file, a disk\n"
                   "                 image (E01; a virtual machine's qcow2, VMDK, VHD, VHDX or VDI\n"
                   "                 disk) or a disk on an NBD server (nbd://host[:port]/export,\n"
                   "                 nbd+unix:///export?socket=/path).\n\n"
                   "In the window (F1 lists every key):\n"
                   "  Page Down/Up   The next and the previous block; Ctrl+Home, Ctrl+End the\n"
                   "                 first and the last.\n"
                   "  Ctrl+F, F3     Find bytes or text; the next hit (Shift+F3 the previous).\n"
                   "  Ctrl+K         Compare with another volume (Ctrl+Alt+K: two places of this\n"
                   "                 one); F6 and Shift+F6 the next and the previous difference,\n"
                   "                 Ctrl+Shift+K every difference, exported as cmp -l lists them.\n"
                   "  Ctrl+D, Ctrl+B Bookmark the selection or the block; list the bookmarks.\n"
                   "  Alt+Left/Right Back and forward over the jumps made.\n"
                   "  Ctrl+J         The next block that holds data (Ctrl+Shift+J the previous),\n"
                   "                 over runs of zeros and a sparse file's holes at once.\n"
                   "  Ctrl+H         Hash blocks (MD5, SHA-1, SHA-256, as the sum tools print).\n"
                   "  Ctrl+M         The disk map: layout, allocation, content and what could\n"
                   "                 not be read.\n"
                   "  Ctrl+S         Save blocks, with a ddrescue map beside the copy.\n",
                   stdout);
        return 0;
    }
    if (parsed && parser.isSet(version)) {
        std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()), qPrintable(QCoreApplication::applicationVersion()));
        return 0;
    }
    QString mistake = parsed ? QString() : parser.errorText();
    if (mistake.isEmpty() && parser.positionalArguments().size() > 1)
        mistake = QStringLiteral("Only one path can be opened: %1").arg(parser.positionalArguments().join(QLatin1Char(' ')));
    if (!mistake.isEmpty()) {
        std::fprintf(stderr, "morvane: %s\nTry 'morvane --help' for what it takes.\n", qPrintable(mistake));
        return 2;
    }
    if (!parser.positionalArguments().isEmpty())
        path = parser.positionalArguments().constFirst();
    return -1;
}

// Whether there is a display to show a window on: without one the window system would end the
// program with an abort. A platform chosen on the command line or in QT_QPA_PLATFORM is taken
// at its word; the desktop's own (X11, Wayland) needs its display named.
bool HasDisplay(int argc, char** argv)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "-platform") == 0 || std::strcmp(argv[i], "--platform") == 0)
            return true;
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb") && !platform.startsWith("wayland"))
        return true;
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

} // namespace

int RunApplication(int& argc, char** argv)
{
    // The title shown by the About dialog; window captions are set by each window.
    QCoreApplication::setApplicationName(QStringLiteral("Morvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));
    // --help, --version and a mistaken option are answered before the window system is
    // touched: they work over ssh and in scripts, with no display.
    QString path;
    if (const int status = ReadCommandLine(argc, argv, path); status >= 0)
        return status;
    if (!HasDisplay(argc, argv)) {
        std::fputs("morvane: no display: the program shows its window on a desktop (DISPLAY or WAYLAND_DISPLAY is not set).\n"
                   "Try 'morvane --help' for what works without one.\n",
                   stderr);
        return 2;
    }

    MorvaneApplication app(argc, argv);
    try {
        // The desktop entry's name, so that the desktop matches the windows with their icon.
        QGuiApplication::setDesktopFileName(QStringLiteral(MORVANE_APPLICATION_ID));

        QApplication::setWindowIcon(programPicture());
        // The layouts name the classic Windows faces; the closest installed face in width is
        // the Arial-compatible one, which keeps their texts inside their places.
        for (const char* face : {"Tahoma", "MS Sans Serif"})
            QFont::insertSubstitution(QLatin1String(face), QStringLiteral("Liberation Sans"));

        const std::string exeName = QFile::encodeName(QCoreApplication::applicationFilePath()).toStdString();
        TfrmMain frmMain(exeName);
        // The dialogs belong to the main window: the window manager keeps them above it, also
        // when it stays on top of other windows.
        TfrmSettings frmSettings(&frmMain);
        TfrmAbout frmAbout(exeName, &frmMain);
        TfrmLog frmLog;
        frmMain.setWindows(&frmSettings, &frmAbout, &frmLog);

        // The program ends with its main window, even while the log window is open.
        QObject::connect(&frmMain, &TfrmMain::closed, &app, &QCoreApplication::quit);
        // Asked to end by a signal (logout, shutdown, kill): end as when the main window is
        // closed, so the session's settings are saved. A modal dialog still open is dismissed
        // as if by its title-bar button, and every event loop is left, the nested one of a
        // box included; the main window is closed only once nothing of a handler that opened
        // a box is left on the stack.
        std::unique_ptr<QSocketNotifier> signalNotifier;
        const int signalPipe = platform::watchTerminationSignals();
        if (signalPipe >= 0) {
            signalNotifier = std::make_unique<QSocketNotifier>(signalPipe, QSocketNotifier::Read);
            QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &frmMain, [&] {
                platform::drainTerminationSignals(signalPipe);
                signalNotifier->setEnabled(false);
                while (QWidget* modal = QApplication::activeModalWidget()) {
                    if (!modal->close())
                        break;
                }
                frmMain.setQuietClose();
                QCoreApplication::exit(0);
            });
        }

        frmMain.show();
        if (!path.isEmpty())
            frmMain.openPath(path);
        app.exec();
        if (frmMain.isVisible())
            frmMain.close();
        return app.anyFailed() ? 1 : 0;
    } catch (const std::exception& error) {
        ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        ShowException(QString());
    }
    return 1;
}

#include "app/Application.h"

#include "ui/FormAbout.h"
#include "ui/FormMain.h"
#include "ui/FormSettings.h"
#include "ui/LogUnit.h"
#include "ProductInfo.h"
#include "platform/TerminationSignals.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFile>
#include <QFont>
#include <QMessageBox>
#include <QSocketNotifier>

#include <exception>
#include <memory>

namespace {

void ShowException(const QString& message)
{
    QMessageBox::critical(nullptr, QCoreApplication::applicationName(), message);
}

// An exception thrown by an event handler is shown and the event loop goes on, as it would
// for any other failure the user must see; Qt itself cannot carry exceptions through its loop.
class MorvaneApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        try {
            return QApplication::notify(receiver, event);
        } catch (const std::exception& error) {
            ShowException(QString::fromLocal8Bit(error.what()));
        } catch (...) {
            ShowException(QString());
        }
        return false;
    }
};

} // namespace

int RunApplication(int& argc, char** argv)
{
    MorvaneApplication app(argc, argv);
    try {
        // The title shown by the About dialog; window captions are set by each window.
        QCoreApplication::setApplicationName(QStringLiteral("Morvane"));
        QCoreApplication::setApplicationVersion(QStringLiteral(MORVANE_VERSION));

        // morvane [--help] [--version] [PATH]: --help and --version print and end.
        QCommandLineParser arguments;
        arguments.setApplicationDescription(
            QStringLiteral("Shows the raw blocks of a disk volume, a device or an ordinary file."));
        arguments.addHelpOption();
        arguments.addVersionOption();
        arguments.addPositionalArgument(QStringLiteral("path"), QStringLiteral("The device or file to open at start."),
                                        QStringLiteral("[path]"));
        arguments.process(app);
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
        // as if by its title-bar button.
        std::unique_ptr<QSocketNotifier> signalNotifier;
        const int signalPipe = platform::watchTerminationSignals();
        if (signalPipe >= 0) {
            signalNotifier = std::make_unique<QSocketNotifier>(signalPipe, QSocketNotifier::Read);
            QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &frmMain, [&] {
                platform::drainTerminationSignals(signalPipe);
                while (QWidget* modal = QApplication::activeModalWidget()) {
                    if (!modal->close())
                        break;
                }
                frmMain.close();
            });
        }

        frmMain.show();
        if (!arguments.positionalArguments().isEmpty())
            frmMain.openPath(arguments.positionalArguments().constFirst());
        app.exec();
    } catch (const std::exception& error) {
        ShowException(QString::fromLocal8Bit(error.what()));
    } catch (...) {
        ShowException(QString());
    }
    return 0;
}

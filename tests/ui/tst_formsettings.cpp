/*
 * Works the settings dialog as a user would and checks what ends up stored. Most tests point the
 * dialog's appSettings at a local record, show it, operate its controls and read the record back;
 * the last two open it from the main window's menu and check what that window does once the dialog
 * has closed. Qt Test runs init and cleanup around each test and each data row, so windows, record
 * and directory start fresh. Controls are found by object name, so renaming one in the dialog
 * breaks these tests.
 */
#include "ui/FormMain.h"
#include "ui/FormSettings.h"
#include "core/Log.h"
#include "ui/LogUnit.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

class TestFormSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void layout();
    void capacityShown_data();
    void capacityShown();
    void pickingCapacity();
    void assistiveActionsAreStored();
    void cancelDropsChanges();
    void enterAndEscapePressNothing();
    void mainWindowAppliesAfterApply();
    void mainWindowReappliesAfterCancel();

private:
    // Finds a widget by type and object name anywhere below the dialog. A wrong name or type ends
    // the whole run through qFatal, so callers use the result without a null check.
    template <class T> T* child(const char* name) const
    {
        T* widget = dialog->findChild<T*>(QLatin1String(name));
        if (!widget)
            qFatal("no child %s", name);
        return widget;
    }
    // Clicks a button or check box, turning to its page first as the user would.
    void click(const char* name)
    {
        auto* button = child<QAbstractButton>(name);
        auto* pages = child<QTabWidget>("pcGeneral");
        // Turns to the page that holds the button, since a control on a page not shown can't be
        // clicked as a user would. A button outside both pages matches neither and leaves the
        // current page alone.
        for (int i = 0; i < pages->count(); ++i)
            if (pages->widget(i)->isAncestorOf(button))
                pages->setCurrentIndex(i);
        // A check box takes clicks on its box and its text only.
        const QPoint at = qobject_cast<QCheckBox*>(button) ? QPoint(6, button->height() / 2)
                                                           : button->rect().center();
        QTest::mouseClick(button, Qt::LeftButton, {}, at);
    }
    // Opens the dialog from the main window's menu, runs `steps` inside it, then presses `button`.
    void throughMainWindow(const std::function<void()>& steps, const char* button);

    // Not reset in cleanup: the next init replaces the pointer, and destroying the old object
    // deletes its directory with any settings or log file in it.
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfrmMain> mainWindow;
    std::unique_ptr<TfrmSettings> dialog;
    std::unique_ptr<TfrmLog> logWindow;
    // The dialog gets only a pointer to this record, so tests read the results straight from it.
    // Tests that go through the main window leave it unused.
    Settings record;
};

void TestFormSettings::init()
{
    dir = std::make_unique<QTemporaryDir>();
    // The path is a stem without extension inside the temporary directory; the tests later look
    // for the same stem with .ini and .log added.
    mainWindow = std::make_unique<TfrmMain>(dir->filePath(QStringLiteral("morvane")).toStdString());
    dialog = std::make_unique<TfrmSettings>();
    logWindow = std::make_unique<TfrmLog>();
    // The main window receives plain pointers while the fixture keeps ownership, so dialog and log
    // window must outlive it. That also fixes the order in cleanup.
    mainWindow->setWindows(dialog.get(), nullptr, logWindow.get());
    record = Settings();
    record.Read(std::string(), {1920, 1080}); // the defaults
    // A marker in a field the tests never edit through the dialog: if Apply wrote back more than
    // its own controls, this path would change.
    record.browser.Path = "/dev/sdz9";
}

void TestFormSettings::cleanup()
{
    mainWindow.reset(); // releases the logger before the log window goes
    dialog.reset();
    logWindow.reset();
}

void TestFormSettings::throughMainWindow(const std::function<void()>& steps, const char* button)
{
    bool ran = false;
    // Must be queued before the action is triggered, because trigger() doesn't return until the
    // modal dialog closes. The zero timer then fires inside the dialog's own event loop, where the
    // steps run and the final click ends that loop.
    QTimer::singleShot(0, this, [&] {
        QVERIFY(dialog->isVisible() && dialog->isModal());
        steps();
        click(button);
        ran = true;
    });
    mainWindow->findChild<QAction*>(QStringLiteral("actShowSettings"))->trigger(); // modal
    // Fails if the dialog did not block: trigger() would then return before the timer had a chance
    // to fire, with ran still false.
    QVERIFY(ran);
    QVERIFY(!dialog->isVisible());
}

void TestFormSettings::layout()
{
    dialog->appSettings = &record;
    dialog->show();
    QCOMPARE(dialog->windowTitle(), QStringLiteral("Settings"));
    QCOMPARE(dialog->size(), QSize(341, 251));
    // Equal minimum and maximum sizes mean the user can't resize the dialog.
    QCOMPARE(dialog->minimumSize(), dialog->maximumSize());
    QVERIFY(!(dialog->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));

    auto* pages = child<QTabWidget>("pcGeneral");
    QCOMPARE(pages->count(), 2);
    QCOMPARE(pages->tabText(0), QStringLiteral("General"));
    QCOMPARE(pages->tabText(1), QStringLiteral("Logging"));
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("pcLogging"));
    QCOMPARE(pages->widget(0)->objectName(), QStringLiteral("TabSheet1"));
    QCOMPARE(child<QCheckBox>("chbAlwaysOnTop")->text(), QStringLiteral("Window always on top"));
    QCOMPARE(child<QCheckBox>("chbLogToFile")->text(), QStringLiteral("Log to file"));
    QCOMPARE(child<QLabel>("lblUiCapacity")->text(),
             QStringLiteral("Visible (buffered) log lines in log window:"));
    auto* list = child<QComboBox>("cmbMaxUiLogLines");
    QVERIFY(!list->isEditable());
    QStringList items;
    for (int i = 0; i < list->count(); ++i)
        items.append(list->itemText(i));
    QCOMPARE(items, QStringList({"100", "200", "500", "1000", "2000", "5000", "10000"}));
    QCOMPARE(child<QPushButton>("btnApply")->text(), QStringLiteral("Apply"));
    QCOMPARE(child<QPushButton>("btnCancel")->text(), QStringLiteral("Cancel"));

    // Tab order: on the Logging page the list before the check box; Apply before Cancel.
    const QStringList controls = {"pcGeneral", "chbAlwaysOnTop", "cmbMaxUiLogLines", "chbLogToFile",
                                  "btnApply", "btnCancel"};
    QStringList order;
    QWidget* widget = pages;
    // The focus chain is a ring, so without the guard a missing control would keep the walk going
    // for ever. Widgets inside the composite controls also turn up in the chain; the filter skips
    // them and records each listed name at its first appearance.
    for (int guard = 0; guard < 60 && order.size() < controls.size(); ++guard, widget = widget->nextInFocusChain())
        if (controls.contains(widget->objectName()) && !order.contains(widget->objectName()))
            order.append(widget->objectName());
    QCOMPARE(order, controls);

    // The page last shown is kept for the next showing.
    pages->setCurrentIndex(0);
    click("btnCancel");
    dialog->show();
    QCOMPARE(pages->currentIndex(), 0);
}

void TestFormSettings::capacityShown_data()
{
    QTest::addColumn<uint>("stored");
    QTest::addColumn<QString>("shown");
    QTest::newRow("exact") << 1000u << "1000";
    // The list shows the smallest item that is not below the stored value, so 1500 gives 2000 and
    // 0 gives 100. Values beyond the last item show that last item.
    QTest::newRow("between-items") << 1500u << "2000";
    QTest::newRow("zero") << 0u << "100";
    QTest::newRow("above-largest") << 20000u << "10000";
    // 4294967295 is what -1 becomes as a 32-bit unsigned number; it counts as very large, not as
    // less than zero, and so shows 10000.
    QTest::newRow("from-a-negative-entry") << 4294967295u << "10000";
}

void TestFormSettings::capacityShown()
{
    QFETCH(uint, stored);
    QFETCH(QString, shown);
    record.logging.MaxUiLogLines = stored;
    // A copy taken before the dialog sees the record, to compare with what Apply leaves. In the
    // between-items row the list shows 2000, yet 1500 must stay stored, so Apply can't simply
    // write back the visible text.
    const Settings before = record;
    dialog->appSettings = &record;
    dialog->show();
    QCOMPARE(child<QComboBox>("cmbMaxUiLogLines")->currentText(), shown);
    click("btnApply"); // without touching the list: the stored value stays
    QCOMPARE(record.logging.MaxUiLogLines, stored);
    QCOMPARE(record.browser.Path, before.browser.Path);
    QVERIFY(!dialog->isVisible());
}

void TestFormSettings::pickingCapacity()
{
    // 1500 is not in the list, so the dialog opens on 2000. One step up must then store the 1000
    // that is shown, unlike the untouched case, where the odd value survives.
    record.logging.MaxUiLogLines = 1500;
    dialog->appSettings = &record;
    dialog->show();
    auto* list = child<QComboBox>("cmbMaxUiLogLines");
    list->setFocus();
    QTest::keyClick(list, Qt::Key_Up); // from "2000" to "1000", as the user's choice
    QCOMPARE(list->currentText(), QStringLiteral("1000"));
    click("chbAlwaysOnTop");
    click("chbLogToFile");
    click("btnApply");
    QCOMPARE(record.logging.MaxUiLogLines, 1000u);
    QVERIFY(record._frmMain.AlwaysOnTop);
    QVERIFY(record.logging.LogToFile);
    QCOMPARE(record.browser.Path, std::string("/dev/sdz9"));
}

void TestFormSettings::assistiveActionsAreStored()
{
    // A screen reader or voice control ticks the box through its accessible action, and picks
    // a capacity by setting the list's current item: Apply stores what the dialog shows.
    record.logging.MaxUiLogLines = 1500;
    dialog->appSettings = &record;
    dialog->show();
    QAccessibleInterface* box = QAccessible::queryAccessibleInterface(child<QCheckBox>("chbAlwaysOnTop"));
    QVERIFY(box && box->actionInterface());
    // The toggle action changes the check state without a mouse click, so the dialog can't depend
    // on the button's clicked signal to notice it.
    box->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
    QVERIFY(child<QCheckBox>("chbAlwaysOnTop")->isChecked());
    // Setting the index from code emits currentIndexChanged but not activated, which Qt keeps for
    // user interaction. The stored 1500 must still give way to the first item, 100.
    child<QComboBox>("cmbMaxUiLogLines")->setCurrentIndex(0);
    const QString shown = child<QComboBox>("cmbMaxUiLogLines")->currentText();
    click("btnApply");
    QVERIFY(record._frmMain.AlwaysOnTop);
    QCOMPARE(QString::number(record.logging.MaxUiLogLines), shown);
}

void TestFormSettings::cancelDropsChanges()
{
    dialog->appSettings = &record;
    // Both ways of closing run on the same dialog object, so the second pass also shows that
    // nothing left from the first pass reaches the record.
    for (const char* closeWith : {"btnCancel", "title-bar"}) {
        dialog->show();
        click("chbAlwaysOnTop");
        click("chbLogToFile");
        // Moves the list from the default 1000 to 2000; the record must still hold 1000 after the
        // close.
        QTest::keyClick(child<QComboBox>("cmbMaxUiLogLines"), Qt::Key_Down);
        if (qstrcmp(closeWith, "btnCancel") == 0)
            click("btnCancel");
        else
            dialog->close();
        QVERIFY(!dialog->isVisible());
        QVERIFY(!record._frmMain.AlwaysOnTop);
        QVERIFY(!record.logging.LogToFile);
        QCOMPARE(record.logging.MaxUiLogLines, 1000u);
    }
    // Each showing starts from the record again.
    dialog->show();
    QVERIFY(!child<QCheckBox>("chbAlwaysOnTop")->isChecked());
    QCOMPARE(child<QComboBox>("cmbMaxUiLogLines")->currentText(), QStringLiteral("1000"));
}

void TestFormSettings::enterAndEscapePressNothing()
{
    dialog->appSettings = &record;
    dialog->show();
    click("chbAlwaysOnTop");
    // A plain QDialog closes on Escape and lets Enter press its default button. Here neither may
    // happen, whether the focus is on a check box, the list or the dialog itself.
    for (QWidget* focus : {static_cast<QWidget*>(child<QCheckBox>("chbLogToFile")),
                           static_cast<QWidget*>(child<QComboBox>("cmbMaxUiLogLines")),
                           static_cast<QWidget*>(dialog.get())}) {
        focus->setFocus();
        QTest::keyClick(focus, Qt::Key_Escape);
        QTest::keyClick(focus, Qt::Key_Return);
        QTest::keyClick(focus, Qt::Key_Enter);
        QVERIFY(dialog->isVisible());
    }
    QVERIFY(!record._frmMain.AlwaysOnTop); // nothing applied

    // Enter on a focused button presses it, as Space does.
    child<QPushButton>("btnApply")->setFocus();
    QTest::keyClick(child<QPushButton>("btnApply"), Qt::Key_Return);
    // Polls while events are processed, so the press may take effect a little after the key event.
    QTRY_VERIFY(!dialog->isVisible());
    QVERIFY(record._frmMain.AlwaysOnTop);
}

void TestFormSettings::mainWindowAppliesAfterApply()
{
    mainWindow->show();
    // Where it settles once shown (a window wider than this platform's screen moves to its edge).
    QCoreApplication::processEvents();
    const QPoint place = mainWindow->pos();
    QList<QByteArray> logged;
    // Takes the place of the current callback to catch lines logged while the dialog is open. Each
    // line is copied into a QByteArray, so it stays readable after the callback returns.
    CSingleton<CLog>::Instance()->callback = [&](char* line) { logged.append(line); };
    const QString ini = dir->filePath(QStringLiteral("morvane.ini"));
    const QString logFile = dir->filePath(QStringLiteral("morvane.log"));

    throughMainWindow([&] {
        auto* list = child<QComboBox>("cmbMaxUiLogLines");
        list->setFocus();
        // One step up from the default 1000 selects 500, the number expected below both in the log
        // window and in the settings file.
        QTest::keyClick(list, Qt::Key_Up);
        click("chbAlwaysOnTop");
        click("chbLogToFile");
    }, "btnApply");

    // Always on top at once, and the window is still shown where it was.
    QVERIFY(mainWindow->windowFlags() & Qt::WindowStaysOnTopHint);
    // Changing window flags through Qt hides a visible window, so it has to be shown again, and
    // that must not move it.
    QVERIFY(mainWindow->isVisible());
    QCOMPARE(mainWindow->pos(), place);
    // Activation comes from the window system and may arrive later, hence the wait.
    QTRY_VERIFY(mainWindow->isActiveWindow());
    QVERIFY(logged.isEmpty()); // not a new start of the window
    QCOMPARE(logWindow->maxUiLogLines.load(), 500u);

    // The next line goes to the log file at once; the settings file waits for the close.
    CSingleton<CLog>::Instance()->Write("after the dialog");
    QFile log(logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().endsWith(" after the dialog\n"));
    // Apply changes the settings in memory only; the file appears when the main window closes.
    QVERIFY(!QFile::exists(ini));
    QVERIFY(mainWindow->close());
    QFile saved(ini);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    const QByteArray text = saved.readAll();
    QVERIFY(text.contains("AlwaysOnTop=1\n"));
    QVERIFY(text.contains("LogToFile=1\n"));
    QVERIFY(text.contains("MaxUiLogLines=500\n"));
}

void TestFormSettings::mainWindowReappliesAfterCancel()
{
    mainWindow->show();
    logWindow->maxUiLogLines = 5; // changed elsewhere: the dialog's close sets it again
    // The box is ticked and then dropped by Cancel. Closing still pushes the unchanged settings
    // out again, which turns the 5 set above back into 1000.
    throughMainWindow([&] { click("chbAlwaysOnTop"); }, "btnCancel");
    QVERIFY(!(mainWindow->windowFlags() & Qt::WindowStaysOnTopHint));
    QVERIFY(mainWindow->isVisible());
    QCOMPARE(logWindow->maxUiLogLines.load(), 1000u);
    // Logging to a file stays off, so no log file may have been created.
    QVERIFY(!QFile::exists(dir->filePath(QStringLiteral("morvane.log"))));
}

// Supplies a main() with a QApplication, which must exist before init creates the first widget.
QTEST_MAIN(TestFormSettings)
#include "tst_formsettings.moc"

// Where am I on the main window: the location line, the Go menu, the Structure panel and
// the inspector following the grid, unreadable blocks as places, Next data block.
#include "support/MainWindowFixture.h"
#include "ui/StatusMessage.h"
#include "core/Log.h"
#include "volume/Session.h"
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "support/WarningRecorder.h"

#include <QAccessible>
#include <QDialog>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTableView>
#include <QTableWidget>
#include <QClipboard>
#include <QTest>
#include <QTreeWidget>

#include <cerrno>
#include <csignal>
#include <unistd.h>

class TestLocation : public MainWindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void locationLineAndGoMenu();
    void namesOnTheDiskAreWrittenOut();
    void longTextsDoNotWidenTheWindow();
    void unreadableBlocksArePlaces();
    void inspectorFollowsTheCursor();
    void structurePanelAndGridSelectEachOther();
    void nextDataBlockIsAJump();
};

void TestLocation::longTextsDoNotWidenTheWindow()
{
    // A file with a long name: the location line ends in "…" where the window ends, and the
    // window keeps its width.
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    window->resize(900, window->height());
    const int width = window->width();
    const QString image = dir->filePath(QString(200, QLatin1Char('n')) + QStringLiteral(".img"));
    QVERIFY(QFile::copy(fixture, image));
    openPath(image);
    auto* line = child<QLabel>("lblLocation");
    QTRY_VERIFY(line->text().startsWith(QString(200, QLatin1Char('n'))));
    QCoreApplication::processEvents();
    QCOMPARE(window->width(), width);
    QVERIFY(window->minimumSizeHint().width() <= width);
    QVERIFY(line->toolTip().startsWith(line->text()));
}

void TestLocation::namesOnTheDiskAreWrittenOut()
{
    // A partition named with terminal escapes and a bidi override, as sgdisk writes it.
    const QString image = dir->filePath(QStringLiteral("named.img"));
    QProcess sgdisk;
    sgdisk.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("truncate -s 4M '%1' && sgdisk -n 1:2048:+1M "
                                                                               "-c 1:\"$(printf 'a\\033]0;t\\007b\\342\\200\\256c')\" '%1'")
                                                                    .arg(image)});
    if (!sgdisk.waitForFinished(30000) || sgdisk.exitCode() != 0)
        QSKIP(qPrintable(QStringLiteral("sgdisk: ") + QString::fromLocal8Bit(sgdisk.readAllStandardError())));
    window->show();
    openPath(image);
    QTRY_VERIFY(child<QMenu>("miGo")->isEnabled()); // the layout is known
    goTo(QStringLiteral("2048"));
    auto* line = child<QLabel>("lblLocation");
    QTRY_VERIFY2(line->text().contains(QStringLiteral("\"a\\x1b]0;t\\x07b\\u202ec\"")), qPrintable(line->text()));
    // The Structure panel decodes the partition entries, names and all.
    QTest::keyClick(window.get(), Qt::Key_U, Qt::ControlModifier);
    auto* panel = child<QTreeWidget>("tblStructure");
    goTo(QStringLiteral("2"));
    QString value;
    QTRY_VERIFY2_WITH_TIMEOUT(([&] {
                                  for (QTreeWidgetItemIterator it(panel); *it; ++it)
                                      if ((*it)->text(1).contains(QStringLiteral("\\x1b]0;t\\x07b\\u202ec")))
                                          value = (*it)->text(1) + QLatin1Char('|') + (*it)->toolTip(1);
                                  return !value.isEmpty();
                              }()),
                              "no partition name in the Structure panel", 10000);
    // The status line, which says what the disk's words are part of.
    QStatusBar bar;
    StatusMessage message(&bar);
    message.show(QStringLiteral("Partition 1 \"a\x1b]0;t\x07" "b\u202ec\""));
    const QString status = message.text();
    QCOMPARE(status, QStringLiteral("Partition 1 \"a\\x1b]0;t\\x07b\\u202ec\""));
    for (const QString& shown : {line->text(), line->toolTip(), value, status})
        QVERIFY2(!shown.contains(QChar(0x1b)) && !shown.contains(QChar(0x07)) && !shown.contains(QChar(0x202e)), qPrintable(shown));
}

void TestLocation::locationLineAndGoMenu()
{
    const QString image = dir->filePath(QStringLiteral("gpt.img"));
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    window->show();
    openPath(image);
    auto* line = child<QLabel>("lblLocation");
    const QString dot = QStringLiteral(" \u00B7 ");
    // The name of what is open first, its whole path in the tooltip; then where block 0 lies.
    QTRY_COMPARE(line->text(), QStringLiteral("gpt.img") + dot + QStringLiteral("Protective MBR"));
    QCOMPARE(line->toolTip(), line->text() + QLatin1Char('\n') + image);
    QCOMPARE(QAccessible::queryAccessibleInterface(line)->text(QAccessible::Name), line->text());

    // The Go menu reaches the table's structures, the partitions' ends and the superblocks.
    auto* go = child<QMenu>("miGo");
    QVERIFY(go->isEnabled());
    QStringList entries;
    for (QAction* action : go->actions())
        entries.append(action->text());
    for (const char* entry : {"GPT header (primary) (block 1)", "Partition 1: first block (block 2048)",
                              "Partition 3: last block (block 100351)", "ext4 superblock (block 2050)",
                              "NTFS boot sector (block 67584)", "Backup GPT header (block 131071)"})
        QVERIFY2(entries.contains(QLatin1String(entry)), qPrintable(entries.join(QLatin1Char('|'))));
    // Once the file systems are indexed (the menu is filled again then), the line also says
    // what the block is to its file system.
    QTRY_VERIFY_WITH_TIMEOUT(window->findChild<QAction*>(QStringLiteral("actGoToFile")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(child<QLabel>("lblIndexing")->isHidden(), 30000);
    QAction* superblock = nullptr;
    for (QAction* action : go->actions())
        if (action->text() == QLatin1String("ext4 superblock (block 2050)"))
            superblock = action;
    QVERIFY(superblock);
    superblock->trigger();
    settle();
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("2050"));
    QCOMPARE(line->text(), QStringLiteral("gpt.img") + dot
                               + QStringLiteral("Partition 1 \"alpha\" (Linux filesystem) \u00B7 ext4 \"ALPHA\" "
                                                "\u00B7 block 2 of the partition \u00B7 ext4 superblock \u00B7 allocated \u00B7 metadata: superblock, byte 0"));
    // A place of the Go menu is a jump: Back returns from it (the status bar says where to),
    // Forward goes to it again, and so do the mouse's side buttons.
    auto* back = child<QLabel>("lblBack");
    QCOMPARE(back->text(), QStringLiteral("Back: block 0"));
    QTest::keyClick(window.get(), Qt::Key_Left, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QVERIFY(back->isHidden());
    QTest::mousePress(child<QTableView>("grid")->viewport(), Qt::ForwardButton);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("2050"));
    QTest::mousePress(child<QTableView>("grid")->viewport(), Qt::BackButton);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QTest::keyClick(window.get(), Qt::Key_Right, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("2050"));
    settle();

    // File > Save blocks offers the smallest area that holds the block on show: here the ext4
    // file system, which ends before its partition does.
    child<QAction>("actSaveBlocks")->trigger();
    auto* save = window->findChild<QDialog*>(QStringLiteral("frmSaveBlocks"));
    QVERIFY(save && save->isVisible());
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edFrom"))->text(), QStringLiteral("2048"));
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edTo"))->text(), QStringLiteral("34815"));
    save->close();
    // With bytes of it selected, the block itself.
    auto* grid = child<QTableView>("grid");
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(0, 0)).center());
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier, grid->visualRect(grid->model()->index(0, 7)).center());
    child<QAction>("actSaveBlocks")->trigger();
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edFrom"))->text(), QStringLiteral("2050"));
    QCOMPARE(save->findChild<QLineEdit*>(QStringLiteral("edTo"))->text(), QStringLiteral("2050"));
    save->close();

    // Nothing open: nothing said, nowhere to go.
    openPath(QStringLiteral("/nonexistent"));
    QVERIFY(line->text().isEmpty());
    QVERIFY(!go->isEnabled());
}

// Ctrl+J goes to the next block that holds data, over the zeros between; Alt+Left returns; with
// none before, Ctrl+Shift+J says so and stays.
void TestLocation::nextDataBlockIsAJump()
{
    const QString path = dir->filePath(QStringLiteral("zeros.img"));
    QByteArray bytes(400 * 512, '\0');
    bytes[300 * 512 + 17] = 'x';
    QVERIFY(writeFile(path, bytes));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(path);
    child<QTableView>("grid")->setFocus();
    QVERIFY(child<QAction>("actNextData")->isEnabled());
    QTest::keyClick(window.get(), Qt::Key_J, Qt::ControlModifier);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLineEdit>("edBlockId")->text(), QStringLiteral("300"), 20000);
    QTest::keyClick(window.get(), Qt::Key_Left, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    QTest::keyClick(window.get(), Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_VERIFY_WITH_TIMEOUT(status().contains(QStringLiteral("No block before this one holds data")), 20000);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    goTo(QStringLiteral("399"));
    QTest::keyClick(window.get(), Qt::Key_J, Qt::ControlModifier | Qt::ShiftModifier);
    QTRY_COMPARE_WITH_TIMEOUT(child<QLineEdit>("edBlockId")->text(), QStringLiteral("300"), 20000);
}

void TestLocation::unreadableBlocksArePlaces()
{
    START_SLOW_DISK(disk, 64, 0, {}, (QList<qint64>{7, 8, 9}));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get())); // for the F5 shortcut
    openPath(disk.file());
    goTo(QStringLiteral("6"));
    logLines.clear();

    // A block typed and asked for is warned of, naming it; the grid shows that block, with no
    // bytes, and why in its cells' tooltips.
    goTo(QStringLiteral("7"));
    QCOMPARE(warningTexts(), QStringList({"Error reading file\nBlock 7 could not be read: Input/output error."}));
    QCOMPARE(logLines.size(), 1);
    QVERIFY2(logLines[0].endsWith(QStringLiteral(" Error reading file %1: block 7 at byte offset 3584: "
                                                 "Input/output error (error 5)\n")
                                      .arg(disk.file())
                                      .toUtf8()),
             logLines[0].constData());
    const QAbstractItemModel* model = child<QTableView>("grid")->model();
    for (int i = 0; i < 512; ++i)
        QCOMPARE(cell(i / 32, i % 32), QStringLiteral("??"));
    QCOMPARE(model->data(model->index(3, 4), Qt::ToolTipRole).toString(),
             QStringLiteral("Block 7 could not be read: Input/output error"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("7"));
    // Nothing to copy from it.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    child<QTableView>("grid")->selectAll();
    press(child<QTableView>("grid"), Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));

    // Paging passes a run of bad blocks with no box to press: the status bar says each.
    recordedWarnings().clear();
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("8"));
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
    QCOMPARE(status(), QStringLiteral("Block 8 could not be read: Input/output error."));
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    QVERIFY(gridShowsBlock(10));
    QVERIFY(recordedWarnings().isEmpty());
    press(child<QTableView>("grid"), Qt::Key_PageUp);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("9"));
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
    QCOMPARE(sessionOf(window.get())->unreadable().blocks(), 3);

    // F5 reads the failed block again from the device.
    const int readsBefore = disk.readsOf(9);
    press(child<QTableView>("grid"), Qt::Key_F5);
    QTRY_VERIFY(disk.readsOf(9) > readsBefore);
    settle();
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("9"));
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
    QVERIFY(recordedWarnings().isEmpty());

    // A search passes them too, and says how many it met and how many are known in all.
    goTo(QStringLiteral("0"));
    find(QStringLiteral("not on this disk"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 0 to 63. 3 blocks could not be read "
                                      "(3 in all so far: View \u25B8 Unreadable sectors)."));
    // A hit past them says they were passed: one in them would have been missed. (The bytes
    // that run from block 20 into block 21 are found there only.)
    goTo(QStringLiteral("0"));
    find(QStringLiteral("89 8A 8B 93"), QStringLiteral("Hex bytes"));
    QCOMPARE(status(), QStringLiteral("Found at byte %1 (block 20, byte 509). 3 blocks before it could not be read: a hit "
                                      "there would have been missed (View \u25B8 Unreadable sectors).").arg(21 * 512 - 3));

    // View > Unreadable sectors lists them as one run, with Go to.
    child<QAction>("actShowUnreadable")->trigger();
    auto* list = window->findChild<QTreeWidget*>(QStringLiteral("lvUnreadable"));
    QVERIFY(list && list->isVisible());
    QCOMPARE(list->topLevelItemCount(), 1);
    QCOMPARE(list->topLevelItem(0)->text(0), QStringLiteral("7\u20139"));
    QCOMPARE(list->topLevelItem(0)->text(1), QStringLiteral("3"));
    QCOMPARE(list->topLevelItem(0)->text(3), QStringLiteral("Input/output error"));
    QCOMPARE(list->topLevelItem(0)->text(4), QStringLiteral("a search")); // the last read of them
    QTest::mouseClick(window->findChild<QPushButton*>(QStringLiteral("btnGoTo")), Qt::LeftButton);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("7"));
    settle();
    QCOMPARE(cell(0, 0), QStringLiteral("??"));
    QVERIFY(recordedWarnings().isEmpty());
}

void TestLocation::inspectorFollowsTheCursor()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const int low = window->height();
    openPath(fixture);
    goTo(QStringLiteral("38"));
    auto* panel = child<QTableWidget>("tblInspector");
    QVERIFY(!panel->isVisible());
    // View > Inspector (Ctrl+I) shows it below the grid; the window grows by its height.
    QTest::keyClick(window.get(), Qt::Key_I, Qt::ControlModifier);
    QVERIFY(panel->isVisible());
    QTRY_VERIFY(window->height() >= low + panel->height());
    QCOMPARE(QAccessible::queryAccessibleInterface(panel)->text(QAccessible::Name), QStringLiteral("Inspector"));
    auto value = [panel](const QString& name) {
        for (int row = 0; row < panel->rowCount(); ++row)
            if (panel->item(row, 0)->text() == name)
                return panel->item(row, 1)->text();
        return QString();
    };
    // It follows the arrow keys at once.
    auto* grid = child<QTableView>("grid");
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(0, 0));
    QCOMPARE(value(QStringLiteral("UInt8")), QString::number(fixtureByte(38, 0)));
    QTest::keyClick(grid, Qt::Key_Right);
    QCOMPARE(value(QStringLiteral("UInt8")), QString::number(fixtureByte(38, 1)));
    // At the block's last byte a 16-bit value takes its second byte from the next block.
    grid->setCurrentIndex(grid->model()->index(15, 31));
    const QString across = QString::number(fixtureByte(38, 511) | fixtureByte(39, 0) << 8);
    QTRY_COMPARE(value(QStringLiteral("UInt16 (LE)")), across);
    // In the last block, which holds 100 bytes, values take the bytes that exist.
    goTo(QStringLiteral("40"));
    grid->setCurrentIndex(grid->model()->index(3, 3)); // byte 99, the last
    QCOMPARE(value(QStringLiteral("UInt8")), QString::number(fixtureByte(40, 99)));
    QCOMPARE(value(QStringLiteral("UInt16 (LE)")), QStringLiteral("the volume ends before its 2 bytes"));
    // On a volume of two whole blocks, a GUID at byte 504 of the last one runs past its end;
    // 64 bits still fit.
    const QString two = dir->filePath(QStringLiteral("two.img"));
    QVERIFY(writeFixtureFile(two, 2));
    openPath(two);
    goTo(QStringLiteral("1"));
    grid->setCurrentIndex(grid->model()->index(15, 24));
    QTRY_COMPARE(value(QStringLiteral("GUID")), QStringLiteral("the volume ends before its 16 bytes"));
    QVERIFY(!value(QStringLiteral("UInt64 (LE)")).startsWith(QStringLiteral("the volume")));
    // A value is copied from the context menu's "Copy value".
    panel->setCurrentCell(1, 1);
    child<QAction>("actCopyValue")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), value(QStringLiteral("UInt8")));
    // The choice is kept.
    QVERIFY(window->close());
    QVERIFY(readFile(besideExe(".ini")).contains("ShowInspector=1\n"));
    recreateWindow();
    QVERIFY(child<QAction>("actShowInspector")->isChecked());
}

void TestLocation::structurePanelAndGridSelectEachOther()
{
    const QString image = dir->filePath(QStringLiteral("gpt.img"));
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    window->show();
    openPath(image);
    QTest::keyClick(window.get(), Qt::Key_U, Qt::ControlModifier);
    auto* panel = child<QTreeWidget>("tblStructure");
    QVERIFY(panel->isVisible());
    const auto item = [panel](const QString& name) -> QTreeWidgetItem* {
        for (QTreeWidgetItemIterator it(panel); *it; ++it)
            if ((*it)->text(0) == name)
                return *it;
        return nullptr;
    };
    QTRY_VERIFY(item(QStringLiteral("Protective MBR")));
    goTo(QStringLiteral("1"));
    QTRY_VERIFY(item(QStringLiteral("GPT header (primary)")));
    QCOMPARE(item(QStringLiteral("Signature"))->text(1), QStringLiteral("\"EFI PART\""));

    // A field selects its bytes in the grid...
    panel->setCurrentItem(item(QStringLiteral("Header CRC32")));
    QCOMPARE(selectedBytes(), (QList<int>{16, 17, 18, 19}));
    // ...and a byte of the grid selects its field.
    auto* grid = child<QTableView>("grid");
    grid->setFocus();
    grid->setCurrentIndex(grid->model()->index(0, 26));
    QTRY_COMPARE(panel->currentItem()->text(0), QStringLiteral("My LBA"));
    // Enter on a field that points somewhere goes there: the backup header.
    panel->setFocus();
    panel->setCurrentItem(item(QStringLiteral("Alternate LBA")));
    QTest::keyClick(panel, Qt::Key_Return);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("131071"));
    QTRY_VERIFY(item(QStringLiteral("Backup GPT header")));

    // A block no structure is known at says so.
    goTo(QStringLiteral("40"));
    QTRY_COMPARE(panel->topLevelItem(0)->text(0), QStringLiteral("No structure the layout knows is at this block"));

    // A reader started in place of one that stopped is given the layout to decode by.
    const pid_t reader = readerPidOf(*sessionOf(window.get()));
    QVERIFY(reader > 0);
    ::kill(reader, SIGKILL);
    QTRY_VERIFY_WITH_TIMEOUT(readerPidOf(*sessionOf(window.get())) > 0 && readerPidOf(*sessionOf(window.get())) != reader, 10000);
    goTo(QStringLiteral("1"));
    QTRY_VERIFY_WITH_TIMEOUT(item(QStringLiteral("GPT header (primary)")), 10000);
}

QTEST_MAIN(TestLocation)
#include "tst_location.moc"

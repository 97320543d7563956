// The comparison window as the user meets it from the main window: Ctrl+K and a path, F6 and
// Shift+F6, both grids marked where the bytes differ (colour, bold and underline, and
// "differs" for screen readers), what cannot be read left unmarked, Compare ▸ Whole range and
// its export against `cmp -l`, two places of one disk (the primary and the backup GPT), and
// a window that fits a 1024 x 768 screen.
#include "core/Log.h"
#include "ui/diskmap/DiskMapView.h"
#include "ui/compare/FormCompare.h"
#include "ui/FormMain.h"
#include "ui/FramePlacement.h"
#include "support/DiskImages.h"
#include "support/Fixtures.h"
#include "support/Sessions.h"
#include "support/SlowDisk.h"
#include "support/WarningRecorder.h"
#include "volume/Session.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QStatusBar>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

QByteArray flipped(QByteArray bytes, std::initializer_list<qint64> at)
{
    for (qint64 i : at)
        bytes[i] = static_cast<char>(~bytes[i]);
    return bytes;
}

QByteArray cmpList(const QString& a, const QString& b)
{
    QProcess cmp;
    cmp.start(QStringLiteral("cmp"), {QStringLiteral("-l"), a, b});
    cmp.waitForFinished(30000);
    return cmp.readAllStandardOutput();
}

} // namespace

class TestFormCompare : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void comparesFromTheKeyboard();
    void fitsASmallScreen();
    void leavesUnreadableBlocksUnmarked();
    void wholeRangeExportsWhatCmpLists();
    void leavesWhatTheRescueDidNotSaveUncompared();
    void comparesTheBackupGpt();
    void comparesAPartitionWithItsImage();
    void standsBesideTheMainWindow_data();
    void standsBesideTheMainWindow();

private:
    // Opens `path` in the main window, then Ctrl+K and `other` typed into the window's field.
    TfrmCompare* compare(const QString& path, const QString& other);
    template <class T> T* child(QWidget* in, const char* name) const
    {
        T* found = in->findChild<T*>(QLatin1String(name));
        if (!found)
            qFatal("no %s", name);
        return found;
    }
    QAction* action(QWidget* in, const char* name) const { return child<QAction>(in, name); }
    QString status(TfrmCompare* form) const { return form->statusBar()->findChild<QLabel*>()->text(); }
    bool waitForStatus(TfrmCompare* form, const QString& text) const
    {
        if (QTest::qWaitFor([&] { return status(form).contains(text); }, 20000))
            return true;
        qWarning("the status bar says: %s (next %d, whole %d)", qPrintable(status(form)),
                 int(action(form, "actNextDifference")->isEnabled()), int(action(form, "actWholeRange")->isEnabled()));
        return false;
    }
    static TfrmCompare* compareWindow();

    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<TfrmMain> window;
};

void TestFormCompare::initTestCase()
{
    for (const char* face : {"Tahoma", "MS Sans Serif"})
        QFont::insertSubstitution(QLatin1String(face), QStringLiteral("Liberation Sans"));
}

void TestFormCompare::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    recordedWarnings().clear();
    window = std::make_unique<TfrmMain>(dir->filePath(QStringLiteral("morvane")).toStdString());
    window->show();
}

void TestFormCompare::cleanup()
{
    window.reset();
    QCOMPARE(compareWindow(), nullptr); // the main window's tools take theirs with them
}

TfrmCompare* TestFormCompare::compareWindow()
{
    for (QWidget* top : QApplication::topLevelWidgets())
        if (auto* form = qobject_cast<TfrmCompare*>(top))
            return form;
    return nullptr;
}

TfrmCompare* TestFormCompare::compare(const QString& path, const QString& other)
{
    window->openPath(path);
    if (!QTest::qWaitFor([&] { return sessionOf(window.get()) && sessionOf(window.get())->isOpen(); }, 10000))
        return nullptr;
    window->findChild<QAction*>(QStringLiteral("actCompareWith"))->trigger();
    TfrmCompare* form = compareWindow();
    if (!form || !form->isVisible())
        return nullptr;
    auto* field = child<QLineEdit>(form, "edOtherPath");
    field->clear();
    QTest::keyClicks(field, other);
    QTest::keyClick(field, Qt::Key_Return);
    if (!QTest::qWaitFor([&] { return action(form, "actNextDifference")->isEnabled(); }, 10000))
        return nullptr;
    return form;
}

void TestFormCompare::comparesFromTheKeyboard()
{
    const QByteArray left = fixtureBytes(300);
    const QByteArray right = flipped(left, {20 * 512 + 6, 20 * 512 + 7, 20 * 512 + 40, 250 * 512 + 511});
    const QString a = dir->filePath("a.img");
    const QString b = dir->filePath("b.img");
    QVERIFY(writeFile(a, left));
    QVERIFY(writeFile(b, right));
    TfrmCompare* form = compare(a, b);
    QVERIFY(form);
    volume::Session* upper = nullptr;
    auto* block = child<QLineEdit>(form, "edCompareBlock");
    QTRY_COMPARE(form->grid(protocol::Side::Right)->shownNumber(), 0);

    // F6: the first differing block, its first run selected on both sides, every differing
    // byte marked on both.
    action(form, "actNextDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Block 20 differs, from its byte 6.")));
    QCOMPARE(block->text(), QStringLiteral("20"));
    BlockModel::Cells expected;
    for (int i : {6, 7, 40})
        expected.set(static_cast<std::size_t>(i));
    for (protocol::Side side : {protocol::Side::Left, protocol::Side::Right}) {
        BlockGrid* grid = form->grid(side);
        QTRY_COMPARE(grid->differing(), expected);
        QCOMPARE(grid->shownNumber(), 20);
        const auto selected = grid->selectedRange();
        QVERIFY(selected);
        QCOMPARE(selected->first, 6);
        QCOMPARE(selected->last, 7);
    }
    // What a screen reader hears of a marked cell, in the grid and in the text; an unmarked
    // cell says its byte alone.
    auto* view = child<QTableView>(form, "gridLeft");
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(view);
    QVERIFY(table && table->tableInterface());
    QCOMPARE(table->tableInterface()->cellAt(0, 6)->text(QAccessible::Name),
             QStringLiteral("%1 differs").arg(QString::number(fixtureByte(20, 6), 16).rightJustified(2, QLatin1Char('0')).toUpper()));
    QVERIFY(!table->tableInterface()->cellAt(0, 8)->text(QAccessible::Name).contains(QStringLiteral("differs")));
    const QModelIndex textCell = child<QTableView>(form, "tblRightText")->model()->index(1, 8);
    QVERIFY(textCell.data(Qt::AccessibleTextRole).toString().endsWith(QStringLiteral("differs")));
    QVERIFY(textCell.data(Qt::FontRole).value<QFont>().underline());

    // The inspector, in place of the texts, reads the side with the focus, and a value that
    // runs on into the next block has that block's bytes (read for it) on that side.
    action(form, "actShowCompareInspector")->trigger();
    QVERIFY(!child<QTableView>(form, "tblLeftText")->isVisible());
    auto* inspector = child<QTableWidget>(form, "tblCompareInspector");
    const auto valueOf = [&](const QString& type) {
        for (int row = 0; row < inspector->rowCount(); ++row)
            if (inspector->item(row, 0) && inspector->item(row, 0)->text() == type)
                return inspector->item(row, 1)->text();
        return QString();
    };
    QTRY_COMPARE(valueOf(QStringLiteral("UInt8")), QString::number(fixtureByte(20, 6)));
    form->activateWindow();
    QApplication::setActiveWindow(form);
    view->setFocus();
    child<QTableView>(form, "gridRight")->setFocus();
    QTRY_COMPARE(valueOf(QStringLiteral("UInt8")), QString::number(static_cast<std::uint8_t>(~fixtureByte(20, 6))));
    form->grid(protocol::Side::Right)->select(510, 1);
    const quint32 across = quint32(fixtureByte(20, 510)) | quint32(fixtureByte(20, 511)) << 8
                           | quint32(fixtureByte(21, 0)) << 16 | quint32(fixtureByte(21, 1)) << 24;
    QTRY_COMPARE(valueOf(QStringLiteral("UInt32 (LE)")), QString::number(across));
    action(form, "actShowCompareInspector")->trigger();

    // F6 again, then past the last difference, then Shift+F6 back.
    action(form, "actNextDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Block 250 differs, from its byte 511.")));
    action(form, "actNextDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("No difference from block 251 to the last, 299.")));
    action(form, "actPreviousDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Block 20 differs")));
    QCOMPARE(block->text(), QStringLiteral("20"));

    // Paging and Go to move both sides; a block with no difference has no marks.
    QTest::keyClick(view, Qt::Key_PageDown);
    QTRY_COMPARE(form->grid(protocol::Side::Right)->shownNumber(), 21);
    QTRY_COMPARE(form->grid(protocol::Side::Left)->shownNumber(), 21);
    QTRY_VERIFY(form->grid(protocol::Side::Left)->differing().none());
    block->setText(QStringLiteral("250"));
    QTest::keyClick(block, Qt::Key_Return);
    QTRY_COMPARE(form->grid(protocol::Side::Right)->shownNumber(), 250);
    QTRY_VERIFY(form->grid(protocol::Side::Right)->differing().test(511));

    // Closing the window lets the other volume go, also from the reader that compared; the
    // main window keeps its own.
    form->close();
    QTRY_COMPARE(sessionOf(window.get())->path(), a);
    upper = sessionOf(window.get());
    QTRY_VERIFY(!holdsDescriptorOf(b, readerPidOf(*upper)));
    QVERIFY(!holdsDescriptorOf(b));
    QVERIFY(holdsDescriptorOf(a, readerPidOf(*upper)));
    QVERIFY(recordedWarnings().isEmpty());
}

void TestFormCompare::fitsASmallScreen()
{
    const QString a = dir->filePath("a.img");
    const QString b = dir->filePath("b.img");
    QVERIFY(writeFile(a, fixtureBytes(10)));
    QVERIFY(writeFile(b, fixtureBytes(10)));
    TfrmCompare* form = compare(a, b);
    QVERIFY(form);
    // Everything shown, nothing cut off: the window's smallest size fits 1024 x 768 with room
    // for a window manager's frame.
    const QSize needed = form->minimumSizeHint().expandedTo(form->minimumSize());
    QVERIFY2(needed.width() <= 1000 && needed.height() <= 730,
             qPrintable(QStringLiteral("%1 x %2").arg(needed.width()).arg(needed.height())));
    form->resize(needed);
    QTest::qWait(0);
    for (const char* name : {"gridLeft", "gridRight", "tblLeftText", "tblRightText", "edOtherPath", "btnApplyStarts"}) {
        auto* widget = child<QWidget>(form, name);
        const QRect inWindow(widget->mapTo(form, QPoint(0, 0)), widget->size());
        QVERIFY2(form->rect().contains(inWindow), name);
    }
}

void TestFormCompare::leavesUnreadableBlocksUnmarked()
{
    // Blocks 10 and 11 of the other disk cannot be read: shown as such, never marked, and
    // counted apart.
    SlowDisk::Options options;
    options.blocks = 40;
    options.failing = {10, 11};
    SlowDisk slow(options);
    if (slow.unavailable())
        QSKIP("needs FUSE (root and /dev/fuse)");
    QVERIFY2(slow.error().isEmpty(), qPrintable(slow.error()));
    const QString a = dir->filePath("a.img");
    QVERIFY(writeFile(a, flipped(fixtureBytes(40), {10 * 512 + 3, 30 * 512}))); // the slow disk holds these bytes
    TfrmCompare* form = compare(a, slow.file());
    QVERIFY(form);
    action(form, "actNextDifference")->trigger();
    QVERIFY2(waitForStatus(form, QStringLiteral("Block 30 differs")),
             qPrintable(recordedWarnings().isEmpty() ? QString() : recordedWarnings().constLast().message));
    QVERIFY2(status(form).contains(QStringLiteral("Could not be compared: 2 blocks.")), qPrintable(status(form)));
    auto* block = child<QLineEdit>(form, "edCompareBlock");
    block->setText(QStringLiteral("10"));
    QTest::keyClick(block, Qt::Key_Return);
    // Both sides show block 10 once both answers are in, and the marks are set with the second.
    QTRY_VERIFY(!form->grid(protocol::Side::Right)->unreadableReason().isEmpty());
    QTRY_COMPARE(form->grid(protocol::Side::Right)->shownNumber(), 10);
    QTRY_COMPARE(form->grid(protocol::Side::Left)->shownNumber(), 10);
    QVERIFY(form->grid(protocol::Side::Left)->differing().none());
    QVERIFY(form->grid(protocol::Side::Right)->differing().none());
}

void TestFormCompare::leavesWhatTheRescueDidNotSaveUncompared()
{
    // A failing disk's image saved by ddrescue, with its map beside it, against the disk as it
    // was before it failed: the zeros where blocks 10 and 11 could not be saved are not a
    // difference, but blocks not compared; a real change is found.
    SlowDisk::Options options;
    options.blocks = 40;
    options.failing = {10, 11};
    SlowDisk slow(options);
    if (slow.unavailable())
        QSKIP("needs FUSE (root and /dev/fuse)");
    QVERIFY2(slow.error().isEmpty(), qPrintable(slow.error()));
    const QString rescued = dir->filePath("rescued.img");
    QProcess ddrescue;
    ddrescue.start(QStringLiteral("ddrescue"), {QStringLiteral("-q"), slow.file(), rescued, rescued + QStringLiteral(".map")});
    QVERIFY(ddrescue.waitForFinished(60000));
    const QString a = dir->filePath("before.img");
    QVERIFY(writeFile(a, flipped(fixtureBytes(40), {30 * 512 + 9})));
    TfrmCompare* form = compare(a, rescued);
    QVERIFY(form);
    action(form, "actNextDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Block 30 differs, from its byte 9. Could not be compared: 2 blocks.")));
    action(form, "actWholeRange")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("1 differing byte in 1 run. Could not be compared: 2 blocks.")));
    // The lower side shows them as not saved, and nothing is marked in them.
    auto* block = child<QLineEdit>(form, "edCompareBlock");
    block->setText(QStringLiteral("11"));
    QTest::keyClick(block, Qt::Key_Return);
    QTRY_COMPARE(form->grid(protocol::Side::Right)->shownNumber(), 11);
    QTRY_COMPARE(form->grid(protocol::Side::Left)->shownNumber(), 11);
    QCOMPARE(form->grid(protocol::Side::Right)->unreadableReason(), QStringLiteral("not saved by the rescue (rescued.img.map)"));
    QVERIFY(form->grid(protocol::Side::Left)->differing().none());
    QVERIFY(recordedWarnings().isEmpty());
}

void TestFormCompare::wholeRangeExportsWhatCmpLists()
{
    const QByteArray left = fixtureBytes(200);
    const QByteArray right = flipped(left, {0, 1, 5000, 5001, 5030, 99999}) + QByteArray("tail!");
    const QString a = dir->filePath("a.img");
    const QString b = dir->filePath("b.img");
    QVERIFY(writeFile(a, left));
    QVERIFY(writeFile(b, right));
    TfrmCompare* form = compare(a, b);
    QVERIFY(form);
    QVERIFY(!action(form, "actExportCmp")->isEnabled());
    action(form, "actWholeRange")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("6 differing bytes in 4 runs.")));
    QVERIFY(status(form).contains(QStringLiteral("The sides differ in size: 102,400 and 102,405 bytes")));
    QVERIFY(action(form, "actExportCmp")->isEnabled());

    const QString saved = dir->filePath("list.txt");
    QTimer::singleShot(0, form, [&] {
        auto* chooser = form->findChild<QFileDialog*>(QStringLiteral("dlgExportComparison"));
        QVERIFY(chooser);
        chooser->selectFile(saved);
        static_cast<QDialog*>(chooser)->accept(); // as its Save button does
    });
    action(form, "actExportCmp")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Saved list.txt.")));
    // cmp's own list, then the line cmp writes on its error output about the shorter side.
    const QByteArray list = readFile(saved);
    QVERIFY(list.startsWith(cmpList(a, b)));
    QVERIFY(list.endsWith("after byte 102400\n"));

    // The main window's disk map marks the blocks that differ.
    window->findChild<QAction*>(QStringLiteral("actShowDiskMap"))->trigger();
    auto* view = window->findChild<DiskMapView*>(QStringLiteral("mapView"));
    QVERIFY(view);
    QTRY_VERIFY(!view->picture().differences.empty());
    QCOMPARE(view->picture().differences.front(), (std::pair<std::int64_t, std::int64_t>(0, 0)));
    QVERIFY(view->describe(9, 9).contains(QStringLiteral("differs in the comparison")));
    QVERIFY(!view->describe(20, 20).contains(QStringLiteral("differs")));
}

void TestFormCompare::comparesTheBackupGpt()
{
    // A GPT disk made by sgdisk, one byte of the backup entries changed: Two places at the
    // primary entries compares them with the backup's and finds that byte.
    const QString a = dir->filePath("gpt.img");
    QVERIFY(writeFile(a, QByteArray(4 << 20, '\0')));
    QProcess sgdisk;
    sgdisk.start(QStringLiteral("sgdisk"), {QStringLiteral("-n1:2048:+1M"), QStringLiteral("-c1:ALPHA"), a});
    QVERIFY(sgdisk.waitForFinished(30000) && sgdisk.exitCode() == 0);
    const qint64 blocks = (4 << 20) / 512;
    const qint64 backupEntries = blocks - 33;
    QVERIFY(flipBytes(a, (backupEntries + 0) * 512 + 60, QByteArray(1, '\x01'))); // in the first entry's name
    window->openPath(a);
    QTRY_VERIFY(sessionOf(window.get()) && sessionOf(window.get())->layout());
    auto* blockField = window->findChild<QLineEdit*>(QStringLiteral("edBlockId"));
    blockField->setText(QStringLiteral("2"));
    QTest::keyClick(blockField, Qt::Key_Return);
    QTRY_COMPARE(sessionOf(window.get())->blockOnShow().value_or(-1), 2);
    // From the menu, or from the Structure panel's own.
    QVERIFY(window->findChild<QWidget*>(QStringLiteral("tblStructure"))->actions().contains(
        window->findChild<QAction*>(QStringLiteral("actCompareTwoPlaces"))));
    window->findChild<QAction*>(QStringLiteral("actCompareTwoPlaces"))->trigger();
    TfrmCompare* form = compareWindow();
    QVERIFY(form && form->isVisible());
    QVERIFY(status(form).contains(QStringLiteral("GPT entries and Backup GPT entries")));
    QCOMPARE(child<QLineEdit>(form, "edLeftStart")->text(), QStringLiteral("2"));
    QCOMPARE(child<QLineEdit>(form, "edRightStart")->text(), QString::number(backupEntries));
    action(form, "actNextDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Block 0 differs, from its byte 60.")));
    // The field is named, as the Structure panel names it.
    QVERIFY(waitForStatus(form, QStringLiteral(": Entry 1, Name.")));
    QTRY_COMPARE(form->grid(protocol::Side::Right)->shownNumber(), backupEntries);
    // Nothing else differs in the entries.
    action(form, "actWholeRange")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("1 differing byte in 1 run.")));

    // The primary header against the backup: they differ in the block on show, and the first F6
    // stops there, also once the marks are on show.
    form->close();
    blockField->setText(QStringLiteral("1"));
    QTest::keyClick(blockField, Qt::Key_Return);
    QTRY_COMPARE(sessionOf(window.get())->blockOnShow().value_or(-1), 1);
    window->findChild<QAction*>(QStringLiteral("actCompareTwoPlaces"))->trigger();
    form = compareWindow();
    QVERIFY(form && form->isVisible());
    QTRY_VERIFY(form->grid(protocol::Side::Left)->differing().any());
    action(form, "actNextDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Block 0 differs, from its byte 16.")));
}

void TestFormCompare::comparesAPartitionWithItsImage()
{
    // Partition 1 of a disk against a copy of its blocks (as sgdisk -i 1 gives them): the range
    // is the partition, not the rest of the disk, so they are identical and F6 finds nothing.
    const QString disk = dir->filePath("disk.img");
    if (const QString error = diskimages::makeGpt(disk); !error.isEmpty())
        QSKIP(qPrintable(error));
    const QString image = dir->filePath("part1.img");
    QProcess dd;
    dd.start("dd", {"if=" + disk, "of=" + image, "bs=512", "skip=2048", "count=32768", "status=none"});
    QVERIFY(dd.waitForFinished(30000) && dd.exitCode() == 0);
    window->openPath(disk);
    QTRY_VERIFY(sessionOf(window.get()) && sessionOf(window.get())->layout());
    window->findChild<QAction*>(QStringLiteral("actCompareWith"))->trigger();
    TfrmCompare* form = compareWindow();
    QVERIFY(form);
    child<QLineEdit>(form, "edOtherPath")->setText(image);
    QTest::keyClick(child<QLineEdit>(form, "edOtherPath"), Qt::Key_Return);
    QVERIFY(waitForStatus(form, QStringLiteral("as long as partition 1 of the upper: compared with its blocks 2,048 to 34,815.")));
    QCOMPARE(child<QLineEdit>(form, "edLeftStart")->text(), QStringLiteral("2048"));
    QCOMPARE(child<QLineEdit>(form, "edCompareLength")->text(), QStringLiteral("32768"));
    action(form, "actNextDifference")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("No difference: the sides are the same from their first block to their last, 32,767.")));
    action(form, "actWholeRange")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Identical: all 16,777,216 bytes were compared, and none differs.")));
    // A length typed: the first 100 blocks of each side; then none, each to its end again.
    auto* length = child<QLineEdit>(form, "edCompareLength");
    length->setText(QStringLiteral("100"));
    QTest::keyClick(length, Qt::Key_Return);
    QVERIFY(waitForStatus(form, QStringLiteral("The upper side from block 2,048, the lower from block 0, 100 blocks of each.")));
    action(form, "actWholeRange")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("Identical: all 51,200 bytes were compared")));
    length->clear();
    QTest::keyClick(length, Qt::Key_Return);
    action(form, "actWholeRange")->trigger();
    QVERIFY(waitForStatus(form, QStringLiteral("The sides differ in size: 66,060,288 and 16,777,216 bytes")));
}

void TestFormCompare::standsBesideTheMainWindow_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QRect>("other");
    QTest::addColumn<QSize>("size");
    QTest::addColumn<QPoint>("expected");
    // Room to the right; none there but to the left; none beside but below.
    QTest::newRow("right") << QRect(0, 0, 1920, 1080) << QRect(30, 30, 845, 390) << QSize(979, 722) << QPoint(875, 30);
    QTest::newRow("left") << QRect(0, 0, 1920, 1080) << QRect(1000, 30, 845, 390) << QSize(979, 722) << QPoint(21, 30);
    QTest::newRow("below") << QRect(0, 0, 1100, 1200) << QRect(30, 30, 845, 390) << QSize(979, 722) << QPoint(30, 420);
    // 1024 x 768 has room on no side: the place that covers the least of the main window.
    QTest::newRow("no room") << QRect(0, 0, 1024, 768) << QRect(30, 30, 845, 390) << QSize(979, 722) << QPoint(45, 46);
}

void TestFormCompare::standsBesideTheMainWindow()
{
    QFETCH(QRect, screen);
    QFETCH(QRect, other);
    QFETCH(QSize, size);
    QFETCH(QPoint, expected);
    const QPoint at = FramePlacement::besidePosition(screen, other, size);
    QCOMPARE(at, expected);
    QVERIFY(screen.contains(QRect(at, size)));
}

QTEST_MAIN(TestFormCompare)
#include "tst_formcompare.moc"

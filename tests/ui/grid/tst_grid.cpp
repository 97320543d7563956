// The hex grid on the main window: the blocks it shows, Go to, paging, selecting and copying.
#include "support/MainWindowFixture.h"
#include "core/Log.h"
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "support/WarningRecorder.h"

#include <QAccessible>
#include <QClipboard>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QTableView>
#include <QTableWidget>
#include <QTest>

#include <cerrno>
#include <utility>
#include <array>
#include <unistd.h>
#include <fcntl.h>

class TestGrid : public MainWindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void headerLabelsAndEmptyGrid();
    void opensAndShowsBlocks_data();
    void opensAndShowsBlocks();
    void goToAcceptedNumbers_data();
    void goToAcceptedNumbers();
    void goToInvalidNumbers_data();
    void goToInvalidNumbers();
    void farBlocksOfHugeFile();
    void pagingFromTheKeyboard_data();
    void pagingFromTheKeyboard();
    void enterInTheFields();
    void pagingWithoutVolume();
    void copyingCells();
    void selectionRunsInReadingOrder_data();
    void selectionRunsInReadingOrder();
    void tooltipsFollowTheShownBlock();
    void pastTheEnd();
    void partialLastBlock_data();
    void partialLastBlock();
    void selectionAndMessagesBelongToTheBlock();
    void textColumnFollowsTheGrid();
};

void TestGrid::headerLabelsAndEmptyGrid()
{
    const QAbstractItemModel* model = child<QTableView>("grid")->model();
    QCOMPARE(model->columnCount(), 32);
    QCOMPARE(model->rowCount(), 16);
    for (int c = 0; c < 32; ++c)
        QCOMPARE(model->headerData(c, Qt::Horizontal).toString(), QString::number(c));
    for (int r = 0; r < 16; ++r)
        QCOMPARE(model->headerData(r, Qt::Vertical).toString(), QString::number(r * 32));
    for (int i = 0; i < 512; ++i)
        QVERIFY(cell(i / 32, i % 32).isEmpty());
}

void TestGrid::opensAndShowsBlocks_data()
{
    QTest::addColumn<bool>("readOnly");
    QTest::newRow("read-only") << true;
    QTest::newRow("read-write") << false;
}

void TestGrid::opensAndShowsBlocks()
{
    QFETCH(bool, readOnly);
    const FileState before = fileState(fixture);

    child<QLineEdit>("edBlockId")->setText(QStringLiteral("7"));
    openPath(fixture, readOnly);
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0")); // open shows block 0
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(cell(0, 0), QStringLiteral("00"));
    QCOMPARE(cell(1, 31), QStringLiteral("3F"));

    goTo(QStringLiteral("39"));
    QCOMPARE(warningTexts(), QStringList());
    QVERIFY(gridShowsBlock(39));

    window->close();
    QCOMPARE(fileState(fixture), before); // never a byte written, in either mode
}

void TestGrid::goToAcceptedNumbers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<int>("block");
    QTest::addColumn<QString>("shown");
    QTest::newRow("decimal") << "5" << 5 << "5";
    QTest::newRow("leading-spaces") << "  12" << 12 << "12";
    QTest::newRow("plus") << "+3" << 3 << "3";
    QTest::newRow("dollar-hex") << "$10" << 16 << "16";
    QTest::newRow("0x-hex") << "0x1F" << 31 << "31";
    QTest::newRow("x-hex") << "X1f" << 31 << "31";
    QTest::newRow("leading-zero") << "010" << 10 << "10";
    QTest::newRow("last-whole-block") << "39" << 39 << "39";
}

void TestGrid::goToAcceptedNumbers()
{
    QFETCH(QString, typed);
    QFETCH(int, block);
    QFETCH(QString, shown);
    openPath(fixture);
    goTo(typed);
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), shown);
    QVERIFY(gridShowsBlock(block));
}

void TestGrid::goToInvalidNumbers_data()
{
    QTest::addColumn<QString>("typed");
    QTest::newRow("negative") << "-1";
    QTest::newRow("letters") << "abc";
    QTest::newRow("trailing-space") << "5 ";
    QTest::newRow("tab-before") << "\t5";
    QTest::newRow("past-the-last-offset") << "18014398509481984";
    QTest::newRow("minus-dollar-hex") << "-$10";
    QTest::newRow("hex-past-the-last-offset") << "$40000000000000";
    QTest::newRow("hex-16-digits") << "$FFFFFFFFFFFFFFFF";
    QTest::newRow("empty") << "";
    QTest::newRow("prefix-alone") << "0x";
    QTest::newRow("arabic-indic-digit") << QString::fromUtf8("\xd9\xa3");
}

void TestGrid::goToInvalidNumbers()
{
    QFETCH(QString, typed);
    openPath(fixture);
    goTo(QStringLiteral("2"));
    QVERIFY(gridShowsBlock(2));

    goTo(typed);
    QCOMPARE(warningTexts(), QStringList({"Invalid block id"}));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), typed); // nothing changed
    QVERIFY(gridShowsBlock(2));

    // The block on show is still the current one: the next Go to starts from there.
    recordedWarnings().clear();
    goTo(QStringLiteral("3"));
    QVERIFY(gridShowsBlock(3));
}

void TestGrid::farBlocksOfHugeFile()
{
    // A sparse file of 4 TiB: blocks past 2^31 and 2^32 and the last one hold known bytes.
    const QString path = dir->filePath(QStringLiteral("huge.img"));
    constexpr std::int64_t lastBlock = (std::int64_t{4} << 40) / 512 - 1;
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        bool written = ::ftruncate(fd, std::int64_t{4} << 40) == 0;
        for (const std::int64_t block : {std::int64_t{2147483648}, std::int64_t{4294967296}, lastBlock}) {
            std::array<std::uint8_t, 512> bytes;
            for (int i = 0; i < 512; ++i)
                bytes[static_cast<std::size_t>(i)] = fixtureByte(block, i);
            written = written && ::pwrite(fd, bytes.data(), 512, block * 512) == 512;
        }
        ::close(fd);
        if (!written)
            QSKIP("this filesystem cannot hold a file of 4 TiB");
    }
    openPath(path);
    for (const auto& [typed, block] : {std::pair{"2147483648", std::int64_t{2147483648}},
                                       std::pair{"$100000000", std::int64_t{4294967296}},
                                       std::pair{"8589934591", lastBlock}}) {
        goTo(QString::fromLatin1(typed));
        QCOMPARE(warningTexts(), QStringList());
        QCOMPARE(child<QLineEdit>("edBlockId")->text(), QString::number(block));
        QVERIFY(gridShowsBlock(block));
    }
    // Ctrl+End finds the same last block from the file's length.
    goTo(QStringLiteral("0"));
    press(child<QTableView>("grid"), Qt::Key_End, Qt::ControlModifier);
    QVERIFY(gridShowsBlock(lastBlock));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("8589934591"));
    QCOMPARE(child<QLineEdit>("edBlockId")->toolTip(),
             QStringLiteral("8589934592 blocks of 512 bytes (4398046511104 bytes)"));

    // One past the end: the read comes back empty, and the last block stays on show.
    goTo(QStringLiteral("8589934592"));
    QCOMPARE(warningTexts(), QStringList({"Error reading file\nBlock 8589934592 is past the end of the "
                                         "volume; the last block is 8589934591."}));
    QVERIFY(gridShowsBlock(lastBlock));
}

void TestGrid::pagingFromTheKeyboard_data()
{
    QTest::addColumn<QString>("focus");
    QTest::newRow("grid") << "grid";
    QTest::newRow("block-field") << "edBlockId";
}

void TestGrid::pagingFromTheKeyboard()
{
    QFETCH(QString, focus);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(fixture); // 40 whole blocks and a part of the 41st
    QWidget* target = child<QWidget>(focus.toLatin1().constData());
    target->setFocus();
    auto press = [&](Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        this->press(target, key, modifiers);
    };

    press(Qt::Key_PageUp); // nothing before block 0
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("0"));
    press(Qt::Key_PageDown);
    press(Qt::Key_PageDown);
    QVERIFY(gridShowsBlock(2));
    press(Qt::Key_PageUp);
    QVERIFY(gridShowsBlock(1));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("1"));
    // Ctrl+End goes to the block that holds the last byte, here 100 bytes of block 40.
    press(Qt::Key_End, Qt::ControlModifier);
    QVERIFY(gridShowsBlock(40, 100));
    QCOMPARE(warningTexts(), QStringList());

    // Page Down on the last block stays there and says so.
    press(Qt::Key_PageDown);
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("40"));
    QVERIFY(gridShowsBlock(40, 100));
    QCOMPARE(status(), QStringLiteral("Block 40 is the last block of the volume."));

    // A Go to past the end leaves the block on show, and Block # names it again; paging goes
    // on from it.
    goTo(QStringLiteral("100"));
    QCOMPARE(warningTexts().size(), 1);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("40"));
    recordedWarnings().clear();
    target->setFocus();
    press(Qt::Key_PageUp);
    QVERIFY(gridShowsBlock(39));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("39"));
    QVERIFY(status().isEmpty());
    press(Qt::Key_Home, Qt::ControlModifier);
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(warningTexts(), QStringList());
}

void TestGrid::enterInTheFields()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    auto* path = child<QLineEdit>("edPath");
    path->setText(fixture);
    path->setFocus();
    press(path, Qt::Key_Return);
    QVERIFY(gridShowsBlock(0));
    auto* block = child<QLineEdit>("edBlockId");
    block->setText(QStringLiteral("$05"));
    block->setFocus();
    press(block, Qt::Key_Enter, Qt::KeypadModifier);
    QVERIFY(gridShowsBlock(5));
    QCOMPARE(block->text(), QStringLiteral("5"));
    QCOMPARE(warningTexts(), QStringList());
}

void TestGrid::pagingWithoutVolume()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    // Every way of asking for a block says the same.
    press(child<QTableView>("grid"), Qt::Key_End, Qt::ControlModifier);
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    press(child<QTableView>("grid"), Qt::Key_F5);
    const QString noVolume = QStringLiteral("Could not seek in file\nNo volume is open.");
    QCOMPARE(warningTexts(), QStringList({noVolume, noVolume, noVolume}));
    QCOMPARE(logLines.size(), 4); // "Application started", then the failures
    QVERIFY2(logLines.last().endsWith(" Could not seek in file (no volume is open)\n"), logLines.last().constData());
}

void TestGrid::copyingCells()
{
    openPath(fixture);
    goTo(QStringLiteral("1"));
    auto* grid = child<QTableView>("grid");
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->setText(QStringLiteral("before"));

    // The four cells in the top-left corner: bytes 0, 1, 32 and 33 of block 1.
    const QAbstractItemModel* model = grid->model();
    grid->selectionModel()->select(QItemSelection(model->index(0, 0), model->index(1, 1)),
                                   QItemSelectionModel::ClearAndSelect);
    QTest::keyClick(grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(clipboard->text(), QStringLiteral("07 08\n27 28"));

    QAction* asText = nullptr;
    for (QAction* action : grid->actions())
        if (action->text() == QLatin1String("Copy as text"))
            asText = action;
    QVERIFY(asText);
    QCOMPARE(grid->contextMenuPolicy(), Qt::ActionsContextMenu);
    asText->trigger();
    QCOMPARE(clipboard->text(), QStringLiteral("..\n'("));

    // Copy as: the same bytes, in grid order, in the forms of the tools (whose exact output
    // the block arithmetic's test compares).
    auto copyAs = [&](const char* name) {
        auto* action = grid->findChild<QAction*>(QLatin1String(name));
        return action ? (action->trigger(), clipboard->text()) : QStringLiteral("no ") + QLatin1String(name);
    };
    QCOMPARE(copyAs("actCopyBase64"), QStringLiteral("BwgnKA=="));
    QCOMPARE(copyAs("actCopyHexDump"), QStringLiteral("00000200  07 08 27 28                                       |..'(|\n00000204\n"));
    QVERIFY(copyAs("actCopyCArray").startsWith(QStringLiteral("unsigned char block_1[] = {\n  0x07, 0x08, 0x27, 0x28\n};")));
}

void TestGrid::selectionRunsInReadingOrder_data()
{
    // From row 0 column 10 to row 1 column 5: bytes 10 to 37, not a rectangle.
    QTest::addColumn<QString>("how");
    QTest::newRow("drag") << "drag";
    QTest::newRow("drag backwards") << "back";
    QTest::newRow("Shift+click") << "shift-click";
    QTest::newRow("Shift+arrows") << "shift-keys";
}

void TestGrid::selectionRunsInReadingOrder()
{
    QFETCH(QString, how);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    openPath(fixture);
    goTo(QStringLiteral("1"));
    QTest::keyClick(window.get(), Qt::Key_I, Qt::ControlModifier); // the inspector
    auto* grid = child<QTableView>("grid");
    QWidget* cells = grid->viewport();
    const QAbstractItemModel* model = grid->model();
    const auto at = [&](int row, int column) { return grid->visualRect(model->index(row, column)).center(); };
    const QPoint from = at(0, 10), to = at(1, 5);
    if (how == QLatin1String("drag") || how == QLatin1String("back")) {
        const QPoint start = how == QLatin1String("drag") ? from : to;
        const QPoint end = how == QLatin1String("drag") ? to : from;
        QTest::mousePress(cells, Qt::LeftButton, {}, start);
        QTest::mouseMove(cells, at(0, 20)); // on the way
        QTest::mouseMove(cells, end);
        QTest::mouseRelease(cells, Qt::LeftButton, {}, end);
    } else if (how == QLatin1String("shift-click")) {
        QTest::mouseClick(cells, Qt::LeftButton, {}, from);
        QTest::mouseClick(cells, Qt::LeftButton, Qt::ShiftModifier, to);
    } else {
        QTest::mouseClick(cells, Qt::LeftButton, {}, from);
        QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(grid, Qt::Key_Left, Qt::ShiftModifier);
    }
    QCOMPARE(grid->selectionModel()->selectedIndexes().size(), 28);
    QVERIFY(grid->selectionModel()->isSelected(model->index(0, 31)));
    QVERIFY(grid->selectionModel()->isSelected(model->index(1, 0)));
    QVERIFY(!grid->selectionModel()->isSelected(model->index(1, 6)));

    // Copy as takes those bytes in order; the inspector its first.
    QClipboard* clipboard = QGuiApplication::clipboard();
    grid->findChild<QAction*>(QStringLiteral("actCopyBase64"))->trigger();
    QByteArray expected;
    for (int i = 10; i <= 37; ++i)
        expected.append(static_cast<char>(fixtureByte(1, i)));
    QCOMPARE(clipboard->text(), QString::fromLatin1(expected.toBase64()));
    auto* panel = child<QTableWidget>("tblInspector");
    QString uint8;
    for (int row = 0; row < panel->rowCount(); ++row)
        if (panel->item(row, 0)->text() == QLatin1String("UInt8"))
            uint8 = panel->item(row, 1)->text();
    QCOMPARE(uint8, QString::number(fixtureByte(1, 10)));

    // A plain click or arrow starts again from one byte.
    QTest::keyClick(grid, Qt::Key_Right);
    QCOMPARE(grid->selectionModel()->selectedIndexes().size(), 1);
}

void TestGrid::tooltipsFollowTheShownBlock()
{
    auto* block = child<QLineEdit>("edBlockId");
    const QAbstractItemModel* model = child<QTableView>("grid")->model();
    auto tip = [&](int row, int column) { return model->data(model->index(row, column), Qt::ToolTipRole).toString(); };
    QVERIFY(tip(0, 0).isEmpty()); // nothing on show yet

    openPath(fixture);
    QCOMPARE(block->toolTip(), QStringLiteral("40 blocks of 512 bytes (20580 bytes)"));
    goTo(QStringLiteral("39"));
    QCOMPARE(tip(1, 2), QStringLiteral("Offset 20002 (0x4E22)\nByte 33 hex, 51 decimal, '3'"));

    // A "Go to" past the end leaves the block on show, its number in the field and its
    // tooltips.
    goTo(QStringLiteral("100"));
    QCOMPARE(warningTexts(), QStringList({"Error reading file\nBlock 100 is past the end of the volume; "
                                         "the last block is 40."}));
    QCOMPARE(block->text(), QStringLiteral("39"));
    QCOMPARE(tip(1, 2), QStringLiteral("Offset 20002 (0x4E22)\nByte 33 hex, 51 decimal, '3'"));

    // No volume open after a failed open: no size to tell, and no bytes to describe.
    openPath(QStringLiteral("/nonexistent"));
    QVERIFY(block->toolTip().isEmpty());
    QVERIFY(tip(1, 2).isEmpty());
}

void TestGrid::pastTheEnd()
{
    openPath(fixture);
    goTo(QStringLiteral("6"));
    for (const char* beyond : {"41", "2147483647", "18014398509481982", "18014398509481983"}) { // up to the largest number
        recordedWarnings().clear();
        logLines.clear();
        goTo(QLatin1String(beyond));
        QCOMPARE(warningTexts(), QStringList({QStringLiteral("Error reading file\nBlock %1 is past the end of the "
                                                             "volume; the last block is 40.")
                                                  .arg(QLatin1String(beyond))}));
        // The block on show stays, and Block # names it.
        QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("6"));
        QVERIFY(gridShowsBlock(6));
        // The log names the file, the block and its byte offset.
        QCOMPARE(logLines.size(), 1);
        QVERIFY2(logLines[0].contains(QStringLiteral("Error reading file %1: block %2 at byte offset %3")
                                          .arg(fixture, QLatin1String(beyond))
                                          .arg(QByteArray(beyond).toLongLong() * 512)
                                          .toUtf8()),
                 logLines[0].constData());
    }

    // A device with endless data reads even at the largest block number.
    recordedWarnings().clear();
    openPath(QStringLiteral("/dev/zero"));
    goTo(QStringLiteral("2147483647"));
    QCOMPARE(warningTexts(), QStringList());
    QCOMPARE(cell(15, 31), QStringLiteral("00"));
}

void TestGrid::partialLastBlock_data()
{
    QTest::addColumn<int>("size");
    for (int size : {0, 1, 36, 511, 513, 1000, 20580})
        QTest::newRow(qPrintable(QString::number(size))) << size;
}

void TestGrid::partialLastBlock()
{
    // Every byte of a file can be shown: the last block shows the bytes that exist and blank,
    // greyed cells after them; nothing is warned of.
    QFETCH(int, size);
    const QString path = dir->filePath(QStringLiteral("part.img"));
    QVERIFY(writeFixtureFile(path, size / 512, size % 512));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(path);
    auto* grid = child<QTableView>("grid");
    grid->setFocus();
    press(grid, Qt::Key_End, Qt::ControlModifier);
    QCOMPARE(warningTexts(), QStringList());
    if (size == 0) {
        QCOMPARE(status(), QStringLiteral("The volume is empty: it has no bytes to show."));
        QVERIFY(cell(0, 0).isEmpty());
        return;
    }
    const int last = (size - 1) / 512;
    const int count = size - last * 512;
    QVERIFY(gridShowsBlock(last, count));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QString::number(last));
    const QAbstractItemModel* model = grid->model();
    auto tip = [&](int i) { return model->data(model->index(i / 32, i % 32), Qt::ToolTipRole).toString(); };
    QVERIFY(tip(count - 1).startsWith(QStringLiteral("Offset %1 ").arg(size - 1)));
    if (count < 512) {
        QCOMPARE(status(), QStringLiteral("The volume ends at byte %1, inside block %2: only %3 of its 512 bytes exist.")
                               .arg(size)
                               .arg(last)
                               .arg(count));
        QCOMPARE(tip(count), QStringLiteral("Past the end of the volume, which ends at byte %1").arg(size));
        QVERIFY(model->data(model->index(count / 32, count % 32), Qt::BackgroundRole).isValid());
    }
    // Copying takes the bytes that exist, and no more.
    grid->selectAll();
    press(grid, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text().remove(QLatin1Char('\n')).remove(QLatin1Char(' ')).size(), 2 * count);
    // Page Down stays on the last block.
    press(grid, Qt::Key_PageDown);
    QCOMPARE(status(), QStringLiteral("Block %1 is the last block of the volume.").arg(last));
}

void TestGrid::selectionAndMessagesBelongToTheBlock()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QByteArray disk(20 * 512, '\0');
    disk.replace(12 * 512 + 100, 4, "MARK");
    const QString image = dir->filePath(QStringLiteral("mark.img"));
    QVERIFY(writeFile(image, disk));
    openPath(image);
    auto* grid = child<QTableView>("grid");
    auto* location = child<QLabel>("lblLocation");
    // A hit: its message and the location line are both in sight, and the hit is selected.
    find(QStringLiteral("MARK"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("12"));
    QVERIFY(status().startsWith(QStringLiteral("Found at byte")));
    QVERIFY(child<QLabel>("lblMessage")->isVisible());
    QVERIFY(location->isVisible() && !location->text().isEmpty());
    QCOMPARE(selectedBytes(), QList<int>({100, 101, 102, 103}));
    // F5 reads the same block again: the selection stays. Another block: it goes.
    press(grid, Qt::Key_F5);
    QCOMPARE(selectedBytes(), QList<int>({100, 101, 102, 103}));
    press(grid, Qt::Key_PageDown);
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("13"));
    QCOMPARE(selectedBytes(), QList<int>());
    press(grid, Qt::Key_PageUp);
    QCOMPARE(selectedBytes(), QList<int>());
    // Another volume: nothing selected either.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, {}, grid->visualRect(grid->model()->index(2, 2)).center());
    QCOMPARE(selectedBytes(), QList<int>({66}));
    openPath(fixture);
    QVERIFY(gridShowsBlock(0));
    QCOMPARE(selectedBytes(), QList<int>());
}

void TestGrid::textColumnFollowsTheGrid()
{
    QByteArray disk(4 * 512, '\0');
    disk.replace(512 + 32, 13, QByteArray("Hello\x01\x7F\xFFworld", 13));
    const QString image = dir->filePath(QStringLiteral("text.img"));
    QVERIFY(writeFile(image, disk));
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    openPath(image);
    goTo(QStringLiteral("1"));
    auto* text = child<QTableView>("tblText");
    QVERIFY(!text->isVisible());
    // View > Text (Ctrl+T): the bytes as characters, printable ASCII or ".".
    QTest::keyClick(window.get(), Qt::Key_T, Qt::ControlModifier);
    QVERIFY(text->isVisible());
    // What each cell shows, as a screen reader gets it too.
    QAccessibleTableInterface* cells = QAccessible::queryAccessibleInterface(text)->tableInterface();
    QVERIFY(cells);
    QString row;
    for (int column = 0; column < 14; ++column)
        row += cells->cellAt(1, column)->text(QAccessible::Name);
    QCOMPARE(row, QStringLiteral("Hello...world."));
    auto* grid = child<QTableView>("grid");
    // A drag in the text selects the same bytes in the grid, in reading order...
    const auto at = [text](int row, int column) { return text->visualRect(text->model()->index(row, column)).center(); };
    QTest::mousePress(text->viewport(), Qt::LeftButton, {}, at(1, 0));
    QTest::mouseMove(text->viewport(), at(1, 12));
    QTest::mouseRelease(text->viewport(), Qt::LeftButton, {}, at(1, 12));
    QCOMPARE(selectedBytes(), (QList<int>{32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44}));
    // ... and Copy there copies them as characters.
    QTest::keyClick(text, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("Hello...world"));
    // The grid's cursor is the text's: an arrow in the grid moves both.
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Right);
    QCOMPARE(text->currentIndex(), text->model()->index(1, 13));
    // Kept in the settings.
    QVERIFY(window->close());
    QVERIFY(readFile(besideExe(".ini")).contains("ShowText=1\n"));
}

QTEST_MAIN(TestGrid)
#include "tst_grid.moc"

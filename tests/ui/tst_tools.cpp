// The tools the main window opens in windows of their own, from the grid: hashes, bookmarks,
// the disk map, Save blocks.
#include "support/MainWindowFixture.h"
#include "ui/grid/BlockModel.h"
#include "ui/diskmap/DiskMapView.h"
#include "core/Log.h"
#include "volume/Session.h"
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "support/WarningRecorder.h"

#include <QAccessible>
#include <QApplication>
#include <QPlainTextEdit>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QRegularExpression>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QImage>
#include <QSet>
#include <QTableView>
#include <QClipboard>
#include <QScrollBar>
#include <QTest>
#include <QTreeWidget>

#include <cerrno>
#include <unistd.h>

class TestTools : public MainWindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void saveBlocksTakesTheHomeFolder();
    void hashesTheSelectedBytes();
    void bookmarksAreMarkedInTheGrid();
    void diskMapGoesWhereItIsClicked();
    void diskMapFollowsEveryOpen();
};

void TestTools::hashesTheSelectedBytes()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(fixture);
    goTo(QStringLiteral("3"));
    auto* grid = child<QTableView>("grid");
    const QAbstractItemModel* model = grid->model();
    // Bytes 40 to 71 of block 3, from the keyboard: a click, then Shift+Down.
    grid->setCurrentIndex(model->index(1, 8));
    QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(window.get(), Qt::Key_H, Qt::ControlModifier);
    auto* dialog = window->findChild<QDialog*>(QStringLiteral("frmHash"));
    QVERIFY(dialog && dialog->isVisible());
    // What is offered first is the selection; every digest is asked for.
    QCOMPARE(dialog->findChild<QLineEdit*>("edFirst")->text(), QString::number(3 * 512 + 40));
    QCOMPARE(dialog->findChild<QLineEdit*>("edLength")->text(), QStringLiteral("33"));
    dialog->findChild<QCheckBox*>("chbMd5")->setChecked(true);
    dialog->findChild<QCheckBox*>("chbSha1")->setChecked(true);
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnHash"), Qt::LeftButton);
    auto* digests = dialog->findChild<QPlainTextEdit*>("memDigests");
    QTRY_VERIFY(!digests->toPlainText().isEmpty());
    // As the tools print the same bytes, named by the volume and the bytes.
    QStringList expected;
    for (const char* tool : {"md5sum", "sha1sum", "sha256sum"}) {
        QProcess sh;
        sh.start("sh", {"-c", QStringLiteral("dd if='%1' iflag=skip_bytes,count_bytes skip=%2 count=33 status=none | %3")
                                  .arg(fixture)
                                  .arg(3 * 512 + 40)
                                  .arg(QLatin1String(tool))});
        QVERIFY(sh.waitForFinished());
        expected << QString::fromLatin1(sh.readAllStandardOutput()).trimmed().replace(QStringLiteral("  -"),
                                                                                     QStringLiteral("  %1 (bytes 1576 to 1608)").arg(fixture));
    }
    QCOMPARE(digests->toPlainText().split(QLatin1Char('\n')), expected);
    QVERIFY(dialog->findChild<QPushButton*>("btnCopy")->isEnabled());
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnCopy"), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QVERIFY(dialog->findChild<QLabel*>("lblOutcome")->text().startsWith(QStringLiteral("Hashed 33 bytes.")));
    QVERIFY(!dialog->findChild<QCheckBox*>("chbVerify")->isVisible()); // a plain file records no hashes
    auto* bar = dialog->findChild<QProgressBar*>("pbHash");
    QCOMPARE(bar->value(), bar->maximum());
    // Each line is read whole at the dialog's own size.
    QCOMPARE(digests->horizontalScrollBar()->maximum(), 0);

    // A range the volume ends inside: the lines and the words name the bytes hashed.
    const qint64 size = QFileInfo(fixture).size();
    dialog->findChild<QLineEdit*>("edFirst")->setText(QString::number(size - 728));
    dialog->findChild<QLineEdit*>("edLength")->setText(QStringLiteral("4096"));
    dialog->findChild<QCheckBox*>("chbMd5")->setChecked(false);
    dialog->findChild<QCheckBox*>("chbSha1")->setChecked(false);
    QTest::mouseClick(dialog->findChild<QPushButton*>("btnHash"), Qt::LeftButton);
    QTRY_VERIFY(dialog->findChild<QLabel*>("lblOutcome")->text().startsWith(QStringLiteral("The volume ends first")));
    QProcess tail;
    tail.start("sh", {"-c", QStringLiteral("tail -c 728 '%1' | sha256sum").arg(fixture)});
    QVERIFY(tail.waitForFinished());
    QCOMPARE(digests->toPlainText(), QString::fromLatin1(tail.readAllStandardOutput()).trimmed().replace(
                                         QStringLiteral("  -"), QStringLiteral("  %1 (bytes %2 to %3)").arg(fixture).arg(size - 728).arg(size - 1)));
    QVERIFY2(dialog->findChild<QLabel*>("lblOutcome")->text().startsWith(QStringLiteral("The volume ends first: hashed the 728 bytes up to its end")),
             qPrintable(dialog->findChild<QLabel*>("lblOutcome")->text()));
    QCOMPARE(bar->value(), bar->maximum());
    // Another volume: nothing of this one's digests stays.
    const QString other = dir->filePath(QStringLiteral("other.img"));
    QVERIFY(writeFixtureFile(other, 8));
    openPath(other);
    QTRY_VERIFY(digests->toPlainText().isEmpty());
    QVERIFY(dialog->findChild<QLabel*>("lblOutcome")->text().isEmpty());
    QTRY_COMPARE(dialog->findChild<QLineEdit*>("edLength")->text(), QString::number(8 * 512));
    dialog->close();
}

void TestTools::bookmarksAreMarkedInTheGrid()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const QString disk = dir->filePath(QStringLiteral("marked.img"));
    QVERIFY(writeFixtureFile(disk, 64));
    openPath(disk);
    goTo(QStringLiteral("3"));
    auto* grid = child<QTableView>("grid");
    const QAbstractItemModel* model = grid->model();
    grid->setCurrentIndex(model->index(1, 8));
    QTest::keyClick(grid, Qt::Key_Down, Qt::ShiftModifier);
    QTest::keyClick(window.get(), Qt::Key_D, Qt::ControlModifier);
    auto* list = window->findChild<QDialog*>(QStringLiteral("frmBookmarks"));
    QVERIFY(list && list->isVisible());
    auto* rows = list->findChild<QTreeWidget*>("lvBookmarks");
    QTRY_COMPARE(rows->topLevelItemCount(), 1);
    // The name is offered for editing; typed over and kept.
    QTRY_VERIFY(QApplication::focusWidget() && QApplication::focusWidget()->parent() == rows->viewport());
    QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("key"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QTRY_COMPARE(rows->topLevelItem(0)->text(0), QStringLiteral("key"));
    QCOMPARE(rows->topLevelItem(0)->text(3), QStringLiteral("33 from byte 1576"));
    // The bytes are marked, and say so to a screen reader; those outside are not.
    QTRY_COMPARE(model->index(1, 8).data(BlockModel::BookmarkRole).toString(), QStringLiteral("key"));
    QCOMPARE(model->index(2, 8).data(BlockModel::BookmarkRole).toString(), QStringLiteral("key"));
    QCOMPARE(model->index(2, 9).data(BlockModel::BookmarkRole).toString(), QString());
    QAccessibleInterface* table = QAccessible::queryAccessibleInterface(grid);
    QCOMPARE(table->tableInterface()->cellAt(1, 8)->text(QAccessible::Name), QStringLiteral("3D bookmarked: key"));
    QCOMPARE(table->tableInterface()->cellAt(1, 7)->text(QAccessible::Name), QStringLiteral("3C"));
    // From elsewhere, Enter on it goes there and selects its bytes in the block.
    list->close();
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    goTo(QStringLiteral("9"));
    QTest::keyClick(window.get(), Qt::Key_B, Qt::ControlModifier);
    QTRY_VERIFY(list->isVisible());
    rows->setFocus();
    QTest::keyClick(rows, Qt::Key_Return);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("3"));
    QTRY_VERIFY(grid->selectionModel()->isSelected(model->index(1, 8)));
    QVERIFY(grid->selectionModel()->isSelected(model->index(2, 8)));
    QVERIFY(!grid->selectionModel()->isSelected(model->index(2, 9)));
    // The block is looked at in the main window: Alt+Left goes back from there at once.
    QTRY_COMPARE(QApplication::activeWindow(), window.get());
    QTRY_VERIFY(grid->hasFocus());
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Left, Qt::AltModifier);
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("9"));
    // The same disk under another name (as a loop device that came back under another
    // number): the list says where each lies by the name it has now.
    const QString renamed = dir->filePath(QStringLiteral("renamed.img"));
    QVERIFY(QFile::link(disk, renamed));
    openPath(renamed);
    QTest::keyClick(window.get(), Qt::Key_B, Qt::ControlModifier);
    QTRY_COMPARE(rows->topLevelItemCount(), 1);
    QTRY_VERIFY2(rows->topLevelItem(0)->text(4).startsWith(QStringLiteral("renamed.img \u00B7 ")), qPrintable(rows->topLevelItem(0)->text(4)));
    // Delete removes it, and its marks.
    QTest::keyClick(rows, Qt::Key_Delete);
    QTRY_COMPARE(rows->topLevelItemCount(), 0);
    QTRY_COMPARE(model->index(1, 8).data(BlockModel::BookmarkRole).toString(), QString());
    list->close();
}

void TestTools::diskMapGoesWhereItIsClicked()
{
    const QString image = dir->filePath(QStringLiteral("gpt.img"));
    if (const QString error = diskimages::makeGpt(image); !error.isEmpty())
        QSKIP(qPrintable(error));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(image);
    QTRY_VERIFY(child<QMenu>("miGo")->isEnabled()); // the layout is known
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier);
    auto* map = window->findChild<QDialog*>(QStringLiteral("frmDiskMap"));
    QVERIFY(map && map->isVisible());
    auto* view = map->findChild<DiskMapView*>("mapView");
    QVERIFY(view);
    // Partition 2 (sgdisk put it at 34816) is a band of its own; a click on its first cell
    // shows its first block.
    QTRY_VERIFY(view->picture().layout.size() > 3);
    const auto band = std::find_if(view->picture().layout.begin(), view->picture().layout.end(),
                                   [](const volume::MapRun& r) { return r.detail.startsWith("Partition 2"); });
    QVERIFY(band != view->picture().layout.end());
    QCOMPARE(band->first, 34816);
    const auto cell = view->cellRectOf(band->first);
    QVERIFY(cell);
    // The cell may begin a little before the band: its first block is what a click asks for.
    const std::int64_t clicked = band->first / view->blocksPerCell() * view->blocksPerCell();
    QTest::mouseClick(view, Qt::LeftButton, {}, cell->center());
    QTRY_COMPARE(child<QLineEdit>("edBlockId")->text(), QString::number(clicked));
    // The map follows the block on show, also when paging.
    QTRY_COMPARE(view->picture().shown, std::optional<std::int64_t>(clicked));
    QTest::keyClick(child<QTableView>("grid"), Qt::Key_PageDown);
    QTRY_COMPARE(view->picture().shown, std::optional<std::int64_t>(clicked + 1));
    // The runs a screen reader walks name the band and its allocation, once the file system's
    // index has come.
    auto* runs = map->findChild<QTreeWidget*>("lvRuns");
    QStringList texts;
    const auto allocationNamed = [&] {
        texts.clear();
        for (int i = 0; i < runs->topLevelItemCount(); ++i)
            texts << runs->topLevelItem(i)->text(0);
        return std::any_of(texts.begin(), texts.end(), [](const QString& t) {
            return t.startsWith("blocks 2,048–34,815: Partition 1 \"alpha\" (Linux filesystem), ext4 \"ALPHA\"") && t.contains("% allocated");
        });
    };
    QVERIFY2(QTest::qWaitFor(allocationNamed, 20000), qPrintable(texts.join('|')));
    // Once the content is read, a band that holds files is not summed up as zeros: each kind
    // it holds is named with its share.
    const auto contentNamed = [&] {
        allocationNamed();
        return std::any_of(texts.begin(), texts.end(), [](const QString& t) {
            return t.startsWith("blocks 2,048–34,815") && t.contains(QRegularExpression("\\d+ % zeros")) && t.contains(" % low entropy");
        });
    };
    QVERIFY2(QTest::qWaitFor(contentNamed, 20000), qPrintable(texts.join('|')));
    // Every partition and file system has a colour of its own, none of the other layers', and
    // the legend names each; the PNG carries the legend and the scale below the map.
    const auto legend = view->legend();
    QSet<QRgb> bandColours;
    QSet<QRgb> otherColours;
    int bandsNamed = 0;
    for (const auto& [words, colour] : legend) {
        const bool band = words.startsWith("Partition ");
        bandsNamed += band ? 1 : 0;
        (band ? bandColours : otherColours).insert(colour.rgb());
    }
    QCOMPARE(bandsNamed, bandColours.size());
    QVERIFY2(bandsNamed >= 3, qPrintable(QString::number(bandsNamed)));
    QVERIFY(!bandColours.intersects(otherColours));
    QVERIFY(map->findChild<QLabel*>("lblLegend")->text().contains("Partition 2"));
    const QImage png = view->pictureWithLegend();
    QVERIFY(png.height() > view->height() + 20);
    QVERIFY2(view->scale().startsWith("A cell stands for "), qPrintable(view->scale()));
    // Zoomed in as far as it goes: a block a cell.
    for (int i = 0; i < 20; ++i)
        QTest::keyClick(view, Qt::Key_Plus);
    QCOMPARE(view->blocksPerCell(), 1);
    map->close();
    // The hash dialog offers the file system by its own words, once.
    window->findChild<QAction*>(QStringLiteral("actHashBlocks"))->trigger();
    auto* hash = window->findChild<QDialog*>(QStringLiteral("frmHash"));
    QVERIFY(hash && hash->isVisible());
    auto* ranges = hash->findChild<QComboBox*>("cbRange");
    QStringList offered;
    for (int i = 0; i < ranges->count(); ++i)
        offered << ranges->itemText(i);
    QVERIFY2(offered.contains(QStringLiteral("ext4 \"ALPHA\" (blocks 2,048 to 34,815)")), qPrintable(offered.join('|')));
    QVERIFY2(offered.contains(QStringLiteral("Partition 1 \"alpha\" (Linux filesystem) (blocks 2,048 to 34,815)")), qPrintable(offered.join('|')));
    hash->close();
}

void TestTools::diskMapFollowsEveryOpen()
{
    // Two volumes of different sizes, opened in turn from the keyboard while the map is open:
    // the map shows the volume on show each time, and no warning comes of it.
    const QString small = dir->filePath(QStringLiteral("small.img"));
    const QString large = dir->filePath(QStringLiteral("large.img"));
    QVERIFY(writeFixtureFile(small, 300));
    QVERIFY(writeFixtureFile(large, 5000));
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(small);
    QTRY_VERIFY(sessionOf(window.get()) && sessionOf(window.get())->isOpen());
    QTest::keyClick(window.get(), Qt::Key_M, Qt::ControlModifier);
    auto* map = window->findChild<QDialog*>(QStringLiteral("frmDiskMap"));
    QVERIFY(map && map->isVisible());
    auto* view = map->findChild<DiskMapView*>("mapView");
    QTRY_COMPARE(view->picture().blocks, std::int64_t(300));
    auto* path = child<QLineEdit>("edPath");
    for (int i = 0; i < 20; ++i) {
        const bool big = i % 2 == 0;
        path->setText(big ? large : small);
        QTest::keyClick(path, Qt::Key_Return);
        QTRY_COMPARE(view->picture().blocks, big ? std::int64_t(5000) : std::int64_t(300));
        QVERIFY(map->isVisible());
    }
    QStringList warned;
    for (const RecordedWarning& warning : recordedWarnings())
        warned << warning.message;
    QVERIFY2(warned.isEmpty(), qPrintable(warned.join('|')));
    map->close();
}

void TestTools::saveBlocksTakesTheHomeFolder()
{
    // "~/" in the file field is the home folder, as in Volume.
    openPath(fixture);
    const QByteArray home = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(dir->path()));
    const auto restore = qScopeGuard([&] { qputenv("HOME", home); });
    child<QAction>("actSaveBlocks")->trigger();
    auto* dialog = window->findChild<QDialog*>(QStringLiteral("frmSaveBlocks"));
    QVERIFY(dialog);
    auto* file = dialog->findChild<QLineEdit*>(QStringLiteral("edFile"));
    file->setText(QStringLiteral("~/saved.img"));
    QTest::mouseClick(dialog->findChild<QPushButton*>(QStringLiteral("btnStart")), Qt::LeftButton);
    QCOMPARE(file->text(), dir->filePath(QStringLiteral("saved.img")));
    QTRY_VERIFY_WITH_TIMEOUT(dialog->findChild<QPushButton*>(QStringLiteral("btnStart"))->isEnabled(), 10000);
    QCOMPARE(QFileInfo(dir->filePath(QStringLiteral("saved.img"))).size(), QFileInfo(fixture).size());
    dialog->close();
}

QTEST_MAIN(TestTools)
#include "tst_tools.moc"

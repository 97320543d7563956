// Finding bytes and text from the main window: the find bar, its keys, its progress and Esc.
#include "support/MainWindowFixture.h"
#include "core/Log.h"
#include "support/DiskImages.h"
#include "support/Sessions.h"
#include "support/Fixtures.h"
#include "support/SlowDisk.h"
#include "support/WarningRecorder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QRegularExpression>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <cerrno>
#include <unistd.h>

class TestFind : public MainWindowFixture {
    Q_OBJECT

private Q_SLOTS:
    void findsBytesAndText();
    void findTextKeptAcrossRuns();
    void findRefusesWhatCannotBeFound_data();
    void findRefusesWhatCannotBeFound();
    void findShowsProgressAndStopsOnEscape();
};

void TestFind::findTextKeptAcrossRuns()
{
    window->show();
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    child<QLineEdit>("edFind")->setText(QStringLiteral("Disk label é"));
    child<QComboBox>("cbFindAs")->setCurrentIndex(2);
    child<QCheckBox>("chbMatchCase")->setChecked(true);
    QVERIFY(window->close());
    recreateWindow();
    window->show();
    QCOMPARE(child<QLineEdit>("edFind")->text(), QStringLiteral("Disk label é"));
    QCOMPARE(child<QComboBox>("cbFindAs")->currentText(), QStringLiteral("Text (UTF-16LE)"));
    QVERIFY(child<QCheckBox>("chbMatchCase")->isChecked());
}

void TestFind::findsBytesAndText()
{
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    const int heightWithoutBar = window->height();
    openPath(fixture);
    // Where block 30 ends and block 31 begins: the only place of these two bytes.
    const QString seam = QStringLiteral("%1 %2").arg(fixtureByte(30, 511), 2, 16, QLatin1Char('0')).arg(fixtureByte(31, 0), 2, 16, QLatin1Char('0'));
    find(seam, QStringLiteral("Hex bytes"));
    QVERIFY(child<QWidget>("pnlFind")->isVisible());
    QVERIFY(window->height() > heightWithoutBar); // the window grows by the bar
    QVERIFY(gridShowsBlock(30));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("30"));
    QCOMPARE(selectedBytes(), QList<int>({511})); // the part of the hit in this block
    QCOMPARE(status(), QStringLiteral("Found at byte %1 (block 30, byte 511).").arg(31 * 512 - 1));
    // Nothing after it; the place stays. Backwards from the hit: nothing before it either.
    find(seam, QStringLiteral("Hex bytes"), Qt::Key_F3);
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 31 to 40."));
    QVERIFY(gridShowsBlock(30));
    find(seam, QStringLiteral("Hex bytes"), Qt::Key_F3, Qt::ShiftModifier);
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 0 to 30."));
    // Page Down shows the rest of the hit.
    press(child<QTableView>("grid"), Qt::Key_PageDown);
    QVERIFY(gridShowsBlock(31));

    // Text, as ASCII and as UTF-16LE, with and without regard to case.
    QByteArray disk(8 * 512, '\0');
    disk.replace(1000, 10, "Disk label");
    disk.replace(3000, 8, QByteArray("D\0I\0S\0K\0", 8));
    const QString text = dir->filePath(QStringLiteral("text.img"));
    QVERIFY(writeFile(text, disk));
    openPath(text);
    find(QStringLiteral("DISK LABEL"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("1"));
    QCOMPARE(selectedBytes(), QList<int>({488, 489, 490, 491, 492, 493, 494, 495, 496, 497}));
    child<QCheckBox>("chbMatchCase")->setChecked(true);
    goTo(QStringLiteral("0"));
    find(QStringLiteral("DISK LABEL"), QStringLiteral("Text (ASCII)"));
    QCOMPARE(status(), QStringLiteral("Not found: searched blocks 0 to 7."));
    child<QCheckBox>("chbMatchCase")->setChecked(false);
    find(QStringLiteral("disk"), QStringLiteral("Text (UTF-16LE)"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("5"));
    QCOMPARE(selectedBytes(), QList<int>({440, 441, 442, 443, 444, 445, 446, 447}));
    QVERIFY(recordedWarnings().isEmpty());

    // Esc closes the bar; the window shrinks back.
    QTest::keyClick(child<QLineEdit>("edFind"), Qt::Key_Escape);
    QVERIFY(!child<QWidget>("pnlFind")->isVisible());
    QTRY_COMPARE(window->height(), heightWithoutBar);
}

void TestFind::findRefusesWhatCannotBeFound_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("warning");
    QTest::newRow("empty") << true << "Hex bytes" << "" << "Cannot search for this\nNothing to find.";
    QTest::newRow("odd") << true << "Hex bytes" << "55 A"
                         << "Cannot search for this\nThe hexadecimal digits are odd in number: every byte takes two.";
    QTest::newRow("not hex") << true << "Hex bytes" << "55 AZ"
                             << "Cannot search for this\n\"Z\" at position 5 is not a hexadecimal digit.";
    QTest::newRow("too long") << true << "Text (ASCII)" << QString(65537, QLatin1Char('x'))
                              << "Cannot search for this\nThe pattern is longer than 64 KiB.";
    QTest::newRow("not ascii") << true << "Text (ASCII)" << QString::fromUtf8("\u00c5")
                               << QString::fromUtf8("Cannot search for this\n\"\u00c5\" is not an ASCII character: find it "
                                                    "as UTF-16LE text or as hex bytes.");
    QTest::newRow("no volume") << false << "Hex bytes" << "55 AA" << "Nothing to search\nNo volume is open.";
}

void TestFind::findRefusesWhatCannotBeFound()
{
    QFETCH(bool, open);
    QFETCH(QString, type);
    QFETCH(QString, text);
    QFETCH(QString, warning);
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    if (open) {
        openPath(fixture);
        goTo(QStringLiteral("7"));
    }
    find(text, type);
    QCOMPARE(warningTexts(), QStringList({warning}));
    // Nothing was searched: the place and the status line are as they were.
    QVERIFY(!open || gridShowsBlock(7));
    QVERIFY(status().isEmpty());
}

void TestFind::findShowsProgressAndStopsOnEscape()
{
    // A sparse file of 4 TiB: its holes are skipped, and the search says so.
    const QString sparse = dir->filePath(QStringLiteral("huge.img"));
    if (!makeSparseFile(sparse, 4LL << 40))
        QSKIP("this file system cannot hold a 4 TiB sparse file");
    window->show();
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    openPath(sparse);
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    child<QLineEdit>("edFind")->setText(QStringLiteral("55 AA"));
    QTest::keyClick(child<QLineEdit>("edFind"), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(status().startsWith(QStringLiteral("Not found: searched blocks 0 to 8589934591.")), 20000);
    QVERIFY2(status().contains(QStringLiteral("4.0 TiB of holes (a sparse file's, all zeros) skipped.")), qPrintable(status()));

    // A disk of 512 GiB whose every byte is stored (the test file system's): the search runs
    // long enough to be watched and stopped.
    START_SLOW_DISK(disk, 1 << 30, 0, {}, {});
    const QString path = disk.file();
    openPath(path);
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    child<QLineEdit>("edFind")->setText(QStringLiteral("55 AA 55 AA 55 AA"));
    QTest::keyClick(child<QLineEdit>("edFind"), Qt::Key_Return);
    QVERIFY(!child<QPushButton>("btnFindNext")->isEnabled());
    QVERIFY(child<QPushButton>("btnFindCancel")->isEnabled());
    // Progress: the share searched, the block reached, the speed, and from the first second
    // on the time left.
    QTRY_VERIFY2_WITH_TIMEOUT(QRegularExpression(QStringLiteral("^Searching: \\d+ % \u2014 block [1-9]\\d* \u2014 \\d+ MB/s \u2014 .+ left \u2014 Esc stops$"))
                                  .match(status())
                                  .hasMatch(),
                              qPrintable(status()), 20000);
    // The window stays usable meanwhile.
    goTo(QStringLiteral("5"));
    QCOMPARE(child<QLineEdit>("edBlockId")->text(), QStringLiteral("5"));
    QTest::keyClick(child<QTableView>("grid"), Qt::Key_Escape);
    QVERIFY(child<QPushButton>("btnFindNext")->isEnabled());
    QVERIFY(child<QWidget>("pnlFind")->isVisible()); // the first Esc stops the search only
    QVERIFY(status().startsWith(QStringLiteral("Search cancelled at block ")));
    QVERIFY(logLines.last().contains("Search cancelled at block "));
    // The search's threads let go of the volume after the chunk they were reading.
    window.reset();
    QTRY_VERIFY_WITH_TIMEOUT(!holdsOpen(path), 10000);
}

QTEST_MAIN(TestFind)
#include "tst_find.moc"

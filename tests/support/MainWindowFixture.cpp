/*
 * Drives the main window through its own child widgets, found by object name, and reads the
 * outcome from the grid's model and selection. init() makes the temporary folder first, because
 * the fixture, the data folder and the executable's name all lie in it, and the window last. Steps
 * that can start a read end in settle(), so a check may follow them directly. Recorded warnings
 * and log lines gather over a test and are emptied by init() before the next window is made.
 */
#include "support/MainWindowFixture.h"

#include "core/Log.h"
#include "support/Fixtures.h"
#include "support/WarningRecorder.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QTest>

#include <algorithm>

// The comparison is on text, so `path` must be absolute and free of symbolic links, as the kernel
// spells it.
bool holdsOpen(const QString& path)
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // QDir::System is needed to list links whose target is no ordinary path, such as sockets and
    // pipes.
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == path)
            return true;
    return false;
}

void MainWindowFixture::initTestCase()
{
    // The faces the layouts name, as the program substitutes them at start.
    for (const char* face : {"Tahoma", "MS Sans Serif"})
        QFont::insertSubstitution(QLatin1String(face), QStringLiteral("Liberation Sans"));
}

void MainWindowFixture::init()
{
    // Assigning the new folder deletes the one of the test before, whose window cleanup() has
    // already destroyed.
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    fixture = dir->filePath(QStringLiteral("fixture.img"));
    QVERIFY(writeFixtureFile(fixture, 40, 100));
    // What the window keeps in the user's data folder (bookmarks) is this test's alone.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir->filePath(QStringLiteral("data"))));
    recordedWarnings().clear();
    logLines.clear();
    recreateWindow();
}

void MainWindowFixture::recreateWindow()
{
    // The old window goes first; otherwise the new one would be built while the old one is still
    // alive.
    window.reset();
    window = std::make_unique<TfrmMain>(exeName().toStdString());
    // logLines is not emptied here, so lines from before a restart stay ahead of those that follow
    // it.
    CSingleton<CLog>::Instance()->callback = [this](char* line) { logLines.append(line); };
}

// init() has already made a window by the time a test calls this; recreateWindow() makes one that
// starts with the file in place.
void MainWindowFixture::writeIni(const QByteArray& text) { QVERIFY(writeFile(besideExe(".ini"), text)); }

void MainWindowFixture::cleanup() { window.reset(); }

void MainWindowFixture::openPath(const QString& path, bool readOnly)
{
    child<QLineEdit>("edPath")->setText(path);
    child<QCheckBox>("chbReadOnly")->setChecked(readOnly);
    QTest::mouseClick(child<QPushButton>("btnVolumeOpen"), Qt::LeftButton);
    settle();
}

void MainWindowFixture::goTo(const QString& text)
{
    child<QLineEdit>("edBlockId")->setText(text);
    QTest::mouseClick(child<QPushButton>("btnGoToBlock"), Qt::LeftButton);
    settle();
}

void MainWindowFixture::press(QWidget* target, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    QTest::keyClick(target, key, modifiers);
    settle();
}

// On a timeout the macro returns from this function alone: the test is marked as failed, but the
// calling step goes on with its next line.
void MainWindowFixture::settle()
{
    QTRY_VERIFY_WITH_TIMEOUT(!window->isReading(), 10000);
    QTest::qWait(0); // a warning about the answer is given once the event loop is back
}

QString MainWindowFixture::cell(int row, int column) const
{
    const QAbstractItemModel* model = window->findChild<QTableView*>(QStringLiteral("grid"))->model();
    return model->data(model->index(row, column)).toString();
}

bool MainWindowFixture::gridShowsBlock(std::int64_t block, int count) const
{
    // The grid has 16 rows of 32 bytes, so byte 100 is at row 3, column 4. Expected text is two
    // upper-case hex digits: byte 3 of block 1 is 7 + 3 = 10, shown as "0A". From `count` on, the
    // cell must be empty.
    for (int i = 0; i < 512; ++i) {
        const QString expected =
            i < count ? QStringLiteral("%1").arg(fixtureByte(block, i), 2, 16, QLatin1Char('0')).toUpper() : QString();
        if (cell(i / 32, i % 32) != expected) {
            qWarning("byte %d of block %lld: %s, expected %s", i, static_cast<long long>(block),
                     qPrintable(cell(i / 32, i % 32)), qPrintable(expected));
            return false;
        }
    }
    return true;
}

QStringList MainWindowFixture::warningTexts() const
{
    QStringList texts;
    for (const RecordedWarning& warning : recordedWarnings()) {
        texts.append(warning.message);
        // A wrong title adds an entry of its own, so a test that compares the whole list fails on
        // it without checking titles itself.
        if (warning.title != QLatin1String("Morvane"))
            texts.append(QStringLiteral("wrong title: ") + warning.title);
    }
    return texts;
}

void MainWindowFixture::find(const QString& text, const QString& type, Qt::Key key, Qt::KeyboardModifiers modifiers)
{
    auto* field = child<QLineEdit>("edFind");
    // The shortcut goes to the window and not to the field, so the two checks below prove that it
    // opens the find bar and moves the focus there.
    QTest::keyClick(window.get(), Qt::Key_F, Qt::ControlModifier);
    QVERIFY(field->isVisible());
    QCOMPARE(QApplication::focusWidget(), field);
    field->setText(text);
    auto* types = child<QComboBox>("cbFindAs");
    // findText gives -1 for an unknown type, which the next check catches before a search is
    // started.
    types->setCurrentIndex(types->findText(type));
    QVERIFY(types->currentIndex() >= 0);
    QTest::keyClick(field, key, modifiers);
    // The Find Next button being enabled is taken as the end of the search; settle() then waits
    // for the block of a hit to be read.
    QTRY_VERIFY_WITH_TIMEOUT(child<QPushButton>("btnFindNext")->isEnabled(), 20000);
    settle();
}

QList<int> MainWindowFixture::selectedBytes() const
{
    QList<int> bytes;
    const auto* grid = window->findChild<QTableView*>(QStringLiteral("grid"));
    for (const QModelIndex& index : grid->selectionModel()->selectedIndexes())
        bytes.append(index.row() * 32 + index.column());
    // The selection model gives its indexes in no fixed order. Sorted offsets can be compared
    // directly; row 2, column 5 is byte 69.
    std::sort(bytes.begin(), bytes.end());
    return bytes;
}

/*
 * Checks how Settings reads and writes its INI file. Most tests write a small file, call Read with
 * a screen size and compare the fields; others call Write and look at the exact bytes or read them
 * back into a second object. Read needs the screen size because it fits the window's size and
 * position to it. The path is shared by the tests, but each run gets a new empty folder, so none
 * sees another's file.
 */
#include "core/Settings.h"
#include "support/Fixtures.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestSettings : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs this before each test function and each data row, so the INI file does not
    // exist until the test writes it.
    void init()
    {
        // Replacing the pointer destroys the previous QTemporaryDir, which removes its folder.
        dir = std::make_unique<QTemporaryDir>();
        iniPath = dir->filePath(QStringLiteral("morvane.ini")).toStdString();
    }

    void defaultsWithoutFile();
    void placementClamps_data();
    void placementClamps();
    void numbersAndFlags_data();
    void numbersAndFlags();
    void writeThenRead();
    void failedWrites();

private:
    std::unique_ptr<QTemporaryDir> dir;
    std::string iniPath;
};

// A missing file is not an error: Read returns true and fills in the defaults. Before Read the
// object holds zeros and empty text, so the defaults come from Read and not from the constructor.
void TestSettings::defaultsWithoutFile()
{
    Settings settings;
    QCOMPARE(settings._frmMain.AppWidth, 0); // nothing until read
    QVERIFY(settings.browser.Path.empty());

    QVERIFY(settings.Read(iniPath, {1920, 1080}));
    QCOMPARE(settings._frmMain.AppWidth, 350);
    QCOMPARE(settings._frmMain.AppHeight, 300);
    QCOMPARE(settings._frmMain.AppPositionX, 30);
    QCOMPARE(settings._frmMain.AppPositionY, 30);
    QVERIFY(!settings._frmMain.Maximized);
    QVERIFY(!settings._frmMain.AlwaysOnTop);
    QVERIFY(!settings.logging.LogToFile);
    QCOMPARE(settings.logging.MaxUiLogLines, 1000u);
    QCOMPARE(settings.browser.Path, std::string("\\\\.\\I:"));
}

// A key left out of a row takes its default: size 350 x 300, position 30, 30. The size is settled
// first, since the limits of the position depend on it.
void TestSettings::placementClamps_data()
{
    QTest::addColumn<QByteArray>("frmMain");
    QTest::addColumn<QRect>("expected"); // x, y, width, height; screen 1024 x 768
    QTest::newRow("kept") << QByteArray("AppWidth=400\nAppHeight=300\nAppPositionX=10\nAppPositionY=20")
                          << QRect(10, 20, 400, 300);
    QTest::newRow("too-narrow") << QByteArray("AppWidth=100") << QRect(30, 30, 250, 300);
    QTest::newRow("too-low") << QByteArray("AppHeight=199") << QRect(30, 30, 350, 200);
    // Up to 20 more than the screen is accepted, here 1044. Beyond that the width falls back to
    // the minimum of 250, not to the width of the screen.
    QTest::newRow("wider-than-screen-plus-20") << QByteArray("AppWidth=1045") << QRect(30, 30, 250, 300);
    QTest::newRow("taller-than-screen-plus-20") << QByteArray("AppHeight=789") << QRect(30, 30, 350, 200);
    // The window is pulled back until its right and bottom edges meet the screen's: 1024 - 1044 =
    // -20 and 768 - 788 = -20. So a position can end up negative, although a negative one in the
    // file becomes 0.
    QTest::newRow("just-within-tolerance")
        << QByteArray("AppWidth=1044\nAppHeight=788\nAppPositionX=0\nAppPositionY=0")
        << QRect(-20, -20, 1044, 788);
    QTest::newRow("negative-position") << QByteArray("AppPositionX=-50\nAppPositionY=-1")
                                       << QRect(0, 0, 350, 300);
    // 900 + 350 passes the right edge, so x becomes 1024 - 350 = 674. In the same way y becomes
    // 768 - 300 = 468.
    QTest::newRow("past-right-and-bottom") << QByteArray("AppPositionX=900\nAppPositionY=700")
                                           << QRect(674, 468, 350, 300);
    // Adding the width to this position does not fit in an int, so the limit has to be worked out
    // without that sum. The $ prefix is read as hexadecimal, like 0x, and gives the same number.
    QTest::newRow("position-at-integer-limit")
        << QByteArray("AppPositionX=2147483647\nAppPositionY=$7FFFFFFF") << QRect(674, 468, 350, 300);
    QTest::newRow("hexadecimal-size") << QByteArray("AppWidth=0x190") << QRect(30, 30, 400, 300);
    // Text that is no number counts as a missing key and gives the default, not 0.
    QTest::newRow("letters-give-defaults") << QByteArray("AppWidth=wide\nAppPositionX=left")
                                           << QRect(30, 30, 350, 300);
}

void TestSettings::placementClamps()
{
    QFETCH(QByteArray, frmMain);
    QFETCH(QRect, expected);
    QVERIFY(writeFile(QString::fromStdString(iniPath), "[frmMain]\n" + frmMain + "\n"));
    Settings settings;
    QVERIFY(settings.Read(iniPath, {1024, 768}));
    QCOMPARE(QRect(settings._frmMain.AppPositionX, settings._frmMain.AppPositionY,
                   settings._frmMain.AppWidth, settings._frmMain.AppHeight),
             expected);
}

// Each row is a whole INI file with the two flags and the line limit it must give. What it leaves
// out is false or 1000.
void TestSettings::numbersAndFlags_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("maximized");
    QTest::addColumn<bool>("logToFile");
    QTest::addColumn<uint>("maxUiLogLines");
    QTest::newRow("hex-capacity") << QByteArray("[Logging]\nMaxUiLogLines=0x1F4") << false << false << 500u;
    QTest::newRow("letters-capacity") << QByteArray("[Logging]\nMaxUiLogLines=many") << false << false << 1000u;
    // Read as a signed number and kept as unsigned, so -1 becomes 4294967295. writeThenRead
    // expects the same value to be written as -1.
    QTest::newRow("negative-capacity") << QByteArray("[Logging]\nMaxUiLogLines=-1") << false << false
                                       << 4294967295u;
    // Zero is a value of its own and is not replaced by the default.
    QTest::newRow("zero-capacity") << QByteArray("[Logging]\nMaxUiLogLines=0") << false << false << 0u;
    // Any number but 0 turns a flag on, negative ones too. The "yes" below is no number and gives
    // the default, false.
    QTest::newRow("flag-two-is-true") << QByteArray("[frmMain]\nMaximized=2\n[Logging]\nLogToFile=-1")
                                      << true << true << 1000u;
    QTest::newRow("flag-letters-is-false") << QByteArray("[frmMain]\nMaximized=yes") << false << false
                                           << 1000u;
    QTest::newRow("names-any-case") << QByteArray("[LOGGING]\nlogtofile=1") << false << true << 1000u;
}

void TestSettings::numbersAndFlags()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, maximized);
    QFETCH(bool, logToFile);
    QFETCH(uint, maxUiLogLines);
    QVERIFY(writeFile(QString::fromStdString(iniPath), ini));
    Settings settings;
    QVERIFY(settings.Read(iniPath, {1920, 1080}));
    QCOMPARE(settings._frmMain.Maximized, maximized);
    QCOMPARE(settings.logging.LogToFile, logToFile);
    QCOMPARE(settings.logging.MaxUiLogLines, maxUiLogLines);
}

// Compares the file byte for byte, so the order of sections and keys and the 0 and 1 of the flags
// are fixed here. A new key must be added to the expected text.
void TestSettings::writeThenRead()
{
    Settings written;
    // The order is x, y, height, width: the file below has AppHeight=368 and AppWidth=842.
    written._frmMain = {40, 50, 368, 842, true, true};
    written.logging = {true, 4294967295u};
    written.browser.Path = "/media/disk image é.img";
    written.find = {"55 AA", 2, true};
    QVERIFY(written.Write(iniPath));

    QCOMPARE(readFile(QString::fromStdString(iniPath)), QByteArray("[frmMain]\nAppWidth=842\nAppHeight=368\nAppPositionX=40\n"
                                        "AppPositionY=50\nMaximized=1\nAlwaysOnTop=1\nShowInspector=0\nShowText=0\nShowStructure=0\n"
                                        "[Logging]\nLogToFile=1\nMaxUiLogLines=-1\n"
                                        "[Browser]\nPath=/media/disk image é.img\n"
                                        "[Find]\nText=55 AA\nType=2\nMatchCase=1\n"));

    Settings read;
    // On this screen the size and position are within the limits, so Read gives them back
    // unchanged.
    QVERIFY(read.Read(iniPath, {1920, 1080}));
    QCOMPARE(read._frmMain.AppPositionX, 40);
    QCOMPARE(read._frmMain.AppPositionY, 50);
    QCOMPARE(read._frmMain.AppWidth, 842);
    QCOMPARE(read._frmMain.AppHeight, 368);
    QVERIFY(read._frmMain.Maximized && read._frmMain.AlwaysOnTop && read.logging.LogToFile);
    QCOMPARE(read.logging.MaxUiLogLines, 4294967295u);
    QCOMPARE(read.browser.Path, written.browser.Path);
}

// Write returns false both when the file cannot be created and when a value cannot be stored on
// one line.
void TestSettings::failedWrites()
{
    Settings settings;
    settings.Read(iniPath, {1920, 1080});
    QVERIFY(!settings.Write(dir->filePath(QStringLiteral("missing/morvane.ini")).toStdString()));

    // A path that would break the file's lines is refused; what came before it is written.
    settings.browser.Path = "/tmp/x\n[Logging]\nLogToFile=1";
    QVERIFY(!settings.Write(iniPath));
    Settings read;
    QVERIFY(read.Read(iniPath, {1920, 1080}));
    // Had the path been written as it is, its second and third lines would read back as a section
    // that turns this flag on.
    QVERIFY(!read.logging.LogToFile);
    // The refused path left no value in the file, so reading gives the default.
    QCOMPARE(read.browser.Path, std::string("\\\\.\\I:"));
    QCOMPARE(read._frmMain.AppWidth, 350);
}

QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"

/*
 * Checks which settings and log paths are chosen for different installation layouts, and that the
 * folders leading to a file get created. Each layout is built on disk in a temporary folder, and
 * the variables come from the row through a lookup function, so the real environment of the test
 * run is not what the lookup reads. The rows show the rule: a desktop entry named after the
 * application id, in share/applications beside the bin folder, moves both files from next to the
 * executable to the user's folders.
 */
#include "platform/FileLocations.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// The desktop entry names in the installed rows are this id plus ".desktop"; changing one without
// the other breaks the match.
constexpr char AppId[] = "org.example.morvane";

} // namespace

class TestFileLocations : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void locations_data();
    void locations();
    void parentFoldersAreMade();
};

void TestFileLocations::locations_data()
{
    // Paths are relative to a fresh folder; "@" in a value stands for that folder.
    QTest::addColumn<QString>("exe");
    QTest::addColumn<QString>("desktopEntry"); // made beside the installation, or "" for none
    QTest::addColumn<QStringList>("environment"); // NAME=value pairs
    QTest::addColumn<QString>("ini");
    QTest::addColumn<QString>("log");

    QTest::newRow("build-folder") << "build/morvane" << "" << QStringList{"HOME=@/home"}
                                  << "@/build/morvane.ini" << "@/build/morvane.log";
    // A folder called bin is not enough to count as installed.
    QTest::newRow("portable-copy-in-a-bin-folder")
        << "stick/bin/morvane" << "" << QStringList{"HOME=@/home"}
        << "@/stick/bin/morvane.ini" << "@/stick/bin/morvane.log";
    QTest::newRow("another-program's-entry-only")
        << "usr/bin/morvane" << "usr/share/applications/org.example.Other.desktop"
        << QStringList{"HOME=@/home"} << "@/usr/bin/morvane.ini" << "@/usr/bin/morvane.log";
    QTest::newRow("installed-defaults")
        << "usr/bin/morvane" << "usr/share/applications/org.example.morvane.desktop"
        << QStringList{"HOME=@/home"} << "@/home/.config/morvane/morvane.ini"
        << "@/home/.local/state/morvane/morvane.log";
    // The entry is found relative to the executable, here opt/m/bin to opt/m/share, so prefixes
    // other than usr work too.
    QTest::newRow("installed-xdg-folders")
        << "opt/m/bin/morvane" << "opt/m/share/applications/org.example.morvane.desktop"
        << QStringList{"HOME=@/home", "XDG_CONFIG_HOME=@/cfg", "XDG_STATE_HOME=@/state"}
        << "@/cfg/morvane/morvane.ini" << "@/state/morvane/morvane.log";
    // A relative or empty XDG value is treated as unset, and the defaults under HOME apply.
    QTest::newRow("installed-relative-and-empty-xdg-ignored")
        << "usr/bin/morvane" << "usr/share/applications/org.example.morvane.desktop"
        << QStringList{"HOME=@/home", "XDG_CONFIG_HOME=cfg", "XDG_STATE_HOME="}
        << "@/home/.config/morvane/morvane.ini" << "@/home/.local/state/morvane/morvane.log";
}

void TestFileLocations::locations()
{
    QFETCH(QString, exe);
    QFETCH(QString, desktopEntry);
    QFETCH(QStringList, environment);
    QFETCH(QString, ini);
    QFETCH(QString, log);
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // Takes its argument by value because replace() edits the string in place.
    auto at = [&](QString path) { return path.replace(QLatin1Char('@'), root.path()); };

    QVERIFY(QDir(root.path()).mkpath(QFileInfo(exe).path()));
    // The literal is split because E is a hexadecimal digit and would otherwise extend the \x7f
    // escape.
    QVERIFY(writeFile(root.filePath(exe), "\x7f" "ELF"));
    if (!desktopEntry.isEmpty()) {
        QVERIFY(QDir(root.path()).mkpath(QFileInfo(desktopEntry).path()));
        QVERIFY(writeFile(root.filePath(desktopEntry), "[Desktop Entry]\n"));
    }
    // Owns the bytes that the lookup returns pointers to, so it must outlive the fileLocations()
    // call and stay unmodified during it.
    QHash<QByteArray, QByteArray> values;
    for (const QString& pair : environment)
        values.insert(pair.section(QLatin1Char('='), 0, 0).toUtf8(), at(pair.section(QLatin1Char('='), 1)).toUtf8());
    // Keeps unset and empty apart, as getenv does: a missing name gives null, while
    // "XDG_STATE_HOME=" gives a pointer to an empty string.
    const platform::EnvironmentLookup lookup = [&values](const char* name) -> const char* {
        const auto found = values.constFind(QByteArray(name));
        return found == values.constEnd() ? nullptr : found->constData();
    };

    const platform::FileLocations files =
        platform::fileLocations(root.filePath(exe).toStdString(), AppId, lookup);
    QCOMPARE(QString::fromStdString(files.ini), at(ini));
    QCOMPARE(QString::fromStdString(files.log), at(log));
    // The expected flag is derived from the ini column: @/cfg/morvane/morvane.ini means installed,
    // @/build/morvane.ini does not. New rows must keep to that pattern.
    QCOMPARE(files.installed, ini.endsWith(QLatin1String("/morvane/morvane.ini"))); // the user's folders
}

void TestFileLocations::parentFoldersAreMade()
{
    QTemporaryDir root;
    const QString file = root.filePath(QStringLiteral("a/b/c/morvane.ini"));
    QVERIFY(platform::makeParentFolders(file.toStdString()));
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("a/b/c"))).isDir());
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(root.filePath(QStringLiteral("a/b"))).constData(), &info), 0);
    // Looks at a middle folder, so the mode has to hold for more than the last one created. The
    // mask drops the file type bits; a usual 0755 would fail.
    QCOMPARE(info.st_mode & 0777, 0700u); // private to the user
    QVERIFY(platform::makeParentFolders(file.toStdString())); // already there

    // A file where a folder should be cannot be made into one.
    QVERIFY(writeFile(root.filePath(QStringLiteral("plain")), "x"));
    QVERIFY(!platform::makeParentFolders(root.filePath(QStringLiteral("plain/sub/morvane.ini")).toStdString()));
}

QTEST_GUILESS_MAIN(TestFileLocations)
#include "tst_filelocations.moc"

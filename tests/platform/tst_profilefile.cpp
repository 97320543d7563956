/*
 * Drives INI reading and writing at two levels: the text functions profileValue and
 * profileWithValue, fed from tables, and IniFile, run against real files. An IniFile keeps writes
 * in memory until UpdateFile, so the file tests look both at what the object itself reads and at
 * what is on disk afterwards. Each test function and each table row starts with a fresh temporary
 * folder. Inode, time stamp and mode, taken through statOf, tell a file that was replaced from one
 * that was left alone.
 */
#include "platform/IniFile.h"
#include "platform/ProfileFile.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using namespace platform;

namespace {

// A missing value is shown as this marker in the tables.
const QByteArray Missing = "<missing>";

// Folds the optional into one array, so a single table column can expect either outcome. An empty
// value gives an empty array and no value gives the marker, which keeps "x=" apart from an absent
// x.
QByteArray asBytes(const std::optional<std::string>& value)
{
    return value ? QByteArray::fromStdString(*value) : Missing;
}

// The view borrows the array's buffer, so the array has to outlive it. The size goes along, which
// keeps NUL bytes inside the text instead of ending it there.
std::string_view view(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

// Uses lstat, so a symbolic link is reported as itself and not as its target;
// writesThroughSymbolicLink needs that for S_ISLNK.
struct stat statOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info;
}

} // namespace

class TestProfileFile : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test calls this before each test function and before each table row. Assigning the new
    // folder destroys the old QTemporaryDir, which removes its files, so names can be used again
    // from test to test.
    void init() { dir = std::make_unique<QTemporaryDir>(); }

    void read_data();
    void read();
    void write_data();
    void write();
    void fileRoundTrip();
    void unchangedValueLeavesFileAlone();
    void replacementIsWholeAndKeepsPermissions();
    void refusedWritesLeaveFileAsItWas();
    void writesThroughSymbolicLink();
    void oddFilesDoNotHangOrCrash();

private:
    QString path(const char* name) const { return dir->filePath(QLatin1String(name)); }
    std::unique_ptr<QTemporaryDir> dir;
};

void TestProfileFile::read_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("expected");

    auto row = [](const char* name, const QByteArray& text, const char* section, const char* key,
                  const QByteArray& expected) {
        QTest::newRow(name) << text << QByteArray(section) << QByteArray(key) << expected;
    };
    row("plain", "[frmMain]\nAppWidth=800\n", "frmMain", "AppWidth", "800");
    row("crlf", "[frmMain]\r\nAppWidth=800\r\n", "frmMain", "AppWidth", "800");
    row("lone-cr", "[a]\rx=1\ry=2\r", "a", "y", "2");
    row("no-final-line-end", "[a]\nx=1", "a", "x", "1");
    // If the three BOM bytes were not skipped, the first line would not begin with a bracket and x
    // would belong to no section, as in key-before-any-section below.
    row("utf8-bom", "\xEF\xBB\xBF[a]\nx=1\n", "a", "x", "1");
    // The form feed and the 0x1A byte behind the value count as blanks here, along with spaces and
    // tabs.
    row("trimmed-all-round", "  [ frmMain ]  \r\n\t AppWidth \t=\t 800 \f\x1a\n", "frmMain",
        "AppWidth", "800");
    // The literal is split because a hex escape swallows every hex digit that follows: "\xA0800"
    // would be one escape, not the byte A0 and the text 800.
    row("nbsp-is-not-a-blank", "[a]\nx=\xA0" "800\n", "a", "x", "\xA0" "800");
    row("double-equals", "[a]\nAppWidth==800\n", "a", "AppWidth", "=800");
    row("double-quotes-stripped", "[a]\nx=\"800\"\n", "a", "x", "800");
    row("single-quotes-stripped", "[a]\nx='800'\n", "a", "x", "800");
    // Trimming comes before the quotes are taken off and is not repeated after, so blanks inside
    // the pair survive.
    row("quotes-keep-inner-blanks", "[a]\nx=\" 800 \"\n", "a", "x", " 800 ");
    row("empty-quotes", "[a]\nx=\"\"\n", "a", "x", "");
    row("open-quote-kept", "[a]\nx=\"800\n", "a", "x", "\"800");
    row("close-quote-kept", "[a]\nx=800\"\n", "a", "x", "800\"");
    row("mixed-quotes-kept", "[a]\nx=\"800'\n", "a", "x", "\"800'");
    // One character cannot be both the opening and the closing quote, so stripping needs a value
    // of at least two.
    row("lone-quote-kept", "[a]\nx=\"\n", "a", "x", "\"");
    row("no-inline-comments", "[a]\nx=800 ; comment\n", "a", "x", "800 ; comment");
    row("comment-lines-never-match", "[a]\n;x=1\n#x=2\nx=3\n", "a", "x", "3");
    row("line-without-equals", "[a]\nx\nx=4\n", "a", "x", "4");
    row("names-case-insensitive", "[FRMMAIN]\nappwidth=5\n", "frmMain", "AppWidth", "5");
    row("asked-names-trimmed", "[frmMain]\nAppWidth=5\n", " frmMain ", " AppWidth\t", "5");
    // Names compare without case, so [A] is a second section called a. The search ends with the
    // first one, and y is not found.
    row("first-section-only", "[a]\nx=1\n[A]\ny=2\n", "a", "y", Missing);
    row("first-section-first-key", "[a]\nx=1\nX=2\n[a]\nx=3\n", "a", "x", "1");
    row("key-before-any-section", "x=1\n[a]\n", "a", "x", Missing);
    row("text-after-header-ignored", "[a] trailing\nx=1\n", "a", "x", "1");
    row("last-bracket-closes-name", "[a]b]\nx=1\n", "a]b", "x", "1");
    // With no closing bracket the line is no header: section a goes on, and y still belongs to it.
    row("bracket-line-without-close", "[a]\nx=1\n[b\ny=2\n", "a", "y", "2");
    row("missing-file-text", "", "a", "x", Missing);
    row("missing-section", "[b]\nx=1\n", "a", "x", Missing);
    row("missing-key", "[a]\ny=1\n", "a", "x", Missing);
    row("present-but-empty", "[a]\nx=\n", "a", "x", "");
    row("present-but-blank", "[a]\nx=   \n", "a", "x", "");
    // The length is given because a conversion from a plain literal stops at the NUL: 4 bytes for
    // the header line, 2 for "x=", 5 for the value and 1 for the line end make 12.
    row("nul-ends-value", QByteArray("[a]\nx=ab\0cd\n", 12), "a", "x", "ab");
    row("value-cut-at-2047", "[a]\nx=" + QByteArray(3000, 'v') + "\n", "a", "x", QByteArray(2047, 'v'));
    // sizeof counts the NUL that ends the literal, hence the - 1 below. The NUL at the front is
    // part of the text.
    static const char garbage[] = "\x00\xff[\x01=\x02\n\x1a\x1a]]==";
    row("binary-garbage", QByteArray(garbage, sizeof garbage - 1), "a", "x", Missing);
}

void TestProfileFile::read()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, expected);
    QCOMPARE(asBytes(profileValue(view(text), view(section), view(key))), expected);
}

// The last column holds the whole text expected back, so a row also pins the bytes that must not
// change. The marker there means that the write is refused and no text is returned.
void TestProfileFile::write_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("section");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("after");

    auto row = [](const char* name, const QByteArray& before, const char* section, const char* key,
                  const QByteArray& value, const QByteArray& after) {
        QTest::newRow(name) << before << QByteArray(section) << QByteArray(key) << value << after;
    };
    row("empty-text", "", "a", "x", "1", "[a]\nx=1\n");
    // The line is built anew from the key as stored and the new value: KEY keeps its spelling
    // although key was asked for, while the blanks around it go.
    row("replace-keeps-stored-name", "[A]\n  KEY = 1 \nother=2\n", "a", "key", "3",
        "[A]\nKEY=3\nother=2\n");
    // A new key goes behind the last line of its section that is not blank, comments included, so
    // the empty line before [b] still separates the two sections.
    row("new-key-after-trailing-comments", "[a]\nx=1\n;note\n\n[b]\ny=2\n", "a", "z", "3",
        "[a]\nx=1\n;note\nz=3\n\n[b]\ny=2\n");
    row("new-key-in-empty-section", "[a]\n[b]\n", "a", "x", "1", "[a]\nx=1\n[b]\n");
    row("new-section-at-end", "[a]\nx=1\n", "b", "y", "2", "[a]\nx=1\n[b]\ny=2\n");
    row("missing-final-line-end", "[a]\nx=1", "a", "y", "2", "[a]\nx=1\ny=2\n");
    // A replaced line keeps its own ending, here none. In the row above, x=1 first needs a line
    // end because another line follows it.
    row("replace-last-line-without-end", "[a]\nx=1", "a", "x", "2", "[a]\nx=2");
    row("crlf-kept", "[a]\r\nx=1\r\n", "a", "y", "2", "[a]\r\nx=1\r\ny=2\r\n");
    row("lone-cr-kept", "[a]\rx=1\r", "b", "y", "2", "[a]\rx=1\r[b]\ry=2\r");
    row("first-duplicate-only", "[a]\nx=1\nx=2\n[a]\nx=3\n", "a", "x", "9",
        "[a]\nx=9\nx=2\n[a]\nx=3\n");
    row("other-content-survives", "; top\nloose=1\n[other]\nq=w\n[a]\nx=1\n#end\n", "a", "x", "2",
        "; top\nloose=1\n[other]\nq=w\n[a]\nx=2\n#end\n");
    // Only blanks in front are dropped on writing; the one behind v is stored. Reading trims both
    // ends, so the value still comes back as "v".
    row("leading-blanks-dropped", "", "a", "x", " \t v ", "[a]\nx=v \n");
    row("bom-kept", "\xEF\xBB\xBF[a]\nx=1\n", "a", "x", "2", "\xEF\xBB\xBF[a]\nx=2\n");
    // The comparison is with the value as read, without blanks and quotes. 800 equals the stored
    // "800", so the text comes back byte for byte.
    row("same-value-untouched", "[a]\n x = \"800\" \n", "a", "x", "800", "[a]\n x = \"800\" \n");
    row("empty-value", "[a]\nx=1\n", "a", "x", "", "[a]\nx=\n");
    row("refused-lf", "[a]\nx=1\n", "a", "x", "1\ny=2", Missing);
    row("refused-cr", "[a]\nx=1\n", "a", "x", "1\r[b]", Missing);
    // Two literals, because "\02" in one would be a single octal escape and not a NUL followed by
    // the digit 2.
    row("refused-nul", "[a]\nx=1\n", "a", "x", QByteArray("1\0" "2", 3), Missing);
    // Written out, this would be x=y=1, which reads back as key x with the value y=1, since the
    // first equals sign splits the line.
    row("refused-key-with-equals", "", "a", "x=y", "1", Missing);
    row("refused-section-with-lf", "", "a\nb", "x", "1", Missing);
    // The line [b]=1 would be read as the header of section b, as text after the closing bracket
    // is ignored.
    row("refused-key-like-a-header", "", "a", "[b]", "1", Missing);
}

void TestProfileFile::write()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, section);
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, after);
    QCOMPARE(asBytes(profileWithValue(view(before), view(section), view(key), view(value))), after);
}

void TestProfileFile::fileRoundTrip()
{
    const std::string file = path("new.ini").toStdString();
    IniFile ini(file);
    QCOMPARE(ini.ReadString("a", "x", "default"), std::string("default"));
    QVERIFY(ini.WriteString("a", "x", "1"));
    QVERIFY(ini.WriteString("b", "y", "two words"));
    // Section b already stands behind a, so z has to be put in between them; the expected file
    // below shows it before [b].
    QVERIFY(ini.WriteInteger("a", "z", -3));
    QVERIFY(ini.WriteBool("b", "flag", true));
    QVERIFY(!QFile::exists(path("new.ini"))); // nothing on disk before the update
    QCOMPARE(ini.ReadString("A", "Z", ""), std::string("-3")); // reads see the writes
    QVERIFY(ini.UpdateFile());
    QCOMPARE(readFile(path("new.ini")), QByteArray("[a]\nx=1\nz=-3\n[b]\ny=two words\nflag=1\n"));

    const IniFile again(file);
    QCOMPARE(again.ReadString("B", "Y", ""), std::string("two words"));
    QCOMPARE(again.ReadInteger("a", "z", 0), -3);
    QVERIFY(again.ReadBool("b", "flag", false));

    // The folder is not created.
    IniFile elsewhere(path("no/such/folder.ini").toStdString());
    // Accepted, because this changes only the text in memory. The absent folder matters first at
    // UpdateFile.
    QVERIFY(elsewhere.WriteString("a", "x", "1"));
    QVERIFY(!elsewhere.UpdateFile());
    QVERIFY(!QDir(path("no")).exists());
}

void TestProfileFile::unchangedValueLeavesFileAlone()
{
    const QString file = path("same.ini");
    QVERIFY(writeFile(file, "[a]\r\nx = 800\r\n"));
    const struct stat before = statOf(file);
    IniFile ini(file.toStdString());
    QVERIFY(ini.WriteString("A", "X", "800"));
    QVERIFY(ini.UpdateFile());
    const struct stat after = statOf(file);
    // A rename over the file would change the inode, and a write in place would change the
    // modification time. Both are compared, so either way of writing shows.
    QCOMPARE(after.st_ino, before.st_ino);
    QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    QCOMPARE(readFile(file), QByteArray("[a]\r\nx = 800\r\n"));
}

void TestProfileFile::replacementIsWholeAndKeepsPermissions()
{
    const QString file = path("perm.ini");
    QVERIFY(writeFile(file, "[a]\nx=1\n"));
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0600), 0);
    const struct stat before = statOf(file);
    IniFile ini(file.toStdString());
    QVERIFY(ini.WriteString("a", "x", "2"));
    QVERIFY(ini.UpdateFile());
    const struct stat after = statOf(file);
    QVERIFY(after.st_ino != before.st_ino); // a new file was renamed over the old one
    // The mask keeps the permission, set-ID and sticky bits and drops the file type, which st_mode
    // holds too.
    QCOMPARE(after.st_mode & 07777, 0600u);
    QCOMPARE(readFile(file), QByteArray("[a]\nx=2\n"));
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), QStringList({"perm.ini"})); // no leftovers
}

void TestProfileFile::refusedWritesLeaveFileAsItWas()
{
    const QString file = path("keep.ini");
    const QByteArray content = "[a]\nx=1\n";
    QVERIFY(writeFile(file, content));
    IniFile ini(file.toStdString());
    // Stored as it stands, the value would add a second key to the file. The refusal leaves the
    // text in memory as it was, so x still reads 1 and the update has nothing to write.
    QVERIFY(!ini.WriteString("a", "x", "1\nInjected=1"));
    QCOMPARE(ini.ReadString("a", "x", ""), std::string("1"));
    QVERIFY(ini.UpdateFile());
    QCOMPARE(readFile(file), content);

    // A file made read-only is not replaced, not even by a privileged user.
    QCOMPARE(::chmod(QFile::encodeName(file).constData(), 0444), 0);
    // Memory takes the value and only the update fails. The last check therefore uses a new
    // IniFile, which starts from the disk.
    QVERIFY(ini.WriteString("a", "x", "2"));
    QVERIFY(!ini.UpdateFile());
    QCOMPARE(readFile(file), content);
    QCOMPARE(IniFile(file.toStdString()).ReadString("a", "x", ""), std::string("1"));
}

void TestProfileFile::writesThroughSymbolicLink()
{
    QVERIFY(writeFile(path("real.ini"), "[a]\nx=1\n"));
    QVERIFY(QFile::link(path("real.ini"), path("link.ini")));
    IniFile ini(path("link.ini").toStdString());
    QVERIFY(ini.WriteString("a", "x", "2"));
    QVERIFY(ini.UpdateFile());
    // A rename over link.ini itself would turn the link into a plain file and leave real.ini at 1,
    // so both names are checked.
    QVERIFY(S_ISLNK(statOf(path("link.ini")).st_mode));
    QCOMPARE(readFile(path("real.ini")), QByteArray("[a]\nx=2\n"));
}

void TestProfileFile::oddFilesDoNotHangOrCrash()
{
    // A FIFO or a folder in place of the file: no waiting for a writer, defaults, no writes.
    const QString fifo = path("fifo.ini");
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    for (const QString& odd : {fifo, dir->path()}) {
        IniFile ini(odd.toStdString());
        QCOMPARE(ini.ReadInteger("a", "x", 42), 42);
        // An absent file accepts writes, as fileRoundTrip shows; something that is there but is no
        // regular file refuses them.
        QVERIFY(!ini.WriteString("a", "x", "1"));
        QVERIFY(ini.UpdateFile()); // nothing changed, nothing to do
    }
    // loadProfile keeps the two cases apart: no text at all for the FIFO, an empty text for a file
    // that does not exist yet.
    QCOMPARE(asBytes(loadProfile(fifo.toStdString())), Missing);
    QCOMPARE(asBytes(loadProfile(path("absent.ini").toStdString())), QByteArray());

    // A 10 MB line, a 100,000-character value and random bytes, without a final line end.
    const QByteArray big = "[a]\n" + QByteArray(10 * 1024 * 1024, 'q') + "\nx=" + QByteArray(100000, 'v');
    QVERIFY(writeFile(path("big.ini"), big));
    IniFile bigFile(path("big.ini").toStdString());
    QCOMPARE(bigFile.ReadString("a", "x", "").size(), std::size_t{2047});
    // The last line has no line end and is 100,002 bytes long; the new key needs one put behind it
    // first. The cut at 2047 applies to reading a value only.
    QVERIFY(bigFile.WriteString("a", "y", "1"));
    QVERIFY(bigFile.UpdateFile());
    QCOMPARE(IniFile(path("big.ini").toStdString()).ReadString("a", "y", ""), std::string("1"));

    QByteArray noise(1 << 20, '\0');
    QRandomGenerator generator(7);
    // fillRange counts in 32-bit words, so 1 MiB is 262,144 of them. The fixed seed gives the same
    // bytes on each run, which lets a failure be repeated.
    generator.fillRange(reinterpret_cast<quint32*>(noise.data()), noise.size() / 4);
    QVERIFY(writeFile(path("noise.ini"), noise));
    IniFile noisy(path("noise.ini").toStdString());
    // The noise is not searched for an expected number; the call only has to return.
    noisy.ReadInteger("frmMain", "AppWidth", 350);
    QVERIFY(noisy.WriteString("frmMain", "AppWidth", "1"));
    QVERIFY(noisy.UpdateFile());
    QCOMPARE(IniFile(path("noise.ini").toStdString()).ReadInteger("frmMain", "AppWidth", 0), 1);
}

QTEST_GUILESS_MAIN(TestProfileFile)
#include "tst_profilefile.moc"

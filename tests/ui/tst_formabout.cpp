/*
 * Checks two things: that a version number can be read out of an ELF executable, also when that
 * file is damaged, and that the About dialog shows it and behaves as expected. The reader is tried
 * through a path with GetFileVersion and on bytes in memory with findVersionRecord, which lets a
 * test corrupt a copy without writing a file. The dialog tests build TfrmAbout on the program's
 * executable, then find its widgets by object name. All tests share one temporary folder, which
 * initTestCase must find valid before files are written there.
 */
#include "ui/FormAbout.h"
#include "platform/VersionRecord.h"

#include <QBitmap>
#include <QDesktopServices>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <elf.h>

// Receives the links the dialog hands to the desktop.
class LinkCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public Q_SLOTS:
    // Must stay a slot with this name: linkOpensExactText registers it with QDesktopServices by
    // the string "open", which Qt looks up at run time.
    void open(const QUrl& url) { opened.append(url); }
};

class TestFormAbout : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void versionOfFiles_data();
    void versionOfFiles();
    void smallElfFiles();
    void truncatedExecutable();
    void malformedHeaders_data();
    void malformedHeaders();
    void labelsAndLayout();
    void pictureCutAtTheBottom();
    void linkOpensExactText();
    void enterAndEscapeClose();

private:
    static std::string executable() { return MORVANE_EXECUTABLE; }
    QByteArray executableBytes() const;
    // Lives as long as the test object, so files made in versionOfFiles_data are still there when
    // the rows run.
    QTemporaryDir dir;
};

void TestFormAbout::initTestCase()
{
    QCoreApplication::setApplicationName(QStringLiteral("Morvane"));
    QVERIFY(dir.isValid());
}

QByteArray TestFormAbout::executableBytes() const
{
    QFile file(QString::fromStdString(executable()));
    // A file that cannot be opened gives an empty array; the size check in truncatedExecutable
    // turns that into a failure.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TestFormAbout::versionOfFiles_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("expected");
    QFile text(dir.filePath(QStringLiteral("notes.txt")));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("Just some text, not an executable.\n");
    text.close();
    QFile empty(dir.filePath(QStringLiteral("empty")));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();

    QTest::newRow("the-program") << QString::fromStdString(executable()) << "0.0.1.0";
    // This test program is itself an ELF file, so the row covers a well-formed executable with
    // nothing to find. labelsAndLayout uses it for the same purpose.
    QTest::newRow("executable-without-record") << QCoreApplication::applicationFilePath() << "";
    QTest::newRow("text-file") << text.fileName() << "";
    QTest::newRow("empty-file") << empty.fileName() << "";
    QTest::newRow("missing-file") << dir.filePath(QStringLiteral("missing")) << "";
    QTest::newRow("folder") << dir.path() << "";
    // Reading /dev/zero never reaches an end, so a reader that read until end of file would not
    // return.
    QTest::newRow("device") << "/dev/zero" << "";
}

void TestFormAbout::versionOfFiles()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(platform::GetFileVersion(QFile::encodeName(path).toStdString())),
             expected);
}

void TestFormAbout::smallElfFiles()
{
    // The seed file of the reader's fuzz target: 64-bit, little-endian, version 2.3.4.5.
    QFile seed(QStringLiteral(MORVANE_FUZZ_SEED));
    QVERIFY(seed.open(QIODevice::ReadOnly));
    QByteArray bytes = seed.readAll();
    QCOMPARE(QString::fromStdString(platform::GetFileVersion(QFile::encodeName(seed.fileName()).toStdString())),
             QStringLiteral("2.3.4.5"));

    // The same file in big-endian byte order reads the same.
    auto swap = [&bytes](int offset, int size) {
        std::reverse(bytes.begin() + offset, bytes.begin() + offset + size);
    };
    bytes[EI_DATA] = ELFDATA2MSB;
    Elf64_Ehdr header;
    // Copied before the swaps below, so that header.e_shoff still holds the little-endian value
    // and can be used as an offset on a little-endian host. The section header is copied before
    // its swaps for the same reason.
    std::memcpy(&header, bytes.constData(), sizeof header);
    swap(offsetof(Elf64_Ehdr, e_shoff), 8);
    swap(offsetof(Elf64_Ehdr, e_shentsize), 2);
    swap(offsetof(Elf64_Ehdr, e_shnum), 2);
    // The note is expected in the second section header, index 1, which lies one 64-byte
    // Elf64_Shdr after the start of the table.
    const int note = static_cast<int>(header.e_shoff) + static_cast<int>(sizeof(Elf64_Shdr));
    Elf64_Shdr section;
    std::memcpy(&section, bytes.constData() + note, sizeof section);
    swap(note + offsetof(Elf64_Shdr, sh_type), 4);
    swap(note + offsetof(Elf64_Shdr, sh_offset), 8);
    swap(note + offsetof(Elf64_Shdr, sh_size), 8);
    const int at = static_cast<int>(section.sh_offset);
    // Offsets 0, 4 and 8 are the three words of the note header, and 20 and 24 are two words after
    // the name. Bytes 12 to 19 are left alone because text has no byte order. Only the fields
    // swapped in this test become big-endian, so a reader that starts using another field needs it
    // swapped here too.
    for (int word : {0, 4, 8, 20, 24})
        swap(at + word, 4);
    const auto version = platform::findVersionRecord(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                                     static_cast<std::size_t>(bytes.size()));
    QVERIFY(version.has_value());
    // Each word packs two parts of the version, 16 bits each: 2.3 is 2 << 16 | 3, or 0x00020003.
    QCOMPARE(version->fileVersionMS, 0x00020003u);
    QCOMPARE(version->fileVersionLS, 0x00040005u);
}

void TestFormAbout::truncatedExecutable()
{
    // Cut anywhere, the file gives no version and nothing is read beyond its end (the
    // sanitizer build checks the reads). The cuts cover the header, the note and the
    // section table at the end of the file.
    const QByteArray whole = executableBytes();
    QVERIFY(whole.size() > 4096);
    const auto* bytes = reinterpret_cast<const unsigned char*>(whole.constData());
    const std::size_t size = static_cast<std::size_t>(whole.size());
    // The whole file must give a record first; otherwise the cuts below would pass without proving
    // anything.
    QVERIFY(platform::findVersionRecord(bytes, size).has_value());

    std::vector<std::size_t> cuts = {0, 1, 4, 16, 52, 63, 64, 65, 1000, 4096, size / 2, size - 64, size - 1};
    // The odd step makes the cuts fall at changing alignments: 64, 125, 186 and so on.
    for (std::size_t cut = 64; cut < 8192; cut += 61)
        cuts.push_back(cut);
    for (std::size_t cut : cuts) {
        std::vector<unsigned char> copy(bytes, bytes + cut); // exactly `cut` bytes on the heap
        QVERIFY2(!platform::findVersionRecord(copy.data(), copy.size()), qPrintable(QString::number(cut)));
    }

    // Through the file as well.
    const QString truncated = dir.filePath(QStringLiteral("truncated"));
    QFile file(truncated);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(whole.left(whole.size() - 200));
    file.close();
    QCOMPARE(platform::GetFileVersion(truncated.toStdString()), std::string());
}

void TestFormAbout::malformedHeaders_data()
{
    // Selects the case in malformedHeaders that overwrites one header field with the value.
    QTest::addColumn<int>("field");
    QTest::addColumn<quint64>("value");
    QTest::newRow("section-table-far-away") << 0 << quint64(0x7FFFFFFFFFFFFFF0ull);
    // The offset is so close to the 64-bit limit that adding even one 64-byte entry wraps round to
    // 55, which a plain check of the end against the file size would accept.
    QTest::newRow("section-table-wraps") << 0 << quint64(~0ull - 8);
    QTest::newRow("wrong-entry-size") << 1 << quint64(1);
    // The largest count e_shnum can hold; with 64-byte entries the table would take 4,194,240
    // bytes.
    QTest::newRow("huge-section-count") << 2 << quint64(0xFFFF);
    QTest::newRow("unknown-class") << 3 << quint64(7);
    QTest::newRow("unknown-byte-order") << 4 << quint64(9);
}

void TestFormAbout::malformedHeaders()
{
    QFETCH(int, field);
    QFETCH(quint64, value);
    QByteArray bytes = executableBytes();
    auto* header = reinterpret_cast<Elf64_Ehdr*>(bytes.data());
    switch (field) {
    case 0: header->e_shoff = value; break;
    case 1: header->e_shentsize = static_cast<Elf64_Half>(value); break;
    case 2: header->e_shnum = static_cast<Elf64_Half>(value); break;
    case 3: header->e_ident[EI_CLASS] = static_cast<unsigned char>(value); break;
    case 4: header->e_ident[EI_DATA] = static_cast<unsigned char>(value); break;
    }
    QVERIFY(!platform::findVersionRecord(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size())));

    // Every note section stretched past the end of the file: still nothing, still in bounds.
    bytes = executableBytes();
    // The assignment above replaced the buffer, so the pointer into the old one must be taken
    // again.
    header = reinterpret_cast<Elf64_Ehdr*>(bytes.data());
    for (int i = 0; i < header->e_shnum; ++i) {
        auto* section = reinterpret_cast<Elf64_Shdr*>(bytes.data() + header->e_shoff + i * sizeof(Elf64_Shdr));
        // A size equal to the whole file runs past its end from any offset above 0.
        if (section->sh_type == SHT_NOTE)
            section->sh_size = static_cast<Elf64_Xword>(bytes.size());
    }
    QVERIFY(!platform::findVersionRecord(reinterpret_cast<const unsigned char*>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size())));
}

void TestFormAbout::labelsAndLayout()
{
    TfrmAbout about(executable());
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    about.show();
    QCOMPARE(about.size(), QSize(324, 207));
    // Equal minimum and maximum sizes are what keep the user from resizing the dialog.
    QCOMPARE(about.minimumSize(), about.maximumSize());

    auto text = [&](const char* name) { return about.findChild<QLabel*>(QLatin1String(name))->text(); };
    QCOMPARE(text("ProductName"), QStringLiteral("Morvane"));
    QVERIFY(about.findChild<QLabel*>(QStringLiteral("ProductName"))->font().bold());
    QCOMPARE(text("Version"), QStringLiteral("Version"));
    QCOMPARE(text("lblVersion"), QStringLiteral("0.0.1.0"));
    QCOMPARE(text("lblBuilt"), QStringLiteral("Built"));
    // The day is two characters wide, padded with a space below 10 as in the compiler's __DATE__,
    // hence the blank in the first class.
    const QRegularExpression buildTime(QStringLiteral("^[A-Z][a-z]{2} [ 123]\\d \\d{4}, \\d{2}:\\d{2}:\\d{2}$"));
    QVERIFY2(buildTime.match(text("lblBuildTimestamp")).hasMatch(), qPrintable(text("lblBuildTimestamp")));
    QVERIFY(!text("Copyright").isEmpty());
    QVERIFY(QUrl(text("lblInfo2")).isValid());

    auto* link = about.findChild<QLabel*>(QStringLiteral("lblInfo2"));
    QCOMPARE(link->palette().color(QPalette::WindowText), QColor(Qt::blue));
    QVERIFY(link->font().underline());
    QCOMPARE(link->cursor().shape(), Qt::PointingHandCursor);
    // The panel leaves the same margin on both sides: 8 + 308 + 8 is the dialog's width of 324.
    QCOMPARE(about.findChild<QFrame*>(QStringLiteral("Panel1"))->geometry(), QRect(8, 8, 308, 161));

    // Without a version record the version text stays empty.
    TfrmAbout withoutRecord(QCoreApplication::applicationFilePath().toStdString());
    QCOMPARE(withoutRecord.findChild<QLabel*>(QStringLiteral("lblVersion"))->text(), QString());
}

void TestFormAbout::pictureCutAtTheBottom()
{
    TfrmAbout about(executable());
    auto* icon = about.findChild<QLabel*>(QStringLiteral("ProgramIcon"));
    QCOMPARE(icon->size(), QSize(115, 141));
    // Without scaling, and aligned to the top left, the picture keeps its size and loses its rows
    // at the bottom rather than at the top.
    QVERIFY(!icon->hasScaledContents());
    QVERIFY(icon->alignment() & Qt::AlignTop);
    QVERIFY(icon->alignment() & Qt::AlignLeft);
    const QPixmap picture = icon->pixmap();
    QCOMPARE(picture.size(), QSize(111, 143)); // taller than the area: the last two rows are cut

    // Transparent where the bottom-left pixel's colour is, opaque on the drawing.
    const QImage image = picture.toImage();
    // Row 142 is the last of 143, so this is the bottom-left pixel.
    QCOMPARE(image.pixelColor(0, 142).alpha(), 0);
    QCOMPARE(image.pixelColor(55, 70).alpha(), 255);
    QCOMPARE(programPicture().size(), QSize(111, 143));
}

void TestFormAbout::linkOpensExactText()
{
    LinkCatcher catcher;
    // Both schemes are caught, so the test holds whichever of the two the link uses and no browser
    // is started. The handlers are removed at the end, before the catcher goes out of scope.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    TfrmAbout about(executable());
    about.show();
    auto* link = about.findChild<QLabel*>(QStringLiteral("lblInfo2"));
    QTest::mouseClick(link, Qt::LeftButton);
    QCOMPARE(catcher.opened.size(), 1);
    QCOMPARE(catcher.opened.first().toString(), link->text());
    QTest::mouseClick(link, Qt::RightButton);
    QCOMPARE(catcher.opened.size(), 1); // only the left button follows the link
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
}

void TestFormAbout::enterAndEscapeClose()
{
    TfrmAbout about(executable());
    // exec() blocks, so the key press is queued beforehand and delivered once the dialog's own
    // event loop runs.
    QTimer::singleShot(0, &about, [&] { QTest::keyClick(&about, Qt::Key_Return); });
    // -2 is neither Accepted (1) nor Rejected (0), so a dialog that ignored the key fails the
    // comparison after three seconds.
    QTimer::singleShot(3000, &about, [&] { about.done(-2); }); // a safety net, never a hang
    QCOMPARE(about.exec(), int(QDialog::Accepted));
    QVERIFY(about.findChild<QPushButton*>(QStringLiteral("OKButton"))->isDefault());
    // The same dialog is run a second time, so this also shows that it can be reopened after being
    // accepted.
    QTimer::singleShot(0, &about, [&] { QTest::keyClick(&about, Qt::Key_Escape); });
    QTimer::singleShot(3000, &about, [&] { about.done(-2); });
    QCOMPARE(about.exec(), int(QDialog::Rejected));
}

// Supplies main() and runs the private slots, initTestCase first. The moc file is included below
// because the Q_OBJECT classes are defined in this source file and not in a header.
QTEST_MAIN(TestFormAbout)
#include "tst_formabout.moc"

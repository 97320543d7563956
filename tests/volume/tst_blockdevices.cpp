/*
 * Checks how block devices are listed, how sizes are worded and which reason is given when a
 * volume cannot be opened. The listing reads a folder tree, a mount table and a folder of label
 * links that the test makes itself, so the result does not depend on the machine's disks. The
 * other two tests are driven by tables: Qt Test runs each _data function first, then the test of
 * the same name once per row.
 */
#include "volume/BlockDevices.h"
#include "volume/OpenFailure.h"
#include "support/Fixtures.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>

class TestBlockDevices : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void listFromSysfsTree();
    void readableSizes_data();
    void readableSizes();
    void openReasons_data();
    void openReasons();
};

void TestBlockDevices::listFromSysfsTree()
{
    // A tree shaped like /sys/class/block: a disk with a model and two partitions, an NVMe
    // partition, an unused loop device (size 0) and a used one.
    QTemporaryDir sys;
    QVERIFY(sys.isValid());
    // The size files count sectors of 512 bytes, whatever the device: loop1 has 4096, so 4096 *
    // 512 = 2,097,152 bytes, listed as 2.1 MB. The blank after the model's name has to be trimmed.
    const QList<std::pair<QString, QByteArray>> files{
        {"sda/size", "976773168\n"},     {"sda/device/model", "Samsung SSD 860 \n"},
        {"sda1/size", "1048576\n"},       {"sda2/size", "975722496\n"},
        {"nvme0n1p2/size", "2000000\n"}, {"loop0/size", "0\n"},
        {"loop1/size", "4096\n"}};
    for (const auto& [name, content] : files) {
        QVERIFY(QDir(sys.path()).mkpath(QFileInfo(name).path()));
        QVERIFY(writeFile(sys.filePath(name), content));
    }
    // Devices are matched to their mounts here. The mount table writes a space as \040, loop1 is
    // mounted twice and only its first mount point is expected, and the line that does not parse
    // must not spoil the rest.
    const std::string mountInfo =
        "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
        "27 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "30 27 8:1 / /boot/my\\040efi rw,relatime shared:5 - vfat /dev/sda1 rw\n"
        "31 27 7:1 / /mnt/image rw - ext4 /dev/loop1 rw\n"
        "32 27 7:1 / /mnt/again rw - ext4 /dev/loop1 rw\n"
        "garbage line\n";

    // Filesystem labels as udev links them, one with an escaped space.
    QTemporaryDir byLabel;
    // The links point at nothing that has to exist; the last part of the target names the device.
    // The link's own name holds the four characters \x20, which the list must show as a space.
    QVERIFY(QFile::link(QStringLiteral("../../sda1"), byLabel.filePath(QStringLiteral("EFI\\x20System"))));
    QVERIFY(QFile::link(QStringLiteral("../../nvme0n1p2"), byLabel.filePath(QStringLiteral("data"))));

    const std::vector<BlockDevice> devices =
        listBlockDevices(sys.path().toStdString(), mountInfo, byLabel.path().toStdString());
    QStringList shown;
    for (const BlockDevice& device : devices)
        shown << QString::fromStdString(device.path + " | " + device.description);
    // The order is by device name, not the order in which the files were written. loop0 is left
    // out for its size of 0, and a label comes before the mount point.
    QCOMPARE(shown, QStringList({"/dev/loop1 | 2.1 MB, mounted on /mnt/image",
                                 "/dev/nvme0n1p2 | 1.0 GB, data",
                                 "/dev/sda | 500.1 GB, Samsung SSD 860",
                                 "/dev/sda1 | 536.9 MB, EFI System, mounted on /boot/my efi",
                                 "/dev/sda2 | 499.6 GB, mounted on /"}));

    // A missing device folder gives an empty list, while a missing label folder costs no device.
    QVERIFY(listBlockDevices(sys.filePath(QStringLiteral("missing")).toStdString(), mountInfo).empty());
    QCOMPARE(listBlockDevices(sys.path().toStdString(), mountInfo, "/nonexistent").size(), devices.size());
}

void TestBlockDevices::readableSizes_data()
{
    QTest::addColumn<qulonglong>("bytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0ULL << "0 bytes";
    QTest::newRow("one") << 1ULL << "1 byte";
    QTest::newRow("block") << 512ULL << "512 bytes";
    QTest::newRow("kilo") << 1000ULL << "1.0 kB";
    // 999,999 bytes is 999.999 kB, which one decimal would round to 1000.0 kB, so the next unit is
    // taken.
    QTest::newRow("rounds-up-a-unit") << 999999ULL << "1.0 MB";
    // Units are powers of 1000: 4 * 2^40 is 4,398,046,511,104 bytes, hence 4.4 TB.
    QTest::newRow("4-TiB") << (4ULL << 40) << "4.4 TB";
    QTest::newRow("largest") << ~0ULL << "18.4 EB";
}

void TestBlockDevices::readableSizes()
{
    QFETCH(qulonglong, bytes);
    QFETCH(QString, text);
    QCOMPARE(QString::fromStdString(readableSize(bytes)), text);
}

void TestBlockDevices::openReasons_data()
{
    // Error number (or 0) and D-Bus error name, and the reason the user reads.
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("reason");
    QTest::newRow("missing") << ENOENT << "" << "No such file or directory.";
    QTest::newRow("folder") << EISDIR << "" << "Is a directory.";
    QTest::newRow("permission") << EACCES << "" << "Permission denied.";
    QTest::newRow("locked") << EBUSY << "" << "Busy: another program holds it open.";
    QTest::newRow("dismissed") << 0 << "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"
                               << "Not authorized: the password dialog was dismissed.";
    QTest::newRow("no-agent") << 0 << "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain"
                              << "Not authorized: a password would allow it, but no authentication agent is there to ask for it.";
    QTest::newRow("refused") << 0 << "org.freedesktop.UDisks2.Error.NotAuthorized"
                             << "Not authorized to open this device.";
    QTest::newRow("no-udisks") << 0 << "org.freedesktop.DBus.Error.ServiceUnknown"
                               << "udisks2 is not available to ask for access.";
    QTest::newRow("cannot-start-udisks") << 0 << "org.freedesktop.DBus.Error.Spawn.ServiceNotFound"
                                         << "udisks2 is not available to ask for access.";
    QTest::newRow("no-bus") << 0 << openfailure::NoSystemBus
                            << "udisks2 is not available to ask for access: there is no system bus.";
    QTest::newRow("timeout") << 0 << "org.freedesktop.DBus.Error.NoReply" << "udisks2 did not answer in time.";
    QTest::newRow("unknown-device") << 0 << openfailure::UnknownDevice << "udisks2 does not know this device.";
    // A name without a wording of its own is quoted in the reason.
    QTest::newRow("anything-else") << 0 << "org.freedesktop.UDisks2.Error.Failed"
                                   << "udisks2 refused to open it (org.freedesktop.UDisks2.Error.Failed).";
}

void TestBlockDevices::openReasons()
{
    QFETCH(int, error);
    QFETCH(QString, name);
    QFETCH(QString, reason);
    // An empty name marks a row for the error number; otherwise the number is 0 and unused.
    const std::string text = name.isEmpty() ? openfailure::reasonForError(error)
                                            : openfailure::reasonForRefusal(name.toStdString());
    QCOMPARE(QString::fromStdString(text), reason);
}

QTEST_GUILESS_MAIN(TestBlockDevices)
#include "tst_blockdevices.moc"

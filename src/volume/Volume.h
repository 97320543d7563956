#pragma once

#include "platform/VolumeFile.h"
#include "volume/UDisksClient.h"

#include <QObject>
#include <QString>

#include <cstdint>

namespace volume {

// The descriptors of a volume just opened, for the reader process: the volume's own (locked
// for this program) and, where one could be had, a second one to probe it through the page
// cache (-1 if none). Whoever receives them owns them.
struct OpenedVolume {
    int fd = -1;
    int probeFd = -1;
    quint64 device = 0; // what they have open, to tell our own stuck reads from other programs
    quint64 inode = 0;
};

// Opens a device or file by path, directly or, for a disk this user may not open, through
// udisks2 (which may ask the user for a password; the answer comes later). It keeps nothing
// open: the descriptors go to the reader process, and nothing here reads the volume.
class Volume : public QObject {
    Q_OBJECT

public:
    explicit Volume(QObject* parent = nullptr);

    // Opens `path` (read-only unless `readWrite`), dropping an open still waiting for udisks2.
    // Tells the outcome by opened() or refused(), possibly before returning.
    void open(const QString& path, bool readWrite);
    // Drops an open still waiting for udisks2.
    void cancel();

    // The path as given to open().
    QString path() const { return openedPath; }
    // Whether the last open went through udisks2.
    bool throughUDisks() const { return viaUDisks; }

signals:
    void opened(const volume::OpenedVolume& volume);
    // It did not open: `reason` in plain words, `detail` for the log (error number or D-Bus
    // error name and message).
    void refused(const QString& reason, const QString& detail);

private:
    void deliver(int fd, int probeFd);
    void udisksOpened(int fd);
    void udisksRefused(const QString& errorName, const QString& message);
    void refuse(int error);

    UDisksClient udisks;
    QString openedPath;
    platform::FileAccess access = platform::FileAccess::Read;
    bool viaUDisks = false;
    int udisksVolume = -1; // the volume's descriptor from udisks2, while its probe descriptor is asked for
};

} // namespace volume

Q_DECLARE_METATYPE(volume::OpenedVolume)

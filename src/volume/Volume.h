#pragma once

#include "platform/VolumeFile.h"
#include "volume/UDisksClient.h"
#include "volume/VolumeHandle.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace volume {

// The open volume: a device or file opened by path, directly or, for a disk this user may not
// open, through udisks2 (which may ask the user for a password; the answer comes later). Only
// one volume is open at a time. Its handle is shared with whatever reads it, and closed when
// the last of them lets go. Nothing here reads the volume.
class Volume : public QObject {
    Q_OBJECT

public:
    explicit Volume(QObject* parent = nullptr);

    // Lets go of the open volume, if any, then opens `path` (read-only unless `readWrite`).
    // Tells the outcome by opened() or refused(), possibly before returning.
    void open(const QString& path, bool readWrite);
    // Lets go of the open volume and drops an open still waiting for udisks2.
    void close();

    bool isOpen() const { return handle != nullptr; }
    // The open volume's handle, to read it with; null while none is open.
    std::shared_ptr<const VolumeHandle> source() const { return handle; }
    // The path as given to open().
    QString path() const { return openedPath; }
    // The size in bytes of the open volume, asked now (a file may grow); -1 when it has none
    // (a character device, a FIFO) or none is open, with the reason in platform::lastError().
    std::int64_t currentSize() const;

signals:
    // The volume is open; `size` is its size in bytes, or -1 when it has none.
    void opened(std::int64_t size);
    // It did not open: `reason` in plain words, `detail` for the log (error number or D-Bus
    // error name and message).
    void refused(const QString& reason, const QString& detail);

private:
    void adopt(platform::FileHandle fd);
    void udisksOpened(int fd);
    void udisksRefused(const QString& errorName, const QString& message);

    std::shared_ptr<const VolumeHandle> handle;
    UDisksClient udisks;
    QString openedPath;
    platform::FileAccess access = platform::FileAccess::Read;
};

} // namespace volume

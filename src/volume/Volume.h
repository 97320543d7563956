#pragma once

#include "platform/VolumeFile.h"
#include "volume/UDisksClient.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <string>
#include <vector>

class QSocketNotifier;
class QTcpSocket;
class QLocalSocket;

namespace volume {

// The descriptors of a volume just opened, for the reader process: the volume's own (locked
// for this program) and, where one could be had, a second one to probe it through the page
// cache (-1 if none). Whoever receives them owns them.
struct OpenedVolume {
    int fd = -1;
    int probeFd = -1;
    std::vector<int> segments; // the further files of a split image (name.E02, name.E03, …)
    bool network = false;      // fd is a socket connected to a network block device server
    std::string exportName;    // the export asked of that server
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
    // A path that is an NBD URI (nbd://host[:port]/export, nbd+unix:///export?socket=PATH) is
    // connected to instead, without waiting for the server. Tells the outcome by opened() or
    // refused(), possibly before returning.
    void open(const QString& path, bool readWrite);
    // Opens for reading, without a lock, a file or device this program holds open already as
    // `device`/`inode` (see platform::openBeside), with the further files of a split image:
    // the other side of a comparison. Tells the outcome by opened() or refused() before
    // returning; opened() gives no probe descriptor.
    void openBeside(const QString& path, quint64 device, quint64 inode);
    // Serves the file last opened through qemu-nbd as qemu's `driver` ("qcow2", "vmdk", …), read
    // only, and tells opened() with a connection to it. The server lives until the next open,
    // cancel() or the end of this object.
    void serve(const QString& driver);
    // Opens, for reading, a file that the image last opened names (a VMDK extent, a backing
    // file): only a plain name of a regular file in the image's own folder (an absolute path
    // into that folder is taken as the plain name), never a symbolic link, a device, another
    // folder, or a name with a protocol or driver prefix (`fat:`, `json:`, `nbd:`). The
    // descriptor, or -1 with the reason in `why` ("is a symbolic link").
    int openNamed(const QString& name, QString& why) const;
    // Drops an open still waiting for udisks2 or a server, and ends a server started.
    void cancel();

    // What the server started by serve() has written to its standard error so far (why it
    // could not serve the image, say), or empty.
    QString serverMessages() const;

    // Whether `path` names a disk on a network block device server.
    static bool isNetworkPath(const QString& path);
    // The files after `path` in a split image's set (name.E02, name.E03, … name.EAA, …) that
    // exist; none unless `path` ends in .E01 (or .e01).
    static std::vector<std::string> segmentsAfter(const std::string& path);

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
    void connectNetwork(const QString& uri);
    void networkConnected(int fd);
    void stopServer();
    void udisksOpened(int fd);
    void udisksRefused(const QString& errorName, const QString& message);
    void refuse(int error);

    UDisksClient udisks;
    QString openedPath;
    platform::FileAccess access = platform::FileAccess::Read;
    bool viaUDisks = false;
    bool beside = false; // opened by openBeside
    int udisksVolume = -1; // the volume's descriptor from udisks2, while its probe descriptor is asked for
    QTcpSocket* tcp = nullptr;     // a connection under way
    QLocalSocket* local = nullptr; // a connection under way
    QTimer connectTimeout;
    std::string exportName;
    int serverPidfd = -1;  // qemu-nbd, while it serves
    int serverStderr = -1;
};

} // namespace volume

Q_DECLARE_METATYPE(volume::OpenedVolume)

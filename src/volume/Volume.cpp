#include "volume/Volume.h"

#include "volume/OpenFailure.h"
#include "volume/ReaderClient.h"

#include "platform/ChildProcess.h"
#include "platform/DiskServer.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QUrl>
#include <QUrlQuery>

#include <sys/resource.h>
#include <sys/stat.h>
#include <algorithm>
#include <cstring>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <string>
#include <sys/syscall.h>
#include <type_traits>
#include <unistd.h>

namespace volume {

namespace {

QString errorDetail(int error) { return QStringLiteral("error %1").arg(error); }

// Lets this process hold the descriptors of a split image's segments on their way to the reader
// (up to protocol::MaxSegments), as far as its hard limit allows.
void allowSegmentDescriptors()
{
    constexpr rlim_t Wanted = 4096;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= Wanted)
        return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? Wanted : std::min(Wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// How long a connection to a server may take before the open gives up.
constexpr int ConnectTimeoutMs = 15'000;
// The port NBD servers listen on unless told otherwise.
constexpr quint16 NbdPort = 10809;

// A copy of a connected socket's descriptor, blocking, for the reader (the socket object keeps
// and closes its own).
int takeDescriptor(qintptr descriptor)
{
    const int fd = ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 3);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        // Requests are small and each is waited for: none may wait for an acknowledgement.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); // refused, harmlessly, on a Unix socket
    }
    return fd;
}

} // namespace

Volume::Volume(QObject* parent)
    : QObject(parent)
{
    connect(&udisks, &UDisksClient::opened, this, &Volume::udisksOpened);
    connect(&udisks, &UDisksClient::refused, this, &Volume::udisksRefused);
}

void Volume::open(const QString& path, bool readWrite)
{
    cancel();
    openedPath = path;
    viaUDisks = false;
    access = readWrite ? platform::FileAccess::ReadWrite : platform::FileAccess::Read;
    if (isNetworkPath(path)) {
        connectNetwork(path);
        return;
    }
    const std::string name = QFile::encodeName(path).toStdString();
    platform::FileHandle fd = platform::openExisting(name, access);
    if (fd != platform::InvalidHandle && access == platform::FileAccess::ReadWrite) {
        // Read-write was asked for and granted; the reader still gets a descriptor that can
        // only read, so that nothing it does can write the volume.
        fd = platform::readOnlyInstead(fd);
        if (fd == platform::InvalidHandle) {
            refuse(platform::lastError());
            return;
        }
    }
    if (fd != platform::InvalidHandle) {
        // The probe reads through the page cache, with a descriptor of its own: the volume's
        // reads directly, which the probing libraries cannot.
        deliver(fd, platform::reopenForReading(fd));
        return;
    }
    const int error = platform::lastError();
    // A disk this user may not open: the desktop's way is to ask udisks2, which asks polkit
    // (and the user, for a password). The answer comes later; the window stays usable.
    if ((error == EACCES || error == EPERM) && platform::isBlockDevice(name)) {
        viaUDisks = true;
        udisks.open(path, readWrite);
        return;
    }
    refuse(error);
}

void Volume::openBeside(const QString& path, quint64 device, quint64 inode)
{
    cancel();
    openedPath = path;
    viaUDisks = false;
    access = platform::FileAccess::Read;
    const platform::FileHandle fd = platform::openBeside(QFile::encodeName(path).toStdString(), device, inode);
    if (fd == platform::InvalidHandle) {
        refuse(platform::lastError());
        return;
    }
    beside = true;
    deliver(fd, -1);
    beside = false;
}

void Volume::refuse(int error)
{
    QString reason = QString::fromStdString(openfailure::reasonForError(error));
    struct stat held {};
    if (error == EBUSY && ::stat(QFile::encodeName(openedPath).constData(), &held) == 0
        && ReaderClient::holdsOpen(held.st_rdev ? held.st_rdev : held.st_dev, held.st_ino))
        reason = tr("Busy: a read of it by this program has not returned yet.");
    emit refused(reason, errorDetail(error));
}

void Volume::cancel()
{
    connectTimeout.stop();
    if (tcp) {
        tcp->disconnect(this);
        tcp->abort();
        tcp->deleteLater();
        tcp = nullptr;
    }
    if (local) {
        local->disconnect(this);
        local->abort();
        local->deleteLater();
        local = nullptr;
    }
    stopServer();
    udisks.cancel(); // an answer still on its way for an earlier path no longer counts
    if (udisksVolume >= 0) {
        ::close(udisksVolume);
        udisksVolume = -1;
    }
}

void Volume::deliver(int fd, int probeFd)
{
    OpenedVolume opened;
    opened.fd = fd;
    opened.probeFd = probeFd;
    struct stat held {};
    if (::fstat(fd, &held) == 0) {
        opened.device = S_ISBLK(held.st_mode) ? held.st_rdev : held.st_dev;
        opened.inode = held.st_ino;
        // The other files of a split evidence image go with the first: the reader may not
        // open files. Whether it is one is for the reader to tell, by what it holds.
        if (S_ISREG(held.st_mode)) {
            const std::vector<std::string> more = segmentsAfter(QFile::encodeName(openedPath).toStdString());
            if (!more.empty())
                allowSegmentDescriptors();
            for (const std::string& segment : more) {
                const platform::FileHandle more = beside ? platform::openBeside(segment, 0, 0)
                                                         : platform::openExisting(segment, platform::FileAccess::Read);
                if (more == platform::InvalidHandle)
                    break;
                opened.segments.push_back(more);
            }
        }
    }
    emit this->opened(opened);
}

void Volume::udisksOpened(int fd)
{
    if (udisksVolume < 0) {
        const platform::FileHandle adopted = platform::adoptDescriptor(fd, access);
        if (adopted == platform::InvalidHandle) {
            refuse(platform::lastError());
            return;
        }
        if (access == platform::FileAccess::ReadWrite) {
            // Read-write is granted; the reader is given descriptors that only read, asked of
            // udisks2 anew (this user may not open the device a second time).
            ::close(adopted);
            access = platform::FileAccess::Read;
            udisks.open(openedPath, false);
            return;
        }
        // The probe needs a descriptor of its own, read through the page cache; reopening the
        // device is not allowed to this user, so udisks2 is asked for a second one.
        udisksVolume = adopted;
        udisks.open(openedPath, false);
        return;
    }
    const int volumeFd = udisksVolume;
    udisksVolume = -1;
    deliver(volumeFd, fd);
}

void Volume::udisksRefused(const QString& errorName, const QString& message)
{
    if (udisksVolume >= 0) {
        // The volume itself is open; only its layout will not be known.
        const int volumeFd = udisksVolume;
        udisksVolume = -1;
        deliver(volumeFd, -1);
        return;
    }
    emit refused(QString::fromStdString(openfailure::reasonForRefusal(errorName.toStdString())),
                 errorName + (message.isEmpty() ? QString() : QStringLiteral(": ") + message));
}

bool Volume::isNetworkPath(const QString& path)
{
    static const QStringList schemes{QStringLiteral("nbd://"), QStringLiteral("nbd+tcp://"), QStringLiteral("nbd+unix://"),
                                     QStringLiteral("nbds://"), QStringLiteral("nbds+tcp://"), QStringLiteral("nbds+unix://")};
    for (const QString& scheme : schemes)
        if (path.startsWith(scheme, Qt::CaseInsensitive))
            return true;
    return false;
}

std::vector<std::string> Volume::segmentsAfter(const std::string& path)
{
    std::vector<std::string> found;
    if (path.size() < 4)
        return found;
    const std::size_t dot = path.size() - 4;
    const char e = path[dot + 1];
    if (path[dot] != '.' || (e != 'E' && e != 'e') || path.compare(dot + 2, 2, "01") != 0)
        return found;
    const bool lower = e == 'e';
    // E02 … E99, then EAA … EZZ, FAA … ZZZ: the names the writers of these sets give.
    auto nameOf = [&](int n) {
        std::string ext(3, ' ');
        if (n < 100) {
            ext[0] = e;
            ext[1] = static_cast<char>('0' + n / 10);
            ext[2] = static_cast<char>('0' + n % 10);
        } else {
            const int k = n - 100;
            const char base = lower ? 'a' : 'A';
            ext[0] = static_cast<char>((lower ? 'e' : 'E') + k / 676);
            ext[1] = static_cast<char>(base + (k / 26) % 26);
            ext[2] = static_cast<char>(base + k % 26);
            if ((lower && ext[0] > 'z') || (!lower && ext[0] > 'Z'))
                return std::string();
        }
        return path.substr(0, dot + 1) + ext;
    };
    for (int n = 2; found.size() < 1000; ++n) {
        const std::string name = nameOf(n);
        struct stat st {};
        if (name.empty() || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            break;
        found.push_back(name);
    }
    return found;
}

int Volume::openNamed(const QString& name, QString& why) const
{
    const QFileInfo image(QFileInfo(openedPath).canonicalFilePath());
    if (image.filePath().isEmpty()) {
        why = tr("cannot be looked for: the image's folder is gone");
        return -1;
    }
    const QByteArray folder = QFile::encodeName(image.path());
    QByteArray plain = QFile::encodeName(name);
    if (plain.startsWith('/')) {
        const qsizetype slash = plain.lastIndexOf('/');
        if (plain.left(slash) == folder || (slash == 0 && folder == "/"))
            plain = plain.mid(slash + 1);
    }
    if (plain.isEmpty() || plain == "." || plain == "..") {
        why = tr("is no file name");
        return -1;
    }
    if (plain.contains(':')) {
        why = tr("is no plain file name (a protocol, a driver or JSON)");
        return -1;
    }
    if (plain.contains('/') || plain.contains('\\')) {
        why = tr("lies outside the image's folder");
        return -1;
    }
    const int at = ::open(folder.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) {
        why = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    // Looked at before it is opened: opening a device node or a FIFO can do something by
    // itself, so only a path descriptor (which opens nothing) is taken until the name is known
    // to be a regular file.
    const int seen = ::openat(at, plain.constData(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const int error = errno;
    ::close(at);
    if (seen < 0) {
        why = error == ENOENT ? tr("does not exist") : QString::fromLocal8Bit(std::strerror(error));
        return -1;
    }
    struct stat st {};
    struct stat imageStat {};
    const bool known = ::fstat(seen, &st) == 0;
    if (!known || S_ISLNK(st.st_mode)) {
        ::close(seen);
        why = known ? tr("is a symbolic link") : QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(seen);
        why = tr("is not a regular file");
        return -1;
    }
    // A hard link is another name of a file that may lie anywhere on the same file system: one
    // that belongs to somebody else than the image does is no part of it.
    const bool imageKnown = ::stat(QFile::encodeName(image.filePath()).constData(), &imageStat) == 0;
    if (st.st_nlink > 1 && (!imageKnown || st.st_uid != imageStat.st_uid)) {
        ::close(seen);
        why = tr("has other names (hard links) and another owner");
        return -1;
    }
    // The very file looked at, opened for reading through its path descriptor.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(seen);
    const int fd = ::open(self.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    const int openError = errno;
    ::close(seen);
    struct stat opened {};
    if (fd < 0 || ::fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        if (fd >= 0)
            ::close(fd);
        why = QString::fromLocal8Bit(std::strerror(fd < 0 ? openError : EINVAL));
        return -1;
    }
    return fd;
}

void Volume::connectNetwork(const QString& uri)
{
    const QUrl url(uri);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || scheme.startsWith(QStringLiteral("nbds"))) {
        emit refused(scheme.startsWith(QStringLiteral("nbds"))
                         ? tr("Connections over TLS (nbds://) are not supported; use nbd:// or nbd+unix://.")
                         : tr("%1 is no NBD address: nbd://host[:port]/export or nbd+unix:///export?socket=PATH.").arg(uri),
                     url.errorString());
        return;
    }
    QString path = url.path(QUrl::FullyDecoded);
    exportName = (path.startsWith(QLatin1Char('/')) ? path.mid(1) : path).toStdString();
    connectTimeout.setSingleShot(true);
    connectTimeout.disconnect(this);
    connect(&connectTimeout, &QTimer::timeout, this, [this] {
        cancel();
        emit refused(tr("The server does not answer."), QStringLiteral("no connection after %1 s").arg(ConnectTimeoutMs / 1000));
    });
    connectTimeout.start(ConnectTimeoutMs);
    // A connection made is handed on; one that fails is said.
    auto watch = [this](auto* socket) {
        using Socket = std::remove_pointer_t<decltype(socket)>;
        connect(socket, &Socket::connected, this, [this, socket] { networkConnected(takeDescriptor(socket->socketDescriptor())); });
        connect(socket, &Socket::errorOccurred, this, [this, socket] {
            const QString why = socket->errorString();
            cancel();
            emit refused(tr("The server cannot be reached: %1.").arg(why), why);
        });
    };
    if (scheme == QStringLiteral("nbd+unix")) {
        const QString socketPath = QUrlQuery(url).queryItemValue(QStringLiteral("socket"), QUrl::FullyDecoded);
        if (socketPath.isEmpty()) {
            connectTimeout.stop();
            emit refused(tr("%1 names no socket: add ?socket=PATH.").arg(uri), QString());
            return;
        }
        local = new QLocalSocket(this);
        watch(local);
        local->connectToServer(socketPath);
        return;
    }
    tcp = new QTcpSocket(this);
    watch(tcp);
    tcp->connectToHost(url.host(), static_cast<quint16>(url.port(NbdPort)));
}

void Volume::networkConnected(int fd)
{
    const int error = errno;
    cancel();
    if (fd < 0) {
        refuse(error);
        return;
    }
    OpenedVolume opened;
    opened.fd = fd;
    opened.network = true;
    opened.exportName = exportName;
    emit this->opened(opened);
}

void Volume::serve(const QString& driver)
{
    cancel();
    // The file itself, links resolved: qemu-nbd may read it and nothing else. It is told the
    // format (qemu never guesses), the plain file protocol, and no backing file: whatever the
    // image names is not opened.
    const QString path = QFileInfo(openedPath).canonicalFilePath();
    QJsonObject file;
    file.insert(QStringLiteral("driver"), QStringLiteral("file"));
    file.insert(QStringLiteral("filename"), path);
    QJsonObject options;
    options.insert(QStringLiteral("driver"), driver);
    options.insert(QStringLiteral("file"), file);
    options.insert(QStringLiteral("backing"), QJsonValue::Null);
    const std::string image = "json:" + QJsonDocument(options).toJson(QJsonDocument::Compact).toStdString();
    int error = 0;
    const platform::DiskServer server = platform::startDiskServer(
        "qemu-nbd", {"--read-only", "--shared=1", image}, {QFile::encodeName(path).toStdString()}, error);
    if (server.pid < 0 || server.socket < 0) {
        if (server.errors >= 0)
            ::close(server.errors);
        if (server.pidfd >= 0)
            ::close(server.pidfd);
        if (error == ENOENT)
            emit refused(tr("%1 is a virtual machine's disk; reading it needs qemu-nbd: install the package qemu-utils.")
                             .arg(QFileInfo(path).fileName()),
                         QStringLiteral("qemu-nbd not found"));
        else
            refuse(error);
        return;
    }
    serverPidfd = server.pidfd;
    serverStderr = server.errors;
    OpenedVolume opened;
    opened.fd = server.socket;
    opened.network = true;
    emit this->opened(opened);
}

QString Volume::serverMessages() const
{
    if (serverStderr < 0)
        return {};
    QByteArray text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(serverStderr, buffer, sizeof buffer)) > 0 && text.size() < 65536)
        text.append(buffer, static_cast<int>(n));
    // Each reason once, in the order given.
    QStringList lines;
    for (const QString& line : QString::fromLocal8Bit(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        if (!lines.contains(line.trimmed()))
            lines << line.trimmed();
    return lines.join(QLatin1Char('\n'));
}

void Volume::stopServer()
{
    if (serverPidfd >= 0) {
        // It ends when its client goes; one stuck in a read of the image is ended the hard way.
        ::syscall(SYS_pidfd_send_signal, serverPidfd, SIGKILL, nullptr, 0);
        // It is reaped once it has ended, without waiting for it here.
        const int pidfd = serverPidfd;
        serverPidfd = -1;
        int status = 0;
        if (platform::childEnded(pidfd, status)) {
            ::close(pidfd);
        } else {
            auto* ended = new QSocketNotifier(pidfd, QSocketNotifier::Read, this);
            connect(ended, &QSocketNotifier::activated, this, [ended, pidfd] {
                int status = 0;
                if (!platform::childEnded(pidfd, status))
                    return;
                ended->setEnabled(false);
                ended->deleteLater();
                ::close(pidfd);
            });
        }
    }
    if (serverStderr >= 0) {
        ::close(serverStderr);
        serverStderr = -1;
    }
}

} // namespace volume

#include "volume/BlockSaver.h"

#include "volume/Session.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace volume {

namespace {

constexpr int ProgressMs = 250;
constexpr int MapMs = 5000;

QByteArray local(const QString& path) { return QFile::encodeName(path); }

// The whole disk a block device belongs to: itself, or the disk of a partition.
dev_t diskOf(dev_t device)
{
    const QString sys = QStringLiteral("/sys/dev/block/%1:%2").arg(major(device)).arg(minor(device));
    if (!QFileInfo::exists(sys + QStringLiteral("/partition")))
        return device;
    QFile parent(QFileInfo(QFileInfo(sys).canonicalFilePath()).dir().filePath(QStringLiteral("dev")));
    if (!parent.open(QIODevice::ReadOnly))
        return device;
    const QList<QByteArray> numbers = parent.readAll().trimmed().split(':');
    return numbers.size() == 2 ? makedev(numbers[0].toUInt(), numbers[1].toUInt()) : device;
}

// Whether writing `target` could write to the volume: the volume itself (a device, or an image
// file), another partition of the same disk, or a file in a file system on that disk.
bool onVolume(const QString& target, quint64 volumeDevice, quint64 volumeInode, bool volumeIsDevice)
{
    if (volumeDevice == 0)
        return false;
    struct stat there {};
    const bool exists = ::stat(local(target).constData(), &there) == 0;
    if (!exists && ::stat(local(QFileInfo(target).absolutePath()).constData(), &there) != 0)
        return false;
    const auto volume = static_cast<dev_t>(volumeDevice);
    if (exists && S_ISBLK(there.st_mode))
        return volumeIsDevice && diskOf(there.st_rdev) == diskOf(volume);
    if (!volumeIsDevice)
        return exists && there.st_dev == volume && there.st_ino == volumeInode; // the image itself
    return diskOf(there.st_dev) == diskOf(volume);
}

} // namespace

BlockSaver::BlockSaver(Session* session, QObject* parent)
    : QObject(parent)
    , session(session)
{
    connect(session, &Session::saveData, this, &BlockSaver::data);
    connect(session, &Session::saveMarked, this, &BlockSaver::marked);
    connect(session, &Session::saveFinished, this, &BlockSaver::ended);
    connect(&ticker, &QTimer::timeout, this, &BlockSaver::progressed);
    connect(&mapTicker, &QTimer::timeout, this, [this] { writeMap(false); });
}

BlockSaver::~BlockSaver()
{
    if (running())
        stop(true, QString());
}

BlockSaver::Request BlockSaver::normalized(Request r) const
{
    // The last block of a volume that ends inside it: the range ends with the volume.
    const std::int64_t size = session->size();
    if (size >= 0 && r.to > size && r.to - size < 512 && r.from < size)
        r.to = size;
    if (r.fill.empty())
        r.fill = {0};
    return r;
}

BlockSaver::Check BlockSaver::check(const Request& asked) const
{
    const Request r = normalized(asked);
    Check c;
    if (!session->isOpen() || session->size() < 0) {
        c.refusal = tr("No volume with a size is open.");
        return c;
    }
    if (r.from < 0 || r.to <= r.from || r.to > session->size()) {
        c.refusal = tr("The range is not inside the volume.");
        return c;
    }
    if (r.target.isEmpty()) {
        c.refusal = tr("No file is named to save to.");
        return c;
    }
    const bool device = session->volumeIsDevice();
    if (onVolume(r.target, session->volumeDevice(), session->volumeInode(), device)
        || onVolume(r.target + QStringLiteral(".map"), session->volumeDevice(), session->volumeInode(), device)) {
        c.refusal = tr("%1 is on the volume being read: saving there could overwrite what is to be saved.").arg(r.target);
        return c;
    }
    const QFileInfo info(r.target);
    c.targetExists = info.exists();
    c.resumes = c.targetExists && QFileInfo::exists(r.target + QStringLiteral(".map"));
    c.toWrite = std::max<std::int64_t>(0, (r.to - r.from) - (c.resumes ? info.size() : 0));
    struct statvfs room {};
    if (::statvfs(local(info.absolutePath()).constData(), &room) == 0)
        c.freeBytes = static_cast<std::int64_t>(room.f_bavail) * static_cast<std::int64_t>(room.f_frsize);
    return c;
}

bool BlockSaver::start(const Request& asked, QString& reason)
{
    const Request r = normalized(asked);
    if (running()) {
        reason = tr("A save is under way.");
        return false;
    }
    const Check c = check(r);
    if (!c.refusal.isEmpty()) {
        reason = c.refusal;
        return false;
    }
    request = r;
    core::RescueMap::Origin origin;
    const QString canonical = QFileInfo(session->path()).canonicalFilePath();
    origin.source = core::RescueMap::escapeSource(local(canonical.isEmpty() ? session->path() : canonical).toStdString());
    origin.sourceSize = session->size();
    origin.from = r.from;
    origin.to = r.to;
    origin.sectorSize = session->sectorSize();
    map = core::RescueMap(session->size());
    if (c.resumes) {
        QFile mapFile(mapPath());
        if (!mapFile.open(QIODevice::ReadOnly)) {
            reason = tr("The map %1 cannot be read: %2").arg(mapPath(), mapFile.errorString());
            return false;
        }
        std::string why;
        const std::optional<core::RescueMap> found = core::RescueMap::parse(mapFile.readAll().toStdString(), session->size(), why);
        if (!found) {
            reason = tr("%1 is not a map of this volume: %2.").arg(mapPath(), QString::fromStdString(why));
            return false;
        }
        // The file's bytes are those of what its map is of: going on from a map of another
        // range, or of another volume, would leave them in the wrong places and call it done.
        const std::string other = found->mismatch(origin);
        if (!other.empty()) {
            reason = tr("%1 cannot be gone on from: %2. Save to another file.").arg(mapPath(), QString::fromStdString(other));
            return false;
        }
        map = *found;
    }
    map.setOrigin(origin);
    position = request.from;
    // A new save starts on an empty file; one that goes on keeps what its map says it holds.
    // Only a regular file is a target: one that is something else is said before it is opened,
    // and the open never waits (a FIFO without a reader would hold it, and the window, up).
    struct stat before {};
    if (::stat(local(request.target).constData(), &before) == 0 && !S_ISREG(before.st_mode)) {
        reason = tr("%1 is not a regular file.").arg(request.target);
        return false;
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (c.resumes ? 0 : O_TRUNC);
    fd = ::open(local(request.target).constData(), flags, 0644);
    if (fd < 0 && errno == ENXIO) {
        reason = tr("%1 is not a regular file.").arg(request.target);
        return false;
    }
    if (fd < 0) {
        reason = tr("%1 cannot be written: %2").arg(request.target, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat made {};
    if (::fstat(fd, &made) != 0 || !S_ISREG(made.st_mode)) {
        ::close(fd);
        fd = -1;
        reason = tr("%1 is not a regular file.").arg(request.target);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The file has the range's size from the start: what is not read yet reads as zeros.
    if (made.st_size < request.to - request.from && ::ftruncate(fd, request.to - request.from) != 0) {
        reason = tr("%1 cannot be made %2 bytes long: %3")
                     .arg(request.target)
                     .arg(request.to - request.from)
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        ::close(fd);
        fd = -1;
        return false;
    }
    writeError.clear();
    savedAtStart = map.bytesWith(core::RescueMap::Finished, request.from, request.to);
    if (!writeMap(false)) {
        reason = writeError;
        ::close(fd);
        fd = -1;
        return false;
    }
    session->startSave(map.pending(request.from, request.to), request.retries);
    clock.start();
    ticker.start(ProgressMs);
    mapTicker.start(MapMs);
    if (map.pending(request.from, request.to).empty())
        ended(0, false); // nothing left to read
    return true;
}

void BlockSaver::cancel()
{
    if (!running())
        return;
    session->cancelSave();
    stop(true, QString());
}

void BlockSaver::abandon(const QString& why)
{
    if (!running())
        return;
    session->cancelSave();
    stop(false, why);
}

BlockSaver::Progress BlockSaver::progress() const
{
    using M = core::RescueMap;
    Progress p;
    p.total = request.to - request.from;
    p.saved = map.bytesWith(M::Finished, request.from, request.to);
    p.unreadable = map.bytesWith(M::Bad, request.from, request.to);
    p.pending = p.total - p.saved - p.unreadable;
    const double seconds = clock.isValid() ? clock.elapsed() / 1000.0 : 0;
    if (seconds > 0.5)
        p.rate = static_cast<double>(p.saved - savedAtStart) / seconds;
    if (p.rate > 0)
        p.secondsLeft = static_cast<std::int64_t>(static_cast<double>(p.pending) / p.rate);
    return p;
}

void BlockSaver::data(std::int64_t pos, const std::vector<std::uint8_t>& bytes)
{
    if (!running())
        return;
    // Only what lies in the range is written, at its place in the file.
    const std::int64_t begin = std::max(pos, request.from);
    const std::int64_t end = std::min<std::int64_t>(pos + static_cast<std::int64_t>(bytes.size()), request.to);
    if (begin >= end)
        return;
    if (!writeAt(begin - request.from, bytes.data() + (begin - pos), static_cast<std::size_t>(end - begin))) {
        session->cancelSave();
        stop(false, writeError);
        return;
    }
    map.set(begin, end - begin, core::RescueMap::Finished);
    position = end;
}

void BlockSaver::marked(const core::RescueMap::Area& area)
{
    if (!running())
        return;
    const std::int64_t begin = std::max(area.pos, request.from);
    const std::int64_t end = std::min(area.end(), request.to);
    if (begin >= end)
        return;
    if (area.status == core::RescueMap::Bad) {
        // The fill pattern over the bad bytes, repeated from the start of the file, so that a
        // later look tells them from data.
        std::vector<std::uint8_t> fill(static_cast<std::size_t>(end - begin));
        for (std::size_t i = 0; i < fill.size(); ++i)
            fill[i] = request.fill[static_cast<std::size_t>(begin - request.from + static_cast<std::int64_t>(i)) % request.fill.size()];
        if (!writeAt(begin - request.from, fill.data(), fill.size())) {
            session->cancelSave();
            stop(false, writeError);
            return;
        }
    }
    map.set(begin, end - begin, area.status);
    position = end;
}

void BlockSaver::ended(int error, bool cancelled)
{
    if (!running())
        return;
    QString why;
    if (error == EPIPE)
        why = tr("the volume's reader stopped");
    else if (error != 0)
        why = QString::fromLocal8Bit(std::strerror(error));
    stop(cancelled, why);
}

bool BlockSaver::writeAt(std::int64_t offset, const std::uint8_t* bytes, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            writeError = tr("%1 cannot be written: %2").arg(request.target, QString::fromLocal8Bit(std::strerror(n < 0 ? errno : ENOSPC)));
            return false;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool BlockSaver::writeMap(bool finishedNow)
{
    // Written beside and renamed over the map, so that a map on disk is always whole; a part
    // that could not be written whole (a full disk) is removed, not left behind.
    const QString path = mapPath();
    const QByteArray part = local(path + QStringLiteral(".part"));
    const std::string text = map.format(position, finishedNow, 1);
    const int out = ::open(part.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0644);
    int error = out < 0 ? errno : 0;
    for (std::size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t n = ::write(out, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            error = n < 0 ? errno : ENOSPC;
        else
            done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(out) != 0)
        error = errno;
    if (out >= 0 && ::close(out) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(part.constData(), local(path).constData()) != 0)
        error = errno;
    if (error != 0) {
        writeError = tr("The map %1 cannot be written: %2").arg(path, QString::fromLocal8Bit(std::strerror(error)));
        if (out >= 0)
            ::unlink(part.constData());
        return false;
    }
    return true;
}

void BlockSaver::stop(bool cancelled, const QString& error)
{
    ticker.stop();
    mapTicker.stop();
    // Done when every byte was tried to the end: saved, or bad after every way of reading it.
    using M = core::RescueMap;
    const bool done = !cancelled && error.isEmpty()
                      && map.bytesWith(M::NonTried, request.from, request.to) + map.bytesWith(M::NonTrimmed, request.from, request.to)
                                 + map.bytesWith(M::NonScraped, request.from, request.to)
                             == 0;
    QString why = error;
    if (::fsync(fd) != 0 && why.isEmpty())
        why = tr("%1 cannot be written: %2").arg(request.target, QString::fromLocal8Bit(std::strerror(errno)));
    ::close(fd);
    fd = -1;
    if (!writeMap(done) && why.isEmpty())
        why = writeError;
    emit progressed();
    emit finished(cancelled, why);
}

} // namespace volume

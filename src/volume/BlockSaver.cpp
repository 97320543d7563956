#include "volume/BlockSaver.h"

#include "protocol/Messages.h"
#include "volume/HashReport.h"
#include "volume/SaveWriter.h"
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
    connect(session, &Session::saveMarked, this, &BlockSaver::marked);
    connect(session, &Session::saveFinished, this, &BlockSaver::ended);
    connect(&ticker, &QTimer::timeout, this, &BlockSaver::progressed);
    connect(&mapTicker, &QTimer::timeout, this, &BlockSaver::writeMapLater);
}

BlockSaver::~BlockSaver()
{
    if (running())
        stop(true, QString(), true);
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
            reason = tr("%1 cannot be resumed: %2. Save to another file.").arg(mapPath(), QString::fromStdString(other));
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
    int fd = ::open(local(request.target).constData(), flags, 0644);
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
    // The map is there before anything is read: a map that cannot be written stops the save
    // before it starts.
    if (const int error = SaveWriter::writeMapFile(local(mapPath()).toStdString(), mapText(false)); error != 0) {
        reason = tr("The map %1 cannot be written: %2").arg(mapPath(), QString::fromLocal8Bit(std::strerror(error)));
        ::close(fd);
        return false;
    }
    stopping = closed = finalMapAsked = false;
    received = written = 0;
    stopError.clear();
    writer = std::make_unique<SaveWriter>(fd, [this] { QMetaObject::invokeMethod(this, &BlockSaver::takeDone, Qt::QueuedConnection); });
    // A new file's digest is taken as the reader reads; one of an earlier file there is no
    // longer of what the file holds.
    sourceDigest.clear();
    note.clear();
    completed = false;
    if (!c.resumes)
        QFile::remove(digestPath());
    SaveHash hash;
    hash.hashFrom = request.from;
    hash.hashTo = request.to;
    hash.fill = request.fill;
    session->startSave(map.pending(request.from, request.to), request.retries, hash);
    clock.start();
    ticker.start(ProgressMs);
    mapTicker.start(MapMs);
    if (map.pending(request.from, request.to).empty())
        ended(0, false); // nothing left to read
    return true;
}

void BlockSaver::cancel()
{
    if (!running() || stopping)
        return;
    session->cancelSave();
    // Said at once, as the user asked: what is queued (at most what the reader may send
    // ahead) is written first, and the map then matches the file.
    stop(true, QString(), true);
}

void BlockSaver::abandon(const QString& why)
{
    if (!running())
        return;
    if (!stopping)
        session->cancelSave();
    // The session closes right after: the file and the map are finished now.
    stop(false, why, true);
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

void BlockSaver::take(std::int64_t pos, std::shared_ptr<const std::vector<std::uint8_t>> read)
{
    const std::vector<std::uint8_t>& bytes = *read;
    if (!running() || stopping)
        return;
    // Only what lies in the range is written, at its place in the file; the map says it is
    // saved once it is.
    const std::int64_t begin = std::max(pos, request.from);
    const std::int64_t end = std::min<std::int64_t>(pos + static_cast<std::int64_t>(bytes.size()), request.to);
    // A reader sends no more than it is let (SaveWritten): one that sends more is not trusted
    // with the save, and what waits to be written stays small.
    received += static_cast<std::int64_t>(bytes.size());
    if (received - written > protocol::MaxSaveAhead + static_cast<std::int64_t>(protocol::MaxSaveChunk)) {
        session->cancelSave();
        stop(false, tr("the volume's reader sent more than it was let"));
        return;
    }
    SaveWriter::Job job;
    job.received = static_cast<std::int64_t>(bytes.size());
    if (begin >= end) {
        writer->push(std::move(job)); // nothing to write: only told as written, in its turn
        return;
    }
    job.offset = begin - request.from;
    job.buffer = std::move(read);
    job.start = static_cast<std::size_t>(begin - pos);
    job.length = static_cast<std::size_t>(end - begin);
    job.area = core::RescueMap::Area{begin, end - begin, core::RescueMap::Finished};
    writer->push(std::move(job));
}

void BlockSaver::marked(const core::RescueMap::Area& area)
{
    if (!running() || stopping)
        return;
    const std::int64_t begin = std::max(area.pos, request.from);
    const std::int64_t end = std::min(area.end(), request.to);
    if (begin >= end)
        return;
    SaveWriter::Job job;
    job.area = core::RescueMap::Area{begin, end - begin, area.status};
    if (area.status == core::RescueMap::Bad) {
        // The fill pattern over the bad bytes, repeated from the start of the file, so that a
        // later look tells them from data.
        job.offset = begin - request.from;
        auto fill = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(end - begin));
        for (std::size_t i = 0; i < fill->size(); ++i)
            (*fill)[i] = request.fill[static_cast<std::size_t>(begin - request.from + static_cast<std::int64_t>(i)) % request.fill.size()];
        job.length = fill->size();
        job.buffer = std::move(fill);
    }
    // Kept in order with the data, so that the map changes as the reader told it.
    writer->push(std::move(job));
}

void BlockSaver::ended(int error, bool cancelled, const QByteArray& sha256)
{
    if (!running() || stopping)
        return;
    sourceDigest = sha256;
    QString why;
    if (error == EPIPE)
        why = tr("the volume's reader stopped");
    else if (error != 0)
        why = QString::fromLocal8Bit(std::strerror(error));
    stop(cancelled, why);
}

std::string BlockSaver::mapText(bool finishedNow) const { return map.format(position, finishedNow, 1); }

void BlockSaver::writeMapLater()
{
    if (!running() || stopping)
        return;
    SaveWriter::Job job;
    job.kind = SaveWriter::Job::Kind::Map;
    job.path = local(mapPath()).toStdString();
    job.text = mapText(false);
    writer->push(std::move(job));
}

void BlockSaver::takeDone()
{
    if (!writer)
        return;
    const std::int64_t writtenBefore = written;
    for (const SaveWriter::Done& done : writer->done()) {
        if (done.error == 0)
            written += done.received;
        if (done.error != 0 && writeError.isEmpty()) {
            const QString reason = QString::fromLocal8Bit(std::strerror(done.error));
            writeError = done.kind == SaveWriter::Job::Kind::Map
                             ? tr("The map %1 cannot be written: %2").arg(mapPath(), reason)
                             : tr("%1 cannot be written: %2").arg(request.target, reason);
        }
        if (done.kind == SaveWriter::Job::Kind::Write && done.error == 0 && done.area) {
            map.set(done.area->pos, done.area->size, done.area->status);
            position = done.area->end();
        }
        if (done.kind == SaveWriter::Job::Kind::Close)
            closed = true;
        if (done.kind == SaveWriter::Job::Kind::Map && finalMapAsked) {
            finish();
            return;
        }
    }
    // A write that failed ends the save: what is not written is not called saved.
    if (!writeError.isEmpty() && !stopping) {
        session->cancelSave();
        stop(false, writeError);
        return;
    }
    // The reader reads on as far as what is written lets it.
    if (written != writtenBefore && !stopping)
        session->saveWritten(written);
    if (stopping && closed && !finalMapAsked) {
        // Every byte is where it belongs and on the disk: the map says so for the last time.
        using M = core::RescueMap;
        const bool done = !stoppedCancelled && stopError.isEmpty() && writeError.isEmpty()
                          && map.bytesWith(M::NonTried, request.from, request.to) + map.bytesWith(M::NonTrimmed, request.from, request.to)
                                     + map.bytesWith(M::NonScraped, request.from, request.to)
                                 == 0;
        finalMapAsked = true;
        completed = done;
        SaveWriter::Job job;
        job.kind = SaveWriter::Job::Kind::Map;
        job.path = local(mapPath()).toStdString();
        job.text = mapText(done);
        writer->push(std::move(job));
    }
}

void BlockSaver::stop(bool cancelled, const QString& error, bool wait)
{
    ticker.stop();
    mapTicker.stop();
    if (!stopping) {
        stopping = true;
        stoppedCancelled = cancelled;
        stopError = error;
        SaveWriter::Job close;
        close.kind = SaveWriter::Job::Kind::Close;
        writer->push(std::move(close));
    }
    if (!wait)
        return;
    // Now: what is queued is written, the file closed, the final map written.
    while (writer) {
        writer->waitIdle();
        takeDone();
    }
}

void BlockSaver::writeDigest()
{
    if (sourceDigest.size() != 32) {
        if (!QFileInfo::exists(digestPath()))
            note = tr("No %1 was written: the range was not read whole and in order in one run (a sector failed, or the "
                      "save went on from its map); File ▸ Hash blocks hashes the volume or the saved file.")
                       .arg(QFileInfo(digestPath()).fileName());
        return;
    }
    protocol::HashOutcome digest;
    digest.sha256.assign(sourceDigest.begin(), sourceDigest.end());
    // Named as it lies beside it, so that `sha256sum -c` in its folder finds it.
    const QString line = sumLines(digest, QFileInfo(request.target).fileName()).constFirst() + QLatin1Char('\n');
    if (const int error = SaveWriter::writeMapFile(local(digestPath()).toStdString(), line.toStdString()); error != 0)
        note = tr("%1 cannot be written: %2").arg(digestPath(), QString::fromLocal8Bit(std::strerror(error)));
    else
        note = tr("The SHA-256 of what was read is in %1 (sha256sum -c checks the file against it).").arg(digestPath());
}

void BlockSaver::finish()
{
    writer.reset();
    if (completed && !stoppedCancelled && stopError.isEmpty() && writeError.isEmpty())
        writeDigest();
    QString why = stopError;
    if (why.isEmpty())
        why = writeError;
    emit progressed();
    emit finished(stoppedCancelled, why);
}

} // namespace volume

#include "volume/Volume.h"

#include "volume/OpenFailure.h"
#include "volume/ReaderClient.h"

#include <QFile>

#include <sys/stat.h>
#include <cerrno>
#include <string>
#include <unistd.h>

namespace volume {

namespace {

QString errorDetail(int error) { return QStringLiteral("error %1").arg(error); }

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
    const std::string name = QFile::encodeName(path).toStdString();
    const platform::FileHandle fd = platform::openExisting(name, access);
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

} // namespace volume

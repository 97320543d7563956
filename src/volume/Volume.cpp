#include "volume/Volume.h"

#include "core/Log.h"
#include "volume/OpenFailure.h"

#include <QFile>

#include <cerrno>
#include <string>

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
    close();
    openedPath = path;
    access = readWrite ? platform::FileAccess::ReadWrite : platform::FileAccess::Read;
    const std::string name = QFile::encodeName(path).toStdString();
    const platform::FileHandle fd = platform::openExisting(name, access);
    if (fd != platform::InvalidHandle) {
        adopt(fd);
        return;
    }
    const int error = platform::lastError();
    // A disk this user may not open: the desktop's way is to ask udisks2, which asks polkit
    // (and the user, for a password). The answer comes later; the window stays usable.
    if ((error == EACCES || error == EPERM) && platform::isBlockDevice(name)) {
        udisks.open(path, readWrite);
        return;
    }
    emit refused(QString::fromStdString(openfailure::reasonForError(error)), errorDetail(error));
}

void Volume::close()
{
    udisks.cancel(); // an answer still on its way for an earlier path no longer counts
    handle.reset();  // readers still under way keep the descriptor until they return
}

std::int64_t Volume::currentSize() const
{
    std::int64_t bytes = -1;
    if (!handle) {
        errno = EBADF;
        return -1;
    }
    return platform::volumeSize(handle->descriptor(), bytes) ? bytes : -1;
}

void Volume::adopt(platform::FileHandle fd)
{
    handle = std::make_shared<VolumeHandle>(fd);
    if (handle->directError() != 0)
        CSingleton<CLog>::Instance()->Write("Reading %s through the page cache: direct reads are refused (error %d)",
                                            QFile::encodeName(openedPath).constData(), handle->directError());
    emit opened(currentSize());
}

void Volume::udisksOpened(int fd)
{
    const platform::FileHandle adopted = platform::adoptDescriptor(fd, access);
    if (adopted == platform::InvalidHandle) {
        const int error = platform::lastError();
        emit refused(QString::fromStdString(openfailure::reasonForError(error)), errorDetail(error));
        return;
    }
    adopt(adopted);
}

void Volume::udisksRefused(const QString& errorName, const QString& message)
{
    emit refused(QString::fromStdString(openfailure::reasonForRefusal(errorName.toStdString())),
                 errorName + (message.isEmpty() ? QString() : QStringLiteral(": ") + message));
}

} // namespace volume

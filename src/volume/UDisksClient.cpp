/*
 * Opens a block device through udisks2 with two chained D-Bus calls: ResolveDevice turns the path
 * into an object path, then OpenDevice on that object answers with a descriptor. Each open() takes
 * a fresh number from `current`, and the reply handlers compare theirs with it, so an outdated
 * answer emits nothing. A request that stays current ends in one signal, opened() or refused().
 */
#include "volume/UDisksClient.h"

#include "volume/OpenFailure.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

const QString Service = QStringLiteral("org.freedesktop.UDisks2");
// Finding the device is quick; the open waits for the user to answer the password dialog.
constexpr int ResolveTimeoutMs = 25000;
// 1,800,000 ms. When it runs out, the reply is an error and the request ends in refused().
constexpr int AuthorizationTimeoutMs = 30 * 60 * 1000;

} // namespace

// Withdraws nothing from the bus: the calls run on, and their handlers find their number outdated.
void UDisksClient::cancel() { ++current; }

void UDisksClient::open(const QString& path, bool readWrite)
{
    const std::uint64_t request = ++current;
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        const QString message = bus.lastError().message();
        // Told from the event loop, so the caller does not get refused() while still inside
        // open(). A cancel() or newer open() before then silences it.
        QTimer::singleShot(0, this, [this, request, message] {
            if (request != current)
                return;
            emit refused(QString::fromLatin1(openfailure::NoSystemBus), message);
        });
        return;
    }

    // The block object's path comes from udisks2 itself: names are escaped in ways that are
    // not ours to rebuild.
    QDBusMessage resolve = QDBusMessage::createMethodCall(
        Service, QStringLiteral("/org/freedesktop/UDisks2/Manager"),
        QStringLiteral("org.freedesktop.UDisks2.Manager"), QStringLiteral("ResolveDevice"));
    resolve << QVariantMap{{QStringLiteral("path"), path}} << QVariantMap();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(resolve, ResolveTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, request, readWrite] {
        // The watcher is the sender of the signal being handled, so it may only be deleted later.
        watcher->deleteLater();
        if (request != current)
            return;
        const QDBusPendingReply<QList<QDBusObjectPath>> reply = *watcher;
        if (reply.isError()) {
            emit refused(reply.error().name(), reply.error().message());
        } else if (reply.value().isEmpty()) {
            emit refused(QString::fromLatin1(openfailure::UnknownDevice), QString());
        } else {
            // Should several objects match, the first is taken. The request number goes along, so
            // that a cancel() between the two calls still counts.
            openDevice(request, reply.value().first().path(), readWrite);
        }
    });
}

void UDisksClient::openDevice(std::uint64_t request, const QString& objectPath, bool readWrite)
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        Service, objectPath, QStringLiteral("org.freedesktop.UDisks2.Block"), QStringLiteral("OpenDevice"));
    // No O_EXCL: it fails on a mounted volume. The lock is taken on the descriptor instead.
    call << (readWrite ? QStringLiteral("rw") : QStringLiteral("r"))
         << QVariantMap{{QStringLiteral("flags"), int(O_CLOEXEC)}};
    call.setInteractiveAuthorizationAllowed(true); // polkit's agent may ask for a password
    QDBusConnection bus = QDBusConnection::systemBus();
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call, AuthorizationTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, watcher, request] {
        watcher->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *watcher;
        // Stays -1 on an error reply, an invalid descriptor or a failed duplication. The reply
        // closes its own descriptor when it is destroyed; the duplicate outlives it.
        int fd = -1;
        if (!reply.isError() && reply.value().isValid())
            fd = ::fcntl(reply.value().fileDescriptor(), F_DUPFD_CLOEXEC, 0); // ours to keep
        if (request != current) { // dropped meanwhile
            // No receiver will own the duplicate, so it would leak if left open.
            if (fd >= 0)
                ::close(fd);
            return;
        }
        // Tested before `fd`, which is -1 here too, so that udisks2's own error name reaches the
        // receiver.
        if (reply.isError())
            emit refused(reply.error().name(), reply.error().message());
        else if (fd < 0)
            emit refused(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                         QStringLiteral("no usable descriptor in the answer"));
        else
            emit opened(fd);
    });
}

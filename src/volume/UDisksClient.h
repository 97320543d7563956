#pragma once

#include <QObject>
#include <QString>

#include <cstdint>

// Asks udisks2, over the system D-Bus, to open a block device that this user may not open
// directly. udisks2 asks polkit, whose authentication agent may ask the user for a password;
// the answer is an open file descriptor. Every call is asynchronous: the window stays
// responsive while the password dialog is open, for as long as the user takes.
class UDisksClient : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Asks for the device at `path` (a device node or a link to one), for reading only or for
    // reading and writing. One request at a time: a new one, or cancel(), drops the earlier
    // one, and a descriptor that still arrives for it is closed.
    void open(const QString& path, bool readWrite);
    void cancel();

signals:
    // The device is open; the receiver owns `fd` (close-on-exec).
    void opened(int fd);
    // It is not, for the reason that the D-Bus error `errorName` gives (see OpenFailure.h).
    void refused(const QString& errorName, const QString& message);

private:
    void openDevice(std::uint64_t request, const QString& objectPath, bool readWrite);

    std::uint64_t current = 0; // the request whose answer counts
};

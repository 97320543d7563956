/*
 * Words the reason for a failed open, from a system error number or a D-Bus error name: first the
 * cases that have a sentence of their own, then a general one that carries the system's text or
 * the name, so that an unknown error is still told.
 */
#include "volume/OpenFailure.h"

#include <cerrno>
#include <cstring>
#include <string_view>

namespace openfailure {

std::string reasonForError(int error)
{
    if (error == EBUSY) // the exclusive lock: another program has the path open
        return "Busy: another program holds it open.";
    if (error == 0)
        return "The reason is unknown.";
    // strerror() gives no full stop: ENOENT becomes "No such file or directory."
    return std::string(std::strerror(error)) + ".";
}

std::string reasonForRefusal(const std::string& errorName)
{
    struct Known {
        std::string_view name;
        const char* reason;
    };
    static constexpr Known known[] = {
        {"org.freedesktop.UDisks2.Error.NotAuthorizedDismissed",
         "Not authorized: the password dialog was dismissed."},
        {"org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
         "Not authorized: a password would allow it, but no authentication agent is there to ask for it."},
        {"org.freedesktop.UDisks2.Error.NotAuthorized", "Not authorized to open this device."},
        {"org.freedesktop.DBus.Error.ServiceUnknown", "udisks2 is not available to ask for access."},
        {"org.freedesktop.DBus.Error.NameHasNoOwner", "udisks2 is not available to ask for access."},
        {"org.freedesktop.DBus.Error.NoServer", "udisks2 is not available to ask for access."},
        {"org.freedesktop.DBus.Error.NoReply", "udisks2 did not answer in time."},
        {"org.freedesktop.DBus.Error.Timeout", "udisks2 did not answer in time."},
        {"org.freedesktop.DBus.Error.AccessDenied", "The system bus refused to pass the request on."},
        {NoSystemBus, "udisks2 is not available to ask for access: there is no system bus."},
        {UnknownDevice, "udisks2 does not know this device."},
    };
    // Whole names are compared, so NotAuthorized does not catch the longer names that begin with
    // it, whatever the order.
    for (const Known& entry : known)
        if (entry.name == errorName)
            return entry.reason;
    // D-Bus has a family of Spawn errors for services that could not be started; rfind() from
    // position 0 matches only at the start of the name.
    if (errorName.rfind("org.freedesktop.DBus.Error.Spawn", 0) == 0)
        return "udisks2 is not available to ask for access.";
    return "udisks2 refused to open it (" + errorName + ").";
}

} // namespace openfailure

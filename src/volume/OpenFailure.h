#pragma once

#include <string>

// Why a volume did not open, in plain words: the second line of the "Could not open volume"
// warning and the log line that records it.
namespace openfailure {

// The reason for a system error number from opening a path (open(2) and the checks after it).
std::string reasonForError(int error);

// The reason for a refusal by udisks2 or polkit, from its D-Bus error name (for example
// "org.freedesktop.UDisks2.Error.NotAuthorizedDismissed"), or from one of the names below.
std::string reasonForRefusal(const std::string& errorName);

// Names for refusals that never reached udisks2.
inline constexpr char NoSystemBus[] = "org.example.morvane.Error.NoSystemBus";
inline constexpr char UnknownDevice[] = "org.example.morvane.Error.UnknownDevice";

} // namespace openfailure

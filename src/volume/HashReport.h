#pragma once

#include "protocol/Hash.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

namespace volume {

// A digest in lower-case hex, as the sum tools print it.
QString hexText(const std::vector<std::uint8_t>& digest);

// The lines md5sum, sha1sum and sha256sum print for the digests of `outcome` made of a file
// called `name` ("HASH  NAME"), MD5 first; a name with a backslash or a line break is escaped
// as they escape it.
QStringList sumLines(const protocol::HashOutcome& outcome, const QString& name);

// What an image's own record of its disk says of the digests made of all of it.
struct Verification {
    enum class Result { NotStored, Matches, Differs };
    Result result = Result::NotStored;
    QString text; // said to the user: which digest, and both values where they differ
};
// Only digests both made and stored are compared; a chunk whose checksum failed fails the
// verification whatever the digests say.
Verification verifyStored(const protocol::HashOutcome& outcome);

} // namespace volume

#pragma once

#include "protocol/Messages.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <string>

namespace volume {

// What a disk is known by, whatever path it opens under today, so that what the user notes of
// it comes back with it and never shows on another disk at the same path.
struct DiskIdentity {
    QString key;     // what tells it (its store's name is a digest of it)
    QString words;   // the same for the user: "WWN 0x5000c500a1b2c3d4", "GPT disk 4F2A…, 64 MiB"
    QString gptGuid; // the disk GUID its GPT gives it, if any: a clone has the same
    std::int64_t size = -1;
};

// What is known of an open volume to tell it by.
struct IdentityFacts {
    QString path;          // as opened
    QString canonicalPath; // of a file, with the links resolved
    bool device = false;   // a block device
    bool network = false;  // a disk on a server (nbd://…)
    std::int64_t size = -1;
    std::string wwn, model, serial; // what udev knows of a device
    QString backingFile;            // a loop device's file, and where in it it begins
    std::uint64_t backingOffset = 0;
    std::optional<protocol::FingerprintTaken> print;
};

// A block device is known by its WWN, else its model and serial number; a loop device as the
// file it reads is (by that file's path, the size and a digest of the first and last MiB), so
// that a clone attached as a loop device is told apart as a copied file is, and an image has
// the same bookmarks as a file and as a loop device; any other by its GPT disk GUID, else its
// MBR disk signature, with its size, else by its first and last MiB. A file or an image by its
// canonical path, its size and a digest of its first and last MiB; a disk on a server by its
// URI and size. Nothing while the fingerprint it
// needs is not there, or when the volume cannot be told at all (no size, edges unreadable).
std::optional<DiskIdentity> identify(const IdentityFacts& facts);
// Whether identify() needs the reader's fingerprint of the volume.
bool needsFingerprint(const IdentityFacts& facts);
// The GUID as sgdisk prints it ("4F2A…-…"), from its bytes as a GPT stores them.
QString guidText(const std::vector<std::uint8_t>& stored);

} // namespace volume

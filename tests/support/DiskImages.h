#pragma once

#include <QString>
#include <QStringList>

// Disk images made by the real tools (sgdisk, sfdisk, mkfs.*), for the tests of what lies where.
// Each returns an empty string on success, or why the image could not be made (a tool missing).
namespace diskimages {

// Runs `program` with `arguments`; empty on success, else what went wrong.
QString run(const QString& program, const QStringList& arguments, QByteArray* output = nullptr);

// 64 MiB, GPT (sgdisk): partition 1 "alpha" (Linux filesystem) at sector 2048, 16 MiB, with
// ext4 "ALPHA"; partition 2 "beta" (Microsoft basic data) right after it with vfat "BETA";
// partition 3 "gamma" (Microsoft basic data) after that with ntfs "GAMMA".
QString makeGpt(const QString& path);
// 64 MiB, MBR (sfdisk): partition 1 (Linux) at 2048, 16384 sectors; an extended partition at
// 20480 holding logical partition 5 (Linux, at 22528, 16384 sectors) with vfat "BETA" and
// logical partition 6 (W95 FAT32 LBA, at 40960, 16384 sectors).
QString makeMbr(const QString& path);
// 8 MiB exFAT "DELTA" on the whole image, no table.
QString makeExfat(const QString& path);
// 16 MiB, GPT: partition 1 "small" (Linux filesystem) at sector 2048, 10 MiB, holding an ext4
// file system "SMALL" of only 8 MiB: the partition's last 2 MiB are no file system's.
QString makeSmallExt4(const QString& path);
// Makes a file system with `mkfs` in a file of its own, `size` bytes, then copies it into the
// image at `sector` (512-byte sectors).
QString fileSystemAt(const QString& image, qint64 sector, qint64 size, const QString& mkfs, QStringList arguments);

} // namespace diskimages

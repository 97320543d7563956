/*
 * Turns what is known of a volume into a key, a text for the user and its GPT GUID. identify()
 * tries the sources from the strongest to the weakest and takes the first that is there.
 * needsFingerprint() repeats its first conditions, so the two must change together. The key names
 * the store of the user's notes, so a change to the form of a key cuts existing notes off.
 */
#include "volume/DiskIdentity.h"

#include "core/BlockMath.h"

#include <QByteArray>
#include <QObject>

namespace volume {

namespace {

QString hex(const std::vector<std::uint8_t>& bytes)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size())).toHex());
}

QString sizeWords(std::int64_t size) { return QString::fromStdString(blockmath::sizeText(size, false, blockmath::Decimals::Always)); }

} // namespace

// Stored bytes 00, 01, 02 up to 0F come out as 03020100-0504-0706-0809-0A0B0C0D0E0F. Another
// length than 16 gives an empty text, which identify() takes as no GPT.
QString guidText(const std::vector<std::uint8_t>& g)
{
    if (g.size() != 16)
        return QString();
    // The first three fields are little-endian, the rest as they stand.
    const std::vector<std::uint8_t> ordered = {g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6],
                                               g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]};
    const QString h = hex(ordered).toUpper();
    return h.mid(0, 8) + QLatin1Char('-') + h.mid(8, 4) + QLatin1Char('-') + h.mid(12, 4) + QLatin1Char('-') + h.mid(16, 4)
           + QLatin1Char('-') + h.mid(20);
}

bool needsFingerprint(const IdentityFacts& f)
{
    if (f.network)
        return false;
    if (f.device && (!f.wwn.empty() || (!f.model.empty() && !f.serial.empty())))
        return false;
    return true;
}

std::optional<DiskIdentity> identify(const IdentityFacts& f)
{
    DiskIdentity id;
    id.size = f.size;
    // A negative size means it is not known, and no identity is given then, not even by WWN.
    if (f.size < 0)
        return std::nullopt;
    const QString size = QString::number(f.size);
    if (f.network) {
        id.key = QStringLiteral("nbd:%1:%2").arg(f.path, size);
        id.words = QObject::tr("%1, %2").arg(f.path, sizeWords(f.size));
        return id;
    }
    if (f.device && !f.wwn.empty()) {
        id.key = QStringLiteral("wwn:%1").arg(QString::fromStdString(f.wwn));
        id.words = QObject::tr("WWN %1").arg(QString::fromStdString(f.wwn));
    } else if (f.device && !f.model.empty() && !f.serial.empty()) {
        id.key = QStringLiteral("serial:%1:%2").arg(QString::fromStdString(f.model), QString::fromStdString(f.serial));
        id.words = QObject::tr("%1, serial number %2").arg(QString::fromStdString(f.model), QString::fromStdString(f.serial));
    }
    // A WWN or serial number is enough without the fingerprint, though the GPT GUID is then left
    // empty; the rest has to wait for it.
    if (!f.print)
        return id.key.isEmpty() ? std::nullopt : std::optional<DiskIdentity>(id);
    // Filled in before the return below, so that a disk known by its WWN also carries its GUID.
    id.gptGuid = guidText(f.print->gptGuid);
    if (!id.key.isEmpty())
        return id;
    if (f.device && !f.backingFile.isEmpty() && !f.print->edges.empty()) {
        const QString offset = QString::number(f.backingOffset);
        const QString file = f.backingOffset == 0 ? f.backingFile : f.backingFile + QLatin1Char('@') + offset;
        // This must keep the form of the file key at the end, or an image and its loop device
        // would part. An offset of 0 is therefore left out, while 1048576 turns the path into
        // path@1048576. The texts go into one arg() call, so a %2 within a path is not replaced.
        id.key = QStringLiteral("file:%1:%2:%3").arg(file, size, hex(f.print->edges));
        id.words = f.backingOffset == 0 ? QObject::tr("%1, %2").arg(f.backingFile, sizeWords(f.size))
                                        : QObject::tr("%1 from byte %2, %3").arg(f.backingFile, offset, sizeWords(f.size));
        return id;
    }
    if (f.device) {
        if (!id.gptGuid.isEmpty()) {
            id.key = QStringLiteral("gpt:%1:%2").arg(id.gptGuid, size);
            // A signature of 0 counts as none. Others are padded to eight hex digits, so 0x1234 is
            // written 00001234.
            id.words = QObject::tr("GPT disk %1, %2").arg(id.gptGuid, sizeWords(f.size));
        } else if (f.print->hasMbrSignature && f.print->mbrSignature != 0) {
            const QString signature = QStringLiteral("%1").arg(f.print->mbrSignature, 8, 16, QLatin1Char('0'));
            id.key = QStringLiteral("mbr:%1:%2").arg(signature, size);
            id.words = QObject::tr("MBR disk 0x%1, %2").arg(signature, sizeWords(f.size));
        } else if (!f.print->edges.empty()) {
            id.key = QStringLiteral("content:%1:%2").arg(hex(f.print->edges), size);
            id.words = QObject::tr("a device of %1 by its first and last MiB").arg(sizeWords(f.size));
        } else {
            return std::nullopt;
        }
        return id;
    }
    if (f.print->edges.empty())
        return std::nullopt;
    // The path as opened stands in when no canonical one is known.
    const QString path = f.canonicalPath.isEmpty() ? f.path : f.canonicalPath;
    id.key = QStringLiteral("file:%1:%2:%3").arg(path, size, hex(f.print->edges));
    id.words = QObject::tr("%1, %2").arg(path, sizeWords(f.size));
    return id;
}

} // namespace volume

/*
 * Turns the digests of a hashing outcome into text: checksum lines for a named file, and a verdict
 * on whether they agree with the digests the image stores. Both go through hexText, so a digest
 * reads the same in each. An empty digest stands for one that was not made or not stored, and is
 * passed over.
 */
#include "volume/HashReport.h"

#include <QObject>

namespace volume {

QString hexText(const std::vector<std::uint8_t>& digest)
{
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest.data()), static_cast<qsizetype>(digest.size())).toHex());
}

QStringList sumLines(const protocol::HashOutcome& outcome, const QString& name)
{
    QString shown = name;
    QString escape;
    // Backslashes are doubled before line breaks become \n, or the backslash of that \n would be
    // doubled too. The escape mark goes at the start of the line, before the digest, and tells a
    // checking tool to undo this.
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char('\n'))) {
        shown.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\n'), QStringLiteral("\\n"));
        escape = QStringLiteral("\\");
    }
    QStringList lines;
    for (const auto* digest : {&outcome.md5, &outcome.sha1, &outcome.sha256})
        if (!digest->empty())
            lines << escape + hexText(*digest) + QStringLiteral("  ") + shown;
    return lines;
}

Verification verifyStored(const protocol::HashOutcome& outcome)
{
    Verification v;
    QStringList matched;
    QStringList differed;
    const struct {
        const char* name;
        const std::vector<std::uint8_t>& made;
        const std::vector<std::uint8_t>& stored;
    } pairs[] = {{"MD5", outcome.md5, outcome.stored.md5}, {"SHA-1", outcome.sha1, outcome.stored.sha1}};
    for (const auto& pair : pairs) {
        // A digest missing on either side proves nothing, so it counts neither as matched nor as
        // differed.
        if (pair.made.empty() || pair.stored.empty())
            continue;
        if (pair.made == pair.stored)
            matched << QObject::tr("%1 %2").arg(QLatin1String(pair.name), hexText(pair.made));
        else
            differed << QObject::tr("%1: the image records %2, its data hashes to %3")
                            .arg(QLatin1String(pair.name), hexText(pair.stored), hexText(pair.made));
    }
    const QString checksums = outcome.checksumBlocks == 1  ? QObject::tr(" 1 block failed the image's own checksums.")
                              : outcome.checksumBlocks > 1 ? QObject::tr(" %1 blocks failed the image's own checksums.").arg(outcome.checksumBlocks)
                                                           : QString();
    // With no pair to compare, failed block checksums alone still make the result Differs; without
    // them it keeps its default, NotStored.
    if (matched.isEmpty() && differed.isEmpty()) {
        if (outcome.checksumBlocks > 0) {
            v.result = Verification::Result::Differs;
            v.text = QObject::tr("Verification failed:") + checksums;
        } else {
            v.text = QObject::tr("The image records no hash that was made here to verify it against.");
        }
        return v;
    }
    if (differed.isEmpty() && outcome.checksumBlocks == 0) {
        v.result = Verification::Result::Matches;
        v.text = QObject::tr("Verified: the hash the image records matches its data (%1).").arg(matched.join(QStringLiteral(", ")));
        return v;
    }
    // Reached when a digest differs or a block failed its checksum, so matching digests can still
    // end here; those that matched are not named in the text.
    v.result = Verification::Result::Differs;
    v.text = QObject::tr("Verification failed: ") + (differed.isEmpty() ? QString() : differed.join(QStringLiteral("; ")) + QLatin1Char('.'))
             + checksums;
    return v;
}

} // namespace volume

/*
 * Writes the result of a comparison as text in two forms: a list in the manner of `cmp -l`, and a
 * CSV table. Both go through the differing runs first, then what follows from unequal lengths,
 * then the stretches that could not be compared. They count differently: the list gives a line for
 * each differing byte with offsets from 1, the table a row for each run with offsets from 0 and
 * both ends included.
 */
#include "volume/CompareReport.h"

#include "core/BlockMath.h"
#include "volume/Csv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace volume {

QByteArray cmpList(const CompareReport& report)
{
    QByteArray text;
    const std::int64_t common = report.commonLength();
    // Counts the decimal digits of the common length, so that the offsets line up: 1234 is divided
    // to 123, 12, 1 and 0, giving a width of 4. A length of 0 keeps the width at 1.
    int width = 1;
    for (std::int64_t rest = common; rest /= 10;)
        ++width;
    char line[64];
    for (const protocol::DiffRun& run : report.runs) {
        const auto length = static_cast<std::size_t>(run.length());
        if (run.left.size() != length || run.right.size() != length)
            continue; // a run told without its bytes has none to list
        for (std::size_t i = 0; i < length; ++i) {
            if (run.left[i] == run.right[i])
                continue;
            // The offset is the run's start plus the index plus one: index 2 in a run starting at
            // 510 is printed as 513. Byte values are in octal, so 255 shows as 377. Even a
            // 19-digit offset fits easily in `line`.
            const int n = std::snprintf(line, sizeof line, "%*lld %3o %3o\n", width,
                                        static_cast<long long>(run.first + static_cast<std::int64_t>(i) + 1),
                                        unsigned{run.left[i]}, unsigned{run.right[i]});
            text.append(line, n);
        }
    }
    if (report.leftLength != report.rightLength) {
        const QString& shorter = report.leftLength < report.rightLength ? report.leftName : report.rightName;
        text.append("cmp: EOF on " + shorter.toUtf8());
        text.append(common == 0 ? QByteArray(" which is empty\n") : " after byte " + QByteArray::number(qint64(common)) + "\n");
    }
    // Where cmp would have stopped with a read error, the list is not the whole answer: each
    // stretch that could not be compared is named last (offsets counted from 1, as above), so
    // that the list is never empty, which a script would take for "equal".
    constexpr std::int64_t Block = blockmath::BlockSize;
    // Gaps are in whole blocks, `last` included. With 512-byte blocks, a gap from block 2 to 3
    // reads as bytes 1025 to 2048, cut to 2000 if the longer side ends there.
    for (const CompareReport::NotCompared& gap : report.notCompared) {
        const QString& name = gap.side == protocol::Side::Left ? report.leftName : report.rightName;
        text.append("cmp: " + name.toUtf8() + ": " + QByteArray(gap.error ? std::strerror(gap.error) : "not read") + " at bytes "
                    + QByteArray::number(qint64(gap.first * Block + 1)) + " to "
                    + QByteArray::number(qint64(std::min(gap.last * Block + Block, std::max(report.leftLength, report.rightLength))))
                    + ": not compared; this list is incomplete\n");
    }
    return text;
}

QByteArray compareCsv(const CompareReport& report)
{
    constexpr std::int64_t Block = blockmath::BlockSize;
    QByteArray text("kind,first block,last block,first byte,last byte,differing bytes,reason\n");
    // Takes byte offsets and derives the block numbers by division: bytes 1000 to 1030 lie in
    // blocks 1 to 2. The reason is decoded as local 8-bit text because strerror() answers in the
    // locale's encoding.
    auto row = [&](const char* kind, std::int64_t first, std::int64_t last, std::int64_t differing, const char* reason) {
        text.append(kind);
        for (std::int64_t value : {first / Block, last / Block, first, last, differing})
            text.append(',').append(QByteArray::number(qint64(value)));
        text.append(',').append(csvCell(QString::fromLocal8Bit(reason))).append('\n');
    };
    for (const protocol::DiffRun& run : report.runs)
        row("differs", run.first, run.last, run.differing, "");
    const std::int64_t common = report.commonLength();
    // With a common length of 2048 and 3000 bytes on this side, the row covers bytes 2048 to 2999
    // in blocks 4 to 5, and counts 952 bytes as differing.
    if (report.leftLength > common)
        row("only on the upper side", common, report.leftLength - 1, report.leftLength - common, "");
    if (report.rightLength > common)
        row("only on the lower side", common, report.rightLength - 1, report.rightLength - common, "");
    // The count is 0 because nothing was compared, not because the sides agree; the kind tells the
    // two apart. A gap without an error number has an empty reason.
    for (const CompareReport::NotCompared& gap : report.notCompared)
        row(gap.side == protocol::Side::Left ? "not compared on the upper side" : "not compared on the lower side", gap.first * Block,
            gap.last * Block + Block - 1, 0, gap.error ? std::strerror(gap.error) : "");
    return text;
}

} // namespace volume

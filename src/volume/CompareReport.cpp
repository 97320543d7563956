#include "volume/CompareReport.h"

#include "core/BlockMath.h"
#include "volume/Csv.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace volume {

QByteArray cmpList(const CompareReport& report)
{
    QByteArray text;
    const std::int64_t common = report.commonLength();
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
    return text;
}

QByteArray compareCsv(const CompareReport& report)
{
    constexpr std::int64_t Block = blockmath::BlockSize;
    QByteArray text("kind,first block,last block,first byte,last byte,differing bytes,reason\n");
    auto row = [&](const char* kind, std::int64_t first, std::int64_t last, std::int64_t differing, const char* reason) {
        text.append(kind);
        for (std::int64_t value : {first / Block, last / Block, first, last, differing})
            text.append(',').append(QByteArray::number(qint64(value)));
        text.append(',').append(csvCell(QString::fromLocal8Bit(reason))).append('\n');
    };
    for (const protocol::DiffRun& run : report.runs)
        row("differs", run.first, run.last, run.differing, "");
    const std::int64_t common = report.commonLength();
    if (report.leftLength > common)
        row("only in left", common, report.leftLength - 1, report.leftLength - common, "");
    if (report.rightLength > common)
        row("only in right", common, report.rightLength - 1, report.rightLength - common, "");
    for (const CompareReport::NotCompared& gap : report.notCompared)
        row(gap.side == protocol::Side::Left ? "not compared in left" : "not compared in right", gap.first * Block,
            gap.last * Block + Block - 1, 0, gap.error ? std::strerror(gap.error) : "");
    return text;
}

} // namespace volume

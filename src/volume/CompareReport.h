#pragma once

#include "protocol/Compare.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace volume {

// What a pass over the whole range of a comparison found, as it is exported.
struct CompareReport {
    QString leftName; // the sides as the lines name them
    QString rightName;
    std::int64_t leftLength = 0;
    std::int64_t rightLength = 0;
    std::vector<protocol::DiffRun> runs; // in order, with both sides' bytes
    struct NotCompared {
        protocol::Side side;
        std::int64_t first = 0; // relative blocks
        std::int64_t last = 0;
        int error = 0;
    };
    std::vector<NotCompared> notCompared;

    std::int64_t commonLength() const { return std::min(leftLength, rightLength); }
};

// The differing bytes as `cmp -l LEFT RIGHT` lists them: for each, its offset counted from 1
// (as wide as the shorter side's length is long in digits) and the two bytes in octal; then,
// when one side is shorter, the line cmp says on its error output ("cmp: EOF on NAME after
// byte N", or "… which is empty"); then, for each stretch that could not be compared, a line
// that names it and says that the list is incomplete ("cmp: NAME: Input/output error at bytes
// 1025 to 1536: not compared; this list is incomplete").
QByteArray cmpList(const CompareReport& report);

// The runs as CSV, one a line: what it is ("differs", "only on the upper side", "only on the
// lower side", "not compared on the upper side", "not compared on the lower side"), its first
// and last block and byte (relative, inclusive), and how many of its bytes differ. A header
// line first.
QByteArray compareCsv(const CompareReport& report);

} // namespace volume

#pragma once

#include <QByteArray>
#include <QString>

namespace volume {

// One text cell of a CSV file the program writes, in double quotes with its quotes doubled
// (RFC 4180). A text that begins with =, +, -, @, a tab or a carriage return is what a
// spreadsheet runs as a formula: such a cell begins with ' so that it stays text (a partition
// named =HYPERLINK(…) is a name, not a link).
QByteArray csvCell(const QString& text);

} // namespace volume

/*
 * Makes one CSV cell, putting the guarding apostrophe in before the quotes go round it.
 */
#include "volume/Csv.h"

namespace volume {

QByteArray csvCell(const QString& text)
{
    QByteArray cell = text.toUtf8();
    if (!cell.isEmpty() && QByteArray("=+-@\t\r").contains(cell.front()))
        cell.prepend('\'');
    cell.replace('"', "\"\"");
    return '"' + cell + '"';
}

} // namespace volume

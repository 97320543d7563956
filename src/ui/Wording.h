#pragma once

#include <QLocale>
#include <QString>

#include <cstdint>

// How the windows say numbers and counts, the same everywhere: digits grouped by thousands
// ("131,072"), and a count with its noun in the singular or the plural ("1 block", "3 runs").
inline QString grouped(std::int64_t n) { return QLocale(QLocale::English).toString(static_cast<qlonglong>(n)); }

inline QString counted(std::int64_t n, const QString& one, const QString& many)
{
    return grouped(n) + QLatin1Char(' ') + (n == 1 ? one : many);
}

#pragma once

#include "core/Log.h"

#include <QByteArray>
#include <QFile>
#include <QString>

// A path as the log writes it: its bytes on one line, whatever its name holds.
inline QByteArray logPath(const QString& path)
{
    return QByteArray::fromStdString(quoteForLog(QFile::encodeName(path).toStdString()));
}

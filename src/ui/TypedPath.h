#pragma once

#include <QDir>
#include <QString>

// A path as typed into a field: "~" and "~/..." are the home folder, as in a shell.
inline QString typedPath(const QString& typed)
{
    if (typed == QLatin1String("~") || typed.startsWith(QLatin1String("~/")))
        return QDir::homePath() + typed.mid(1);
    return typed;
}

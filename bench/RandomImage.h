#pragma once

#include <QByteArray>
#include <QFile>
#include <QRandomGenerator>
#include <QString>

// 1 GiB of random bytes (the same in every run) with `Needle` 4 KiB before the end: a search
// must read it all.
inline constexpr qint64 RandomImageSize = 1LL << 30;
inline const QByteArray Needle("Morvane was here, 4 KiB before the end");

inline bool writeRandomImage(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray chunk(4 << 20, Qt::Uninitialized);
    QRandomGenerator random(7);
    for (qint64 at = 0; at < RandomImageSize; at += chunk.size()) {
        random.fillRange(reinterpret_cast<quint32*>(chunk.data()), chunk.size() / 4);
        if (at + chunk.size() == RandomImageSize)
            chunk.replace(chunk.size() - 4096, Needle.size(), Needle);
        if (file.write(chunk) != chunk.size())
            return false;
    }
    return true;
}

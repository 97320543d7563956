#pragma once

#include "volume/DiskIdentity.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace volume {

// A place the user marked on a disk: its bytes, a name and a note, and where it lay when it
// was marked (the location line's words: partition, file system, owning file or structure).
struct Bookmark {
    QString name;
    QString note;
    std::int64_t first = 0;  // the first byte
    std::int64_t length = 1; // bytes, at least one
    QString where;
    QDateTime made;
    bool operator==(const Bookmark&) const = default;
};

// The bookmarks of every disk, one JSON file a disk in a folder of the user's data, named by a
// digest of the disk's identity. A file is written whole and renamed over the old one; a file
// that cannot be read as bookmarks is set aside beside it, never overwritten or lost.
class BookmarkStore {
public:
    // The folder: $XDG_DATA_HOME/morvane/bookmarks (~/.local/share/…) unless another is given.
    explicit BookmarkStore(QString folder = QString());
    QString folder() const { return where; }

    struct Loaded {
        std::vector<Bookmark> bookmarks;
        QString problem; // said to the user: the file was damaged and set aside as …
    };
    Loaded load(const DiskIdentity& disk) const;
    // Writes the disk's file (removes it when there are none); an error to say, or empty.
    QString save(const DiskIdentity& disk, const std::vector<Bookmark>& bookmarks) const;
    // The file of `disk`.
    QString fileOf(const DiskIdentity& disk) const;

    // Another disk with the same GPT disk GUID and bookmarks: a clone, or the disk it was made
    // from. Its words and its bookmarks.
    struct Other {
        QString words;
        std::vector<Bookmark> bookmarks;
    };
    std::vector<Other> othersLike(const DiskIdentity& disk) const;
    // Whether any disk of `size` bytes has bookmarks, or a file is there that cannot be read
    // (a volume that might be one of them is worth telling apart).
    bool anyOfSize(std::int64_t size) const;

    // The exported form, which import reads: the same JSON as a disk's file.
    static QByteArray toJson(const DiskIdentity& disk, const std::vector<Bookmark>& bookmarks);
    // The bookmarks of such a JSON; none, with why in `problem`, when it is not one.
    static std::optional<std::vector<Bookmark>> fromJson(const QByteArray& json, QString& problem,
                                                         DiskIdentity* disk = nullptr);
    // Writes `bytes` to `path` whole (written beside it, then renamed over): an error or empty.
    static QString writeWhole(const QString& path, const QByteArray& bytes);

private:
    QString where;
};

} // namespace volume

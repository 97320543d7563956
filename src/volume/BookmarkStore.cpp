/*
 * Keeps the bookmarks of each disk as a JSON file in one folder, and turns lists of bookmarks into
 * that JSON and back. fileOf() derives a disk's path from its key; load() reads that path through
 * fromJson() and moves a file it cannot use out of the way, while save() replaces or removes it
 * through toJson() and writeWhole(). othersLike() and anyOfSize() go through the folder instead,
 * and judge each file by the identity stored inside it. The object holds nothing but the folder's
 * path, so there is no cache to keep in step: a call sees what is on disk at that moment.
 */
#include "volume/BookmarkStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

namespace volume {

namespace {

// fromJson() compares both of these for equality, so changing either makes it refuse the files
// already written, and load() would then set them aside.
constexpr auto Format = "morvane-bookmarks";
constexpr int Version = 1;
// No one notes this many places on a disk; a file that says more is not taken.
constexpr qsizetype MostBookmarks = 100000;
// 64 MiB (67,108,864 bytes), compared with the file's size before readAll(), so that a huge file
// is not pulled into memory.
constexpr qint64 MostFileBytes = 64 << 20;

} // namespace

// The folder is not made here; writeWhole() makes it at the first write.
BookmarkStore::BookmarkStore(QString folder)
    : where(folder.isEmpty() ? QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/morvane/bookmarks")
                             : std::move(folder))
{
}

QString BookmarkStore::fileOf(const DiskIdentity& disk) const
{
    // Hashing gives a plain file name whatever characters the key holds. 32 of the 64 hex digits
    // are kept, which is 128 bits of the digest. Changing the hash or the cut would leave existing
    // files unfound by load(), though the scans of the folder would still read them.
    const QByteArray digest = QCryptographicHash::hash(disk.key.toUtf8(), QCryptographicHash::Sha256).toHex().left(32);
    return where + QLatin1Char('/') + QString::fromLatin1(digest) + QStringLiteral(".json");
}

QByteArray BookmarkStore::toJson(const DiskIdentity& disk, const std::vector<Bookmark>& bookmarks)
{
    QJsonArray list;
    for (const Bookmark& b : bookmarks)
        list.append(QJsonObject{{"name", b.name},
                                {"note", b.note},
                                {"first", QString::number(b.first)}, // exact past 2^53
                                {"length", QString::number(b.length)},
                                {"where", b.where},
                                {"made", b.made.toUTC().toString(Qt::ISODate)}});
    const QJsonObject root{{"format", Format},
                           {"version", Version},
                           {"disk", QJsonObject{{"key", disk.key}, {"words", disk.words}, {"gptGuid", disk.gptGuid},
                                                {"size", QString::number(disk.size)}}},
                           {"bookmarks", list}};
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

std::optional<std::vector<Bookmark>> BookmarkStore::fromJson(const QByteArray& json, QString& problem, DiskIdentity* disk)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (document.isNull()) {
        problem = QObject::tr("it is not JSON (%1 at byte %2)").arg(error.errorString()).arg(error.offset);
        return std::nullopt;
    }
    // JSON that is an array gives an empty object here, so it is refused by the format check just
    // below.
    const QJsonObject root = document.object();
    if (root.value("format").toString() != QLatin1String(Format) || root.value("version").toInt() != Version) {
        problem = QObject::tr("it is not a file of bookmarks of this program");
        return std::nullopt;
    }
    const QJsonArray list = root.value("bookmarks").toArray();
    if (list.size() > MostBookmarks) {
        problem = QObject::tr("it lists more bookmarks than any disk has");
        return std::nullopt;
    }
    bool ok = true;
    // Numbers are stored as strings, so a plain JSON number gives an empty string and fails to
    // parse, as does a missing field. The failure is remembered in `ok`, which the check in the
    // loop reads after both numbers are taken.
    auto number = [&ok](const QJsonValue& v) {
        bool fine = false;
        const qint64 n = v.toString().toLongLong(&fine);
        ok = ok && fine;
        return n;
    };
    std::vector<Bookmark> bookmarks;
    for (const QJsonValue& value : list) {
        const QJsonObject o = value.toObject();
        Bookmark b;
        b.name = o.value("name").toString();
        b.note = o.value("note").toString();
        b.first = number(o.value("first"));
        b.length = number(o.value("length"));
        b.where = o.value("where").toString();
        b.made = QDateTime::fromString(o.value("made").toString(), Qt::ISODate);
        // The last test is written as a subtraction because first + length could overflow. With
        // first = INT64_MAX - 10, a length of 10 passes and 11 is refused. It relies on the test
        // for a negative first coming before it. One bad bookmark refuses the whole list, so a
        // caller never gets part of one.
        if (!ok || b.first < 0 || b.length < 1 || b.length > INT64_MAX - b.first) {
            problem = QObject::tr("a bookmark in it has no place on a disk");
            return std::nullopt;
        }
        bookmarks.push_back(std::move(b));
    }
    // Filled only once the whole list has passed, so `disk` is untouched on failure. Fields that
    // are missing become empty, and a size that does not parse becomes 0 without an error.
    if (disk) {
        const QJsonObject d = root.value("disk").toObject();
        disk->key = d.value("key").toString();
        disk->words = d.value("words").toString();
        disk->gptGuid = d.value("gptGuid").toString();
        disk->size = d.value("size").toString().toLongLong();
    }
    return bookmarks;
}

QString BookmarkStore::writeWhole(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QSaveFile file(path);
    // QSaveFile replaces the target only in commit(), so a failed open or a short write returns
    // with the old file still in place.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return file.errorString();
    return QString();
}

BookmarkStore::Loaded BookmarkStore::load(const DiskIdentity& disk) const
{
    Loaded loaded;
    const QString path = fileOf(disk);
    QFile file(path);
    if (!file.exists())
        return loaded;
    QString why;
    std::optional<std::vector<Bookmark>> found;
    DiskIdentity stored;
    if (!file.open(QIODevice::ReadOnly))
        why = file.errorString();
    else if (file.size() > MostFileBytes)
        why = QObject::tr("it is larger than a file of bookmarks is");
    else
        found = fromJson(file.readAll(), why, &stored);
    file.close();
    // The name is only a digest, so a file copied or renamed by hand could belong to another disk.
    // Resetting `found` sends it the same way as a damaged file.
    if (found && stored.key != disk.key) {
        found.reset();
        why = QObject::tr("it is of another disk (%1)").arg(stored.words);
    }
    if (found) {
        loaded.bookmarks = std::move(*found);
        return loaded;
    }
    // Set aside, never overwritten: what it holds may still be wanted.
    const QString aside = path + QStringLiteral(".damaged-") + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-hhmmss"));
    // QFile::rename() does not replace an existing file, so an earlier one set aside under the
    // same name stays. The new name no longer ends in .json, which keeps it out of the folder
    // scans below.
    if (QFile::rename(path, aside))
        loaded.problem = QObject::tr("The bookmarks of this disk could not be read (%1): the file was set aside as %2.").arg(why, aside);
    else
        loaded.problem = QObject::tr("The bookmarks of this disk in %1 could not be read (%2); new ones are not kept until it is moved away.")
                             .arg(path, why);
    return loaded;
}

QString BookmarkStore::save(const DiskIdentity& disk, const std::vector<Bookmark>& bookmarks) const
{
    const QString path = fileOf(disk);
    // An empty list is kept as no file at all, so load() later finds nothing and reports no
    // problem. Having no file to remove is not an error.
    if (bookmarks.empty()) {
        if (QFile::exists(path) && !QFile::remove(path))
            return QObject::tr("%1 cannot be removed").arg(path);
        return QString();
    }
    const QString error = writeWhole(path, toJson(disk, bookmarks));
    return error.isEmpty() ? QString() : QObject::tr("%1 cannot be written: %2").arg(path, error);
}

std::vector<BookmarkStore::Other> BookmarkStore::othersLike(const DiskIdentity& disk) const
{
    std::vector<Other> others;
    // Without this, a disk with no GUID would match every stored disk that has none either.
    if (disk.gptGuid.isEmpty())
        return others;
    for (const QFileInfo& info : QDir(where).entryInfoList({QStringLiteral("*.json")}, QDir::Files)) {
        if (info.size() > MostFileBytes)
            continue;
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QString why;
        DiskIdentity stored;
        const auto found = fromJson(file.readAll(), why, &stored);
        // The key test leaves out this disk's own file. Files that cannot be parsed are passed
        // over silently here, since they cannot tell whose they are.
        if (found && !found->empty() && stored.key != disk.key && stored.gptGuid == disk.gptGuid)
            others.push_back({stored.words, *found});
    }
    return others;
}

bool BookmarkStore::anyOfSize(std::int64_t size) const
{
    for (const QFileInfo& info : QDir(where).entryInfoList({QStringLiteral("*.json")}, QDir::Files)) {
        QFile file(info.filePath());
        if (info.size() > MostFileBytes || !file.open(QIODevice::ReadOnly))
            continue;
        QString why;
        // `stored` is filled only when fromJson() succeeds, so its size may be looked at only
        // after that test.
        DiskIdentity stored;
        // A file that cannot be read may be this disk's: telling the disk says whose it is.
        if (!fromJson(file.readAll(), why, &stored) || stored.size == size)
            return true;
    }
    return false;
}

} // namespace volume

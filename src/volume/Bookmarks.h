#pragma once

#include "volume/BookmarkStore.h"
#include "volume/DiskIdentity.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace volume {

class Session;

// The bookmarks of one open volume, kept with the disk rather than its path: once the volume
// is open it is told by its identity (DiskIdentity.h) and its bookmarks are loaded from the
// store; each change is written at once. A disk with the same GPT disk GUID as another that has
// bookmarks (a clone, or what it was cloned from) is said, and those bookmarks offered, never
// simply shown.
class Bookmarks : public QObject {
    Q_OBJECT

public:
    Bookmarks(Session* session, std::shared_ptr<const BookmarkStore> store, QObject* parent = nullptr);

    // Known once the disk is told (ready()); before, add() waits for it.
    bool ready() const { return identity.has_value(); }
    const std::optional<DiskIdentity>& disk() const { return identity; }
    const std::vector<Bookmark>& list() const { return marks; }

    void add(const Bookmark& bookmark);
    void edit(std::size_t index, const QString& name, const QString& note);
    void remove(std::size_t index);

    // Another disk's bookmarks on offer (see above), and taking them as this disk's.
    const std::vector<BookmarkStore::Other>& offered() const { return others; }
    void takeOffered(std::size_t index);

    // The bookmarks as JSON to `path`, and those of such a file added (those already here are
    // not added again): an error to say, or empty; `added` tells how many were new.
    QString exportTo(const QString& path) const;
    QString importFrom(const QString& path, int& added);

signals:
    // The list or what is offered has changed.
    void changed();
    // Something to say: a damaged file set aside, a file that cannot be written.
    void problem(const QString& text);

private:
    void identify();
    void loaded();
    void store();

    QPointer<Session> session;
    std::shared_ptr<const BookmarkStore> keeper; // shared: a session may outlive the tool that made this
    std::optional<DiskIdentity> identity;
    std::vector<Bookmark> marks;
    std::vector<Bookmark> waiting; // added before the disk was told
    std::vector<BookmarkStore::Other> others;
    bool askedForPrint = false;
};

} // namespace volume

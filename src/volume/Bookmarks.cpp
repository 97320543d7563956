/*
 * Holds the bookmarks of one session's volume in memory and hands each change to the store.
 * identify() is the gate: the constructor, two session signals, add() and importFrom() may all
 * call it, and it does nothing more once the identity is set. Until then additions gather in
 * `waiting`; loaded() then reads the stored list, puts the waiting ones after it and writes the
 * result. Changes to the list end in store() and changed(), and a failed write is told through
 * problem() while the list in memory stays as changed.
 */
#include "volume/Bookmarks.h"

#include "platform/DeviceIds.h"
#include "volume/Session.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <utility>

namespace volume {

namespace {

// Appends those of `from` that `into` does not hold yet, and says how many: in one pass over
// each, as an import of many thousands must be.
int appendNew(std::vector<Bookmark>& into, const std::vector<Bookmark>& from)
{
    // The null character keeps the fields apart: name "ab" with note "c" must not give the same
    // key as name "a" with note "bc".
    const auto key = [](const Bookmark& b) {
        return QStringList{b.name, b.note, QString::number(b.first), QString::number(b.length), b.where,
                           b.made.toString(Qt::ISODateWithMs), QString::number(b.made.isValid())}
            .join(QChar(0));
    };
    QSet<QString> held;
    held.reserve(static_cast<qsizetype>(into.size() + from.size()));
    for (const Bookmark& b : into)
        held.insert(key(b));
    int added = 0;
    for (const Bookmark& b : from)
        if (!held.contains(key(b))) {
            // Recording the key at once also drops repeats within `from` itself, not just those
            // that `into` already had.
            held.insert(key(b));
            into.push_back(b);
            ++added;
        }
    return added;
}

} // namespace

Bookmarks::Bookmarks(Session* shown, std::shared_ptr<const BookmarkStore> store, QObject* parent)
    : QObject(parent)
    , session(shown)
    , keeper(std::move(store))
{
    connect(session, &Session::opened, this, &Bookmarks::identify);
    connect(session, &Session::fingerprinted, this, &Bookmarks::identify);
    // A session that is already open may have sent opened() before the connection above was made.
    if (session->isOpen())
        identify();
}

void Bookmarks::identify()
{
    // Once set, the identity stays, so a later signal cannot load the stored list over the one in
    // use. `session` is a QPointer and turns null when the session is destroyed.
    if (identity || !session || !session->isOpen())
        return;
    IdentityFacts facts;
    facts.path = session->path();
    facts.canonicalPath = QFileInfo(facts.path).canonicalFilePath();
    facts.device = session->volumeIsDevice();
    facts.network = facts.path.startsWith(QLatin1String("nbd://")) || facts.path.startsWith(QLatin1String("nbd+unix://"));
    facts.size = session->size();
    if (facts.device) {
        const platform::DeviceIds ids = platform::deviceIds(session->volumeDevice());
        facts.wwn = ids.wwn;
        facts.model = ids.model;
        facts.serial = ids.serial;
        facts.backingFile = QString::fromStdString(ids.backingFile);
        facts.backingOffset = ids.backingOffset;
    }
    facts.print = session->fingerprint();
    // Returning here leaves the identity unset. If a fingerprint was asked for, fingerprinted()
    // leads back to this method; if not, the disk stays untold until add() or importFrom() puts
    // something in `waiting` and calls again.
    if (needsFingerprint(facts) && !facts.print) {
        // The reader reads the disk's edges only where that may tell: when some disk of this
        // size has bookmarks, or when the user adds one.
        if (!waiting.empty() || keeper->anyOfSize(facts.size)) {
            askedForPrint = true;
            session->takeFingerprint();
        }
        return;
    }
    // The qualifier is needed because this method hides the free function of the same name.
    identity = volume::identify(facts);
    if (identity)
        loaded();
}

void Bookmarks::loaded()
{
    // The load has to come before the waiting bookmarks are added, because the assignment replaces
    // the whole of `marks`.
    BookmarkStore::Loaded found = keeper->load(*identity);
    marks = std::move(found.bookmarks);
    if (!found.problem.isEmpty())
        emit problem(found.problem);
    // Tested before the waiting bookmarks go in, so that one the user has just added does not hide
    // the offer from a disk with none stored.
    if (marks.empty())
        others = keeper->othersLike(*identity);
    // Noted before `waiting` is cleared. Without additions nothing is written, so merely opening a
    // disk leaves its file alone.
    const bool added = !waiting.empty();
    for (Bookmark& b : waiting)
        marks.push_back(std::move(b));
    waiting.clear();
    if (added)
        store();
    emit changed();
}

void Bookmarks::store()
{
    if (!identity)
        return;
    const QString error = keeper->save(*identity, marks);
    if (!error.isEmpty())
        emit problem(tr("The bookmarks could not be kept: %1.").arg(error));
}

void Bookmarks::add(const Bookmark& bookmark)
{
    if (!identity) {
        // It must be queued before identify() runs, which asks for a fingerprint when `waiting` is
        // not empty. If the disk is told straight away, loaded() has already moved the bookmark
        // into `marks` on return.
        waiting.push_back(bookmark);
        identify();
        emit changed();
        return;
    }
    marks.push_back(bookmark);
    store();
    emit changed();
}

void Bookmarks::edit(std::size_t index, const QString& name, const QString& note)
{
    if (index >= marks.size())
        return;
    marks[index].name = name;
    marks[index].note = note;
    store();
    emit changed();
}

void Bookmarks::remove(std::size_t index)
{
    if (index >= marks.size())
        return;
    marks.erase(marks.begin() + static_cast<std::ptrdiff_t>(index));
    store();
    emit changed();
}

void Bookmarks::takeOffered(std::size_t index)
{
    if (index >= others.size() || !identity)
        return;
    appendNew(marks, others[index].bookmarks);
    // Cleared only after the copy, which reads from it. Taking one offer withdraws the others too.
    others.clear();
    store();
    emit changed();
}

QString Bookmarks::exportTo(const QString& path) const
{
    const QString error = BookmarkStore::writeWhole(path, BookmarkStore::toJson(identity.value_or(DiskIdentity{}), marks));
    return error.isEmpty() ? QString() : tr("%1 cannot be written: %2").arg(path, error);
}

QString Bookmarks::importFrom(const QString& path, int& added)
{
    added = 0;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return tr("%1 cannot be read: %2").arg(path, file.errorString());
    // The same limit as MostFileBytes in BookmarkStore.cpp, which is not visible here; the two
    // need changing together.
    if (file.size() > (64 << 20))
        return tr("%1 is larger than a file of bookmarks is").arg(path);
    QString why;
    // No identity is asked for, so a file exported from another disk is accepted, with its byte
    // offsets taken as they stand.
    const auto found = BookmarkStore::fromJson(file.readAll(), why);
    if (!found)
        return tr("%1 holds no bookmarks: %2").arg(path, why);
    added = appendNew(identity ? marks : waiting, *found);
    if (identity)
        store();
    else
        identify();
    emit changed();
    return QString();
}

} // namespace volume

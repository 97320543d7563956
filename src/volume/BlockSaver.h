#pragma once

#include "core/RescueMap.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

namespace volume {

class SaveWriter;
class Session;

// File > Save blocks: a range of the open volume saved to a file, with a map beside it
// (`file.map`, the mapfile format of GNU ddrescue) of what is saved, what is bad and what is
// not tried yet. The reader process reads; this writes the file and the map, on a thread of its
// own (SaveWriter): bytes read at their place, unreadable sectors filled with a pattern (zeros
// unless another is chosen), the map every few seconds and at the end. The map calls bytes
// saved once they are written; the save is said to have ended once the file is synced and the
// map written. Saving again to the same file goes on where its map says.
// It never writes to the volume: a target on it is refused. Each session has its own; closing
// the volume ends the save.
class BlockSaver : public QObject {
    Q_OBJECT

public:
    struct Request {
        QString target;            // the file to save to; its map is target + ".map"
        std::int64_t from = 0;     // bytes of the volume, [from, to), whole blocks
        std::int64_t to = 0;
        std::vector<std::uint8_t> fill{0}; // written over what cannot be read
        int retries = 1;
    };

    // What is to be known before starting, for the window to ask or refuse.
    struct Check {
        QString refusal;          // why it cannot start at all; empty when it can
        bool targetExists = false; // there is a file there already
        bool resumes = false;      // and a map beside it to go on from
        std::int64_t toWrite = 0;  // bytes the file still grows by
        std::int64_t freeBytes = -1; // room on the target's file system, -1 when not known
    };

    explicit BlockSaver(Session* session, QObject* parent = nullptr);
    ~BlockSaver() override;

    Check check(const Request& request) const;
    // Starts; false with `reason` when it cannot (the file cannot be made, the map is not one).
    bool start(const Request& request, QString& reason);
    void cancel();
    // Bytes of the volume from `pos` that the reader read for the save (the session hands them
    // on); what lies in the range is written at its place.
    void take(std::int64_t pos, std::shared_ptr<const std::vector<std::uint8_t>> bytes);
    // Ends the save short for `why` (finished() tells it): the file and the map keep what was
    // saved, and saving again goes on from there.
    void abandon(const QString& why);
    // From start() until finished() is told.
    bool running() const { return writer != nullptr; }

    struct Progress {
        std::int64_t total = 0;      // bytes of the range
        std::int64_t saved = 0;      // read and saved
        std::int64_t unreadable = 0; // bad so far
        std::int64_t pending = 0;    // not tried, not trimmed or not scraped
        double rate = 0;             // bytes a second, this run
        std::int64_t secondsLeft = -1; // -1 while not known
    };
    Progress progress() const;
    QString mapPath() const { return request.target + QStringLiteral(".map"); }
    // What the save's map says of the volume now (while it runs, and after).
    const core::RescueMap& rescueMap() const { return map; }
    // The file beside the saved one that `sha256sum -c` checks it with.
    QString digestPath() const { return request.target + QStringLiteral(".sha256"); }
    // What the last save that ended said of its digest: where it is, or why there is none.
    QString digestNote() const { return note; }

signals:
    // Four times a second while it runs.
    void progressed();
    // `error`: why it stopped short (empty when it ended or was cancelled).
    void finished(bool cancelled, const QString& error);

private:
    Request normalized(Request r) const;

    void marked(const core::RescueMap::Area& area);
    void ended(int error, bool cancelled, const QByteArray& sha256 = QByteArray());
    void writeDigest(); // the save has ended whole: its digest beside it, or why there is none
    std::string mapText(bool finishedNow) const;
    void writeMapLater();
    // Stops reading and has the writer end: finished() once it has (at once when `wait`).
    void stop(bool cancelled, const QString& error, bool wait = false);
    void takeDone(); // what the writer has done, into the map
    void finish();

    Session* session;
    Request request;
    core::RescueMap map;
    std::unique_ptr<SaveWriter> writer;
    bool stopping = false; // stop() has run; the writer is ending
    bool stoppedCancelled = false;
    QString stopError;
    bool closed = false; // the writer has synced and closed the file
    bool finalMapAsked = false;
    bool completed = false; // nothing of the range is left to read
    QByteArray sourceDigest; // the SHA-256 the reader took of the range, when it had it whole
    QString note;
    std::int64_t received = 0; // SaveData bytes taken from the reader
    std::int64_t written = 0;  // of them, those written (or not needed), for the reader
    QString writeError;
    std::int64_t savedAtStart = 0;
    std::int64_t position = 0; // where the reading last got to, for the map's status line
    QElapsedTimer clock;
    QTimer ticker;     // progress
    QTimer mapTicker;  // the map on disk
};

} // namespace volume

#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <optional>

class BlockGrid;
class LocationBar;
class Messages;
class QLineEdit;
class ReadStatus;
class StructureLink;
namespace protocol {
struct BlockRead;
struct Mark;
}
namespace volume {
class Session;
}

// Keeps the grid with the session on show: the block field names each block asked for, the
// status bar says while it is on its way, and its answer is shown as what it is (its bytes, the
// bytes that exist of a last block the volume ends inside, or a place that could not be read),
// with the location line and the Structure panel following. A block past the end leaves what
// is on show. A failure of a block the user typed and asked for is a warning; else it is said
// in the status bar, so that paging passes bad blocks.
class GridLink : public QObject {
    Q_OBJECT

public:
    GridLink(BlockGrid* grid, QLineEdit* blockField, ReadStatus* readStatus, LocationBar* location,
             StructureLink* structureLink, Messages* messages, QObject* parent = nullptr);

    // Shows the blocks of `session` from now on; none: no volume is open.
    void setSession(volume::Session* session);
    // Asks for block `number` (see Session::show); `warnIfUnreadable`: a failure is a warning.
    void request(std::int64_t number, bool bypassCache, std::optional<protocol::Mark> mark, bool warnIfUnreadable);

private:
    void asked(std::int64_t number);
    void read(const protocol::BlockRead& read);
    void failed(const protocol::BlockRead& read);

    BlockGrid* grid;
    QLineEdit* blockField;
    ReadStatus* readStatus;
    LocationBar* location;
    StructureLink* structureLink;
    Messages* messages;
    QPointer<volume::Session> session;
    bool warnNext = false;      // the request being made is to warn of a failure
    bool warnOnFailure = false; // the block awaited was typed and asked for
};

#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>

#include "ui/grid/BlockGrid.h"
#include "volume/Navigation.h"

#include <cstdint>
#include <optional>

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
class GridLink : public QObject, public Tool {
    Q_OBJECT

public:
    GridLink(BlockGrid* grid, QLineEdit* blockField, ReadStatus* readStatus, LocationBar* location,
             StructureLink* structureLink, Messages* messages, QObject* parent = nullptr);

    // Shows the blocks of `session` from now on, beginning with the block asked for once it is
    // open; none: no volume is open.
    void setSession(volume::Session* session) override;
    // Asks for block `number` (see Session::show); `warnIfUnreadable`: a failure is a warning.
    void request(std::int64_t number, bool bypassCache, std::optional<protocol::Mark> mark, bool warnIfUnreadable);
    // Shows block `number` (0 to the largest; else a warning): from the Go menu, a typed number,
    // a search's hit.
    void goTo(std::int64_t number, bool warnIfUnreadable = false);
    // Pages from the block on its way, or else the block on show (also one that could not be
    // read); what stops a step (the first or last block, no end) is said.
    void page(BlockGrid::Step step);
    // Reads the block on show again, from the device.
    void readAgain();
    // Whether a volume is open to act on; if not, says why (not yet, or none).
    bool volumeOpen();

private:
    void stepped(const volume::Move& move);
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

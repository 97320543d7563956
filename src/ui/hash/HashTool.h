#pragma once

#include "ui/Tool.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include "protocol/jobs/HashJob.h"
#include "volume/jobs/JobHandle.h"

#include <cstdint>
#include <memory>
#include <vector>

class BlockGrid;
class GridLink;
class ReadStatus;
class QWidget;
class TfrmHash;
namespace volume {
class Session;
}

// File ▸ Hash blocks… for the session on show: the dialog offers the selected bytes, the block
// on show, the partitions and file systems of the layout and the whole volume; the reader
// hashes; the digests, what could not be read and, for an E01, its verification are said in
// the dialog, the log and the status bar.
class HashTool : public QObject, public Tool {
    Q_OBJECT

public:
    HashTool(QWidget* window, BlockGrid* grid, GridLink* gridLink, ReadStatus* readStatus);

    void setSession(volume::Session* session) override;
    // Opens the dialog (a warning when no volume is open).
    void open();

private:
    void start(const protocol::HashRequest& request, const QString& name);
    void finished(const protocol::HashOutcome& outcome);
    void tick();
    // The ranges of the volume on show, offered in the dialog.
    void offerRanges();

    QWidget* window;
    BlockGrid* grid;
    GridLink* gridLink;
    ReadStatus* readStatus;
    QPointer<volume::Session> session;
    std::unique_ptr<volume::JobHandle<protocol::jobs::HashJob>> hash; // on the session's reader
    TfrmHash* dialog = nullptr;
    QTimer ticker;
    QString hashedName;
    std::int64_t hashedFirst = 0;
    std::int64_t total = 0;
    std::int64_t unreadableFirst = -1; // the first block hashed as the fill, for the log
    std::vector<std::uint8_t> fill;
    bool verifying = false;
};

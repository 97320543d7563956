#pragma once

#include "volume/BlockReader.h"

#include <QObject>

#include <cstdint>
#include <memory>

namespace volume {

// A BlockReader whose answers arrive as a signal on the thread this object lives in (the GUI
// thread): the reading happens elsewhere, the window is only told. Destroying it never waits
// for a read; answers still on their way are dropped.
class QtBlockReader : public QObject {
    Q_OBJECT

public:
    explicit QtBlockReader(std::shared_ptr<const BlockSource> source, QObject* parent = nullptr);
    ~QtBlockReader() override;

    // See BlockReader: the request's number, larger for newer requests.
    std::uint64_t request(std::int64_t number, bool bypassCache = false);
    int busy() const { return reader->busy(); }
    bool waiting() const { return reader->waiting(); }

signals:
    void blockRead(std::uint64_t request, const volume::BlockRead& read);

private:
    std::unique_ptr<BlockReader> reader;
};

} // namespace volume

Q_DECLARE_METATYPE(volume::BlockRead)

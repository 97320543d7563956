#include "volume/QtBlockReader.h"

#include <QMetaObject>

namespace volume {

QtBlockReader::QtBlockReader(std::shared_ptr<const BlockSource> source, QObject* parent)
    : QObject(parent)
{
    // The callback runs on a reader thread while this object is alive (the reader is stopped
    // before anything of it goes); the answer is posted to this object's thread.
    reader = std::make_unique<BlockReader>(std::move(source), [this](const BlockReader::Answer& answer) {
        QMetaObject::invokeMethod(
            this, [this, answer] { emit blockRead(answer.request, answer.read); }, Qt::QueuedConnection);
    });
}

QtBlockReader::~QtBlockReader() { reader.reset(); }

std::uint64_t QtBlockReader::request(std::int64_t number, bool bypassCache)
{
    return reader->request(number, bypassCache);
}

} // namespace volume

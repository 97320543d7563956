#pragma once

#include "layout/VolumeLayout.h"
#include "volume/VolumeHandle.h"

#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

namespace volume {

// Finds the layout of an open volume (layout::probe) on a thread of its own, once per open,
// and tells the result on this object's thread. A probe that hangs on a failing disk holds up
// nothing: a newer find() or the end of this object drops its answer, and closing never waits.
class LayoutFinder : public QObject {
    Q_OBJECT

public:
    explicit LayoutFinder(QObject* parent = nullptr);
    ~LayoutFinder() override;

    // Starts finding the layout of `source`, `sizeBytes` long, in place of any earlier find.
    void find(std::shared_ptr<const VolumeHandle> source, std::int64_t sizeBytes);
    // Drops the find under way, if any.
    void cancel();

signals:
    void found(const layout::VolumeLayout& layout);
    // The volume could not be probed: `reason` says why.
    void failed(const QString& reason);

private:
    struct Token;
    std::shared_ptr<Token> current; // the find whose answer counts
};

} // namespace volume

Q_DECLARE_METATYPE(layout::VolumeLayout)

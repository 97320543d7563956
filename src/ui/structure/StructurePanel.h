#pragma once

#include "layout/Structure.h"

#include <QTreeWidget>

#include <cstdint>
#include <memory>

// The structure at the block on show, field by field: name, value in words, offset and size,
// entries as branches, and every failed check said on its field and above them all. Selecting
// a field tells which bytes it covers (fieldSelected); the grid's current byte selects the field
// it belongs to (selectByte). A field that points somewhere goes there with Enter, a double
// click or the context menu. It shows what it is given.
class StructurePanel : public QTreeWidget {
    Q_OBJECT

public:
    explicit StructurePanel(QWidget* parent = nullptr);

    // The structure decoded at the block on show, or none.
    void showStructure(std::shared_ptr<const layout::DecodedStructure> structure);
    // Nothing is known (yet) of the block on show: `text` says why.
    void showText(const QString& text);
    // Selects the field that holds byte `byte` of the volume, without telling.
    void selectByte(std::int64_t byte);
    // The structure on show, if any.
    std::shared_ptr<const layout::DecodedStructure> structure() const { return shown; }

signals:
    // The user selected a field: its bytes on the volume.
    void fieldSelected(std::int64_t firstByte, std::uint32_t size);
    // The user asked to go to the block a field points to.
    void goToRequested(std::int64_t block);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void selectionMoved();
    void goToCurrent();
    void copyValue();

    std::shared_ptr<const layout::DecodedStructure> shown;
    bool quiet = false; // selecting on the grid's behalf: nothing to tell
};

#include "ui/DeviceSuggestions.h"

#include <QAbstractItemView>
#include <QCompleter>
#include <QScreen>
#include <QScrollBar>
#include <QEvent>
#include <QFile>
#include <QLineEdit>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The device path of a suggestion (its display text says more).
constexpr int DevicePathRole = Qt::UserRole + 1;

} // namespace

DeviceSuggestions::DeviceSuggestions(QLineEdit* pathField)
    : QObject(pathField)
    , field(pathField)
{
    auto* completer = new QCompleter(&devices, this);
    completer->setCompletionRole(DevicePathRole); // the path is completed; the list shows more
    completer->setCaseSensitivity(Qt::CaseSensitive);
    field->setCompleter(completer);
    field->installEventFilter(this);
}

bool DeviceSuggestions::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == field && event->type() == QEvent::FocusIn)
        readDevices();
    return QObject::eventFilter(watched, event);
}

void DeviceSuggestions::readDevices()
{
    std::string mountInfo;
    if (std::ifstream in("/proc/self/mountinfo"); in)
        mountInfo.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    fill(listBlockDevices("/sys/class/block", mountInfo));
}

void DeviceSuggestions::fill(const std::vector<BlockDevice>& list)
{
    devices.clear();
    for (const BlockDevice& device : list) {
        auto* item = new QStandardItem;
        const QString path = QFile::decodeName(QByteArray::fromStdString(device.path));
        item->setData(path, DevicePathRole);
        item->setData(path + QStringLiteral("  \u2014  ") + QString::fromStdString(device.description),
                      Qt::DisplayRole);
        devices.appendRow(item);
    }
    // The list is as wide as its longest entry, within the screen: the size, model, label and
    // mount point are what it is there to show.
    QAbstractItemView* popup = field->completer()->popup();
    int widest = field->width();
    for (int row = 0; row < devices.rowCount(); ++row)
        widest = std::max(widest, popup->fontMetrics().horizontalAdvance(devices.item(row)->text()));
    widest += 2 * popup->frameWidth() + popup->verticalScrollBar()->sizeHint().width() + 16;
    if (const QScreen* screen = field->screen())
        widest = std::min(widest, screen->availableGeometry().width());
    popup->setMinimumWidth(widest);
}

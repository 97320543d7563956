#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

class StatusMessage;

// What the status bar says while the window waits for a block: nothing for the first 150 ms,
// then "Reading block N…", and from the first second on the seconds waited so far, updated
// every second, with a word that the device is not responding when every reader is stuck.
// Cleared when the answer comes. A read that has waited SlowSeconds gets a line in the log.
class ReadStatus : public QObject {
    Q_OBJECT

public:
    // `deviceStuck` tells whether every reader is waiting for the device.
    ReadStatus(StatusMessage* bar, std::function<bool()> deviceStuck, QObject* parent = nullptr);

    // The window now waits for block `number` of `volume` (in place of any block it waited
    // for before).
    void reading(std::int64_t number, const QString& volume = QString());
    // The answer has come, or nothing is awaited any more.
    void finished();
    // A short message of the window's own, shown until the next read or message.
    void note(const QString& text);
    // Says nothing any more.
    void clear();

    static constexpr int QuietMs = 150;
    static constexpr int SlowSeconds = 5;

private:
    void tick();

    StatusMessage* bar;
    std::function<bool()> stuck;
    QTimer timer;
    QElapsedTimer waited;
    std::int64_t block = 0;
    QString source;
    bool active = false;
    bool slowLogged = false;
};

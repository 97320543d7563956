/*
 * Tells the user how long a block read has been waiting, driven by a single-shot timer that tick()
 * starts again for as long as the read is active. reading() begins a wait, and finished(), clear()
 * and note() end it.
 */
#include "ui/ReadStatus.h"

#include "core/Log.h"
#include "core/Singleton.h"
#include "protocol/BlockRead.h"

#include <QFile>
#include "ui/StatusMessage.h"

#include <utility>

ReadStatus::ReadStatus(StatusMessage* statusBar, std::function<bool()> deviceStuck, QObject* parent)
    : QObject(parent)
    , bar(statusBar)
    , stuck(std::move(deviceStuck))
{
    timer.setSingleShot(true);
    connect(&timer, &QTimer::timeout, this, &ReadStatus::tick);
}

void ReadStatus::reading(std::int64_t number, const QString& volume)
{
    block = number;
    source = volume;
    active = true;
    slowLogged = false;
    waited.start();
    bar->clear();
    timer.start(QuietMs);
}

void ReadStatus::finished()
{
    // Without a read under way nothing is cleared, so a message from note() survives a late call.
    if (!active)
        return;
    active = false;
    timer.stop();
    bar->clear();
}

void ReadStatus::clear()
{
    active = false;
    timer.stop();
    bar->clear();
}

void ReadStatus::note(const QString& text)
{
    active = false;
    timer.stop();
    bar->show(text);
}

void ReadStatus::tick()
{
    if (!active)
        return;
    const qint64 elapsed = waited.elapsed();
    const qint64 seconds = elapsed / 1000;
    QString text = tr("Reading block %1\u2026").arg(block);
    if (seconds >= 1)
        text += tr(" %1 s").arg(seconds);
    // The flag limits the log to one line per read; reading() resets it.
    if (seconds >= SlowSeconds && !slowLogged) {
        slowLogged = true;
        CSingleton<CLog>::Instance()->Write("Reading block %lld of %s has taken %lld s so far", static_cast<long long>(block),
                                            QFile::encodeName(source).constData(), static_cast<long long>(seconds));
    }
    if (stuck && stuck())
        text += tr(" \u2014 The device is not responding: %1 reads are still waiting for it.")
                    .arg(protocol::MaxReadsInFlight);
    // Aims at whole seconds so delays do not add up: a tick at 150 ms waits 850, one at 1003 ms
    // waits 997. The result is at least 1.
    bar->show(text);
    // The next whole second waited.
    timer.start(static_cast<int>(1000 - elapsed % 1000));
}

/*
 * Searches the volume for the nearest block that holds data, forwards or backwards, and goes to
 * it. A triggered action calls look(), which starts the search in volume::NextData and then the
 * ticker; tick() reports the position reached until found or notFound ends the search. A found
 * block is reached through the session's jump(). Without a session that is open, look() does
 * nothing.
 */
#include "ui/nextdata/NextDataTool.h"

#include "core/Log.h"
#include "core/Singleton.h"
#include "ui/location/LocationBar.h"
#include "ui/LogPath.h"
#include "ui/ReadStatus.h"
#include "volume/Session.h"
#include "volume/nextdata/NextData.h"

#include <QAction>
#include <QWidget>

namespace ui {

NextDataTool::NextDataTool(QWidget* window, LocationBar* location, ReadStatus* status)
    : QObject(window)
    , nextAction(new QAction(tr("Next &data block"), window))
    , previousAction(new QAction(tr("Pre&vious data block"), window))
    , readStatus(status)
{
    nextAction->setObjectName(QStringLiteral("actNextData"));
    nextAction->setShortcut(Qt::CTRL | Qt::Key_J);
    previousAction->setObjectName(QStringLiteral("actPreviousData"));
    previousAction->setShortcut(Qt::CTRL | Qt::SHIFT | Qt::Key_J);
    for (QAction* action : {nextAction, previousAction}) {
        action->setEnabled(false);
        // Added to the window as well, so that the shortcuts work throughout it and do not depend
        // on the menu.
        window->addAction(action);
    }
    location->addFixedActions({nextAction, previousAction});
    ticker.setInterval(500);
    connect(&ticker, &QTimer::timeout, this, &NextDataTool::tick);
    connect(nextAction, &QAction::triggered, this, [this] { look(true); });
    connect(previousAction, &QAction::triggered, this, [this] { look(false); });
}

// Defined here because unique_ptr needs the complete volume::NextData to delete it, and the header
// only declares that class.
NextDataTool::~NextDataTool() = default;

void NextDataTool::setSession(volume::Session* shown)
{
    // The old search goes first, and its connections with it, so that a late result cannot make
    // the new session jump.
    data.reset();
    ticker.stop();
    if (session)
        session->disconnect(this);
    session = shown;
    // Of use once the volume is open.
    const auto enable = [this] {
        // Reads the member when it runs, so the same lambda serves now and again when the session
        // opens.
        for (QAction* action : {nextAction, previousAction})
            action->setEnabled(session && session->isOpen());
    };
    enable();
    if (!shown)
        return;
    connect(shown, &volume::Session::opened, this, enable);
    data = std::make_unique<volume::NextData>(shown);
    connect(data.get(), &volume::NextData::found, this, [this](std::int64_t block) {
        ticker.stop();
        CSingleton<CLog>::Instance()->Write("Block %lld of %s holds data", static_cast<long long>(block),
                                            logPath(session->path()).constData());
        session->jump(block);
    });
    connect(data.get(), &volume::NextData::notFound, this, [this](const QString& text) {
        ticker.stop();
        readStatus->note(text);
        CSingleton<CLog>::Instance()->Write("%s", text.toUtf8().constData());
    });
}

void NextDataTool::look(bool forwards)
{
    // Kept for tick(), which words its note by the direction.
    forward = forwards;
    if (!session || !data || !session->isOpen())
        return;
    const std::int64_t from = session->currentBlock();
    if (!data->look(from, forward)) {
        readStatus->note(tr("The volume's reader is not ready yet: try again in a moment."));
        return;
    }
    readStatus->note(forward ? tr("Looking for the next block of data after block %1\u2026").arg(from)
                             : tr("Looking for the last block of data before block %1\u2026").arg(from));
    ticker.start();
}

void NextDataTool::tick()
{
    // Also ends the ticker when the search was over before this tick came.
    if (!data || !data->looking()) {
        ticker.stop();
        return;
    }
    // The position is in bytes: 1048576 / 512 gives block 2048.
    const std::int64_t reached = data->progress().position / 512;
    readStatus->note(forward ? tr("Looking for the next block of data: at block %1\u2026").arg(reached)
                             : tr("Looking for the last block of data before this one: at block %1\u2026").arg(reached));
}

} // namespace ui

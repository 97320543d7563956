#include "Sessions.h"

#include "volume/ReaderClient.h"
#include "volume/Session.h"
#include "volume/Workspace.h"

#include <QSignalSpy>

pid_t readerPidOf(const volume::Session& session)
{
    // A reader that has stopped may still wait to be deleted beside the one that runs.
    for (const volume::ReaderClient* client : session.findChildren<volume::ReaderClient*>(Qt::FindDirectChildrenOnly))
        if (client->running())
            return client->pid();
    return -1;
}

volume::Session* sessionOf(const QObject* window)
{
    const auto* workspace = window->findChild<volume::Workspace*>();
    return workspace && !workspace->sessions().empty() ? workspace->sessions().back() : nullptr;
}

bool openAndWait(volume::Session& session)
{
    QSignalSpy opened(&session, &volume::Session::opened);
    session.open();
    return !opened.isEmpty() || opened.wait(10000);
}

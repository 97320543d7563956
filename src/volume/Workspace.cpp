#include "volume/Workspace.h"

#include "volume/Session.h"

#include <algorithm>

namespace volume {

Workspace::Workspace(QObject* parent)
    : QObject(parent)
{
}

Workspace::~Workspace()
{
    while (!open.empty())
        close(open.back());
}

Session* Workspace::add(const QString& path, bool readWrite)
{
    auto* session = new Session(path, readWrite, this);
    open.push_back(session);
    return session;
}

void Workspace::close(Session* session)
{
    const auto it = std::find(open.begin(), open.end(), session);
    if (it == open.end())
        return;
    open.erase(it);
    emit closing(session);
    session->close();
    // The close may come from one of the session's own signals (its reader stopped for good):
    // the object outlives that call, but nothing is told by it any more. (Should this end
    // first, it takes its children with it.)
    session->deleteLater();
}

} // namespace volume

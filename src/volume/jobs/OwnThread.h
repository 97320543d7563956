#pragma once

#include <QObject>
#include <QThread>

namespace volume {

// What the window keeps of a volume is used on the window's thread only: called from another,
// the program stops at once rather than race.
inline void onOwnThread(const QObject* owner, const char* where)
{
    if (QThread::currentThread() != owner->thread())
        qFatal("%s was called from a thread other than the window's", where);
}

} // namespace volume

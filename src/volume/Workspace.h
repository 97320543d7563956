#pragma once

#include <QObject>
#include <QString>

#include <vector>

namespace volume {

class Session;

// The volumes open at once, a session each: a session is made when its volume is opened here
// and destroyed when it is closed here, so nothing of one volume is left over for the next.
class Workspace : public QObject {
    Q_OBJECT

public:
    explicit Workspace(QObject* parent = nullptr);
    // Closes every session still open.
    ~Workspace() override;

    // A new session for `path`, not opened yet: the caller connects to it and then calls its
    // open().
    Session* add(const QString& path, bool readWrite);
    // Ends `session` (Session::close()) and destroys it; closing() is told first. A session
    // closed from within one of its own signals is destroyed once that signal has returned.
    void close(Session* session);
    const std::vector<Session*>& sessions() const { return open; }

signals:
    // `session` is about to be closed: whoever shows it lets go of it.
    void closing(volume::Session* session);

private:
    std::vector<Session*> open;
};

} // namespace volume

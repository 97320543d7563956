#pragma once

#include <QObject>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;

namespace volume {

// What a reader may send an NBD server, checked at the boundaries of what it sends: the
// client's flags, then the handshake's options that ask about and choose an export, and
// requests that read or end the connection (28 bytes each, nothing after them). Anything else —
// a write, a trim, TLS, extended headers, bytes that are neither — is refused. Only the reader's
// side is read: the server's answers are not looked into here.
class NbdRequestFilter {
public:
    // Takes `size` more bytes from the reader; appends to `out` those that may go to the
    // server (whole options and requests). False, with the reason in `why`, once something is
    // refused; nothing after it passes.
    bool take(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& out, QString& why);

private:
    std::vector<std::uint8_t> held; // the start of an option or request not yet whole
    bool flagsSeen = false;
    bool refused = false;
};

// Stands between a reader and its NBD server: the reader gets one end of a socket pair, and
// what it sends reaches the server only through NbdRequestFilter; the server's bytes go back
// as they come. A reader taken over by a crafted disk can thus read an export but never write
// it. Lives on the thread that made it; never blocks.
class NbdRelay : public QObject {
    Q_OBJECT

public:
    // Takes over `server` (a connected socket) and gives the reader's end in `readerEnd`.
    // Null, with `error`, when no socket pair can be made (`server` is then closed).
    static std::unique_ptr<NbdRelay> create(int server, int& readerEnd, int& error);
    ~NbdRelay() override;

signals:
    // The reader sent what is not let through (in words: "a write request"); both
    // connections are closed.
    void refused(const QString& why);

private:
    NbdRelay(int server, int reader);
    void fromReader();
    void fromServer();
    void flush();
    void shut();

    int server = -1;
    int reader = -1;
    NbdRequestFilter filter;
    std::vector<std::uint8_t> toServer;
    std::vector<std::uint8_t> toReader;
    QSocketNotifier* serverIn = nullptr;
    QSocketNotifier* serverOut = nullptr;
    QSocketNotifier* readerIn = nullptr;
    QSocketNotifier* readerOut = nullptr;
    bool serverEnded = false; // the server closed its side: the reader's closes once all is passed on
};

} // namespace volume

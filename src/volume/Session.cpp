/*
 * Holds one volume open through a separate reader process and puts to it what the window wants
 * read, decoded, indexed or saved. An open goes from tryOpen() through volumeOpened(), which
 * starts the reader, to readerReady(), which asks for the layout; the layout in turn leads to the
 * indexing. Questions about blocks and structures are kept in slots with a number of their own, so
 * that outdated answers can be told apart and a new reader can be asked again. When a reader
 * stops, readerGone() puts the blame on the job under way, if any, and either starts another or
 * closes. `state` decides what may be sent, and `closed` is final.
 */
#include "volume/Session.h"

#include "core/Log.h"

#include "protocol/Messages.h"
#include "volume/BlockSaver.h"
#include "volume/ReaderClient.h"
#include "volume/jobs/OwnThread.h"

#include <QFile>
#include <QFileInfo>
#include <QLocale>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <map>

namespace volume {

namespace {

// Files an image may name, all told.
constexpr int MaxNamedFiles = 1000;

// A name an image gives, as it may stand in a message: quoted, on one line.
QString quoteName(const QString& name)
{
    // Quotes are added here only when quoteForLog() hands the name back unchanged: a plain
    // base.img becomes "base.img", while a name it had to rewrite is taken as it wrote it.
    const std::string plain = name.toStdString();
    const std::string quoted = quoteForLog(plain);
    return QString::fromStdString(quoted != plain ? quoted : '"' + plain + '"');
}

// What holds the reader in, in words.
QString confinement(const protocol::Hello& hello)
{
    // Landlock is the one layer looked up in `hello`. The others are named outright, because the
    // signal that leads here is sent only once the reader's confinement is complete.
    QStringList layers{QStringLiteral("no_new_privs"), QStringLiteral("no capabilities")};
    layers << (hello.landlock ? QStringLiteral("Landlock ABI %1, no file rights").arg(hello.landlockAbi)
                              : QStringLiteral("no Landlock in this kernel"));
    layers << QStringLiteral("system-call filter") << QStringLiteral("resource limits");
    return layers.join(QStringLiteral(", "));
}

} // namespace

namespace proto = protocol;

namespace {

// A reader that stops this often within a minute is not started again.
constexpr int MaxRestarts = 3;
// Stops older than this no longer count. After stops at 0, 10 and 20 seconds, a fourth at 30
// seconds closes the volume; a fourth at 61 seconds finds the first one expired and gets a new
// reader.
constexpr qint64 RestartWindowMs = 60'000;
// How long an open waits for a reader of ours that still holds the volume.
constexpr qint64 ReleaseWaitMs = 1500;

// The two sides of a comparison have a channel each, so that an answer for the left block is not
// taken for the right one when both are asked at once.
protocol::Channel sideChannel(protocol::Side side)
{
    return side == protocol::Side::Left ? protocol::Channel::CompareLeft : protocol::Channel::CompareRight;
}

} // namespace

Session::Session(const QString& path, bool readWriteAccess, QObject* parent)
    : QObject(parent)
    , volumePath(path)
    , readWrite(readWriteAccess)
{
    // Qt can carry a type of ours through a queued signal, as between two threads, only when the
    // type is registered.
    qRegisterMetaType<OpenedVolume>();
    clock.start();
    blockSaver = new BlockSaver(this, this);
    jobClient = new JobClient(this);
    connect(jobClient, &JobClient::busyChanged, this, &Session::otherWorkChanged);
    connect(jobClient, &JobClient::directRefused, this, &Session::directRefused);
    connect(jobClient, &JobClient::unreadableFound, this,
            [this](std::int64_t first, std::int64_t last, int error, UnreadableMap::Reader reader) {
                // add() says whether the map changed; without a change no signal goes out, so the
                // same failure reported twice is told once.
                if (!connectionError(error) && unreadableBlocks.add(first, last, error, reader))
                    emit unreadableChanged();
            });
    connect(&volume, &Volume::opened, this, &Session::volumeOpened);
    connect(&volume, &Volume::refused, this, &Session::volumeRefused);
    // A reader let go of ends at once unless a read of it is stuck in the kernel; the open of
    // the same volume waits for it a moment, and then says it is busy.
    release.setInterval(20);
    connect(&release, &QTimer::timeout, this, &Session::tryOpen);
}

void Session::tryOpen()
{
    struct stat held {};
    // A block device is known by the number of the device itself (st_rdev); its st_dev would name
    // the file system that holds the node in /dev. An image file is known by st_dev. When stat()
    // fails, as for a path that is no local file, nothing counts as held by us and the open goes
    // ahead, to be accepted or refused by `volume`.
    const bool ours = ::stat(QFile::encodeName(volumePath).constData(), &held) == 0
                      && ReaderClient::holdsOpen(S_ISBLK(held.st_mode) ? held.st_rdev : held.st_dev, held.st_ino);
    // The time runs from open(), not from this call, so the repeated looks of the timer add up to
    // at most about 1.5 seconds. After that the open is tried even though the old reader still
    // holds the volume.
    if (ours && releasing.elapsed() < ReleaseWaitMs) {
        release.start();
        return;
    }
    release.stop();
    state = State::Opening;
    volume.open(volumePath, readWrite);
}

Session::~Session() { close(); }

std::int64_t Session::parserBudgetMs(std::int64_t bytes)
{
    // Two seconds of processor time, and two more for each GiB: a healthy file system takes a
    // small part of that (a 1 GiB ext4 of 100,000 files is indexed in 0.15 s).
    const std::int64_t gib = bytes > 0 ? bytes >> 30 : 0;
    // Only whole GiB count: 500 MiB gives 2000 ms, 1 GiB gives 4000 ms and 10 GiB gives 22,000 ms.
    // An unknown size (-1) gets the bare 2000 ms.
    return 2000 + 2000 * gib;
}

QString Session::quotedPath() const
{
    // The quoting works on bytes, so the path is turned into the file system's encoding for it and
    // back again afterwards.
    return QFile::decodeName(QByteArray::fromStdString(quoteForLog(QFile::encodeName(volumePath).toStdString())));
}

QString Session::name() const
{
    return Volume::isNetworkPath(volumePath) ? volumePath : QFileInfo(volumePath).fileName();
}

void Session::open()
{
    onOwnThread(this, "Session::open");
    // Only a session at rest is opened: the states from Releasing on make a second call do
    // nothing. A refusal or a final stop sets the state back to Closed, so open() may be tried
    // again; after close() it may not, as `closed` stays set.
    if (closed || state != State::Closed)
        return;
    state = State::Releasing;
    releasing.start();
    tryOpen();
}

void Session::close()
{
    onOwnThread(this, "Session::close");
    if (closed)
        return;
    // What runs for this volume ends first, while it can still be told: the save writes its
    // map as it stands, so that saving again goes on from there.
    if (blockSaver->running())
        blockSaver->abandon(tr("the volume was closed"));
    jobClient->cancelAll();
    // This has to come before the signals are blocked below, or the line would be lost. A volume
    // that was never ready has no "Opened" line to match, and gets none here.
    if (everReady)
        emit logLine(QStringLiteral("Closed %1").arg(quotedPath()));
    closed = true;
    volume.cancel();
    release.stop();
    dropReader();
    state = State::Closed;
    awaited.reset();
    waiting = false;
    // Nothing is told after the close, also not what a reader that is let go of still sends.
    blockSignals(true);
}

void Session::dropReader()
{
    // The job client lets go of the reader first, so that it is not left attached to an object
    // deleted a few lines further down.
    jobClient->attach(nullptr);
    if (!client)
        return;
    // Cuts every connection from the reader to this session at once. Without it, the end of a
    // reader let go of on purpose could still reach readerGone() and count as a failure.
    client->disconnect(this);
    // Never waits: a reader stuck in a read ends when the read returns. One that has stopped
    // is let go of from the event loop, as this runs in its signal.
    if (client->running())
        delete client;
    else
        client->deleteLater();
    client = nullptr;
}

void Session::volumeOpened(const OpenedVolume& opened)
{
    if (state != State::Opening && state != State::Restarting) {
        ::close(opened.fd);
        if (opened.probeFd >= 0)
            ::close(opened.probeFd);
        return;
    }
    dropReader();
    // Counted for each reader: a new one has none of the files its predecessor was handed, and the
    // limit must not be used up by restarts.
    namedFiles = 0;
    client = new ReaderClient(this);
    connect(client, &ReaderClient::ready, this, &Session::readerReady);
    connect(client, &ReaderClient::confined, this, [this](const proto::Hello& hello) {
        // Said for the first reader only. The ones started after a stop do the same work under the
        // same volume and would fill the log with repeats.
        if (!everReady)
            emit logLine(QStringLiteral("The reader of %1 is confined: %2").arg(quotedPath(), confinement(hello)));
    });
    connect(client, &ReaderClient::unfit, this, &Session::readerUnfit);
    connect(client, &ReaderClient::needsFile, this, &Session::imageNamesFile);
    connect(client, &ReaderClient::said, this,
            [this](const QString& line) { emit logLine(QStringLiteral("The reader of %1 says: %2").arg(name(), line)); });
    connect(client, &ReaderClient::linesDropped, this, [this](std::uint64_t count) {
        emit logLine(QStringLiteral("\u2026 %1 more lines from the reader of %2 were not kept")
                         .arg(QLocale(QLocale::English).toString(static_cast<qulonglong>(count)), name()));
    });
    connect(client, &ReaderClient::block, this, &Session::blockArrived);
    connect(client, &ReaderClient::layoutFound, this, &Session::layoutArrived);
    connect(client, &ReaderClient::layoutFailed, this, &Session::layoutNotFound);
    connect(client, &ReaderClient::indexStep, this, &Session::indexStep);
    connect(client, &ReaderClient::indexed, this, &Session::indexArrived);
    connect(client, &ReaderClient::problem, this, [this](const QString& line) { emit logLine(QStringLiteral("Indexing ") + line); });
    connect(client, &ReaderClient::unreadable, this, [this](const proto::Unreadable& u) {
        // Read by no one who asked: the index reads the file systems' structures and folders in
        // the background, and what it could not read is said as such.
        if (connectionError(u.error) || !unreadableBlocks.add(u.first, u.last, u.error, UnreadableMap::Reader::Index))
            return;
        // The second argument completes the word: blocks 7 to 7 give "block 7", blocks 5 to 9 give
        // "blocks 5 to 9". The arguments go in with one call, so a percent sign in the path is not
        // taken for a place to fill.
        emit logLine(QStringLiteral("Indexing %1: block%2 could not be read: %3")
                         .arg(quotedPath(),
                              u.first == u.last ? QStringLiteral(" %1").arg(u.first) : QStringLiteral("s %1 to %2").arg(u.first).arg(u.last),
                              QString::fromLocal8Bit(std::strerror(u.error))));
        emit unreadableChanged();
    });
    connect(client, &ReaderClient::saveData, this, [this](std::shared_ptr<const proto::SaveData> d) {
        // What a cancelled or replaced save had already sent may still come in; its number no
        // longer matches and it is dropped. With no save running `saveId` is 0, a number
        // startSave() does not give out.
        if (d->id != saveId)
            return;
        emit saveData(d->pos, d->bytes);
        // This pointer shares ownership with the whole message `d` but points at its bytes, so the
        // bytes stay alive for as long as the saver holds it, without being copied.
        blockSaver->take(d->pos, std::shared_ptr<const std::vector<std::uint8_t>>(d, &d->bytes));
    });
    connect(client, &ReaderClient::saveMarked, this, [this](const proto::SaveMarked& m) {
        if (m.id != saveId)
            return;
        // The area is in bytes, the map in blocks, and the last block is that of the last byte.
        // With 512-byte blocks, 1024 bytes from 1024 on are blocks 2 to 3, as 2047 / 512 is 3;
        // without the -1 the good block 4 would be marked too.
        if (m.area.status == '-' && unreadableBlocks.add(m.area.pos / blockmath::BlockSize, (m.area.pos + m.area.size - 1) / blockmath::BlockSize, EIO,
                                                            UnreadableMap::Reader::Save))
            emit unreadableChanged();
        emit saveMarked({m.area.pos, m.area.size, static_cast<core::RescueMap::Status>(m.area.status)});
    });
    connect(client, &ReaderClient::saveFinished, this, [this](const proto::SaveFinished& f) {
        if (f.id != saveId)
            return;
        // Cleared before anything is told: otherWorkChanged() reads it to let the parser's budget
        // run again, and a receiver of saveFinished() may start the next save at once.
        saveId = 0;
        otherWorkChanged();
        emit saveFinished(f.error, f.cancelled,
                          QByteArray(reinterpret_cast<const char*>(f.sha256.data()), static_cast<qsizetype>(f.sha256.size())));
    });
    connect(client, &ReaderClient::peerReady, this, &Session::peerReady);
    connect(client, &ReaderClient::fingerprintTaken, this, [this](const proto::FingerprintTaken& taken) {
        // The first fingerprint stands for the whole session; a later one does not replace it.
        if (print)
            return;
        print = taken;
        emit fingerprinted();
    });
    connect(client, &ReaderClient::structureAt, this, [this](const proto::StructureAt& answer) {
        std::optional<Request>& asked = structureAwaited[static_cast<std::size_t>(answer.channel)];
        // The slot is that of the answer's channel, and both number and block must agree with what
        // was asked last there. An answer overtaken by a newer question is dropped.
        if (!asked || answer.id != asked->id || answer.block != asked->number)
            return;
        // Emptied before the signal, so that a receiver can ask for the next structure without
        // having its question wiped out. An answer with no structure is still passed on, as a null
        // pointer.
        asked.reset();
        auto structure = answer.structure ? std::make_shared<const layout::DecodedStructure>(*answer.structure) : nullptr;
        if (answer.channel == proto::Channel::Grid)
            emit structureDecoded(answer.block, std::move(structure));
        else if (answer.channel == proto::Channel::CompareLeft || answer.channel == proto::Channel::CompareRight)
            emit sideStructureDecoded(answer.channel == proto::Channel::CompareLeft ? proto::Side::Left : proto::Side::Right,
                                      answer.block, std::move(structure));
    });
    connect(client, &ReaderClient::stopped, this, &Session::readerGone);
    connect(client, &ReaderClient::lost, this, [this](const QString& reason) {
        // The reader is kept, and its reads come back as errors. The flag is what makes show()
        // connect again when it is asked to bypass the cache.
        connectionLost = true;
        emit logLine(QStringLiteral("The connection to %1 is lost: %2; F5 connects again").arg(quotedPath(), reason));
    });
    connect(client, &ReaderClient::readsWaiting, this, [this](bool now) { waiting = now; });
    QString reason;
    // Remembered because the state is Starting while start() runs. It is put back afterwards, and
    // readerReady() tells by it a volume opened again from one opened for the first time.
    const bool restarting = state == State::Restarting;
    state = State::Starting;
    heldDevice = opened.device;
    heldInode = opened.inode;
    // An image served by qemu-nbd also comes over the network, but keeps the name of its own
    // format, such as qcow2. Only a server that the path itself names is called NBD.
    if (opened.network && servedFormat.isEmpty())
        imageFormat = QStringLiteral("NBD");
    if (!client->start(opened, reason)) {
        dropReader();
        // An open still waiting for its answer gets refused(); a volume that was being started
        // again gets readerStopped(), where true says that no further reader follows.
        if (restarting) {
            state = State::Closed;
            emit readerStopped(tr("The volume cannot be read any more: %1.").arg(reason), true);
        } else {
            state = State::Closed;
            emit refused(tr("The volume cannot be read: %1.").arg(reason), reason);
        }
        return;
    }
    if (restarting)
        state = State::Restarting; // until the new reader is ready
}

void Session::volumeRefused(const QString& reason, const QString& detail)
{
    if (state == State::Restarting && everReady && (imageFormat == QStringLiteral("NBD") || !servedFormat.isEmpty())) {
        // The server is still away: the block asked for is said to be unreadable, and F5
        // tries again.
        connectionLost = true;
        // So Ready does not mean that there is a reader: `client` is null here, and code that
        // sends must check both. Keeping this state lets show() answer at once or connect again,
        // where Closed would end the volume.
        state = State::Ready; // with no reader until F5 connects again
        emit logLine(QStringLiteral("%1 cannot be connected to again: %2").arg(quotedPath(), reason));
        // Without this the view would wait for an answer that no reader is there to give.
        failAwaited(ENOTCONN);
        return;
    }
    if (state == State::Restarting) {
        state = State::Closed;
        emit readerStopped(tr("The volume cannot be opened again: %1").arg(reason), true);
        return;
    }
    state = State::Closed;
    emit refused(reason, detail);
}

namespace {

// qemu's name for a format the reader names; nothing the reader says goes to qemu-nbd as it is.
QString qemuDriver(const std::string& format)
{
    // The keys are spelled as the reader spells them, upper and lower case included; "VHD" is
    // "vpc" to qemu. A format not listed gives an empty string, which readerReady() turns into a
    // refusal.
    static const std::map<std::string, QString> drivers{
        {"qcow", QStringLiteral("qcow")}, {"qcow2", QStringLiteral("qcow2")}, {"VMDK", QStringLiteral("vmdk")},
        {"VHDX", QStringLiteral("vhdx")}, {"VHD", QStringLiteral("vpc")},     {"VDI", QStringLiteral("vdi")}};
    const auto it = drivers.find(format);
    return it == drivers.end() ? QString() : it->second;
}

} // namespace

// A block that did not come because the connection to its server is gone is no unreadable
// block: it is not kept in the map.
bool Session::connectionError(int error)
{
    return error == ENOTCONN || error == ECONNRESET || error == EPIPE || error == ESHUTDOWN || error == ECONNREFUSED;
}

QString Session::imageDescription() const
{
    // Empty for a volume that is no image, and the bare format while the size is not known (-1).
    if (imageFormat.isEmpty() || sizeBytes < 0)
        return imageFormat;
    return tr("%1, %2 virtual").arg(imageFormat, QString::fromStdString(blockmath::sizeText(sizeBytes)));
}

void Session::readerReady(const proto::Ready& ready)
{
    // Such an answer ends in one of two ways: the image is given to qemu-nbd and opened anew
    // through it, or the volume is closed with a reason. A stated problem rules out the first,
    // whatever the format.
    if (!ready.problem.empty() || ready.needsServer) {
        const bool again = state == State::Restarting;
        QString problem = QString::fromStdString(ready.problem);
        const QString driver = qemuDriver(ready.format);
        if (!ready.problem.empty()) {
            // What the server itself wrote, if anything, replaces the reader's words, as it is
            // nearer to the cause.
            const QString server = volume.serverMessages();
            if (!server.isEmpty())
                problem = server;
        } else if (driver.isEmpty()) {
            problem = tr("its format is not one this program reads");
        } else {
            // A virtual machine's disk: read through qemu-nbd, by another reader.
            servedFormat = QString::fromStdString(ready.format);
            imageFormat = servedFormat;
            dropReader();
            // volumeOpened() takes a volume only in one of these two states, so the state has to
            // be set before the server is asked for. Which of the two it is keeps a restart a
            // restart.
            state = again ? State::Restarting : State::Opening;
            volume.serve(driver);
            return;
        }
        dropReader();
        state = State::Closed;
        if (again)
            emit readerStopped(tr("The volume cannot be read any more: %1.").arg(problem), true);
        else
            emit refused(tr("The volume cannot be read: %1.").arg(problem), problem);
        return;
    }
    // A reader that names no format leaves what is already known, such as NBD or the format
    // qemu-nbd serves.
    if (!ready.format.empty())
        imageFormat = QString::fromStdString(ready.format);
    const bool restarted = state == State::Restarting;
    // Set before opened() is sent, because a receiver will want a block and show() sends only in
    // this state.
    state = State::Ready;
    everReady = true;
    jobClient->attach(client);
    sizeBytes = ready.size;
    // A sector size of 0 means that the volume is no device: it is then treated as having sectors
    // of 512 bytes. With 4096, `sectorBytes` is 4096 and `deviceVolume` true.
    sectorBytes = ready.sectorSize > 0 ? ready.sectorSize : 512;
    deviceVolume = ready.sectorSize > 0;
    if (ready.directError != 0 && !restarted)
        emit logLine(QStringLiteral("Reading %1 through the page cache: direct reads are refused (error %2)")
                         .arg(quotedPath())
                         .arg(ready.directError));
    if (!restarted) {
        const QString size = sizeBytes >= 0 ? QStringLiteral("%1 bytes").arg(sizeBytes) : QStringLiteral("no size");
        const QString how = volume.throughUDisks()   ? QStringLiteral("through udisks2")
                            : !servedFormat.isEmpty() ? QStringLiteral("served by qemu-nbd")
                                                      : QStringLiteral("directly");
        // The order matters. The reader's own words come first, and a served image is tested
        // before the names: a qcow2 image behind qemu-nbd also begins with "qcow" and would be
        // said to be read through libqcow.
        const QString reads = !ready.way.empty() ? QStringLiteral("reads %1 in its reader").arg(QString::fromStdString(ready.way))
                              : imageFormat == QStringLiteral("E01") ? QStringLiteral("reads through libewf")
                              : !servedFormat.isEmpty() || imageFormat == QStringLiteral("NBD") ? QStringLiteral("reads over NBD")
                              : imageFormat.startsWith(QStringLiteral("qcow")) ? QStringLiteral("reads through libqcow in its reader")
                              : imageFormat.startsWith(QStringLiteral("VHD"))  ? QStringLiteral("reads through libvhdi in its reader")
                              : imageFormat == QStringLiteral("VMDK")          ? QStringLiteral("reads through libvmdk in its reader")
                              : !imageFormat.isEmpty()                         ? QStringLiteral("reads over NBD")
                              : ready.sectorSize > 0 && ready.directError == 0
                                  ? QStringLiteral("direct reads of %1-byte sectors").arg(ready.sectorSize)
                                  : QStringLiteral("reads through the page cache");
        const QString what = imageFormat.isEmpty() ? size : imageFormat + QStringLiteral(", ") + size + QStringLiteral(" virtual");
        emit logLine(QStringLiteral("Opened %1 (%2), %3, %4").arg(quotedPath(), what, how, reads));
        emit opened(sizeBytes);
    }
    // Covers a fingerprint asked for before the reader was ready, and one whose reader stopped
    // before it answered.
    if (fingerprintWanted && !print)
        client->send(proto::encode(proto::Fingerprint{1}));

    if (!foundLayout && !probeFailed) {
        if (sizeBytes >= 0) {
            // Sent only while there is neither a layout nor a failed search for one, so a probe
            // that stopped a reader is not repeated with the next. `job` records what is under way
            // for readerGone(), and the budget follows the volume's size.
            client->send(proto::encode(proto::Probe{sizeBytes}));
            job = Job::Probe;
            client->watchParser(parserBudgetMs(sizeBytes));
        } else {
            probeFailed = true;
            emit layoutFailed(tr("it has no size"));
        }
    } else if (foundLayout) {
        // A new reader is told the layout its predecessor found, to decode structures by.
        client->send(proto::encode(*foundLayout));
        sendIndex();
    }
    if (restarted) {
        // What was asked of the reader that stopped is asked again of this one; the block on
        // show is read again.
        if (awaited)
            client->send(proto::encode(proto::ReadBlock{proto::Channel::Grid, awaited->id, awaited->number, awaited->bypassCache}));
        else if (shown)
            show(*shown, shownMark);
        // The old number goes out again, so the answer passes the same checks in blockArrived() as
        // one from the reader that stopped.
        if (nextAwaited)
            client->send(proto::encode(proto::ReadBlock{proto::Channel::Inspector, nextAwaited->id, nextAwaited->number, false}));
        for (const proto::Side side : {proto::Side::Left, proto::Side::Right})
            if (const auto& asked = sideAwaited[static_cast<int>(side)])
                client->send(proto::encode(proto::ReadBlock{sideChannel(side), asked->id, asked->number, false}));
        // Decoding needs the layout. When it is not found yet, the questions stay in their slots
        // until layoutArrived() sends them.
        if (foundLayout)
            sendStructureRequests();
    }
}

void Session::show(std::int64_t number, std::optional<protocol::Mark> mark, bool bypassCache)
{
    onOwnThread(this, "Session::show");
    if (closed)
        return;
    // Only the newest question is kept: asking for another block makes the answer to the one
    // before outdated. A block asked for while a reader is being started again stays here, and
    // readerReady() sends it.
    awaited = Request{++lastRequest, number, bypassCache, mark};
    emit blockAsked(number);
    if (connectionLost && state == State::Ready) {
        if (bypassCache) {
            // Reading again from the source itself: a lost connection is made again first. The
            // jobs of the reader let go of end.
            connectionLost = false;
            // The jobs are told that their reader is gone before dropReader() detaches it. With
            // the state at Restarting, the new reader is then asked for the block in `awaited`; if
            // the server is still away, volumeRefused() answers it with an error.
            jobClient->readerGone(EPIPE);
            dropReader();
            state = State::Restarting;
            volume.open(volumePath, readWrite);
            return;
        }
        // An earlier try to connect again failed and left no reader. With a reader still there,
        // the request is sent below and the reader answers with the error itself.
        if (!client) {
            failAwaited(ENOTCONN);
            return;
        }
    }
    if (client && state == State::Ready)
        client->send(proto::encode(proto::ReadBlock{proto::Channel::Grid, awaited->id, number, bypassCache}));
}

void Session::directRefused()
{
    // Blocks read and jobs can both report this, many times over; the flag makes it one line for
    // the session.
    if (std::exchange(directRefusedSaid, true))
        return;
    emit logLine(QStringLiteral("Reading %1 through the page cache: direct reads are refused").arg(quotedPath()));
}

void Session::otherWorkChanged()
{
    // Has to be called after `saveId` changes, not before, as it reads the new value. A busy job
    // client or a running save keeps the processor time from being charged to the parser.
    if (client)
        client->setOtherWork(saveId != 0 || jobClient->busy());
}

Move Session::go(Step towards)
{
    // Steps count from the block asked for, if its answer is still out. With block 10 on show and
    // steps of one block, two quick steps ask for 11 and then 12, where counting from the one on
    // show would ask for 11 twice.
    const Move move = step(towards, awaited ? std::optional<std::int64_t>(awaited->number) : onShow, sizeBytes);
    if (move.outcome == Move::Outcome::Go)
        show(move.block);
    return move;
}

void Session::jump(std::int64_t number, std::optional<protocol::Mark> mark)
{
    onOwnThread(this, "Session::jump");
    if (closed)
        return;
    const std::int64_t from = currentBlock();
    // Jumping to the current block reads it again but leaves the history alone. Other jumps are
    // recorded when asked for, so one to a block that turns out unreadable can be gone back from
    // as well.
    if (from != number) {
        jumps.jumped(from, number);
        emit historyChanged();
    }
    show(number, mark);
}

std::optional<std::int64_t> Session::back()
{
    if (closed)
        return std::nullopt;
    const std::optional<std::int64_t> place = jumps.back(currentBlock());
    if (place) {
        emit historyChanged();
        // Goes through show() and not jump(), so that walking the history adds nothing to it.
        show(*place);
    }
    return place;
}

std::optional<std::int64_t> Session::forward()
{
    if (closed)
        return std::nullopt;
    const std::optional<std::int64_t> place = jumps.forward(currentBlock());
    if (place) {
        emit historyChanged();
        show(*place);
    }
    return place;
}

void Session::readNext(std::int64_t number)
{
    onOwnThread(this, "Session::readNext");
    // Kept even if it cannot be sent now: after a restart readerReady() sends it. There is one
    // slot, so a second call replaces the first, whose answer is then dropped.
    nextAwaited = Request{++lastRequest, number, false, std::nullopt};
    if (client && state == State::Ready)
        client->send(proto::encode(proto::ReadBlock{proto::Channel::Inspector, nextAwaited->id, number, false}));
}

void Session::readSide(proto::Side side, std::int64_t number)
{
    onOwnThread(this, "Session::readSide");
    // Each side has a slot of its own; asking for the left block leaves a question about the right
    // one standing.
    auto& asked = sideAwaited[static_cast<int>(side)];
    asked = Request{++lastRequest, number, false, std::nullopt};
    if (client && state == State::Ready)
        client->send(proto::encode(proto::ReadBlock{sideChannel(side), asked->id, number, false}));
}

void Session::decodeStructure(std::int64_t number)
{
    onOwnThread(this, "Session::decodeStructure");
    auto& asked = structureAwaited[static_cast<std::size_t>(proto::Channel::Grid)];
    asked = Request{++lastRequest, number, false, std::nullopt};
    // Unlike a block, a structure also needs the layout. Asked for too early, it waits in its slot
    // for sendStructureRequests().
    if (client && state == State::Ready && foundLayout)
        client->send(proto::encode(proto::DecodeStructure{asked->id, number, proto::Channel::Grid}));
}

void Session::decodeSide(proto::Side side, std::int64_t number)
{
    auto& asked = structureAwaited[static_cast<std::size_t>(sideChannel(side))];
    asked = Request{++lastRequest, number, false, std::nullopt};
    if (client && state == State::Ready && foundLayout)
        client->send(proto::encode(proto::DecodeStructure{asked->id, number, sideChannel(side)}));
}

void Session::sendStructureRequests()
{
    // A slot's place in the array is its channel's number, and the cast below turns it back. That
    // holds only while the array has as many places as there are channels. Callers must have a
    // reader, as `client` is not checked here.
    static_assert(Channels == static_cast<std::size_t>(proto::ChannelCount));
    for (std::size_t channel = 0; channel < structureAwaited.size(); ++channel)
        if (const auto& asked = structureAwaited[channel])
            client->send(proto::encode(proto::DecodeStructure{asked->id, asked->number, static_cast<proto::Channel>(channel)}));
}

void Session::failAwaited(int error)
{
    if (!awaited)
        return;
    // Builds the answer a reader would have given and sends it the usual way, so that the slot is
    // emptied and the view is told by the same code. The size is filled in with the known one and
    // so does not change.
    proto::Block failed;
    failed.channel = proto::Channel::Grid;
    failed.request = awaited->id;
    failed.read.number = awaited->number;
    failed.read.error = error;
    failed.size = sizeBytes;
    blockArrived(failed);
}

void Session::blockArrived(const proto::Block& block)
{
    // An answer that tells no size (a read that failed before the size was asked) leaves the
    // size known as it is.
    if (block.size >= 0)
        sizeBytes = block.size;
    // What could not be read is kept, whoever asked for it; a block read well is taken out.
    const protocol::BlockRead& read = block.read;
    if (read.directRefused)
        directRefused();
    // An error puts the block in the map, unless it only says that the place is past the end
    // (ESPIPE) or the server is gone; a read that brought bytes takes it out; one with neither
    // changes nothing. This comes before the checks of the request, as an outdated answer still
    // tells the truth about its block.
    const bool changed = read.error != 0 ? read.error != ESPIPE && !connectionError(read.error) && unreadableBlocks.add(read.number, read.number, read.error)
                                         : read.count > 0 && unreadableBlocks.remove(read.number);
    if (changed)
        emit unreadableChanged();
    if (block.channel == proto::Channel::Inspector) {
        if (!nextAwaited || block.request != nextAwaited->id || block.read.number != nextAwaited->number)
            return;
        nextAwaited.reset();
        emit nextBlockRead(block.read);
        return;
    }
    if (block.channel == proto::Channel::CompareLeft || block.channel == proto::Channel::CompareRight) {
        const proto::Side side = block.channel == proto::Channel::CompareLeft ? proto::Side::Left : proto::Side::Right;
        auto& asked = sideAwaited[static_cast<int>(side)];
        if (!asked || block.request != asked->id || block.read.number != asked->number)
            return;
        asked.reset();
        emit sideBlockRead(side, block.read);
        return;
    }
    // Only the newest request's answer counts, and only if it is the block that was asked for.
    if (!awaited || block.request != awaited->id || block.read.number != awaited->number)
        return;
    // Copied first, since emptying the slot on the next line destroys the mark with it.
    const std::optional<protocol::Mark> mark = awaited->mark;
    awaited.reset();
    // `shown` takes only blocks read in full, while `onShow` below also takes one that failed.
    // After a good block 5 and a failing block 6, `shown` is 5 and `onShow` is 6, so the next step
    // counts from 6.
    if (block.read.complete()) {
        shown = block.read.number;
        shownMark = mark;
    }
    // A block that could not be read is on show as such; one past the end is no place, and
    // what was on show stays.
    if ((read.error != 0 && read.error != ESPIPE) || read.count > 0)
        onShow = read.number;
    emit blockRead(block.read);
}

void Session::layoutArrived(const layout::VolumeLayout& found)
{
    if (job == Job::Probe) {
        client->unwatchParser();
        job = Job::None;
    }
    // The first layout stays. The places in `fileSystems` serve as the numbers under which indexes
    // are asked for, done or failed, and another layout would make those numbers mean something
    // else.
    if (foundLayout)
        return;
    foundLayout = found;
    fileSystems.clear();
    for (const layout::Region& region : found.regions())
        if (region.kind == layout::Region::Kind::FileSystem && region.indexed)
            fileSystems.push_back(region);
    emit layoutFound(found);
    sendStructureRequests();
    sendIndex();
}

void Session::layoutNotFound(const QString& reason)
{
    if (job == Job::Probe) {
        client->unwatchParser();
        job = Job::None;
    }
    // Keeps readerReady() from asking a later reader to search again.
    probeFailed = true;
    emit layoutFailed(reason);
}

void Session::sendIndex()
{
    proto::Index request;
    request.size = sizeBytes;
    for (std::uint32_t id = 0; id < fileSystems.size(); ++id) {
        // A file system keeps its number when others are left out: of three with number 1 failed,
        // 0 and 2 are sent.
        if (indexDone.count(id) || indexFailed.count(id))
            continue;
        request.fileSystems.push_back({id, fileSystems[id]});
    }
    if (request.fileSystems.empty() || sizeBytes < 0) {
        // An empty text tells the display that no indexing is under way.
        emit indexing(QString());
        return;
    }
    client->send(proto::encode(request));
}

void Session::indexStep(std::uint16_t type, const proto::IndexStep& step)
{
    // The number comes from the reader and is used as an index below, so one out of range is
    // dropped first.
    if (step.id >= fileSystems.size())
        return;
    const layout::Region& fileSystem = fileSystems[step.id];
    const QString fsName = QString::fromStdString(fileSystem.detail);
    switch (static_cast<proto::Type>(type)) {
    case proto::Type::IndexStarted:
        job = Job::Index;
        jobIndex = step.id;
        // Each file system gets a budget of its own. Its first and last blocks both count: 2048 to
        // 2099199 are 2,097,152 blocks of 512 bytes, which is 1 GiB and gives 4000 ms.
        client->watchParser(parserBudgetMs((fileSystem.last - fileSystem.first + 1) * 512));
        emit indexing(tr("Indexing %1: %2 %").arg(fsName).arg(0));
        break;
    case proto::Type::IndexProgress:
        emit indexing(tr("Indexing %1: %2 %").arg(fsName).arg(step.percent));
        break;
    case proto::Type::IndexEnded: {
        client->unwatchParser();
        job = Job::None;
        // Without a whole index (the file system is too damaged for its library), its files
        // stay unknown: what it could tell of its allocation, if anything, was sent before.
        if (step.ok) {
            indexDone.insert(step.id);
        } else {
            indexFailed.insert(step.id);
            emit logLine(QStringLiteral("Indexing %1: its files could not be indexed").arg(fsName));
        }
        // The progress text is cleared only when no file system is left; between two of them it
        // stays until the next one starts.
        bool more = false;
        for (std::uint32_t id = 0; id < fileSystems.size(); ++id)
            more = more || (!indexDone.count(id) && !indexFailed.count(id));
        if (!more)
            emit indexing(QString());
        break;
    }
    default:
        break;
    }
}

void Session::indexArrived(std::uint32_t id, std::shared_ptr<const layout::FileSystemIndex> index)
{
    if (id >= fileSystems.size() || indexFailed.count(id))
        return;
    // Kept under the file system's number, so an index sent again takes the place of the earlier
    // one and is not listed twice.
    indexesKept[id] = index;
    emit indexed(std::move(index));
}

std::vector<std::shared_ptr<const layout::FileSystemIndex>> Session::indexes() const
{
    std::vector<std::shared_ptr<const layout::FileSystemIndex>> kept;
    for (const auto& [id, index] : indexesKept)
        kept.push_back(index);
    return kept;
}

std::uint64_t Session::startSave(const std::vector<core::RescueMap::Area>& pending, int retries, const SaveHash& hash)
{
    onOwnThread(this, "Session::startSave");
    // One save at a time: a running one is cancelled first, even when the new one then cannot
    // start and 0 is returned. Numbers are counted up before use and begin at 1, which leaves 0 to
    // mean no save.
    cancelSave();
    if (!client || state != State::Ready || sizeBytes < 0)
        return 0;
    saveId = ++lastSave;
    proto::Save message;
    message.id = saveId;
    message.size = sizeBytes;
    // Limited before the cast, as the message has one byte for it: 40 becomes 16 and -1 becomes 0.
    message.retries = static_cast<std::uint8_t>(std::clamp(retries, 0, 16));
    for (const core::RescueMap::Area& a : pending)
        message.areas.push_back({a.pos, a.size, static_cast<char>(a.status)});
    // The hash is asked for only with a range that fits the volume and a fill of acceptable
    // length. Otherwise these fields keep their defaults and the save still goes ahead.
    if (hash.hashFrom >= 0 && hash.hashTo <= sizeBytes && !hash.fill.empty() && hash.fill.size() <= proto::MaxFill) {
        message.hashFrom = hash.hashFrom;
        message.hashTo = hash.hashTo;
        message.fill = hash.fill;
    }
    client->send(proto::encode(message));
    otherWorkChanged();
    return saveId;
}

void Session::saveWritten(std::int64_t bytes)
{
    if (saveId != 0 && client)
        client->send(proto::encode(proto::SaveWritten{saveId, bytes}));
}

void Session::cancelSave()
{
    if (saveId == 0)
        return;
    if (client)
        client->send(proto::encode(proto::CancelSave{saveId}));
    // Does not wait for the reader to confirm. Whatever it still sends for this save no longer
    // matches, so a save cancelled here brings no saveFinished() signal.
    saveId = 0;
    otherWorkChanged();
}

void Session::givePeer(const OpenedVolume& peer)
{
    onOwnThread(this, "Session::givePeer");
    if (client && state == State::Ready) {
        client->givePeer(peer);
        return;
    }
    // The descriptors were handed over with the call, so they are closed here when no reader takes
    // them; a negative one stands for none. The refusal then goes out by the signal that also
    // brings the reader's answer, which leaves the caller one path to handle.
    for (int fd : peer.segments)
        ::close(fd);
    for (int fd : {peer.fd, peer.probeFd})
        if (fd >= 0)
            ::close(fd);
    proto::PeerReady refused;
    refused.problem = "the reader is not ready";
    emit peerReady(refused);
}

void Session::dropPeer()
{
    if (client && state == State::Ready)
        client->send(proto::encode(proto::DropPeer{}));
}

void Session::takeFingerprint()
{
    // Asked for once in a session: later calls return here. Without a ready reader the wish is
    // only noted, and readerReady() sends it.
    if (print || std::exchange(fingerprintWanted, true))
        return;
    if (client && state == State::Ready)
        client->send(proto::encode(proto::Fingerprint{1}));
}

void Session::imageNamesFile(const QString& named)
{
    QString why;
    // Counted before the comparison, so the 1000th file is still opened and the 1001st is refused
    // without being looked at.
    const int fd = ++namedFiles > MaxNamedFiles ? -1 : volume.openNamed(named, why);
    if (fd >= 0) {
        emit logLine(QStringLiteral("%1 names %2: handed to its reader").arg(quotedPath(), quoteName(named)));
        client->giveFile(fd);
        return;
    }
    if (namedFiles > MaxNamedFiles)
        why = tr("is one file too many");
    // Not read: a name that is refused once is refused again.
    jobClient->attach(nullptr);
    // Not dropReader(): the reader may still be running, and that would delete it at once, in the
    // middle of the signal it is sending.
    client->disconnect(this);
    client->deleteLater(); // this runs in its signal
    client = nullptr;
    const bool wasReady = everReady;
    state = State::Closed;
    const QString text = tr("it names the file %1, which %2").arg(quoteName(named), why);
    emit logLine(QStringLiteral("%1 cannot be read: %2").arg(quotedPath(), text));
    if (wasReady)
        emit readerStopped(tr("%1 cannot be read any more: %2.").arg(name(), text), true);
    else
        emit refused(tr("The volume cannot be read: %1.").arg(text), text);
}

void Session::readerUnfit(const QString& reason)
{
    // Not started again: another start would find the same reader.
    jobClient->attach(nullptr);
    client->disconnect(this);
    client->deleteLater(); // this runs in its signal
    client = nullptr;
    // Decides how the end is told: an open that was never answered is refused, a volume already in
    // use is reported as stopped for good.
    const bool wasReady = everReady;
    state = State::Closed;
    emit logLine(QStringLiteral("The reader of %1 is refused: %2").arg(quotedPath(), reason));
    if (wasReady)
        emit readerStopped(tr("The reader of %1 is refused: %2; the volume is closed.").arg(name(), reason), true);
    else
        emit refused(tr("The volume cannot be read: its reader is refused: %1.").arg(reason), reason);
}

void Session::readerGone(const QString& why, bool overBudget)
{
    if (state == State::Starting && !everReady) {
        // It never got as far as reading: this volume cannot be read here.
        dropReader();
        state = State::Closed;
        emit refused(tr("The volume cannot be read: its reader stopped (%1).").arg(why), why);
        return;
    }
    QString text = tr("The reader of %1 stopped: %2").arg(name(), why);
    if (overBudget || job != Job::None) {
        // What the parser was doing is what most likely ended it: it is not tried again.
        const QString work = job == Job::Probe ? tr("finding the layout")
                                               : tr("indexing %1").arg(QString::fromStdString(fileSystems[jobIndex].detail));
        text = overBudget ? tr("The reader of %1 was ended: %2 took more processor time than it is given, "
                               "and is not tried again")
                                .arg(name(), work)
                          : tr("The reader of %1 stopped: %2, while %3; that is not tried again").arg(name(), why, work);
        if (job == Job::Probe) {
            // Marked as failed before another reader is started: readerReady() and sendIndex()
            // pass over what is marked, so the new reader does not run into the same end.
            probeFailed = true;
            emit layoutFailed(tr("finding it stopped the reader"));
        } else if (job == Job::Index) {
            indexFailed.insert(jobIndex);
        }
        job = Job::None;
    }
    // Has to come before dropReader(), which detaches the job client; the jobs under way end with
    // an error here.
    jobClient->readerGone(EPIPE);
    if (saveId != 0) {
        // What was saved so far stays saved, and the map says so: the save can go on.
        saveId = 0;
        emit saveFinished(EPIPE, false, QByteArray());
    }
    dropReader();
    const qint64 now = clock.elapsed();
    while (!restarts.empty() && now - restarts.front() > RestartWindowMs)
        restarts.pop_front();
    if (static_cast<int>(restarts.size()) >= MaxRestarts) {
        state = State::Closed;
        // The three restarts on record and the stop just now make four, hence the one added.
        emit readerStopped(text + tr("; it stopped %1 times in a minute and is not started again.").arg(MaxRestarts + 1), true);
        return;
    }
    restarts.push_back(now);
    // False says that another reader is on its way, so the volume is to be kept on show. What was
    // asked for stays in its slots and is sent by readerReady().
    emit readerStopped(text + QLatin1Char('.'), false);
    state = State::Restarting;
    volume.open(volumePath, readWrite);
}

} // namespace volume

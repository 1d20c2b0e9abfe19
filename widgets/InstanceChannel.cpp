/*
 * Lets one running instance per folder be raised by later starts. Claim takes an exclusive flock
 * on the base path plus ".lock", and the holder that calls Listen afterwards answers a "raise"
 * line on a local socket at SocketPath by emitting RaiseAsked and writing "ok". A start that fails
 * Claim can call HandOver, which connects, sends the line and waits for the answer with blocking
 * POSIX calls under one deadline, without an event loop. InstanceChannelBase turns a folder into a
 * per-user base path by hashing it.
 */
#include "widgets/InstanceChannel.h"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QtGlobal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace quillet {

namespace {

const QByteArray RaiseLine = "raise\n";
const QByteArray AnswerLine = "ok\n";
// Bounds one line on both sides: the reader stops at 64 bytes, and the server aborts a peer with
// more unread data and no newline.
constexpr qint64 MaxLine = 64;

using Clock = std::chrono::steady_clock;

int MillisecondsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped at 0 because poll treats a negative timeout as waiting forever; a past deadline must
    // return at once.
    return int(std::max<long long>(0, left));
}

// A connected socket to Path, or -1 when nobody listens there (yet).
int ConnectTo(const QByteArray& path) {
    // Zero-filled, and the size check leaves at least one byte, so the path copied in stays
    // NUL-terminated.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= qsizetype(sizeof(address.sun_path)))
        return -1;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads one line of at most MaxLine bytes before the deadline.
QByteArray ReadLine(int fd, Clock::time_point deadline) {
    QByteArray line;
    while (!line.endsWith('\n') && line.size() < MaxLine) {
        pollfd ready{fd, POLLIN, 0};
        // A timeout or poll error gives an empty line, which never equals the answer.
        if (::poll(&ready, 1, MillisecondsLeft(deadline)) <= 0)
            return {};
        char buffer[MaxLine];
        // Reads only the room left, so the line never exceeds MaxLine bytes.
        const ssize_t got = ::read(fd, buffer, std::size_t(MaxLine - line.size()));
        // End of stream or a read error returns whatever was read so far.
        if (got <= 0)
            return line;
        line.append(buffer, qsizetype(got));
    }
    return line;
}

} // namespace

TInstanceChannel::TInstanceChannel(QString base, QObject* parent)
    : QObject(parent), m_base(std::move(base)) {}

TInstanceChannel::~TInstanceChannel() {
    if (m_server)
        m_server->close(); // removes the socket file
    if (m_lock >= 0)
        ::close(m_lock);
}

bool TInstanceChannel::Claim() {
    const QByteArray lockPath = (m_base + QStringLiteral(".lock")).toLocal8Bit();
    // O_CLOEXEC keeps child processes from inheriting the descriptor and with it the lock; the
    // lock lasts while m_lock stays open.
    m_lock = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (m_lock < 0) {
        qWarning("quillet: cannot make the instance lock %s: %s", lockPath.constData(),
                 std::strerror(errno));
        // When the lock file cannot be made, the start goes ahead as the first instance; with no
        // lock, Listen then does nothing.
        return true;
    }
    if (::flock(m_lock, LOCK_EX | LOCK_NB) == 0)
        return true;
    const int error = errno;
    ::close(m_lock);
    m_lock = -1;
    // Only a lock held elsewhere denies the claim; any other error lets this start go ahead.
    if (error == EWOULDBLOCK)
        return false;
    qWarning("quillet: cannot lock %s: %s", lockPath.constData(), std::strerror(error));
    return true;
}

void TInstanceChannel::Listen() {
    // Only the lock holder listens, and only once, even when listen fails.
    if (m_lock < 0 || m_server)
        return;
    // Holding the lock, any socket there was left by an instance that is gone.
    QLocalServer::removeServer(SocketPath());
    m_server = new QLocalServer(this);
    // Restricts the socket to the same user.
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server->listen(SocketPath())) {
        qWarning("quillet: later starts cannot reach this one: %s",
                 qPrintable(m_server->errorString()));
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        // Drains every pending connection, since one signal may stand for several.
        while (QLocalSocket* socket = m_server->nextPendingConnection())
            Answer(socket);
    });
}

void TInstanceChannel::Answer(QLocalSocket* socket) {
    // The socket is freed once either side disconnects.
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
            // Nothing but a short line is ever sent here.
            if (socket->bytesAvailable() > MaxLine)
                socket->abort();
            return;
        }
        // readLine returns at most MaxLine bytes here, since its limit counts a terminating NUL;
        // any other line gets no answer, and the caller's HandOver returns false.
        if (socket->readLine(MaxLine + 1) == RaiseLine) {
            emit RaiseAsked();
            socket->write(AnswerLine);
            socket->flush();
        }
        // One line per connection: the socket is closed whatever it said.
        socket->disconnectFromServer();
    });
}

bool TInstanceChannel::HandOver(int timeout) const {
    // One deadline covers connecting, sending and reading: with 2000 ms and a listener that
    // appears after 300 ms, about 1700 ms are left for the answer.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout);
    const QByteArray path = SocketPath().toLocal8Bit();
    // The holder may be starting and not listen yet: try again until the deadline.
    int fd = ConnectTo(path);
    while (fd < 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        fd = ConnectTo(path);
    }
    if (fd < 0)
        return false;
    // MSG_NOSIGNAL makes a peer that has already closed give an error instead of SIGPIPE; a short
    // send counts as a failure.
    const bool sent = ::send(fd, RaiseLine.constData(), std::size_t(RaiseLine.size()),
                             MSG_NOSIGNAL) == ssize_t(RaiseLine.size());
    // True only when the holder replied "ok", which it does only after emitting RaiseAsked.
    const bool answered = sent && ReadLine(fd, deadline) == AnswerLine;
    ::close(fd);
    return answered;
}

QString InstanceChannelBase(const std::filesystem::path& folder) {
    std::error_code error;
    // Resolving links gives two paths to the same folder the same channel; a folder that does not
    // exist falls back to its absolute path.
    std::filesystem::path canonical = std::filesystem::canonical(folder, error);
    if (error)
        canonical = std::filesystem::absolute(folder);
    // The first 16 hex digits of the SHA-256 digest keep the name short enough for a socket path.
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(canonical.string()),
                                                     QCryptographicHash::Sha256)
                                .toHex()
                                .left(16);
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime + QStringLiteral("/quillet-") + QString::fromLatin1(hash);
}

} // namespace quillet

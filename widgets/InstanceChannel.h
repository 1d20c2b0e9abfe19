#pragma once

#include <QObject>
#include <QString>
#include <filesystem>

class QLocalServer;
class QLocalSocket;

namespace quillet {

// One client per set of files. The first start holds a lock (flock, so the kernel drops it when
// the process ends however it ends) and listens on a local socket beside it; a later start on
// the same files finds the lock held, asks the holder through the socket to raise its window,
// and ends. Claim and HandOver need no application object, so a later start ends before it
// reads or writes anything of the files.
class TInstanceChannel : public QObject {
    Q_OBJECT
public:
    // Base is a path without extension: Base.lock and Base.socket are made beside it.
    explicit TInstanceChannel(QString base, QObject* parent = nullptr);
    ~TInstanceChannel() override;

    // True when no other process holds the files; this one holds them from now on. Also true,
    // with a warning, when the lock cannot be made at all: a start is not refused over it.
    bool Claim();
    // For the holder, once the application object is there: listens for later starts. A
    // socket left by an instance that crashed is removed first.
    void Listen();
    // For a later start: asks the holder to raise its window. False when it did not answer
    // within Timeout milliseconds.
    bool HandOver(int timeout = 5000) const;

    QString SocketPath() const { return m_base + QStringLiteral(".socket"); }

signals:
    // A later start asked for the window.
    void RaiseAsked();

private:
    void Answer(QLocalSocket* socket);

    QString m_base;
    int m_lock = -1;
    QLocalServer* m_server = nullptr;
};

// The channel's base for the client whose files are in Folder: in the user's runtime folder
// ($XDG_RUNTIME_DIR, private to the user), named by a hash of the folder's canonical path.
QString InstanceChannelBase(const std::filesystem::path& folder);

} // namespace quillet

#pragma once

#include "service/Outbox.h"

#include <QWidget>
#include <memory>
#include <string>

class QTimer;
class QVBoxLayout;

namespace quillet {

class TMainForm;

// The signed-in user's outbox on the timeline page: posts that could not reach the relay, each
// with its state (waiting, being sent, or refused with the relay's reason) and buttons to edit
// or cancel it. While it holds a waiting post it tries the relay again every few seconds, one
// post at a time in order. Hidden when empty.
class TOutboxList : public QWidget {
    Q_OBJECT
public:
    static constexpr int RetryMs = 3000;

    explicit TOutboxList(TMainForm& shell, QWidget* parent = nullptr);

    // Opens the signed-in user's outbox (none: empty); the same user keeps the one open.
    void UserChanged();
    // Keeps a post that could not reach the relay through account ("network:name"); throws
    // EFileError when it cannot be kept.
    void Queue(const std::string& account, const TPostRequest& post);
    // Sends what waits now, in order, until the relay stops answering or nothing waits.
    void SendNow();
    // The relay answered another request: what waits goes now rather than at the next retry.
    void RelayAnswered();
    void Edit(const std::string& key, const QString& text);
    void Cancel(const std::string& key);

    const TOutbox* Outbox() const { return m_outbox.get(); }
    QTimer* RetryTimer() const { return m_timer; }

private:
    void Show();
    void AskEdit(const std::string& key);
    QString StateText(const TOutboxEntry& entry) const;

    TMainForm& m_shell;
    QVBoxLayout* m_items;
    QTimer* m_timer;
    std::string m_userID;
    // Shared with a send under way, which outlives a sign-out that happens during its wait.
    std::shared_ptr<TOutbox> m_outbox;
};

} // namespace quillet

#pragma once

#include "core/Global.h"
#include "service/RelayApi.h"

#include <QString>
#include <QWidget>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QListWidget;
class QPushButton;

namespace quillet {

class TAccount;
class TNode;
class TMainForm;

// A post to several accounts at once and its result per account, under the composer. Each
// account's post carries a key of its own ("idempotency_key"), kept while the text stays the
// same, so "重试" resends only what failed or was refused and the relay never posts one twice.
class TMultiPost : public QWidget {
    Q_OBJECT
public:
    enum class TState { Sending, Posted, Repeated, Refused, Failed, Queued };
    struct TTarget {
        std::string Account; // "network:name"
        QString Shown;       // network and screen name, as the result list shows the account
        TAccount_Type Type = atSina;
        std::string Key;
        TState State = TState::Sending;
        QString Detail; // the reason of a refusal or failure
    };

    explicit TMultiPost(TMainForm& shell, QWidget* parent = nullptr);

    // Sends text and pictures through every account at once: each request is made while the
    // others wait, so they are all on their way together. Results come in as they arrive.
    void Send(const QString& text, std::vector<TPostPicture> pictures,
              const std::vector<TAccount*>& accounts);
    // "重试": sends again, with the same keys, only to the accounts that failed or refused.
    void btnRetryClick();
    // Forgets the results and keys (sign-out, cancel); sends still waiting are dropped.
    void Reset();

    bool Sending() const { return m_pending > 0; }
    const std::vector<TTarget>& Targets() const { return m_targets; }

    // Keeps a post to an account the relay could not be reached for (its key goes along), so it
    // is sent later; when it throws, the account's result is a failure.
    std::function<void(const std::string& account, const TPostRequest& post)> OnUnreachable;

    QListWidget* lstResults;
    QPushButton* btnRetry;

signals:
    // Every chosen account has the post (posted now, or the relay had it already) or keeps it in
    // the outbox.
    void AllPosted();
    // One account has the post now; Status is the relay's reply (the status as posted).
    void Posted(TAccount& account, const TNode& status);

private:
    void Start(const std::vector<size_t>& indexes);
    void StartNext(std::uint64_t batch);
    void SendOne(size_t index, std::uint64_t batch);
    void Finished();
    void ShowResults();
    std::string KeyFor(const std::string& account);

    TMainForm& m_shell;
    std::vector<TTarget> m_targets;
    QString m_text;
    std::vector<TPostPicture> m_pictures;
    std::string m_userID;
    std::map<std::string, std::string> m_keys; // account -> key, for m_keysText
    QString m_keysText;
    std::deque<size_t> m_queue; // sends not started yet
    int m_pending = 0;
    std::uint64_t m_batch = 0; // a Reset makes the sends still waiting stale
};

} // namespace quillet

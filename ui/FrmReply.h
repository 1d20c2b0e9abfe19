#pragma once

#include "service/ClientSession.h"

#include <QDialog>
#include <memory>
#include <string>

class QLabel;

namespace quillet {

class TAccount;
class TDraft;
class TFrameInput;
class TNodeDict;

// What a reply answers: a status, or one comment of it.
struct TReplyTarget {
    std::string StatusID;
    std::string CommentID;       // empty: a comment on the status itself
    QString AuthorName;          // whom it answers
    QString QuotedText;          // what it answers
    TAccount* Through = nullptr; // the account it goes through; none: the current one
};

// The reply composer: the words answered, an editor counted against the current account's
// network, and its draft. It sends through the account current when it opened, and not at all
// once another account is current.
class TReplyForm : public QDialog {
    Q_OBJECT
public:
    explicit TReplyForm(TReplyTarget target, QWidget* parent = nullptr);
    ~TReplyForm() override;

    void SetSkin(const QString& styleSheet);
    // Keeps what is typed on disk for this target, the signed-in user and the current account;
    // a text kept from an earlier composer comes back.
    void OpenDraft();
    void btnSendClick();
    // The new comment as the relay answered it once sent; null before.
    const TNodeDict* Sent() const { return m_sent.get(); }

    QLabel* lblQuote;
    TFrameInput* frmInput;

private:
    // The account the reply goes through.
    TAccount* Account() const;

    TReplyTarget m_target;
    TDraft* m_draft;
    TSessionGuard m_session;
    std::unique_ptr<TNodeDict> m_sent;
};

} // namespace quillet

#pragma once

#include <QDialog>
#include <string>

class QComboBox;
class QWidget;

namespace quillet {

class TAccount;
class TDraft;
class TFrameInput;

// The repost dialog: the text of a status, editable, posted through any linked account of the
// signed-in user, chosen by network and name.
class TRetweetForm : public QDialog {
    Q_OBJECT
public:
    explicit TRetweetForm(QWidget* parent = nullptr);
    ~TRetweetForm() override;

    void SetSkin(const QString& styleSheet);
    // Puts Text in the editor; the counter follows.
    void SetText(const QString& text);
    // Keeps what is typed for the repost of StatusID (by the signed-in user and the current
    // account) on disk; a text kept from an earlier dialog replaces the editor's.
    void OpenDraft(const std::string& statusID);
    // Chooses Account, one of the signed-in user's, in the two lists.
    void SelectAccount(const TAccount& account);

    void FormCreate();
    void cbAccountTypeChange();
    void frmInputbtnUpdateStatusOKClick();
    void frmInputbtnUpdateStatusCancelClick();

    QWidget* spSkinPanel1;
    QComboBox* cbAccountType;
    QComboBox* cbAccountName;
    TFrameInput* frmInput;

private:
    TDraft* m_draft;
    // The account the two lists name, or null.
    TAccount* SelectedAccount() const;
};

} // namespace quillet

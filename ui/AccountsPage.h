#pragma once

#include "core/Global.h"

#include <QWidget>

class QCheckBox;
class QListWidget;
class QListWidgetItem;
class QPushButton;
class QTabWidget;

namespace quillet {

class TAccount;
class TMainForm;

// The accounts page (the contents of tabManagement): the signed-in user's accounts, one list a
// network, and the buttons that add, delete and choose them.
class TAccountsPage : public QWidget {
    Q_OBJECT
public:
    explicit TAccountsPage(TMainForm& shell, QWidget* parent = nullptr);

    QListWidget* AccountListView(TAccount_Type type) const;
    void ClearOtherAccountSelections(int type);
    // Lists the current user's accounts with their pictures; empty lists when signed out.
    void FillAccountLists();
    void ClearAccountLists();
    TAccount* AccountOfItem(QListWidgetItem* item) const;

    void btnAddAccountClick();
    void btnSetCurrentClick();
    void btnDeleteAccountClick();
    void btnRefreshAccountClick();
    void lvManageClick(QListWidget* sender);
    void lvManageSelectItem();
    void ckbRememberLoginClick();
    // Marks each listed account that is expired or rate-limited with a badge and the reason.
    void ShowHealth();
    // Signs the selected account in again.
    void btnReauthorizeClick();

private:
    QPushButton* btnRefreshAccount;
    QCheckBox* ckbRememberLogin;
    QPushButton* btnSetCurrent;
    QPushButton* btnDeleteAccount;
    QPushButton* btnAddAccount;
    QPushButton* btnReauthorize;
    QTabWidget* pgManagement;
    QListWidget* lvManageSina;
    QListWidget* lvManageTwitter;
    QListWidget* lvManageFacebook;
    QListWidget* lvManageBluesky;
    // "重新授权" is offered for a selected account whose token expired.
    void ShowReauthorize();

    TMainForm& m_shell;
};

} // namespace quillet

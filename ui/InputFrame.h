#pragma once

#include "core/Global.h"

#include <QWidget>
#include <vector>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quillet {

// The status editor with a live counter of the characters left and the OK and cancel buttons;
// the form that embeds it connects the buttons and sets the account type.
class TFrameInput : public QWidget {
    Q_OBJECT
public:
    explicit TFrameInput(QWidget* parent = nullptr);

    // Empties the editor, shows MaxCount/MaxCount and puts the focus in the editor.
    void ResetInput();
    // Counts by the network's measure and against its limit; does not refresh the counter.
    void SetAccountType(TAccount_Type type);
    // The editor's text length as AccountType's network measures it.
    int TextLength() const;
    QString Text() const;
    // Warns and answers false when the text is empty or longer than the network's limit.
    bool CheckLength(TAccount_Type accountType) const;
    // Counts against the tightest of several networks (a post to several accounts): the counter
    // follows the network with the fewest characters left and names it. One network is
    // SetAccountType.
    void SetAccountTypes(const std::vector<TAccount_Type>& types);
    // Shows the characters left against the limit now.
    void RefreshCounter() { reUpdateStatusChange(); }
    // The chosen network with the fewest characters left for the text now.
    TAccount_Type TightestType() const;
    // As CheckLength, against every network set: a text too long names the network it is too
    // long for.
    bool CheckLengths() const;

    QWidget* pnlUpdateStatus;
    QPlainTextEdit* reUpdateStatus;
    QWidget* spSkinPanel1;
    QPushButton* btnUpdateStatusCancel;
    QPushButton* btnUpdateStatusOK;
    QLabel* lblWordCount;
    QLabel* lblLimitNetwork; // the network setting the counter's limit, shown for several
    // The limit the counter counts against; setting it does not refresh the counter.
    int MaxCount = 140;
    TAccount_Type AccountType = atSina;

private:
    void reUpdateStatusChange();
    std::vector<TAccount_Type> m_types{atSina};
    void AddShortcuts();
};

} // namespace quillet

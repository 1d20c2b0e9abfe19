/*
 * Builds the status editor: a plain text box over a bar holding cancel, a network label, the
 * counter and OK. Every change to the text runs reUpdateStatusChange. With several networks set,
 * AccountType and MaxCount follow whichever network leaves the fewest characters. CheckLength and
 * CheckLengths warn and refuse before a post. The shortcuts click the buttons, so they reach
 * whatever slots the embedding form connected to them.
 */
#include "ui/InputFrame.h"

#include "core/StatusLength.h"
#include "widgets/MessageBox.h"
#include "widgets/Translation.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace quillet {

TFrameInput::TFrameInput(QWidget* parent) : QWidget(parent) {
    setObjectName("frmInput");
    resize(398, 167);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(4, 4, 4, 4);
    pnlUpdateStatus = new QWidget(this);
    pnlUpdateStatus->setObjectName("pnlUpdateStatus");
    outer->addWidget(pnlUpdateStatus);
    auto* layout = new QVBoxLayout(pnlUpdateStatus);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);

    reUpdateStatus = new QPlainTextEdit(pnlUpdateStatus);
    reUpdateStatus->setObjectName("reUpdateStatus");
    reUpdateStatus->setAccessibleName(tr("微博内容"));
    layout->addWidget(reUpdateStatus, 1);

    spSkinPanel1 = new QWidget(pnlUpdateStatus);
    spSkinPanel1->setFixedHeight(27);
    auto* bar = new QHBoxLayout(spSkinPanel1);
    bar->setContentsMargins(0, 3, 0, 3);
    btnUpdateStatusCancel = new QPushButton(tr("取消"), spSkinPanel1);
    btnUpdateStatusCancel->setFixedSize(75, 21);
    btnUpdateStatusCancel->setAccessibleName(btnUpdateStatusCancel->text());
    lblWordCount = new QLabel(spSkinPanel1);
    lblWordCount->setObjectName("lblWordCount");
    lblWordCount->setFixedWidth(74);
    lblWordCount->setAlignment(Qt::AlignCenter);
    lblLimitNetwork = new QLabel(spSkinPanel1);
    lblLimitNetwork->setObjectName("lblLimitNetwork");
    // Shown only once SetAccountTypes sets more than one network.
    lblLimitNetwork->hide();
    btnUpdateStatusOK = new QPushButton(tr("发表"), spSkinPanel1);
    btnUpdateStatusOK->setFixedSize(75, 21);
    btnUpdateStatusOK->setAccessibleName(btnUpdateStatusOK->text());
    bar->addWidget(btnUpdateStatusCancel);
    bar->addStretch(1);
    bar->addWidget(lblLimitNetwork);
    bar->addWidget(lblWordCount);
    bar->addWidget(btnUpdateStatusOK);
    layout->addWidget(spSkinPanel1);

    connect(reUpdateStatus, &QPlainTextEdit::textChanged, this, &TFrameInput::reUpdateStatusChange);
    AddShortcuts();
}

void TFrameInput::AddShortcuts() {
    btnUpdateStatusOK->setToolTip(tr("发表（Ctrl+Enter）"));
    btnUpdateStatusCancel->setToolTip(tr("取消（Esc）"));
    // Enter (keypad or main) with Ctrl posts; Esc cancels; both only while the frame has focus.
    const QKeySequence keys[] = {QKeySequence(Qt::CTRL | Qt::Key_Return),
                                 QKeySequence(Qt::CTRL | Qt::Key_Enter),
                                 QKeySequence(Qt::Key_Escape)};
    QPushButton* buttons[] = {btnUpdateStatusOK, btnUpdateStatusOK, btnUpdateStatusCancel};
    for (int i = 0; i < 3; ++i) {
        auto* shortcut = new QShortcut(keys[i], this);
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Clicking the button runs the same slots as a mouse click.
        connect(shortcut, &QShortcut::activated, buttons[i], &QPushButton::click);
    }
}

void TFrameInput::ResetInput() {
    reUpdateStatus->clear();
    // The text is now empty, so the characters left equal the limit, for example 140/140, without
    // counting again.
    lblWordCount->setText(QString::asprintf("%d/%d", MaxCount, MaxCount));
    reUpdateStatus->setFocus();
}

void TFrameInput::SetAccountType(TAccount_Type type) {
    SetAccountTypes({type});
}

void TFrameInput::SetAccountTypes(const std::vector<TAccount_Type>& types) {
    // An empty list keeps the current AccountType alone, so m_types is never empty and
    // TightestType may call front().
    m_types = types.empty() ? std::vector<TAccount_Type>{AccountType} : types;
    AccountType = TightestType();
    MaxCount = AccountTextLimits[AccountType];
    lblLimitNetwork->setVisible(m_types.size() > 1);
}

// Compares the characters left, not the lengths. With a text counting 100 against a limit of 140
// and 290 against 300, the second network wins, with 10 left against 40. Ties keep the earlier
// network because the test is strict.
TAccount_Type TFrameInput::TightestType() const {
    const QString text = Text();
    TAccount_Type tightest = m_types.front();
    int fewest = AccountTextLimits[tightest] - StatusTextLength(tightest, text);
    for (TAccount_Type type : m_types) {
        const int left = AccountTextLimits[type] - StatusTextLength(type, text);
        if (left < fewest) {
            fewest = left;
            tightest = type;
        }
    }
    return tightest;
}

bool TFrameInput::CheckLengths() const {
    if (m_types.size() == 1)
        return CheckLength(m_types.front());
    const TAccount_Type type = TightestType();
    // The message names the network and its limit. Since this network has the fewest characters
    // left, no other network can be over if it is not.
    if (StatusTextLength(type, Text()) > AccountTextLimits[type]) {
        ShowWarning(tr("字数超出限制！") + "\n" +
                    tr("%1最多%2字。")
                        .arg(Translated(AccountTypeCaptions[type]))
                        .arg(AccountTextLimits[type]));
        return false;
    }
    // Only the empty check can fail here, since the length is within the limit.
    return CheckLength(type);
}

bool TFrameInput::CheckLength(TAccount_Type accountType) const {
    const int length = StatusTextLength(accountType, Text());
    // A text that is too long is reported before an empty one.
    if (length > AccountTextLimits[accountType]) {
        ShowWarning(tr("字数超出限制！"));
        return false;
    }
    if (length == 0) {
        ShowWarning(tr("输入内容不能为空！"));
        return false;
    }
    return true;
}

QString TFrameInput::Text() const {
    return reUpdateStatus->toPlainText();
}

int TFrameInput::TextLength() const {
    // Uses AccountType, which is the tightest network when several are set.
    return StatusTextLength(AccountType, Text());
}

void TFrameInput::reUpdateStatusChange() {
    // The tightest network can change as the text grows, because each network measures it
    // differently, so it is chosen again on every edit.
    if (m_types.size() > 1) {
        AccountType = TightestType();
        MaxCount = AccountTextLimits[AccountType];
        const QString network = Translated(AccountTypeCaptions[AccountType]);
        lblLimitNetwork->setText(tr("以%1为准").arg(network));
        lblLimitNetwork->setAccessibleName(tr("字数限制以%1为准").arg(network));
    }
    // The characters left may go negative: a length of 150 against 140 shows -10/140.
    lblWordCount->setText(QString::number(MaxCount - TextLength()) + "/" +
                          QString::number(MaxCount));
}

} // namespace quillet

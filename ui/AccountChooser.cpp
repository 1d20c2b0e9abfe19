/*
 * Keeps a row of check boxes, one per account of CurrentUser, saying which accounts a post goes
 * to. Each box carries its account's "type:name" key, and Chosen turns keys back into accounts
 * through CurrentUser on every call. Toggling a box saves the checked keys to IniFile, keyed by an
 * OpaqueName of the user's ID, and emits ChoiceChanged. Fill rebuilds the boxes and restores the
 * saved keys with signals blocked, so restoring neither rewrites the file nor signals.
 */
#include "ui/AccountChooser.h"

#include "core/OpaqueName.h"
#include "platform/IniFile.h"
#include "service/ClientSession.h"
#include "service/User_Intf.h"
#include "ui/PageTools.h"
#include "widgets/Translation.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>
#include <sstream>

namespace quillet {

namespace {

constexpr std::string_view Section = "Composer";

// Empty when nobody is signed in; both callers return before using it in that case.
std::string ChoiceKey() {
    return CurrentUser ? OpaqueName("composer accounts", CurrentUser->ID) : std::string();
}

std::vector<std::string> RememberedChoice() {
    if (!IniFile || !CurrentUser)
        return {};
    // The stored value is keys separated by spaces; >> splits on any whitespace.
    std::istringstream words(IniFile->ReadString(Section, ChoiceKey(), ""));
    std::vector<std::string> keys;
    for (std::string key; words >> key;)
        keys.push_back(key);
    return keys;
}

// Splits at the first colon only, so "net:al:ice" gives type text "net" and name "al:ice". No
// colon, an unknown type, or no account of that name all give nullptr.
TAccount* AccountOfKey(const std::string& key) {
    const size_t colon = key.find(':');
    if (!CurrentUser || colon == std::string::npos)
        return nullptr;
    const std::optional<TAccount_Type> type = AccountTypeOf(key.substr(0, colon));
    return type ? CurrentUser->GetAccount(*type, key.substr(colon + 1)) : nullptr;
}

} // namespace

// The stretch goes in last so Fill can insert each toggle just before it, at count() - 1.
TAccountChooser::TAccountChooser(QWidget* parent) : QWidget(parent) {
    setObjectName("AccountChooser");
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 0, 4, 2);
    m_caption = new QLabel(tr("发表到："), this);
    layout->addWidget(m_caption);
    layout->addStretch(1);
}

std::string TAccountChooser::KeyOf(const TAccount& account) {
    return std::string(AccountTypeNames[account.AccountType]) + ":" + account.AccountName;
}

void TAccountChooser::Fill() {
    // Deleting a QCheckBox also takes it out of the layout.
    for (QCheckBox* toggle : m_toggles)
        delete toggle;
    m_toggles.clear();
    if (!CurrentUser)
        return;
    auto* layout = static_cast<QHBoxLayout*>(this->layout());
    for (TAccount_Type type : AccountTypes) {
        for (int i = 0; i < CurrentUser->AccountCount(type); ++i) {
            const TAccount& account = *CurrentUser->GetAccount(type, i);
            // Labels prefer the screen name and fall back to the account name when it is empty.
            const std::string& shown = account.AccountInfo.ScreenName.empty()
                                           ? account.AccountName
                                           : account.AccountInfo.ScreenName;
            const QString name = Translated(AccountTypeCaptions[type]) + " " + Q(shown);
            auto* toggle = new QCheckBox(name, this);
            toggle->setObjectName("chkPostTo");
            toggle->setProperty("account", QString::fromStdString(KeyOf(account)));
            toggle->setAccessibleName(tr("发表到%1").arg(name));
            toggle->setFocusPolicy(Qt::StrongFocus);
            layout->insertWidget(layout->count() - 1, toggle);
            m_toggles.push_back(toggle);
            // Every toggle saves the whole choice and then signals; while Fill restores, Remember
            // returns early and the blocked widget emits nothing.
            connect(toggle, &QCheckBox::toggled, this, [this] {
                Remember();
                emit ChoiceChanged();
            });
        }
    }
    std::vector<std::string> keys = RememberedChoice();
    // If no remembered key names a linked account, only CurrentAccount is turned on, or nothing
    // when there is none.
    if (std::none_of(keys.begin(), keys.end(),
                     [](const std::string& k) { return AccountOfKey(k); }))
        keys = CurrentAccount ? std::vector<std::string>{KeyOf(*CurrentAccount)}
                              : std::vector<std::string>{};
    // Blocks this widget's signals, not the toggles', so signalsBlocked() in Remember is what
    // stops the write.
    const QSignalBlocker quiet(this);
    Choose(keys);
}

void TAccountChooser::Choose(const std::vector<std::string>& keys) {
    for (QCheckBox* toggle : m_toggles) {
        const std::string key = toggle->property("account").toString().toStdString();
        // Sets the exact set: toggles not named are turned off, and keys without a toggle are
        // ignored.
        toggle->setChecked(std::find(keys.begin(), keys.end(), key) != keys.end());
    }
}

std::vector<TAccount*> TAccountChooser::Chosen() const {
    std::vector<TAccount*> accounts;
    for (const QCheckBox* toggle : m_toggles) {
        if (!toggle->isChecked())
            continue;
        // A checked toggle whose account can no longer be found is left out.
        if (TAccount* account = AccountOfKey(toggle->property("account").toString().toStdString()))
            accounts.push_back(account);
    }
    return accounts;
}

std::vector<TAccount_Type> TAccountChooser::ChosenTypes() const {
    std::vector<TAccount_Type> types;
    for (const TAccount* account : Chosen())
        types.push_back(account->AccountType);
    return types;
}

void TAccountChooser::Remember() const {
    if (!IniFile || !CurrentUser || signalsBlocked())
        return;
    std::string value;
    for (const TAccount* account : Chosen())
        value += (value.empty() ? "" : " ") + KeyOf(*account);
    IniFile->WriteString(Section, ChoiceKey(), value);
}

} // namespace quillet

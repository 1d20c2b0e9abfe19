#pragma once

#include "core/Global.h"

#include <QWidget>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;

namespace quillet {

class TAccount;

// The signed-in user's linked accounts as toggles under the composer: which accounts a post
// goes to. The current account is on until the person chooses; the choice is kept in Main.INI
// per relay user (under a keyed hash of its ID) and comes back with the next composer.
class TAccountChooser : public QWidget {
    Q_OBJECT
public:
    explicit TAccountChooser(QWidget* parent = nullptr);

    // Makes a toggle for each account of CurrentUser and turns on the remembered choice, or
    // CurrentAccount when none of it is linked any more.
    void Fill();
    // The accounts turned on, in the order of the toggles (network, then as linked).
    std::vector<TAccount*> Chosen() const;
    std::vector<TAccount_Type> ChosenTypes() const;
    // Turns on exactly the accounts given as "network:name".
    void Choose(const std::vector<std::string>& keys);
    const std::vector<QCheckBox*>& Toggles() const { return m_toggles; }

    // "network:name" of an account, as the toggles and Main.INI name it.
    static std::string KeyOf(const TAccount& account);

signals:
    void ChoiceChanged();

private:
    void Remember() const;

    QLabel* m_caption;
    std::vector<QCheckBox*> m_toggles; // each carries its account's key as property "account"
};

} // namespace quillet

#pragma once

#include "views/MergedView.h"

#include <QWidget>
#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

class QVBoxLayout;

namespace quillet {

class TAccount;
class TMainForm;
class TNode;
class TReadingPosition;

// The "全部" tab of the home page: the merged home timeline of every account of the relay user,
// the accounts that could not be read marked above it (with a way to sign a sick one in again),
// and the bar of statuses newer than the one last read.
class TMergedPage : public QWidget {
    Q_OBJECT
public:
    explicit TMergedPage(TMainForm& shell, QWidget* parent = nullptr);

    // Asks every account again, one after another inside one busy status.
    void Refresh();
    // Another relay user (or nobody): the rows and marks of the last one go.
    void UserChanged();
    // Draws the marks of sick accounts anew.
    void ShowHealth();
    // A status the person just posted through Account joins the rows shown, without a refresh.
    void AddPosted(const TAccount& account, const TNode& status);
    // Whether the rows are the current user's (a refresh has run since the user changed).
    bool Filled() const { return m_filled; }
    bool Refreshing() const { return m_refreshing; }
    // The accounts whose kept timelines the rows were read from (offline), with the time the
    // relay gave each; empty for rows from the relay.
    const std::vector<std::pair<TAccountBadge, std::chrono::system_clock::time_point>>&
    Fetched() const {
        return m_fetched;
    }

    TMergedViewer* Viewer;
    TReadingPosition* Reading;
    QWidget* HealthBar;

private:
    void ButtonClick(TreButtonTypeElement button, TNode* node);
    void Note(const TMergedAccountResult& outcome);

    TMainForm& m_shell;
    QVBoxLayout* m_healthRows;
    std::string m_userID;
    bool m_filled = false;
    bool m_refreshing = false;
    // The accounts the last refresh could not read for a reason that is no lasting trouble of
    // the account (the network down, a refusal), with that reason.
    std::map<std::pair<int, std::string>, QString> m_failed;
    std::vector<std::pair<TAccountBadge, std::chrono::system_clock::time_point>> m_fetched;
    bool m_fromCache = false;
};

} // namespace quillet

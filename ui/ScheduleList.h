#pragma once

#include <QDateTime>
#include <QWidget>
#include <string>
#include <vector>

class QVBoxLayout;

namespace quillet {

class TMainForm;

// The current account's posts the relay keeps to send later, on the timeline page: each with
// its time, text and why it waits, and buttons to edit or cancel it. Hidden when there is none.
class TScheduleList : public QWidget {
    Q_OBJECT
public:
    struct TRow {
        std::string ID;
        QString Text;
        QDateTime When; // UTC
        std::string State;
        QString Reason;
    };

    explicit TScheduleList(TMainForm& shell, QWidget* parent = nullptr);

    // Asks the relay for the account's posts and shows them.
    void Refresh();
    // Empties and hides the list (another account is current).
    void Clear();
    const std::vector<TRow>& Rows() const { return m_rows; }
    // Whether a listed post's time has come (the relay may have sent it since).
    bool AnyDue() const;

    void Edit(const TRow& row);
    void Cancel(const TRow& row);

private:
    void Show(std::vector<TRow> rows);

    TMainForm& m_shell;
    QVBoxLayout* m_items;
    std::vector<TRow> m_rows;
};

} // namespace quillet

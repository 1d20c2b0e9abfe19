#pragma once

#include <QDateTime>
#include <QDialog>
#include <QTimeZone>
#include <string>

class QDateTimeEdit;
class QLabel;
class QPlainTextEdit;

namespace quillet {

// Picks when a post is sent: a date and a minute at least one minute ahead, in the zone the
// timeline shows its times in, handed on in UTC. Editing a kept post shows its text too.
class TScheduleDialog : public QDialog {
    Q_OBJECT
public:
    // text: the post's text to edit; none when only the time is picked.
    TScheduleDialog(QWidget* parent, const QDateTime& initial, const QString* text = nullptr);

    // The chosen time in UTC, whole minutes.
    QDateTime When() const;
    QString Text() const;
    void accept() override;

    // The zone the person's times are shown in: Beijing's, as the timeline's.
    static QTimeZone Zone();
    // The earliest time a post may be given: the next whole minute at least a minute ahead.
    static QDateTime Earliest();
    // A time as the editor holds it: Beijing's date and time of day.
    static QDateTime WallClock(const QDateTime& when);
    // "2026-12-13T12:00:00Z", as the relay takes it.
    static std::string UtcText(const QDateTime& when);

    QDateTimeEdit* edtWhen;
    QPlainTextEdit* edtText = nullptr;
    QLabel* lblProblem;
};

} // namespace quillet

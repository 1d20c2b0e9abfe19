#include "ui/ScheduleDialog.h"

#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

namespace quillet {

TScheduleDialog::TScheduleDialog(QWidget* parent, const QDateTime& initial, const QString* text)
    : QDialog(parent) {
    setObjectName("ScheduleDialog");
    setWindowTitle(tr("定时发表"));
    auto* layout = new QVBoxLayout(this);
    if (text) {
        edtText = new QPlainTextEdit(*text, this);
        edtText->setObjectName("edtScheduledText");
        edtText->setAccessibleName(tr("定时微博内容"));
        edtText->setTabChangesFocus(true);
        layout->addWidget(edtText);
    }
    auto* caption = new QLabel(tr("发表时间（北京时间）："), this);
    layout->addWidget(caption);
    edtWhen = new QDateTimeEdit(this);
    edtWhen->setObjectName("edtScheduledAt");
    edtWhen->setAccessibleName(tr("发表时间"));
    // The editor shows Beijing's wall-clock time, kept in it as if it were UTC.
    edtWhen->setTimeSpec(Qt::UTC);
    edtWhen->setDisplayFormat(QStringLiteral("yyyy-MM-dd HH:mm"));
    edtWhen->setCalendarPopup(true);
    edtWhen->setMinimumDateTime(WallClock(Earliest()));
    edtWhen->setMaximumDateTime(WallClock(QDateTime::currentDateTimeUtc().addDays(365)));
    edtWhen->setDateTime(WallClock(std::max(initial, Earliest())));
    caption->setBuddy(edtWhen);
    layout->addWidget(edtWhen);
    lblProblem = new QLabel(this);
    lblProblem->setObjectName("lblScheduleProblem");
    lblProblem->setVisible(false);
    layout->addWidget(lblProblem);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->button(QDialogButtonBox::Ok)->setText(tr("确定"));
    buttons->button(QDialogButtonBox::Ok)->setAccessibleName(tr("确定"));
    buttons->button(QDialogButtonBox::Cancel)->setText(tr("取消"));
    buttons->button(QDialogButtonBox::Cancel)->setAccessibleName(tr("取消"));
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, this, &TScheduleDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &TScheduleDialog::reject);
    edtWhen->setFocus();
}

QDateTime TScheduleDialog::WallClock(const QDateTime& when) {
    const QDateTime shown = when.toTimeZone(Zone());
    return QDateTime(shown.date(), shown.time(), Qt::UTC);
}

QTimeZone TScheduleDialog::Zone() {
    return QTimeZone(8 * 3600);
}

QDateTime TScheduleDialog::Earliest() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime minute = now.addSecs(60 - now.time().second()).addMSecs(-now.time().msec());
    return minute.addSecs(60);
}

std::string TScheduleDialog::UtcText(const QDateTime& when) {
    return when.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:00Z")).toStdString();
}

QDateTime TScheduleDialog::When() const {
    const QDateTime shown = edtWhen->dateTime();
    return QDateTime(shown.date(), QTime(shown.time().hour(), shown.time().minute()), Zone())
        .toUTC();
}

QString TScheduleDialog::Text() const {
    return edtText ? edtText->toPlainText() : QString();
}

// The dialog may have stood open past the earliest minute it offered.
void TScheduleDialog::accept() {
    if (edtText && edtText->toPlainText().trimmed().isEmpty()) {
        lblProblem->setText(tr("微博内容不能为空！"));
        lblProblem->setVisible(true);
        return;
    }
    if (When() < QDateTime::currentDateTimeUtc().addSecs(60)) {
        lblProblem->setText(tr("发表时间至少要在一分钟之后。"));
        lblProblem->setVisible(true);
        edtWhen->setMinimumDateTime(WallClock(Earliest()));
        return;
    }
    QDialog::accept();
}

} // namespace quillet

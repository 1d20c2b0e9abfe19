/*
 * Formats the offline label. Each fetch time is shown in fixed UTC+8 or the system zone, depending
 * on ShownTimeZone. The text is "离线 · " followed by either one account's fetch time or each merged
 * account's badge and time joined by "；". The label starts hidden, and Show reveals it.
 */
#include "ui/OfflineMark.h"

#include "core/UiLanguage.h"
#include "views/MergedView.h"

#include <QDateTime>
#include <QStringList>
#include <QTimeZone>

namespace quillet {

TOfflineMark::TOfflineMark(QWidget* parent) : QLabel(parent) {
    setObjectName("lblOffline");
    setTextFormat(Qt::PlainText);
    setWordWrap(true);
    setContentsMargins(6, 2, 6, 2);
    hide();
}

QString TOfflineMark::TimeText(TTime time) {
    // The time is cut to whole seconds, which are enough for the minute-level format.
    const qint64 seconds =
        std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    // Beijing time uses a fixed +8 hour offset rather than a named zone.
    const QTimeZone zone = ShownTimeZone() == TShownTimeZone::Beijing ? QTimeZone(8 * 3600)
                                                                      : QTimeZone::systemTimeZone();
    return QDateTime::fromSecsSinceEpoch(seconds, zone).toString(tr("M月d日 HH:mm"));
}

void TOfflineMark::ShowAccount(std::optional<TTime> fetched) {
    // No time means the cache keeps no timeline for the account.
    Show(fetched ? tr("%1 获取").arg(TimeText(*fetched)) : tr("没有保存的时间线"));
}

void TOfflineMark::ShowMerged(const std::vector<std::pair<TAccountBadge, TTime>>& fetched) {
    QStringList parts;
    for (const auto& [badge, time] : fetched)
        parts << BadgeText(badge) + QStringLiteral(" ") + tr("%1 获取").arg(TimeText(time));
    // An empty list gets the same no-timeline text as a missing single time.
    Show(parts.isEmpty() ? tr("没有保存的时间线") : parts.join(tr("；")));
}

void TOfflineMark::Show(const QString& what) {
    setText(tr("离线") + QStringLiteral(" · ") + what);
    // The accessible name repeats the full text so screen readers announce it.
    setAccessibleName(text());
    show();
}

} // namespace quillet

#pragma once

#include "service/MergedTimeline.h"

#include <QLabel>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

namespace quillet {

// The "离线" line above the home timelines while the window is offline: which timelines are
// shown from the cache and when the relay gave each.
class TOfflineMark : public QLabel {
    Q_OBJECT
public:
    using TTime = std::chrono::system_clock::time_point;

    explicit TOfflineMark(QWidget* parent = nullptr);

    // The current account's timeline, fetched at Fetched (none: nothing kept).
    void ShowAccount(std::optional<TTime> fetched);
    // The merged timeline: each account shown with the time its timeline was fetched.
    void ShowMerged(const std::vector<std::pair<TAccountBadge, TTime>>& fetched);

    // A fetch time as the window shows it ("12月13日 21:05"), in the zone chosen for times.
    static QString TimeText(TTime time);

private:
    void Show(const QString& what);
};

} // namespace quillet

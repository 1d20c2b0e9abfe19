#pragma once

#include <QObject>
#include <functional>
#include <string>

class QPushButton;
class QWidget;

namespace quillet {

class TSNSViewer;

// Where a status list was read, kept across restarts with the cache of the relay user: the
// status at the top of the view. The statuses above it are newer, and counted; the "N 条新微博"
// bar shows while there are any and jumps to the newest.
class TReadingPosition : public QObject {
    Q_OBJECT
public:
    TReadingPosition(TSNSViewer& viewer, QWidget* barParent);

    // The list's name in the cache; "" keeps nothing.
    void SetTimeline(std::string name);
    // A fill starts: the reading is neither followed nor kept until Restore.
    void Hold();
    // The fill has ended: back to the status last read, when it is shown, and the reading
    // followed from now on.
    void Restore();
    int NewCount() const { return m_newCount; }

    QPushButton* NewBar;
    std::function<void(int count)> OnCountChanged;

private:
    void Scrolled();
    void Save();
    void SetCount(int count);
    std::string TopStatus() const;

    TSNSViewer& m_viewer;
    std::string m_timeline;
    bool m_held = true;
    int m_newCount = 0;
    // The status last written for this list.
    std::string m_saved;
};

} // namespace quillet

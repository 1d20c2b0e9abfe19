#include "ui/ReadingPosition.h"

#include "net/Cache_.h"
#include "service/MergedTimeline.h"
#include "views/SNSView.h"

#include <QAbstractTextDocumentLayout>
#include <QPushButton>
#include <QScrollBar>
#include <algorithm>

namespace quillet {

namespace {

std::string RowStatus(const TSNSViewer& viewer, int row) {
    if (row < 0 || row >= static_cast<int>(viewer.Contexts.size()))
        return {};
    const auto& context = static_cast<const TSNSContext&>(*viewer.Contexts[std::size_t(row)]);
    return StatusKey(context.AccountType, context.ID);
}

} // namespace

TReadingPosition::TReadingPosition(TSNSViewer& viewer, QWidget* barParent)
    : QObject(&viewer), m_viewer(viewer) {
    NewBar = new QPushButton(barParent);
    NewBar->setObjectName("btnNewStatuses");
    NewBar->setAccessibleName(tr("新微博"));
    NewBar->hide();
    connect(viewer.reText->verticalScrollBar(), &QScrollBar::valueChanged, this,
            [this] { Scrolled(); });
    connect(NewBar, &QPushButton::clicked, this,
            [this] { m_viewer.reText->verticalScrollBar()->setValue(0); });
}

void TReadingPosition::SetTimeline(std::string name) {
    m_timeline = std::move(name);
    m_saved.clear();
}

void TReadingPosition::Hold() {
    m_held = true;
    SetCount(0);
}

void TReadingPosition::Restore() {
    m_held = false;
    const std::string saved =
        m_timeline.empty() ? std::string() : Cache().LoadReadingPosition(m_timeline);
    // Laid out to the end first, so the view can scroll as far as the row.
    m_viewer.reText->document()->documentLayout()->documentSize();
    int found = -1;
    for (int row = 0; !saved.empty() && row < static_cast<int>(m_viewer.Contexts.size()); ++row) {
        if (RowStatus(m_viewer, row) == saved) {
            found = row;
            break;
        }
    }
    // Nothing read yet, or what was read is no longer in the list: the newest.
    if (found >= 0)
        m_viewer.reText->ScrollToRow(found);
    else
        m_viewer.reText->verticalScrollBar()->setValue(0);
    m_saved = saved;
    SetCount(std::max(0, m_viewer.reText->TopRow()));
    Save();
}

void TReadingPosition::Scrolled() {
    if (m_held)
        return;
    SetCount(std::max(0, m_viewer.reText->TopRow()));
    Save();
}

void TReadingPosition::Save() {
    // Written when another status comes to the top, not per pixel scrolled: what was read
    // last is on disk whenever the window goes, however it goes.
    const std::string status = TopStatus();
    if (m_held || m_timeline.empty() || status.empty() || status == m_saved)
        return;
    if (Cache().SaveReadingPosition(m_timeline, status))
        m_saved = status;
}

std::string TReadingPosition::TopStatus() const {
    return RowStatus(m_viewer, m_viewer.reText->TopRow());
}

void TReadingPosition::SetCount(int count) {
    if (count == m_newCount && NewBar->isHidden() == (count == 0))
        return;
    m_newCount = count;
    NewBar->setText(tr("%1 条新微博").arg(count));
    NewBar->setAccessibleName(NewBar->text());
    NewBar->setVisible(count > 0);
    if (OnCountChanged)
        OnCountChanged(count);
}

} // namespace quillet

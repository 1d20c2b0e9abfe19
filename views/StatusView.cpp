/*
 * Shows one status in a frame: a margin-free layout holds a single TSNSViewer, which gets one
 * parsed context when the node is a status.
 */
#include "views/StatusView.h"

#include "views/SNSView.h"
#include "views/TimelineFill.h"

#include <QVBoxLayout>

namespace quillet {

TStatusViewer::TStatusViewer(QWidget* owner, const TNode* node)
    : TCustomViewerFrame(owner, node), innerViewer(new TSNSViewer(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(innerViewer);
    if (!node || !IsStatusNode(*node))
        return;
    innerViewer->AddContext(MakeStatusContext(*node));
}

} // namespace quillet

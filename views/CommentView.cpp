#include "views/CommentView.h"

#include "core/Global.h"
#include "data/XMLObj.h"
#include "views/NodeRead.h"
#include "views/SNSView.h"
#include "views/TimelineFill.h"

#include <QVBoxLayout>

namespace quillet {

TCommentViewer::TCommentViewer(QWidget* owner, const TNode* node)
    : TCustomViewerFrame(owner, node), innerViewer(new TSNSViewer(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(innerViewer);
    if (!node)
        return;
    // Each row waits for its pictures: the thread is read from a copy of its own, which stays
    // whatever the node's owner does meanwhile.
    const std::unique_ptr<TNode> thread = CopyNode(*node);
    if (IsStatusNode(*thread)) {
        auto status = MakeStatusContext(*thread);
        // The thread's status has no button row, nor has the status it reposts.
        status->Buttons = {};
        if (status->Retweet)
            status->Retweet->Buttons = {};
        if (!innerViewer->AddContext(std::move(status)))
            return;
    }
    const auto* comments = dynamic_cast<const TNodeList*>(NodeEntry(thread.get(), "comments"));
    for (int i = 1; comments && i <= comments->Count(); ++i) {
        const TNode* comment = comments->GetByIndex(i);
        if (!IsStatusNode(*comment))
            continue;
        auto context = MakeStatusContext(*comment);
        // Exactly one button per comment row, "回复".
        context->Buttons = {btReply};
        if (context->Retweet)
            context->Retweet->Buttons = {};
        if (!innerViewer->AddContext(std::move(context)))
            return;
    }
}

} // namespace quillet

#pragma once

#include "views/CustomView.h"
#include "views/NodeContext.h"

namespace quillet {

// One user of a list: its own copy of the user node.
class TUsersContext : public TNodeContextOf<TUsersContext> {};

// A read-only list of users: avatar and screen name, the two counts, the self-description.
class TUsersViewer : public TCustomViewer {
    Q_OBJECT
public:
    explicit TUsersViewer(QWidget* owner = nullptr);

protected:
    void RenderContext(int index, TCustomContext& context) override;
};

} // namespace quillet

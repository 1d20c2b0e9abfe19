#pragma once

#include "core/Global.h"

#include <memory>

namespace quillet {

class TNodeDict;

// A context that is one node of a reply: its own deep copy of that node. The notification and
// the user-list rows are such contexts.
class TNodeContext : public TCustomContext {
public:
    TNodeContext();
    ~TNodeContext() override;

    std::unique_ptr<TNodeDict> Node;

protected:
    // Creates Node when absent and makes it a deep copy of Source's.
    void CopyNode(const TNodeContext& source);
};

// A node context that accepts only its own class (Self or a subclass) in Assign.
template <class Self>
class TNodeContextOf : public TNodeContext {
public:
    // Deep copy of another Self's node; EInvalidCast for any other class.
    void Assign(const TCustomContext& source) override {
        const auto* other = dynamic_cast<const Self*>(&source);
        if (!other)
            throw EInvalidCast();
        CopyNode(*other);
    }
};

} // namespace quillet

/*
 * Owns a node context's dictionary, which is created at construction, recreated when missing, and
 * filled by deep copy.
 */
#include "views/NodeContext.h"

#include "data/XMLObj.h"

namespace quillet {

TNodeContext::TNodeContext() : Node(std::make_unique<TNodeDict>()) {}

TNodeContext::~TNodeContext() = default;

void TNodeContext::CopyNode(const TNodeContext& source) {
    if (!Node)
        Node = std::make_unique<TNodeDict>();
    Node->Assign(*source.Node);
}

} // namespace quillet

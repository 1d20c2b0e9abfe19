#pragma once

#include "data/XMLObj.h"

#include <string>

namespace quillet::test {

// "" when A and B are the same tree: names, kinds, values, keys and their order, parents, and
// the written form of the nodes less than XmlDepth levels down; else the first difference.
inline std::string TreeDifference(const TNode& a, const TNode& b, int xmlDepth = 1 << 30,
                                  const std::string& path = "/") {
    // The checks run from cheapest to most nested and return at the first mismatch, so the message
    // names only the first difference met in a depth-first walk.
    if (a.Name != b.Name)
        return path + ": name '" + a.Name + "' against '" + b.Name + "'";
    if (a.Kind != b.Kind)
        return path + ": kind " + std::to_string(a.Kind) + " against " + std::to_string(b.Kind);
    if (a.Value != b.Value)
        return path + ": value '" + a.AsText() + "' against '" + b.AsText() + "'";
    // xmlDepth drops by one per level. With the default 1 << 30, every level's written form is
    // compared. With 1, only the two roots are compared, and with 0, none is.
    if (xmlDepth > 0 && a.XmlText() != b.XmlText())
        return path + ": written form '" + a.XmlText() + "' against '" + b.XmlText() + "'";
    const auto* dictA = dynamic_cast<const TNodeDict*>(&a);
    const auto* dictB = dynamic_cast<const TNodeDict*>(&b);
    const auto* listA = dynamic_cast<const TNodeList*>(&a);
    const auto* listB = dynamic_cast<const TNodeList*>(&b);
    // This compares whether each cast succeeded, not the pointers. Past it, dictB and listB are
    // non-null whenever dictA and listA are, which makes the dereferences below valid.
    if (!dictA != !dictB || !listA != !listB)
        return path + ": one is a dictionary or list, the other not";
    if (dictA) {
        if (dictA->Entries().size() != dictB->Entries().size())
            return path + ": " + std::to_string(dictA->Entries().size()) + " entries against " +
                   std::to_string(dictB->Entries().size());
        for (std::size_t i = 0; i < dictA->Entries().size(); ++i) {
            const auto& ea = dictA->Entries()[i];
            const auto& eb = dictB->Entries()[i];
            if (ea.Key != eb.Key)
                return path + ": key '" + ea.Key + "' against '" + eb.Key + "'";
            // Each child's Parent must be the very node under comparison, not an equal one. A
            // copied tree whose children still point at the source's nodes fails here.
            if (ea.Node->Parent != &a || eb.Node->Parent != &b)
                return path + ea.Key + ": parent is not the dictionary";
            // The path grows by key and slash, so key "user" under "/" reports as "/user/: …".
            const std::string difference =
                TreeDifference(*ea.Node, *eb.Node, xmlDepth - 1, path + ea.Key + "/");
            if (!difference.empty())
                return difference;
        }
    }
    if (listA) {
        if (listA->Items().size() != listB->Items().size())
            return path + ": " + std::to_string(listA->Items().size()) + " items against " +
                   std::to_string(listB->Items().size());
        for (std::size_t i = 0; i < listA->Items().size(); ++i) {
            // List items are named by index: the third item of "/" is "/2/".
            const std::string at = path + std::to_string(i) + "/";
            if (listA->Items()[i]->Parent != &a || listB->Items()[i]->Parent != &b)
                return at + ": parent is not the list";
            const std::string difference =
                TreeDifference(*listA->Items()[i], *listB->Items()[i], xmlDepth - 1, at);
            if (!difference.empty())
                return difference;
        }
    }
    return "";
}

} // namespace quillet::test

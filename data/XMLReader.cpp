// The reader of parsed XML documents (pugixml) into the node tree, and ParseReply, which
// tries the quick scanner first.
#include "data/XMLObj.h"
#include "data/XMLObjPrivate.h"

namespace quillet {

using namespace xmlobj;

namespace {

int LevelUnder(const TNode* parent) {
    int level = 1;
    for (const TNode* p = parent; p; p = p->Parent)
        ++level;
    return level;
}

// The element copied into a document of its own, which the nodes read from it keep alive.
std::shared_ptr<const pugi::xml_document> OwnCopy(pugi::xml_node element) {
    if (!element || element.type() != pugi::node_element)
        throw EReplyError("no XML element to read");
    auto document = std::make_shared<pugi::xml_document>();
    document->append_copy(element);
    return document;
}

} // namespace

// Reads the elements of a parsed document into nodes that keep plain handles into it; the
// caller gives the document to the top node read, which keeps it alive for them all.
class TReplyReader : TTreeBuilder {
public:
    explicit TReplyReader(std::shared_ptr<const pugi::xml_document> document)
        : m_document(std::move(document)) {}

    // The first node read, which keeps the document and the memory of all the others.
    template <class T>
    std::unique_ptr<T> Top(std::unique_ptr<T> top) {
        return TTreeBuilder::Top(std::move(top), std::move(m_document), nullptr);
    }

    std::unique_ptr<TNode> ReadElement(pugi::xml_node element, TNode* parent, int level) {
        if (level > kMaxReplyDepth)
            throw EReplyError("reply nested deeper than " + std::to_string(kMaxReplyDepth) +
                              " levels");
        const TNodeKind kind = KindOfElement(element);
        switch (kind) {
        case nkList:
            return ReadList(element, parent, level);
        case nkDict:
            return ReadDict(element, parent, level);
        default:
            return ReadScalar(element, kind, parent);
        }
    }

    std::unique_ptr<TNodeDict> ReadDict(pugi::xml_node element, TNode* parent, int level) {
        auto dict = New<TNodeDict>(parent);
        dict->Name = element.name();
        ReserveInArena(dict->m_entries, ChildCount(element));
        ReadChildren(element, *dict, level,
                     [&dict](std::string_view name, std::unique_ptr<TNode> node) {
                         dict->Put(name, std::move(node));
                     });
        SetHandle(*dict, element);
        return dict;
    }

    std::unique_ptr<TNodeList> ReadList(pugi::xml_node element, TNode* parent, int level) {
        auto list = New<TNodeList>(parent);
        ReserveInArena(list->m_items, ChildCount(element));
        ReadChildren(element, *list, level,
                     [&list](std::string_view name, std::unique_ptr<TNode> node) {
                         node->Name = name;
                         list->Add(std::move(node));
                     });
        SetHandle(*list, element);
        return list;
    }

    std::unique_ptr<TNode> ReadScalar(pugi::xml_node element, TNodeKind kind, TNode* parent) {
        auto node = New<TNode>(parent);
        node->Kind = kind;
        node->Name = element.name();
        const std::string_view text = TrimBlanks(element.child_value());
        switch (node->Kind) {
        case nkStr:
            SetText(*node, text);
            break;
        case nkInt:
            node->Value = IntegerOf(text);
            break;
        case nkBool:
            node->Value = BooleanOf(text);
            break;
        default:
            break;
        }
        SetHandle(*node, element);
        return node;
    }

private:
    // An upper bound of the entries: blank text and comments are counted but not read.
    std::size_t ChildCount(pugi::xml_node element) {
        std::size_t count = 0;
        for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute())
            ++count;
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
            ++count;
        return count;
    }

    // Attributes first, then the content; blank text and comments between elements are no
    // entries, so a pretty-printed reply reads like a compact one.
    template <class Sink>
    void ReadChildren(pugi::xml_node element, TNode& container, int level, Sink sink) {
        for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
            const std::string_view name = a.name();
            auto node = New<TNode>(&container);
            node->Kind = nkOther;
            node->Name = name;
            node->m_xmlHandle = reinterpret_cast<std::uintptr_t>(a.internal_object()) | htAttribute;
            sink(name, std::move(node));
        }
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            switch (child.type()) {
            case pugi::node_element:
                sink(child.name(), ReadElement(child, &container, level + 1));
                break;
            case pugi::node_pcdata:
            case pugi::node_cdata:
                if (!IsBlank(child.value()))
                    sink(TextName(child), ReadText(child, container));
                break;
            default:
                break;
            }
        }
    }

    const char* TextName(pugi::xml_node text) {
        return text.type() == pugi::node_cdata ? "#cdata-section" : "#text";
    }

    std::unique_ptr<TNode> ReadText(pugi::xml_node text, TNode& container) {
        auto node = New<TNode>(&container);
        node->Kind = nkOther;
        node->Name = TextName(text);
        SetHandle(*node, text);
        return node;
    }

    void SetHandle(TNode& node, pugi::xml_node source) {
        node.m_xmlHandle = reinterpret_cast<std::uintptr_t>(source.internal_object());
    }

    std::shared_ptr<const pugi::xml_document> m_document;
};

TNodeKind KindOfElement(pugi::xml_node element) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        if (IsTypeName(a.name()))
            return KindOfType(a.value());
    }
    return nkOther;
}

std::unique_ptr<TNodeDict> ParseReply(std::string_view text) {
    if (text.size() > kMaxReplySize)
        throw EReplyError("reply larger than " + std::to_string(kMaxReplySize) + " bytes");
    // Counted before anything is read: neither reader builds a node of a reply this crowded.
    std::size_t tags = 0;
    auto source = CopyCountingTags(text, tags);
    if (tags > kMaxReplyTags)
        throw EReplyError("reply of more than " + std::to_string(kMaxReplyTags) + " tags");
    if (auto tree = ScanCheckedReply(std::move(source)))
        return tree;
    auto document = std::make_shared<pugi::xml_document>();
    const pugi::xml_parse_result result = document->load_buffer(text.data(), text.size());
    // Any other fault leaves what was parsed before it: a reply cut short still gives its tree.
    if (result.status == pugi::status_out_of_memory || result.status == pugi::status_internal_error)
        throw EReplyError(std::string("cannot read the reply: ") + result.description());
    const pugi::xml_node root = document->document_element();
    if (!root)
        throw EReplyError(std::string("no XML element in the reply: ") + result.description());
    TReplyReader reader(std::move(document));
    return reader.Top(reader.ReadDict(root, nullptr, 1));
}

std::unique_ptr<TNodeDict> ReadDocument(const pugi::xml_document& document) {
    return ReadDict(document.document_element(), nullptr);
}

std::unique_ptr<TNodeDict> ReadDict(pugi::xml_node element, TNode* parent) {
    auto document = OwnCopy(element);
    const pugi::xml_node copy = document->first_child();
    TReplyReader reader(std::move(document));
    return reader.Top(reader.ReadDict(copy, parent, LevelUnder(parent)));
}

std::unique_ptr<TNodeList> ReadList(pugi::xml_node element, TNode* parent) {
    auto document = OwnCopy(element);
    const pugi::xml_node copy = document->first_child();
    TReplyReader reader(std::move(document));
    return reader.Top(reader.ReadList(copy, parent, LevelUnder(parent)));
}

std::unique_ptr<TNode> ReadScalar(pugi::xml_node element, TNode* parent) {
    auto document = OwnCopy(element);
    const pugi::xml_node copy = document->first_child();
    TReplyReader reader(std::move(document));
    return reader.Top(reader.ReadScalar(copy, KindOfElement(copy), parent));
}

} // namespace quillet

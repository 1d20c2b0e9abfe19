#pragma once

// What the node tree, its pugixml reader (XMLReader.cpp) and the quick scanner
// (QuickReader.cpp) share. Private to data/: no other unit includes it.

#include "data/XMLObj.h"
#include "platform/Text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet {

namespace xmlobj {

// Characters 0 to 32 (blanks, tabs, line breaks) around a text are not part of it.
inline std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 32)
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32)
        text.remove_suffix(1);
    return text;
}

// "type" in any letter case.
inline bool IsTypeName(std::string_view name) {
    return name.size() == 4 && (name[0] | 0x20) == 't' && (name[1] | 0x20) == 'y' &&
           (name[2] | 0x20) == 'p' && (name[3] | 0x20) == 'e';
}

inline TNodeKind KindOfType(std::string_view type) {
    if (type == "str")
        return nkStr;
    if (type == "int")
        return nkInt;
    if (type == "bool")
        return nkBool;
    if (type == "list")
        return nkList;
    if (type == "dict")
        return nkDict;
    return nkOther;
}

inline bool IsBlank(std::string_view text) {
    return TrimBlanks(text).empty();
}

// The "<" in Text: both readers refuse a reply of more than kMaxReplyTags before reading it.
std::size_t CountTags(std::string_view text);
// Text copied for a tree to keep, with Tags set to CountTags(Text): one pass over the reply.
std::shared_ptr<std::string> CopyCountingTags(std::string_view text, std::size_t& tags);
// ScanReply for a copy of the reply (CopyCountingTags) whose size and tags are checked.
std::unique_ptr<TNodeDict> ScanCheckedReply(std::shared_ptr<std::string> source);

// Scalar values as a reply writes them; the Of forms raise EConvertError quoting the text.
bool ParseDecimal(std::string_view text, std::int64_t& value);
std::int64_t IntegerOf(std::string_view text);
bool ParseBoolean(std::string_view text, bool& value);
bool BooleanOf(std::string_view text);

// A node's handle to where it was read: see TNode::m_xmlHandle.
enum THandleTag : std::uintptr_t { htNode = 0, htAttribute = 1, htSpan = 2, htAttributeSpan = 3 };
constexpr std::uintptr_t HandleTagMask = 3;
// Offsets and lengths in a reply's text take 28 bits each: replies are at most 64 MB.
constexpr int SpanBits = 28;
static_assert(sizeof(std::uintptr_t) >= 8, "text spans are packed into a handle");
static_assert(kMaxReplySize < (std::size_t{1} << SpanBits));

inline bool IsSpan(std::uintptr_t handle) {
    return (handle & htSpan) != 0;
}

inline std::uintptr_t SpanHandle(std::size_t offset, std::size_t length, THandleTag tag) {
    return ((std::uintptr_t{offset} << SpanBits | length) << 2) | tag;
}

inline std::string_view SpanText(const std::string& source, std::uintptr_t handle) {
    const std::uintptr_t span = handle >> 2;
    const std::uintptr_t mask = (std::uintptr_t{1} << SpanBits) - 1;
    return std::string_view(source).substr(span >> SpanBits, span & mask);
}

} // namespace xmlobj

// Memory for the nodes of one tree read: taken in blocks, given back all at once when the tree
// goes. Reading a reply otherwise spends most of its time allocating and releasing nodes.
class TNodeArena {
public:
    TNodeArena() = default;
    TNodeArena(const TNodeArena&) = delete;
    TNodeArena& operator=(const TNodeArena&) = delete;
    // The blocks become spares for the next tree read (TSpareBlocks in XMLObj.cpp).
    ~TNodeArena();

    void* Allocate(std::size_t size) {
        size = (size + Alignment - 1) & ~(Alignment - 1);
        if (m_left < size) [[unlikely]]
            Grow(size);
        void* memory = m_next;
        m_next += size;
        m_left -= size;
        return memory;
    }

private:
    // Enough for every node class; a tighter packing than malloc's keeps more of a tree in cache.
    static constexpr std::size_t Alignment = alignof(void*);
    static constexpr std::size_t FirstBlock = 16 * 1024;
    static constexpr std::size_t LargestBlock = 1024 * 1024;

    // Out of line, so that Allocate is inlined where nodes are made.
    void Grow(std::size_t size);

    std::vector<std::unique_ptr<std::byte[]>> m_blocks;
    std::vector<std::size_t> m_sizes; // of each block
    std::byte* m_next = nullptr;
    std::size_t m_left = 0;
    std::size_t m_blockSize = 0;
};

static_assert(alignof(TNodeDict) <= alignof(void*) && alignof(TNodeList) <= alignof(void*));

// Makes the nodes of one tree read: the first on the heap, the others in an arena that the
// first keeps, with whatever the nodes' handles point into.
class TTreeBuilder {
protected:
    TTreeBuilder() : m_arena(std::make_unique<TNodeArena>()) {}

    template <class T>
    std::unique_ptr<T> New(TNode* parent) {
        if (!m_topMade) {
            m_topMade = true;
            return std::make_unique<T>(parent);
        }
        T* node = new (m_arena->Allocate(sizeof(T))) T(parent);
        node->m_inArena = true;
        return std::unique_ptr<T>(node);
    }

    // Children gives its Count entries' memory to the arena: no allocation of its own, and
    // nothing to give back but the whole arena.
    template <class Container>
    void ReserveInArena(Container& children, std::size_t count) {
        children = Container(typename Container::allocator_type(m_arena.get()));
        children.reserve(count);
    }

    // Node's value: Text decoded from UTF-8, kept in the arena.
    void SetText(TNode& node, std::string_view text) {
        if (m_scratch.size() < text.size())
            m_scratch.resize(std::max(text.size(), 2 * m_scratch.size()));
        const std::size_t length = Utf8ToWide(text, m_scratch.data());
        node.Value.emplace<TNodeText>(m_scratch.data(), length,
                                      TNodeAllocator<char16_t>(m_arena.get()));
    }

    template <class T>
    std::unique_ptr<T> Top(std::unique_ptr<T> top,
                           std::shared_ptr<const pugi::xml_document> document,
                           std::shared_ptr<const std::string> source) {
        TNode::TXmlOwner& owner = top->XmlOwner();
        owner.Document = std::move(document);
        owner.Source = std::move(source);
        owner.Arena = std::move(m_arena);
        return top;
    }

private:
    std::unique_ptr<TNodeArena> m_arena;
    std::vector<char16_t> m_scratch; // room to decode the longest text read so far
    bool m_topMade = false;
};

} // namespace quillet

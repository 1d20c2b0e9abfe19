#pragma once

#include "core/Global.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace quillet {

enum TNodeKind : std::uint8_t {
    nkStr = 0,
    nkInt = 1,
    nkOther = 2, // no known type; also entries made from attributes and text
    nkBool = 4,
    nkList = 5,
    nkDict = 6,
};

class TNodeArena;

// Memory of Size bytes from a tree's arena, aligned for any node or children array.
void* AllocateInArena(TNodeArena& arena, std::size_t size);

// The memory of a node's text or children array: the arena of the tree read, given back with the
// whole tree, or the heap for nodes made in code. A copy lives on the heap: it may outlive the
// tree.
template <class T>
class TNodeAllocator {
public:
    using value_type = T;
    // A text or array and its memory travel together when moved or swapped.
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;

    TNodeAllocator() noexcept = default;
    explicit TNodeAllocator(TNodeArena* arena) noexcept : m_arena(arena) {}
    template <class U>
    TNodeAllocator(const TNodeAllocator<U>& other) noexcept : m_arena(other.Arena()) {}

    TNodeAllocator select_on_container_copy_construction() const { return {}; }

    T* allocate(std::size_t count) {
        static_assert(alignof(T) <= alignof(void*));
        if (!m_arena)
            return std::allocator<T>().allocate(count);
        return static_cast<T*>(AllocateInArena(*m_arena, count * sizeof(T)));
    }
    void deallocate(T* memory, std::size_t count) noexcept {
        if (!m_arena)
            std::allocator<T>().deallocate(memory, count);
    }

    TNodeArena* Arena() const { return m_arena; }
    bool operator==(const TNodeAllocator&) const = default;

private:
    TNodeArena* m_arena = nullptr;
};

// A node's UTF-16 text. One moved out of a read tree keeps using the tree's memory: a copy is
// what outlives the tree.
using TNodeText = std::basic_string<char16_t, std::char_traits<char16_t>, TNodeAllocator<char16_t>>;

// Nothing, a UTF-16 text, an integer or a boolean.
using TNodeValue = std::variant<std::monostate, TNodeText, std::int64_t, bool>;

// "" / UTF-8 text / decimal digits / "True" or "False".
std::string ValueAsText(const TNodeValue& value);
// 0 / the decimal number in the text / the integer / 1 or 0; EConvertError for text that is no
// decimal integer.
std::int64_t ValueAsInteger(const TNodeValue& value);

// A lookup of the tree failed: "Key illegal!" or "Index illegal!".
class ENodeError : public Exception {
public:
    using Exception::Exception;
};

// A text or document that yields no reply tree: no element, too large, nested too deeply.
class EReplyError : public Exception {
public:
    using Exception::Exception;
};

// The key of GetItem and SetItem: a dictionary reads it as text, a list as an integer.
class TNodeKey {
public:
    TNodeKey(const char* text) : m_value(std::string(text)) {}
    TNodeKey(std::string_view text) : m_value(std::string(text)) {}
    TNodeKey(const std::string& text) : m_value(text) {}
    TNodeKey(int index) : m_value(std::int64_t{index}) {}
    TNodeKey(std::int64_t index) : m_value(index) {}

    std::string AsText() const;
    // EConvertError when the key is a text that is no decimal integer.
    std::int64_t AsInteger() const;

private:
    std::variant<std::string, std::int64_t> m_value;
};

class TTreeBuilder;
class TReplyReader;
class TReplyScanner;

// A scalar, and the base of dictionaries and lists. Operations a class does not provide raise
// EAbstractError.
class TNode {
public:
    explicit TNode(TNode* parent = nullptr) : Parent(parent) {}
    TNode(const TNode&) = delete;
    TNode& operator=(const TNode&) = delete;
    virtual ~TNode();
    // Nodes of a tree read from XML live in the tree's arena, released with the whole tree.
    void operator delete(TNode* node, std::destroying_delete_t);

    TNodeValue Value;
    TNode* Parent = nullptr; // the dictionary or list holding this node; not owning
    TNodeKind Kind = nkStr;

private:
    // Beside Kind, in room the layout leaves there anyway: a read tree is many small nodes.
    bool m_inArena = false;

public:
    std::string Name;

    // The UTF-8 XML of the element the node was read from; "" for nodes made in code.
    std::string XmlText() const;
    void SetXmlText(std::string text);

    std::string AsText() const { return ValueAsText(Value); }
    std::int64_t AsInteger() const { return ValueAsInteger(Value); }

    // Deep copy of Source's fields and children. EInvalidCast when the children cannot be
    // copied into this class (after the fields have been copied).
    virtual void Assign(const TNode& source);
    virtual TNode* GetByKey(std::string_view key) const;
    virtual TNode* GetByIndex(std::int64_t index) const;
    virtual TNode* GetItem(const TNodeKey& key) const;
    virtual void SetItem(const TNodeKey& key, std::unique_ptr<TNode> node);
    virtual void AssignChildren(const TNode& source);
    virtual void Clear();
    virtual void FreeChildren();
    virtual bool HasChildren() const;
    virtual int Count() const;
    virtual bool ContainsKey(std::string_view key) const;
    virtual void Put(std::string_view key, std::unique_ptr<TNode> node);
    virtual void PutValue(std::string_view key, std::string_view name, TNodeKind kind,
                          TNodeValue value);
    virtual int Add(std::unique_ptr<TNode> node);
    virtual void AddValue(std::string_view name, TNodeKind kind, TNodeValue value);
    virtual void Remove(std::string_view key);
    virtual void Delete(std::int64_t index);

    // An empty node of this node's class under Parent.
    virtual std::unique_ptr<TNode> CreateEmpty(TNode* parent) const;

    TNode* operator[](const TNodeKey& key) const { return GetItem(key); }

protected:
    // Moves every child out into Children and leaves this node without any; lets a tree be
    // released without recursing once per level.
    virtual void TakeChildren(std::vector<std::unique_ptr<TNode>>& children);
    // Takes over the children of Other, a node of this class, which is left without any.
    virtual void AdoptChildren(TNode& other);
    // Releases whole trees with an explicit stack, however deep they are.
    static void ReleaseTrees(std::vector<std::unique_ptr<TNode>> nodes);
    static void Release(std::unique_ptr<TNode> node);
    // Moves Node onto Nodes for later release when it has children; a leaf stays where it is,
    // released with the entry holding it.
    static void Collect(std::unique_ptr<TNode>& node, std::vector<std::unique_ptr<TNode>>& nodes) {
        if (node && node->HasChildren())
            nodes.push_back(std::move(node));
    }

private:
    friend class TTreeBuilder;
    friend class TReplyReader;
    friend class TReplyScanner;

    // Keeps the written form of nodes read from XML: the parsed document or the reply's text,
    // held by the root of the tree read (its nodes keep plain handles into it), or a text set
    // in code.
    struct TXmlOwner {
        ~TXmlOwner();
        std::shared_ptr<const pugi::xml_document> Document;
        std::shared_ptr<const std::string> Source; // the reply as received
        std::string Text;
        std::unique_ptr<TNodeArena> Arena; // the memory of the nodes below a tree read
    };

    void CopyFields(const TNode& source);
    std::shared_ptr<const pugi::xml_document> DocumentOf() const;
    std::shared_ptr<const std::string> SourceOf() const;
    TXmlOwner& XmlOwner();

    // Where the node was read, in the document or text held by this node or the nearest
    // ancestor holding one; 0 when the node was not read. The two lowest bits tell what the
    // rest is: a pugixml node (0) or attribute (1), or the offset and length in the reply's
    // text of an element (2) or attribute (3).
    std::uintptr_t m_xmlHandle = 0;
    std::unique_ptr<TXmlOwner> m_xmlOwner;
};

// Children by text key, case-insensitive (ASCII letters), in insertion order.
class TNodeDict : public TNode {
public:
    struct Entry {
        std::string Key;
        std::unique_ptr<TNode> Node;
    };
    using TEntries = std::vector<Entry, TNodeAllocator<Entry>>;

    explicit TNodeDict(TNode* parent = nullptr);
    ~TNodeDict() override;

    const TEntries& Entries() const { return m_entries; }

    TNode* GetByKey(std::string_view key) const override;
    TNode* GetItem(const TNodeKey& key) const override;
    void SetItem(const TNodeKey& key, std::unique_ptr<TNode> node) override;
    void AssignChildren(const TNode& source) override;
    void Clear() override;
    void FreeChildren() override;
    bool HasChildren() const override;
    int Count() const override;
    bool ContainsKey(std::string_view key) const override;
    void Put(std::string_view key, std::unique_ptr<TNode> node) override;
    void PutValue(std::string_view key, std::string_view name, TNodeKind kind,
                  TNodeValue value) override;
    void Remove(std::string_view key) override;
    std::unique_ptr<TNode> CreateEmpty(TNode* parent) const override;

protected:
    void TakeChildren(std::vector<std::unique_ptr<TNode>>& children) override;
    void AdoptChildren(TNode& other) override;

private:
    friend class TReplyReader;
    friend class TReplyScanner;

    // Index of the key's entry, or -1.
    std::ptrdiff_t Find(std::string_view key) const;
    void RebuildIndex();

    TEntries m_entries;
    // Case-folded key -> entry position; kept only for large dictionaries, so a reply with many
    // keys is not read in quadratic time.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> m_index;
};

// Children by position from 0; a list read from a reply holds its "type" attribute at 0.
class TNodeList : public TNode {
public:
    using TItems = std::vector<std::unique_ptr<TNode>, TNodeAllocator<std::unique_ptr<TNode>>>;

    explicit TNodeList(TNode* parent = nullptr);
    ~TNodeList() override;

    const TItems& Items() const { return m_items; }

    TNode* GetByIndex(std::int64_t index) const override;
    TNode* GetItem(const TNodeKey& key) const override;
    void AssignChildren(const TNode& source) override;
    // Releases every entry, like destroying the list.
    void Clear() override;
    void FreeChildren() override;
    bool HasChildren() const override;
    // Entries less one: the elements of a list read from a reply are at 1 to Count.
    int Count() const override;
    int Add(std::unique_ptr<TNode> node) override;
    void AddValue(std::string_view name, TNodeKind kind, TNodeValue value) override;
    void Delete(std::int64_t index) override;
    std::unique_ptr<TNode> CreateEmpty(TNode* parent) const override;

protected:
    void TakeChildren(std::vector<std::unique_ptr<TNode>>& children) override;
    void AdoptChildren(TNode& other) override;

private:
    friend class TReplyReader;
    friend class TReplyScanner;

    TItems m_items;
};

// Bounds of what the reader accepts, so that a hostile reply can exhaust neither the stack nor
// memory.
inline constexpr std::size_t kMaxReplySize = 64 * 1024 * 1024;
inline constexpr int kMaxReplyDepth = 256; // the root element is level 1
// Tags ("<") a reply may hold: a reply of tiny elements would otherwise cost many times its
// size in nodes. Each element has one or two, so this bounds the nodes read.
inline constexpr std::size_t kMaxReplyTags = 400000;

// Reading a key a reply may lack: a missing key, or a node that is no dictionary, reads as "",
// 0 or nullptr, never as a failure; so does a number that does not convert.
std::string TextAt(const TNode* node, std::string_view key);
std::int64_t IntegerAt(const TNode* node, std::string_view key);
const TNodeDict* DictAt(const TNode* node, std::string_view key);
const TNodeList* ListAt(const TNode* node, std::string_view key);

// The reply in Text (bytes as received) as a tree owned by the caller. A text cut short yields
// the tree read before the fault. EReplyError when no element can be read, the text is larger
// than kMaxReplySize, holds more than kMaxReplyTags tags or is nested deeper than
// kMaxReplyDepth; EConvertError for an "int" or "bool"
// element whose text is not one.
std::unique_ptr<TNodeDict> ParseReply(std::string_view text);
// The same for a document the caller has parsed.
std::unique_ptr<TNodeDict> ReadDocument(const pugi::xml_document& document);
// The quick way of ParseReply, for the plain form the relay writes: elements, attributes,
// character references and blanks between elements, read straight from the text. nullptr when
// the text holds anything else (comments, CDATA, a document type, a fault, a cut, a value that
// does not convert, ...): such a text needs the full XML reader. Where it answers, it gives the
// tree the full reader gives.
std::unique_ptr<TNodeDict> ScanReply(std::string_view text);

// The steps of the reader, each creating the node under Parent.
std::unique_ptr<TNodeDict> ReadDict(pugi::xml_node element, TNode* parent);
std::unique_ptr<TNodeList> ReadList(pugi::xml_node element, TNode* parent);
std::unique_ptr<TNode> ReadScalar(pugi::xml_node element, TNode* parent);
// The kind named by the element's "type" attribute (name in any case, value exact).
TNodeKind KindOfElement(pugi::xml_node element);

} // namespace quillet

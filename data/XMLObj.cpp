// The node tree: values, scalars, dictionaries and lists, their copies and written forms.
#include "data/XMLObj.h"

#include "data/XMLObjPrivate.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#ifndef ASAN_POISON_MEMORY_REGION
// Without AddressSanitizer these macros only evaluate their arguments, so the poisoning calls in
// the spare-block pool still compile and do nothing.
#define ASAN_POISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(address, size) ((void)(address), (void)(size))
#endif

namespace quillet {

using namespace xmlobj;

namespace {
const char* const KeyIllegal = "Key illegal!";
const char* const IndexIllegal = "Index illegal!";
// Dictionaries from this size on keep a hash index of their keys.
constexpr std::size_t IndexThreshold = 16;

// Builds the hash-index key by passing each byte through FoldAscii; Find's linear path compares
// with SameTextAscii instead, so both must treat letter case alike or a dictionary crossing
// IndexThreshold would stop finding its keys.
std::string FoldKey(std::string_view key) {
    std::string folded(key);
    for (char& c : folded)
        c = FoldAscii(c);
    return folded;
}

// A short, single-line quote of a value for an error message: a hostile reply must not be able
// to fill a message box or break a log line.
std::string Quote(std::string_view text) {
    constexpr std::size_t Limit = 40;
    std::string quoted = "'";
    std::size_t end = std::min(text.size(), Limit);
    // Example: for a 50-byte text whose byte 40 is a continuation byte (10xxxxxx), end steps back
    // to the lead byte so the whole sequence is dropped; end > 0 stops the walk at the start.
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end; // never cut a UTF-8 sequence
    // Control bytes below 32 become spaces, so a newline cannot split a log line.
    for (char c : text.substr(0, end))
        quoted += static_cast<unsigned char>(c) < 32 ? ' ' : c;
    if (end < text.size())
        quoted += "...";
    return quoted + "'";
}

// A decimal number, with or without a fraction; Zero tells whether every digit is 0.
bool ParseNumber(std::string_view text, bool& zero) {
    // One sign is allowed; example: "-0.00" gives true with zero set, "." and "" give false (no
    // digit), and "1.2.3" fails at its second point, which falls through to the digit check.
    if (!text.empty() && (text.front() == '+' || text.front() == '-'))
        text.remove_prefix(1);
    bool digits = false;
    bool point = false;
    zero = true;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        if (c < '0' || c > '9')
            return false;
        digits = true;
        zero = zero && c == '0';
    }
    return digits;
}

// Appends pugixml's output to a string it only references, so that string must outlive the writer.
class StringWriter : public pugi::xml_writer {
public:
    explicit StringWriter(std::string& out) : m_out(out) {}
    void write(const void* data, std::size_t size) override {
        m_out.append(static_cast<const char*>(data), size);
    }

private:
    std::string& m_out;
};

std::string EscapeAttribute(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            // Control bytes become numeric references, e.g. a tab becomes "&#9;", so the value
            // stays on one line; the single quote is kept because the value is written inside
            // double quotes.
            if (static_cast<unsigned char>(c) < 32)
                out += "&#" + std::to_string(static_cast<int>(c)) + ";";
            else
                out += c;
        }
    }
    return out;
}

// A deep copy of Source under Parent; an empty entry stays empty.
std::unique_ptr<TNode> CopyNode(const TNode* source, TNode* parent) {
    // CreateEmpty keeps the dynamic kind (plain, dictionary or list), and Assign then copies the
    // fields and, through AssignChildren, the whole subtree.
    if (!source)
        return nullptr;
    auto copy = source->CreateEmpty(parent);
    copy->Assign(*source);
    return copy;
}

std::string AttributeText(pugi::xml_attribute attribute) {
    return std::string(attribute.name()) + "=\"" + EscapeAttribute(attribute.value()) + "\"";
}

std::string ElementText(pugi::xml_node node) {
    std::string text;
    StringWriter writer(text);
    // format_raw prints with no indentation or newlines.
    node.print(writer, "", pugi::format_raw, pugi::encoding_utf8);
    return text;
}

// The written form of a piece of a reply's text, as pugixml prints it from a whole document:
// a span was kept only for an element or attribute the quick reader checked to be plain.
std::string SpanXmlText(std::string_view span, bool attribute) {
    pugi::xml_document document;
    if (attribute) {
        // An attribute span cannot be parsed alone, so it is wrapped in a dummy element and its
        // first attribute is printed back out.
        const std::string element = "<a " + std::string(span) + "/>";
        document.load_buffer(element.data(), element.size(), pugi::parse_default,
                             pugi::encoding_utf8);
        return AttributeText(document.document_element().first_attribute());
    }
    document.load_buffer(span.data(), span.size(), pugi::parse_default, pugi::encoding_utf8);
    return ElementText(document.document_element());
}

} // namespace

namespace xmlobj {

bool ParseDecimal(std::string_view text, std::int64_t& value) {
    // from_chars takes no leading '+', so one is stripped, but not in "+-5", which would otherwise
    // read as -5. Trailing text ("12a"), an empty string and out-of-range values all return false.
    if (text.size() > 1 && text.front() == '+' && text[1] != '-')
        text.remove_prefix(1);
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

std::int64_t IntegerOf(std::string_view text) {
    std::int64_t value = 0;
    if (!ParseDecimal(text, value))
        throw EConvertError(Quote(text) + " is not a valid integer value");
    return value;
}

bool ParseBoolean(std::string_view text, bool& value) {
    // Example: "TRUE" gives true; any decimal number is also accepted, so "0.0" and "-0" give
    // false, "2.5" gives true, and "yes" returns false.
    if (SameTextAscii(text, "true") || SameTextAscii(text, "false")) {
        value = SameTextAscii(text, "true");
        return true;
    }
    bool zero = false;
    if (!ParseNumber(text, zero))
        return false;
    value = !zero;
    return true;
}

bool BooleanOf(std::string_view text) {
    bool value = false;
    if (!ParseBoolean(text, value))
        throw EConvertError(Quote(text) + " is not a valid boolean value");
    return value;
}

} // namespace xmlobj

void* AllocateInArena(TNodeArena& arena, std::size_t size) {
    return arena.Allocate(size);
}

namespace {

// Blocks of released trees, kept for the next tree read up to a bound for the whole process:
// the blocks of a tree given back together leave the top of the heap free, which malloc hands
// back to the system, and the next tree then takes a page fault for every page.
class TSpareBlocks {
public:
    // Capacity is fixed at MaxBytes / MinSize entries, so push_back in Give never reallocates
    // under the lock; Give drops a block rather than grow the vector.
    TSpareBlocks() { m_blocks.reserve(MaxBytes / MinSize); }

    std::unique_ptr<std::byte[]> Take(std::size_t size) {
        const std::lock_guard lock(m_mutex);
        // Only a block of exactly the requested size is reused; a block of any other size is never
        // split or handed out.
        for (auto spare = m_blocks.begin(); spare != m_blocks.end(); ++spare) {
            if (spare->Size == size) {
                std::unique_ptr<std::byte[]> memory = std::move(spare->Memory);
                m_blocks.erase(spare);
                m_bytes -= size;
                // The block was poisoned in Give and must be unpoisoned before the new arena
                // writes into it.
                ASAN_UNPOISON_MEMORY_REGION(memory.get(), size);
                return memory;
            }
        }
        return nullptr;
    }

    // Freed when the spares would pass MaxBytes.
    void Give(std::unique_ptr<std::byte[]> memory, std::size_t size) {
        const std::lock_guard lock(m_mutex);
        // A refused block is freed when memory goes out of scope on return.
        if (m_bytes + size > MaxBytes || m_blocks.size() == m_blocks.capacity())
            return;
        // A node of a released tree read through a stale pointer is still found by
        // AddressSanitizer.
        ASAN_POISON_MEMORY_REGION(memory.get(), size);
        m_blocks.push_back({std::move(memory), size});
        m_bytes += size;
    }

    static constexpr std::size_t MinSize = 16 * 1024;

private:
    static constexpr std::size_t MaxBytes = 8 * 1024 * 1024;

    struct TSpare {
        std::unique_ptr<std::byte[]> Memory;
        std::size_t Size;
    };

    std::mutex m_mutex;
    std::vector<TSpare> m_blocks;
    std::size_t m_bytes = 0;
};

TSpareBlocks& SpareBlocks() {
    // Deliberately leaked so that an arena destroyed during static destruction can still hand its
    // blocks back.
    static auto* const spares = new TSpareBlocks; // never destroyed: a tree may outlive statics
    return *spares;
}

} // namespace

TNodeArena::~TNodeArena() {
    // m_sizes runs parallel to m_blocks, giving the size each block is offered under.
    for (std::size_t i = 0; i < m_blocks.size(); ++i)
        SpareBlocks().Give(std::move(m_blocks[i]), m_sizes[i]);
}

void TNodeArena::Grow(std::size_t size) {
    static_assert(FirstBlock >= TSpareBlocks::MinSize);
    // Block sizes double from FirstBlock up to LargestBlock: the first call gets FirstBlock, the
    // second twice that. A request larger than the current block size gets a block of exactly its
    // own size, so it is rarely a match for Take.
    m_blockSize = std::min(m_blockSize ? 2 * m_blockSize : FirstBlock, LargestBlock);
    const std::size_t length = std::max(size, m_blockSize);
    std::unique_ptr<std::byte[]> memory = SpareBlocks().Take(length);
    if (!memory)
        memory.reset(new std::byte[length]);
    m_next = memory.get();
    m_left = length;
    // Reserving first means m_sizes.push_back cannot fail after m_blocks has taken the block, so
    // the two arrays always have the same length for the destructor.
    m_sizes.reserve(m_blocks.size() + 1);
    m_blocks.push_back(std::move(memory));
    m_sizes.push_back(length);
}

// ---- Values ----

std::string ValueAsText(const TNodeValue& value) {
    if (const auto* text = std::get_if<TNodeText>(&value))
        return WideToUtf8(*text);
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return std::to_string(*integer);
    if (const auto* boolean = std::get_if<bool>(&value))
        return *boolean ? "True" : "False";
    return "";
}

std::int64_t ValueAsInteger(const TNodeValue& value) {
    if (const auto* text = std::get_if<TNodeText>(&value))
        return IntegerOf(WideToUtf8(*text));
    if (const auto* integer = std::get_if<std::int64_t>(&value))
        return *integer;
    if (const auto* boolean = std::get_if<bool>(&value))
        return *boolean ? 1 : 0;
    return 0;
}

std::string TNodeKey::AsText() const {
    if (const auto* index = std::get_if<std::int64_t>(&m_value))
        return std::to_string(*index);
    return std::get<std::string>(m_value);
}

std::int64_t TNodeKey::AsInteger() const {
    if (const auto* index = std::get_if<std::int64_t>(&m_value))
        return *index;
    // A text key is parsed strictly, so a key such as "a" throws EConvertError.
    return IntegerOf(std::get<std::string>(m_value));
}

// ---- TNode ----

TNode::~TNode() {
    // A node holding its tree's arena lets its own text go first: the text may live there.
    if (m_xmlOwner)
        Value.emplace<std::monostate>();
}

// Defined here, where its members' types are complete.
TNode::TXmlOwner::~TXmlOwner() = default;

void TNode::operator delete(TNode* node, std::destroying_delete_t) {
    // Read before the destructor runs, since the flag is gone afterwards; arena memory is never
    // freed node by node but goes back with its whole arena.
    const bool inArena = node->m_inArena;
    node->~TNode();
    if (!inArena)
        ::operator delete(node);
}

std::string TNode::XmlText() const {
    // XmlText has four sources: a span of the reply's source text, which is parsed again; a tagged
    // pugixml attribute handle; an element handle; or the stored Text. A span whose source is no
    // longer held gives "".
    if (IsSpan(m_xmlHandle)) {
        const std::shared_ptr<const std::string> source = SourceOf();
        return source ? SpanXmlText(SpanText(*source, m_xmlHandle),
                                    (m_xmlHandle & HandleTagMask) == htAttributeSpan)
                      : std::string();
    }
    if ((m_xmlHandle & HandleTagMask) == htAttribute)
        return AttributeText(pugi::xml_attribute(
            reinterpret_cast<pugi::xml_attribute_struct*>(m_xmlHandle & ~HandleTagMask)));
    if (m_xmlHandle)
        return ElementText(pugi::xml_node(reinterpret_cast<pugi::xml_node_struct*>(m_xmlHandle)));
    return m_xmlOwner ? m_xmlOwner->Text : std::string();
}

void TNode::SetXmlText(std::string text) {
    // Zeroing the handle makes XmlText fall through to the stored Text.
    m_xmlHandle = 0;
    XmlOwner().Text = std::move(text); // a held document stays: the children may point into it
}

TNode::TXmlOwner& TNode::XmlOwner() {
    if (!m_xmlOwner)
        m_xmlOwner = std::make_unique<TXmlOwner>();
    return *m_xmlOwner;
}

std::shared_ptr<const pugi::xml_document> TNode::DocumentOf() const {
    // Walks up the Parent chain to the nearest node holding a document, so the handles of a whole
    // subtree stay valid through one shared owner.
    for (const TNode* node = this; node; node = node->Parent) {
        if (node->m_xmlOwner && node->m_xmlOwner->Document)
            return node->m_xmlOwner->Document;
    }
    return nullptr;
}

std::shared_ptr<const std::string> TNode::SourceOf() const {
    for (const TNode* node = this; node; node = node->Parent) {
        if (node->m_xmlOwner && node->m_xmlOwner->Source)
            return node->m_xmlOwner->Source;
    }
    return nullptr;
}

// Called only just before the children are replaced: they may point into a document this node
// holds and stops holding here.
void TNode::CopyFields(const TNode& source) {
    Value = source.Value;
    Name = source.Name;
    Kind = source.Kind;
    // A handle is kept only if the document or reply text it points into is found and held here;
    // otherwise it is zeroed so it cannot dangle.
    const bool span = IsSpan(source.m_xmlHandle);
    std::shared_ptr<const pugi::xml_document> document =
        source.m_xmlHandle && !span ? source.DocumentOf() : nullptr;
    std::shared_ptr<const std::string> reply = span ? source.SourceOf() : nullptr;
    m_xmlHandle = document || reply ? source.m_xmlHandle : 0;
    std::string text = source.m_xmlOwner ? source.m_xmlOwner->Text : std::string();
    // The owner is dropped only when nothing needs holding; an owner with an arena stays, since
    // nodes or text may live in that arena.
    if (!document && !reply && text.empty() && !(m_xmlOwner && m_xmlOwner->Arena)) {
        m_xmlOwner.reset();
        return;
    }
    XmlOwner().Document = std::move(document);
    m_xmlOwner->Source = std::move(reply);
    m_xmlOwner->Text = std::move(text);
}

void TNode::Assign(const TNode& source) {
    if (&source == this)
        return;
    // The children are copied aside before anything is released: Source may lie inside this.
    auto copy = CreateEmpty(nullptr);
    try {
        copy->AssignChildren(source);
    } catch (const EInvalidCast&) {
        // On a kind mismatch, e.g. assigning a list to a dictionary, the node keeps Source's
        // fields but loses all its children before the exception propagates.
        CopyFields(source);
        Clear();
        throw;
    }
    CopyFields(source);
    // Clear must come after CopyFields and before AdoptChildren: the old children go, then the
    // copied ones are swapped in.
    Clear();
    AdoptChildren(*copy);
}

TNode* TNode::GetByKey(std::string_view) const {
    throw EAbstractError();
}

TNode* TNode::GetByIndex(std::int64_t) const {
    throw EAbstractError();
}

TNode* TNode::GetItem(const TNodeKey&) const {
    throw EAbstractError();
}

void TNode::SetItem(const TNodeKey&, std::unique_ptr<TNode>) {
    throw EAbstractError();
}

// A plain value node has no children to copy; the container overrides throw EInvalidCast on a
// mismatched kind.
void TNode::AssignChildren(const TNode&) {}

void TNode::Clear() {}

void TNode::FreeChildren() {
    Clear();
}

bool TNode::HasChildren() const {
    return false;
}

int TNode::Count() const {
    throw EAbstractError();
}

bool TNode::ContainsKey(std::string_view) const {
    throw EAbstractError();
}

void TNode::Put(std::string_view, std::unique_ptr<TNode>) {
    throw EAbstractError();
}

void TNode::PutValue(std::string_view, std::string_view, TNodeKind, TNodeValue) {
    throw EAbstractError();
}

int TNode::Add(std::unique_ptr<TNode>) {
    throw EAbstractError();
}

void TNode::AddValue(std::string_view, TNodeKind, TNodeValue) {
    throw EAbstractError();
}

void TNode::Remove(std::string_view) {
    throw EAbstractError();
}

void TNode::Delete(std::int64_t) {
    throw EAbstractError();
}

std::unique_ptr<TNode> TNode::CreateEmpty(TNode* parent) const {
    return std::make_unique<TNode>(parent);
}

void TNode::TakeChildren(std::vector<std::unique_ptr<TNode>>&) {}

void TNode::AdoptChildren(TNode&) {}

void TNode::ReleaseTrees(std::vector<std::unique_ptr<TNode>> nodes) {
    // Works with an explicit stack instead of recursion, so a deep tree cannot overflow the call
    // stack; each node's children move onto the stack before the node dies, and null entries are
    // skipped.
    while (!nodes.empty()) {
        std::unique_ptr<TNode> node = std::move(nodes.back());
        nodes.pop_back();
        if (node)
            node->TakeChildren(nodes); // node now dies without children of its own
    }
}

void TNode::Release(std::unique_ptr<TNode> node) {
    std::vector<std::unique_ptr<TNode>> nodes;
    nodes.push_back(std::move(node));
    ReleaseTrees(std::move(nodes));
}

// ---- TNodeDict ----

TNodeDict::TNodeDict(TNode* parent) : TNode(parent) {
    Kind = nkDict;
}

TNodeDict::~TNodeDict() {
    // The qualified call names this class's Clear explicitly; a virtual call in a destructor would
    // resolve here anyway.
    TNodeDict::Clear();
}

std::ptrdiff_t TNodeDict::Find(std::string_view key) const {
    // With an index, the lookup is one hash probe; below IndexThreshold entries it is a linear
    // case-insensitive scan. Both return -1 for a missing key.
    if (m_index) {
        const auto it = m_index->find(FoldKey(key));
        return it == m_index->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
    }
    for (std::size_t i = 0; i < m_entries.size(); ++i) {
        if (SameTextAscii(m_entries[i].Key, key))
            return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

void TNodeDict::RebuildIndex() {
    m_index.reset();
    // Positions shift after an erase, so the index is rebuilt whole, and it is dropped once the
    // dictionary falls below 16 entries.
    if (m_entries.size() < IndexThreshold)
        return;
    m_index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
    for (std::size_t i = 0; i < m_entries.size(); ++i)
        m_index->emplace(FoldKey(m_entries[i].Key), i);
}

TNode* TNodeDict::GetByKey(std::string_view key) const {
    const std::ptrdiff_t i = Find(key);
    // A missing key returns null, but a key present with a null node throws KeyIllegal.
    if (i < 0)
        return nullptr;
    if (!m_entries[i].Node)
        throw ENodeError(KeyIllegal);
    return m_entries[i].Node.get();
}

TNode* TNodeDict::GetItem(const TNodeKey& key) const {
    // An integer key is looked up by its text, e.g. 3 as "3".
    return GetByKey(key.AsText());
}

void TNodeDict::SetItem(const TNodeKey& key, std::unique_ptr<TNode> node) {
    Put(key.AsText(), std::move(node));
}

void TNodeDict::AssignChildren(const TNode& source) {
    const auto* dict = dynamic_cast<const TNodeDict*>(&source);
    // Any kind other than a dictionary throws, which Assign catches and handles.
    if (!dict)
        throw EInvalidCast();
    // Copied aside first: putting may release Source when it lies inside this dictionary.
    std::vector<Entry> copies;
    copies.reserve(dict->m_entries.size());
    for (const Entry& entry : dict->m_entries)
        copies.push_back({entry.Key, CopyNode(entry.Node.get(), this)});
    for (Entry& entry : copies)
        Put(entry.Key, std::move(entry.Node));
}

void TNodeDict::Clear() {
    if (m_entries.empty())
        return; // every destructor clears: most nodes of a tree are empty by then
    std::vector<std::unique_ptr<TNode>> children;
    TakeChildren(children);
    ReleaseTrees(std::move(children));
}

void TNodeDict::FreeChildren() {
    Clear();
    // Clear keeps the vector's capacity; shrink_to_fit also returns it.
    m_entries.shrink_to_fit();
}

bool TNodeDict::HasChildren() const {
    return !m_entries.empty();
}

int TNodeDict::Count() const {
    return static_cast<int>(m_entries.size());
}

bool TNodeDict::ContainsKey(std::string_view key) const {
    return Find(key) >= 0;
}

void TNodeDict::Put(std::string_view key, std::unique_ptr<TNode> node) {
    // The parent is set first, so the node is correct whether it is swapped in or appended.
    if (node)
        node->Parent = this;
    const std::ptrdiff_t i = Find(key);
    if (i >= 0) {
        // The key keeps its place and the letter case it was first stored with.
        std::swap(m_entries[i].Node, node);
        Release(std::move(node));
        return;
    }
    m_entries.push_back({std::string(key), std::move(node)});
    if (m_index)
        m_index->emplace(FoldKey(key), m_entries.size() - 1);
    else if (m_entries.size() >= IndexThreshold)
        RebuildIndex();
}

void TNodeDict::PutValue(std::string_view key, std::string_view name, TNodeKind kind,
                         TNodeValue value) {
    auto child = std::make_unique<TNode>(this);
    child->Name = name;
    child->Kind = kind;
    child->Value = std::move(value);
    Put(key, std::move(child));
}

void TNodeDict::Remove(std::string_view key) {
    const std::ptrdiff_t i = Find(key);
    // Unlike GetByKey, a missing key here throws KeyIllegal.
    if (i < 0)
        throw ENodeError(KeyIllegal);
    std::unique_ptr<TNode> node = std::move(m_entries[i].Node);
    // Entries after position i move down one, so the index is rebuilt, and the node is released
    // only after its entry is gone.
    m_entries.erase(m_entries.begin() + i);
    RebuildIndex();
    Release(std::move(node));
}

std::unique_ptr<TNode> TNodeDict::CreateEmpty(TNode* parent) const {
    return std::make_unique<TNodeDict>(parent);
}

void TNodeDict::TakeChildren(std::vector<std::unique_ptr<TNode>>& children) {
    for (Entry& entry : m_entries)
        Collect(entry.Node, children);
    m_entries.clear();
    // The dictionary is left empty with no index; the nodes now belong to the caller's vector.
    m_index.reset();
}

void TNodeDict::AdoptChildren(TNode& other) {
    // A reference dynamic_cast throws std::bad_cast if other is not a dictionary. The swap hands
    // this node's old entries to other, and each adopted child is re-parented.
    auto& dict = dynamic_cast<TNodeDict&>(other);
    m_entries.swap(dict.m_entries);
    m_index.swap(dict.m_index);
    for (Entry& entry : m_entries) {
        if (entry.Node)
            entry.Node->Parent = this;
    }
}

// ---- TNodeList ----

TNodeList::TNodeList(TNode* parent) : TNode(parent) {
    Kind = nkList;
}

TNodeList::~TNodeList() {
    TNodeList::Clear();
}

TNode* TNodeList::GetByIndex(std::int64_t index) const {
    // An index out of range, or a slot holding null, throws IndexIllegal.
    if (index < 0 || index >= static_cast<std::int64_t>(m_items.size()) || !m_items[index])
        throw ENodeError(IndexIllegal);
    return m_items[index].get();
}

TNode* TNodeList::GetItem(const TNodeKey& key) const {
    return GetByIndex(key.AsInteger());
}

void TNodeList::AssignChildren(const TNode& source) {
    const auto* list = dynamic_cast<const TNodeList*>(&source);
    if (!list)
        throw EInvalidCast();
    // Copied aside first: Source may be this list or lie inside it.
    std::vector<std::unique_ptr<TNode>> copies;
    copies.reserve(list->m_items.size());
    for (const auto& item : list->m_items)
        copies.push_back(CopyNode(item.get(), this));
    // Add appends after any items already present.
    for (auto& copy : copies)
        Add(std::move(copy));
}

void TNodeList::Clear() {
    if (m_items.empty())
        return; // every destructor clears: most nodes of a tree are empty by then
    std::vector<std::unique_ptr<TNode>> children;
    TakeChildren(children);
    ReleaseTrees(std::move(children));
}

void TNodeList::FreeChildren() {
    Clear();
    m_items.shrink_to_fit();
}

bool TNodeList::HasChildren() const {
    return !m_items.empty();
}

int TNodeList::Count() const {
    // Returns the last index, not the number of items: 3 items give 2, and an empty list gives -1.
    return static_cast<int>(m_items.size()) - 1;
}

int TNodeList::Add(std::unique_ptr<TNode> node) {
    if (node)
        node->Parent = this;
    m_items.push_back(std::move(node));
    // The return value is the new item's index.
    return static_cast<int>(m_items.size()) - 1;
}

void TNodeList::AddValue(std::string_view name, TNodeKind kind, TNodeValue value) {
    auto child = std::make_unique<TNode>(this);
    child->Name = name;
    child->Kind = kind;
    child->Value = std::move(value);
    Add(std::move(child));
}

void TNodeList::Delete(std::int64_t index) {
    // Unlike GetByIndex, a null slot can be deleted; the items after it move down one.
    if (index < 0 || index >= static_cast<std::int64_t>(m_items.size()))
        throw ENodeError(IndexIllegal);
    std::unique_ptr<TNode> node = std::move(m_items[index]);
    m_items.erase(m_items.begin() + index);
    Release(std::move(node));
}

std::unique_ptr<TNode> TNodeList::CreateEmpty(TNode* parent) const {
    return std::make_unique<TNodeList>(parent);
}

void TNodeList::TakeChildren(std::vector<std::unique_ptr<TNode>>& children) {
    for (auto& item : m_items)
        Collect(item, children);
    m_items.clear();
}

void TNodeList::AdoptChildren(TNode& other) {
    auto& list = dynamic_cast<TNodeList&>(other);
    // A reference dynamic_cast throws std::bad_cast if other is not a list; the swap then moves
    // the items here, and each is re-parented.
    m_items.swap(list.m_items);
    for (auto& item : m_items) {
        if (item)
            item->Parent = this;
    }
}

namespace {
const TNode* ChildAt(const TNode* node, std::string_view key) {
    const auto* dict = dynamic_cast<const TNodeDict*>(node);
    // A null node or a non-dictionary gives null; GetByKey can still throw for a key whose entry
    // is null.
    return dict ? dict->GetByKey(key) : nullptr;
}

} // namespace

std::string TextAt(const TNode* node, std::string_view key) {
    const TNode* child = ChildAt(node, key);
    // A missing child gives "".
    return child ? child->AsText() : std::string();
}

std::int64_t IntegerAt(const TNode* node, std::string_view key) {
    const TNode* child = ChildAt(node, key);
    if (!child)
        return 0;
    try {
        return child->AsInteger();
    } catch (const EConvertError&) {
        return 0;
    }
}

const TNodeDict* DictAt(const TNode* node, std::string_view key) {
    // Gives null when the child is missing or is not a dictionary.
    return dynamic_cast<const TNodeDict*>(ChildAt(node, key));
}

const TNodeList* ListAt(const TNode* node, std::string_view key) {
    // Gives null when the child is missing or is not a list.
    return dynamic_cast<const TNodeList*>(ChildAt(node, key));
}

} // namespace quillet

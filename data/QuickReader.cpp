// The quick scanner: reads the plain form the relay writes straight from the text into the
// node tree, and leaves anything else to the full reader.
#include "data/XMLObj.h"
#include "data/XMLObjPrivate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace quillet {

using namespace xmlobj;

namespace {

// Character classes of the quick reader, as pugixml sorts characters.
enum : std::uint8_t {
    ccNameStart = 1, // may begin a name
    ccName = 2,      // may stand in a name
    ccBlank = 4,     // blank between elements
    ccTextStop = 8,  // ends a plain run of text
    ccValueStop = 16 // ends a plain run of an attribute's value (besides its quote)
};

constexpr std::array<std::uint8_t, 256> MakeCharClasses() {
    std::array<std::uint8_t, 256> classes{};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter || c == '_' || c == ':' || c >= 0x80)
            classes[c] |= ccNameStart | ccName;
        if ((c >= '0' && c <= '9') || c == '-' || c == '.')
            classes[c] |= ccName;
    }
    for (const unsigned char c : {' ', '\t', '\r', '\n'})
        classes[c] |= ccBlank;
    for (const unsigned char c : {'<', '&', '\r', '\0'})
        classes[c] |= ccTextStop;
    // Values with line breaks or tabs would have them turned into spaces: left to pugixml.
    for (const unsigned char c : {'<', '&', '\0', '\t', '\r', '\n'})
        classes[c] |= ccValueStop;
    return classes;
}

constexpr std::array<std::uint8_t, 256> CharClasses = MakeCharClasses();

bool IsClass(char c, std::uint8_t cls) {
    return (CharClasses[static_cast<unsigned char>(c)] & cls) != 0;
}

int DigitValue(char c, bool hex) {
    if (c >= '0' && c <= '9')
        return c - '0';
    const int letter = (c | 0x20) - 'a';
    return hex && letter >= 0 && letter < 6 ? 10 + letter : -1;
}

// Whether the rest of a declaration after "encoding" names UTF-8: pugixml converts some other
// encodings, which only it should read.
bool DeclaresUtf8(std::string_view rest) {
    const std::size_t quote = rest.find_first_of("\"'");
    if (quote == std::string_view::npos)
        return false;
    const std::size_t end = rest.find(rest[quote], quote + 1);
    return end != std::string_view::npos &&
           SameTextAscii(rest.substr(quote + 1, end - quote - 1), "utf-8");
}

} // namespace

// Reads a reply straight from its text into the node tree, in one pass. It knows only the plain
// form the relay writes and gives up on anything else, which is then left to TReplyReader.
class TReplyScanner : TTreeBuilder {
public:
    struct TGiveUp {};

    explicit TReplyScanner(std::shared_ptr<std::string> source)
        : m_source(std::move(source)), m_p(m_source->c_str()), m_end(m_p + m_source->size()) {}

    std::unique_ptr<TNodeDict> Read() {
        SkipProlog();
        const char* start = m_p++;
        const std::string_view name = ReadName();
        auto root = ReadDict(start, name, ReadTag(), nullptr, 1);
        return Top(std::move(root), nullptr, m_source);
    }

private:
    static constexpr int MaxAttributes = 8;
    // A larger dictionary is left to the full reader, which keeps an index of its keys.
    static constexpr std::size_t MaxEntries = 32;

    // Plain pointers, so that a tag's attributes are not cleared for every element read.
    struct TAttribute {
        const char* Name;
        std::uint32_t NameLength;
        const char* Begin;
        const char* End;

        std::string_view NameView() const { return {Name, NameLength}; }
    };

    struct TTag {
        std::array<TAttribute, MaxAttributes> Attributes; // the first Count are set
        int Count = 0;
        TNodeKind Kind = nkOther;
        bool Typed = false;
        bool Empty = false; // ended with "/>"
    };

    [[noreturn]] static void GiveUp() { throw TGiveUp{}; }

    // Whether the text at At begins with Word; compared whole, which the common short words
    // make a few instructions.
    bool StartsWith(const char* at, std::string_view word) const {
        return static_cast<std::size_t>(m_end - at) >= word.size() &&
               std::memcmp(at, word.data(), word.size()) == 0;
    }

    void SkipProlog() {
        if (StartsWith(m_p, "\xEF\xBB\xBF"))
            m_p += 3;
        SkipBlanks();
        if (StartsWith(m_p, "<?xml") && IsClass(m_p[5], ccBlank)) {
            ReadDeclaration();
            SkipBlanks();
        }
        if (*m_p != '<')
            GiveUp();
    }

    void ReadDeclaration() {
        const char* begin = m_p;
        while (*m_p && !StartsWith(m_p, "?>"))
            ++m_p;
        if (!*m_p)
            GiveUp();
        const std::string_view declaration(begin, m_p - begin);
        m_p += 2;
        const std::size_t encoding = declaration.find("encoding");
        if (encoding != std::string_view::npos && !DeclaresUtf8(declaration.substr(encoding + 8)))
            GiveUp();
    }

    bool SkipBlanks() {
        const char* begin = m_p;
        while (IsClass(*m_p, ccBlank))
            ++m_p;
        return m_p != begin;
    }

    std::string_view ReadName() {
        const char* begin = m_p;
        if (!IsClass(*m_p, ccNameStart))
            GiveUp();
        do
            ++m_p;
        while (IsClass(*m_p, ccName));
        return {begin, static_cast<std::size_t>(m_p - begin)};
    }

    // The attributes of a start tag whose name is read, up to its end, ">" or "/>".
    TTag ReadTag() {
        TTag tag;
        // The relay writes every start tag as <name type="kind">: that form is taken at once,
        // anything else attribute by attribute.
        if (StartsWith(m_p, " type=\"")) {
            const char* value = m_p + 7;
            const char* end = value;
            while (*end >= 'a' && *end <= 'z')
                ++end;
            if (end[0] == '"' && end[1] == '>') {
                tag.Typed = true;
                tag.Kind = KindOfType(std::string_view(value, end - value));
                tag.Attributes[0] = {m_p + 1, 4, m_p + 1, end + 1};
                tag.Count = 1;
                m_p = end + 2;
                return tag;
            }
        }
        for (;;) {
            const bool blank = SkipBlanks();
            if (*m_p == '>') {
                ++m_p;
                return tag;
            }
            if (*m_p == '/') {
                if (m_p[1] != '>')
                    GiveUp();
                m_p += 2;
                tag.Empty = true;
                return tag;
            }
            if (!blank || tag.Count == MaxAttributes)
                GiveUp();
            ReadAttribute(tag);
        }
    }

    void ReadAttribute(TTag& tag) {
        const char* begin = m_p;
        const std::string_view name = ReadName();
        SkipBlanks();
        if (*m_p++ != '=')
            GiveUp();
        SkipBlanks();
        const char quote = *m_p;
        if (quote != '"' && quote != '\'')
            GiveUp();
        const char* value = ++m_p;
        while (*m_p != quote && !IsClass(*m_p, ccValueStop))
            ++m_p;
        if (*m_p != quote)
            GiveUp();
        if (!tag.Typed && IsTypeName(name)) {
            tag.Typed = true;
            tag.Kind = KindOfType(std::string_view(value, m_p - value));
        }
        ++m_p;
        tag.Attributes[tag.Count++] = {name.data(), static_cast<std::uint32_t>(name.size()), begin,
                                       m_p};
    }

    // After "</": the rest of the end tag of the element called Name.
    void ReadEndTag(std::string_view name) {
        if (!StartsWith(m_p, name))
            GiveUp();
        m_p += name.size();
        if (IsClass(*m_p, ccName))
            GiveUp();
        SkipBlanks();
        if (*m_p++ != '>')
            GiveUp();
    }

    // The element whose start tag begins at Start and whose name is read.
    std::unique_ptr<TNode> ReadElement(const char* start, std::string_view name, TNode* parent,
                                       int level) {
        if (level > kMaxReplyDepth)
            GiveUp();
        const TTag tag = ReadTag();
        switch (tag.Kind) {
        case nkDict:
            return ReadDict(start, name, tag, parent, level);
        case nkList:
            return ReadList(start, name, tag, parent, level);
        default:
            return ReadScalar(start, name, tag, parent);
        }
    }

    // The elements of a dictionary or list up to its end tag, each given to Sink with the
    // place its start tag begins and its name; only blanks may stand between them.
    template <class Sink>
    void ReadContent(std::string_view name, Sink sink) {
        for (;;) {
            SkipBlanks();
            if (*m_p != '<')
                GiveUp();
            const char* start = m_p++;
            if (*m_p == '/') {
                ++m_p;
                ReadEndTag(name);
                return;
            }
            sink(start, ReadName());
        }
    }

    std::unique_ptr<TNodeDict> ReadDict(const char* start, std::string_view name, const TTag& tag,
                                        TNode* parent, int level) {
        auto dict = New<TNodeDict>(parent);
        SetName(*dict, name);
        // Entries gather on a stack shared by every level, so each dictionary gets one
        // allocation of the right size.
        const std::size_t base = m_entries.size();
        std::uint64_t lengths = 0;
        for (int i = 0; i < tag.Count; ++i)
            PutEntry(base, lengths, tag.Attributes[i].NameView(),
                     AttributeNode(tag.Attributes[i], *dict));
        if (!tag.Empty) {
            ReadContent(name, [&](const char* childStart, std::string_view key) {
                PutEntry(base, lengths, key, ReadElement(childStart, key, dict.get(), level + 1));
            });
        }
        const auto first = m_entries.begin() + static_cast<std::ptrdiff_t>(base);
        ReserveInArena(dict->m_entries, m_entries.size() - base);
        for (auto entry = first; entry != m_entries.end(); ++entry) {
            // Made in place: a key built aside and moved in costs a second copy.
            TNodeDict::Entry& made = dict->m_entries.emplace_back();
            made.Key.append(entry->Key);
            made.Node = std::move(entry->Node);
        }
        m_entries.erase(first, m_entries.end());
        dict->RebuildIndex();
        SetSpan(*dict, start, htSpan);
        return dict;
    }

    // As TNodeDict::Put: a key met again keeps its first place and letter case. Lengths has a
    // bit for each key length met (modulo 64): the keys are compared only on a key of a length
    // met before.
    void PutEntry(std::size_t base, std::uint64_t& lengths, std::string_view key,
                  std::unique_ptr<TNode> node) {
        const std::uint64_t length = std::uint64_t{1} << (key.size() % 64);
        for (std::size_t i = (lengths & length) ? base : m_entries.size(); i < m_entries.size();
             ++i) {
            if (SameTextAscii(m_entries[i].Key, key)) {
                m_entries[i].Node = std::move(node);
                return;
            }
        }
        lengths |= length;
        if (m_entries.size() - base == MaxEntries)
            GiveUp();
        m_entries.push_back({key, std::move(node)});
    }

    std::unique_ptr<TNodeList> ReadList(const char* start, std::string_view name, const TTag& tag,
                                        TNode* parent, int level) {
        auto list = New<TNodeList>(parent);
        const std::size_t base = m_items.size();
        for (int i = 0; i < tag.Count; ++i)
            m_items.push_back(AttributeNode(tag.Attributes[i], *list));
        if (!tag.Empty) {
            ReadContent(name, [&](const char* childStart, std::string_view childName) {
                auto node = ReadElement(childStart, childName, list.get(), level + 1);
                // Scalars and dictionaries are named as they are read; a list only in a list.
                if (node->Kind == nkList)
                    SetName(*node, childName);
                m_items.push_back(std::move(node));
            });
        }
        const auto first = m_items.begin() + static_cast<std::ptrdiff_t>(base);
        ReserveInArena(list->m_items, m_items.size() - base);
        std::move(first, m_items.end(), std::back_inserter(list->m_items));
        m_items.erase(first, m_items.end());
        SetSpan(*list, start, htSpan);
        return list;
    }

    // Nodes are made without a name: appending to the empty one costs less than an assignment.
    static void SetName(TNode& node, std::string_view name) { node.Name.append(name); }

    std::unique_ptr<TNode> AttributeNode(const TAttribute& attribute, TNode& container) {
        auto node = New<TNode>(&container);
        node->Kind = nkOther;
        SetName(*node, attribute.NameView());
        node->m_xmlHandle =
            SpanHandle(Offset(attribute.Begin), attribute.End - attribute.Begin, htAttributeSpan);
        return node;
    }

    std::unique_ptr<TNode> ReadScalar(const char* start, std::string_view name, const TTag& tag,
                                      TNode* parent) {
        auto node = New<TNode>(parent);
        node->Kind = tag.Kind;
        SetName(*node, name);
        std::string_view text;
        if (!tag.Empty) {
            text = ReadText();
            if (m_p[1] != '/')
                GiveUp();
            m_p += 2;
            ReadEndTag(name);
        }
        SetValue(*node, TrimBlanks(text));
        SetSpan(*node, start, htSpan);
        return node;
    }

    // Text up to the next "<", references replaced and line breaks made "\n", as pugixml reads
    // it; valid until the next call.
    std::string_view ReadText() {
        const char* begin = m_p;
        m_p = SkipPlainText(m_p);
        if (*m_p == '<')
            return {begin, static_cast<std::size_t>(m_p - begin)};
        m_text.assign(begin, m_p);
        for (;;) {
            switch (*m_p) {
            case '<':
                return m_text;
            case '\0':
                GiveUp();
            case '\r':
                m_text += '\n';
                m_p += m_p[1] == '\n' ? 2 : 1;
                break;
            case '&':
                ReadReference();
                break;
            default:
                begin = m_p;
                m_p = SkipPlainText(m_p);
                m_text.append(begin, m_p);
            }
        }
    }

    // The first character from At on that ends a plain run of text, sixteen at a time where
    // the text allows: values make up most of a reply.
    const char* SkipPlainText(const char* at) const {
#ifdef __SSE2__
        const __m128i lt = _mm_set1_epi8('<');
        const __m128i amp = _mm_set1_epi8('&');
        const __m128i cr = _mm_set1_epi8('\r');
        const __m128i nul = _mm_setzero_si128();
        for (; m_end - at >= 16; at += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i stops =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, lt), _mm_cmpeq_epi8(bytes, amp)),
                             _mm_or_si128(_mm_cmpeq_epi8(bytes, cr), _mm_cmpeq_epi8(bytes, nul)));
            if (const int mask = _mm_movemask_epi8(stops))
                return at + __builtin_ctz(static_cast<unsigned>(mask));
        }
#endif
        while (!IsClass(*at, ccTextStop))
            ++at;
        return at;
    }

    void ReadReference() {
        ++m_p;
        if (*m_p == '#') {
            ReadCharacterReference();
            return;
        }
        static constexpr std::pair<std::string_view, char> Named[] = {
            {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
        for (const auto& [word, c] : Named) {
            if (StartsWith(m_p, word)) {
                m_text += c;
                m_p += word.size();
                return;
            }
        }
        GiveUp();
    }

    void ReadCharacterReference() {
        ++m_p;
        const bool hex = *m_p == 'x';
        if (hex)
            ++m_p;
        std::uint32_t code = 0;
        int digits = 0;
        for (int digit; (digit = DigitValue(*m_p, hex)) >= 0; ++m_p) {
            if (++digits > 8)
                GiveUp();
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
        }
        const bool valid = code > 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        if (*m_p != ';' || digits == 0 || !valid)
            GiveUp();
        ++m_p;
        AppendUtf8(m_text, code);
    }

    // A value that does not convert is left to the full reader, which reports it.
    void SetValue(TNode& node, std::string_view text) {
        switch (node.Kind) {
        case nkStr:
            SetText(node, text);
            return;
        case nkInt: {
            std::int64_t value = 0;
            if (!ParseDecimal(text, value))
                GiveUp();
            node.Value = value;
            return;
        }
        case nkBool: {
            bool value = false;
            if (!ParseBoolean(text, value))
                GiveUp();
            node.Value = value;
            return;
        }
        default:
            return;
        }
    }

    std::size_t Offset(const char* at) const {
        return static_cast<std::size_t>(at - m_source->data());
    }

    // The node's element runs from Start to where reading stands now.
    void SetSpan(TNode& node, const char* start, THandleTag tag) {
        node.m_xmlHandle = SpanHandle(Offset(start), static_cast<std::size_t>(m_p - start), tag);
    }

    std::shared_ptr<std::string> m_source; // ends with a NUL that stops every scan
    const char* m_p;
    const char* m_end; // the NUL
    std::string m_text;
    // An entry read, its key still in the text.
    struct TEntry {
        std::string_view Key;
        std::unique_ptr<TNode> Node;
    };

    // Declared after the builder's arena (a base) and so released before it.
    std::vector<TEntry> m_entries;
    std::vector<std::unique_ptr<TNode>> m_items;
};

// Sixteen bytes a step: counted byte by byte, this check alone cost a third of reading a reply.
std::size_t xmlobj::CountTags(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    std::size_t count = 0;
#ifdef __SSE2__
    const __m128i tag = _mm_set1_epi8('<');
    while (end - p >= 16) {
        // A match compares as -1 and is subtracted: each lane counts up to 255 before the lanes
        // are summed.
        __m128i lanes = _mm_setzero_si128();
        for (int i = 0; i < 255 && end - p >= 16; ++i, p += 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(bytes, tag));
        }
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                 static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    return count + static_cast<std::size_t>(std::count(p, end, '<'));
}

// Counted a piece at a time, right after the piece is copied and while it is still in cache.
std::shared_ptr<std::string> xmlobj::CopyCountingTags(std::string_view text, std::size_t& tags) {
    constexpr std::size_t Piece = 16 * 1024;
    auto copy = std::make_shared<std::string>();
    copy->reserve(text.size());
    tags = 0;
    for (std::size_t at = 0; at < text.size(); at += Piece) {
        const std::string_view piece = text.substr(at, Piece);
        copy->append(piece);
        tags += CountTags(piece);
    }
    return copy;
}

std::unique_ptr<TNodeDict> ScanReply(std::string_view text) {
    if (text.size() > kMaxReplySize)
        return nullptr;
    std::size_t tags = 0;
    auto source = CopyCountingTags(text, tags);
    if (tags > kMaxReplyTags)
        return nullptr;
    return ScanCheckedReply(std::move(source));
}

std::unique_ptr<TNodeDict> xmlobj::ScanCheckedReply(std::shared_ptr<std::string> source) {
    try {
        return TReplyScanner(std::move(source)).Read();
    } catch (const TReplyScanner::TGiveUp&) {
        return nullptr;
    }
}

} // namespace quillet

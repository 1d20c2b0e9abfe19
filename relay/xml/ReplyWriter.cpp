#include "relay/xml/ReplyWriter.h"

#include <array>
#include <charconv>
#include <stdexcept>

namespace quillet::relay {

namespace {

// Per byte: 1 when it may start an XML name, 2 when it may follow the first character, 4 when
// text carries it as it is (printable ASCII but markup, tab, newline).
constexpr std::array<uint8_t, 256> kByteClass = [] {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool letter =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c >= 0x80;
        const bool follower = (c >= '0' && c <= '9') || c == '-' || c == '.';
        const bool plain =
            (c >= 0x20 && c < 0x80 && c != '&' && c != '<' && c != '>') || c == '\t' || c == '\n';
        table[size_t(c)] = uint8_t((letter ? 3 : follower ? 2 : 0) | (plain ? 4 : 0));
    }
    return table;
}();

uint8_t ByteClass(char c) {
    return kByteClass[static_cast<unsigned char>(c)];
}

// Appends name as an XML name. Names come from our own code, but a stray character must not
// break the document: anything that cannot stand in an XML name becomes "_".
void AppendName(std::string& out, std::string_view name) {
    if (name.empty()) {
        out += "item";
        return;
    }
    const size_t first = out.size();
    out.append(name);
    for (size_t i = first; i < out.size(); ++i) {
        if (!(ByteClass(out[i]) & (i == first ? 1 : 2))) {
            out[i] = '_';
        }
    }
}

// Length of the valid UTF-8 sequence starting at text[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    if (i + len > text.size()) {
        return 0;
    }
    for (size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (cc & 0x3F);
    }
    const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (overlong || surrogate || cp > 0x10FFFF || cp == 0xFFFE || cp == 0xFFFF) {
        return 0;
    }
    return len;
}

// Escapes markup characters, drops control characters XML cannot carry and replaces broken
// UTF-8 with U+FFFD, so any text a user posted still yields a readable reply. Runs of text that
// need none of this are copied whole.
void AppendText(std::string& out, std::string_view text) {
    size_t run = 0; // first byte not yet copied
    for (size_t i = 0; i < text.size();) {
        if (ByteClass(text[i]) & 4) {
            ++i;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        std::string_view replacement;
        if (c >= 0x80) {
            const size_t len = Utf8SequenceLength(text, i);
            if (len > 0) {
                i += len;
                continue;
            }
            replacement = "\xEF\xBF\xBD";
        } else if (c == '&') {
            replacement = "&amp;";
        } else if (c == '<') {
            replacement = "&lt;";
        } else if (c == '>') {
            replacement = "&gt;";
        } else if (c == '\r') {
            replacement = "&#13;";
        }
        out.append(text.substr(run, i - run));
        out.append(replacement);
        run = ++i;
    }
    out.append(text.substr(run));
}

} // namespace

ReplyWriter::ReplyWriter(std::string_view rootName) {
    m_out.reserve(256);
    m_out += '<';
    AppendName(m_out, rootName);
    m_root = m_out.substr(1);
    m_out += '>';
}

void ReplyWriter::CheckOpen() const {
    if (m_finished) {
        throw std::logic_error("ReplyWriter used after Finish");
    }
}

ReplyWriter::Element ReplyWriter::Open(std::string_view name, std::string_view typeAttribute,
                                       char kind) {
    CheckOpen();
    m_out += '<';
    const size_t at = m_out.size();
    AppendName(m_out, name);
    const Element element{at, m_out.size() - at, kind};
    m_out += typeAttribute;
    return element;
}

void ReplyWriter::WriteEnd(const Element& element) {
    // The end tag repeats the name as the start tag wrote it; room is made first, so the copy
    // reads from a buffer that stays in place.
    m_out.reserve(m_out.size() + element.length + 3);
    m_out += "</";
    m_out.append(m_out.data() + element.at, element.length);
    m_out += '>';
}

void ReplyWriter::Scalar(std::string_view name, std::string_view typeAttribute,
                         std::string_view text) {
    const Element element = Open(name, typeAttribute, 's');
    AppendText(m_out, text);
    WriteEnd(element);
}

void ReplyWriter::Str(std::string_view name, std::string_view text) {
    Scalar(name, " type=\"str\">", text);
}

void ReplyWriter::Int(std::string_view name, int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    Scalar(name, " type=\"int\">", std::string_view(digits, static_cast<size_t>(end - digits)));
}

void ReplyWriter::Bool(std::string_view name, bool value) {
    Scalar(name, " type=\"bool\">", value ? "True" : "False");
}

void ReplyWriter::BeginDict(std::string_view name) {
    m_stack.push_back(Open(name, " type=\"dict\">", 'd'));
}

void ReplyWriter::BeginList(std::string_view name) {
    m_stack.push_back(Open(name, " type=\"list\">", 'l'));
}

void ReplyWriter::Close(char kind) {
    CheckOpen();
    if (m_stack.empty() || m_stack.back().kind != kind) {
        throw std::logic_error(kind == 'd' ? "EndDict without an open dict"
                                           : "EndList without an open list");
    }
    WriteEnd(m_stack.back());
    m_stack.pop_back();
}

void ReplyWriter::EndDict() {
    Close('d');
}

void ReplyWriter::EndList() {
    Close('l');
}

void ReplyWriter::Error(std::string_view text, int code) {
    m_refused = true;
    Str("_error", text);
    if (code >= 0) {
        Int("_error_code", code);
    }
}

std::string ReplyWriter::Since(size_t mark) const {
    if (m_shared.empty()) {
        return m_out.substr(mark);
    }
    return Spliced(m_out, m_shared).substr(mark);
}

void ReplyWriter::Raw(std::shared_ptr<const std::string> elements) {
    CheckOpen();
    m_sharedBytes += elements->size();
    m_shared.push_back(SharedPart{m_out.size(), std::move(elements)});
}

void ReplyWriter::CloseAll() {
    CheckOpen();
    while (!m_stack.empty()) {
        Close(m_stack.back().kind);
    }
    m_out += "</";
    m_out += m_root;
    m_out += '>';
    m_finished = true;
}

std::string ReplyWriter::Finish() {
    CloseAll();
    if (m_shared.empty()) {
        return std::move(m_out);
    }
    return Spliced(m_out, m_shared);
}

std::string ReplyWriter::Finish(std::vector<SharedPart>& shared) {
    CloseAll();
    shared = std::move(m_shared);
    return std::move(m_out);
}

void ReplyWriter::OnDelivered(std::function<void()> commit) {
    m_delivered.push_back(std::move(commit));
}

std::function<void()> ReplyWriter::TakeDelivered() {
    if (m_delivered.empty()) {
        return {};
    }
    return [all = std::move(m_delivered)] {
        for (const auto& commit : all) {
            commit();
        }
    };
}

} // namespace quillet::relay

#pragma once

#include "relay/SharedPart.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quillet::relay {

// Writes one reply in the typed XML dialect the client reads: UTF-8, no whitespace between
// elements, every element below the root carrying its "type" ("str", "int", "bool", "dict",
// "list"). Element names are keys of the enclosing dictionary, or item names inside a list.
class ReplyWriter {
public:
    explicit ReplyWriter(std::string_view rootName = "reply");

    void Str(std::string_view name, std::string_view text);
    void Int(std::string_view name, int64_t value);
    void Bool(std::string_view name, bool value);
    void BeginDict(std::string_view name);
    void EndDict();
    void BeginList(std::string_view name);
    void EndList();

    // An error reply: "_error" (a text) and, when code is not negative, "_error_code".
    void Error(std::string_view text, int code = -1);
    // Whether Error was called: the reply refuses.
    bool Refused() const { return m_refused; }

    // Where the output stands now, and the complete elements written since such a mark (to keep
    // a rendered part of a reply and put it into another with Raw).
    size_t Mark() const { return m_out.size() + m_sharedBytes; }
    std::string Since(size_t mark) const;
    // Appends complete elements this writer (or another) wrote earlier, as they are: not copied,
    // but kept as a shared part of the reply.
    void Raw(std::shared_ptr<const std::string> elements);

    // Closes every open element and the root; the writer is done after this. The whole reply.
    std::string Finish();
    // The same, with the parts Raw kept left out of the text and handed over in shared, for a
    // reply sent without copying them.
    std::string Finish(std::vector<SharedPart>& shared);

    // What must happen only once the client has the reply (a notification cursor moved past
    // the items it carries): run by whoever hands the reply over, after it was sent.
    void OnDelivered(std::function<void()> commit);
    // Every such action in one, or an empty function when there is none.
    std::function<void()> TakeDelivered();

private:
    // An open element: where its (already cleaned) name stands in the output, and its kind
    // ('d' dict, 'l' list, 's' scalar).
    struct Element {
        size_t at;
        size_t length;
        char kind;
    };

    // typeAttribute is the rest of the start tag: ' type="str">'.
    Element Open(std::string_view name, std::string_view typeAttribute, char kind);
    void WriteEnd(const Element& element);
    void Close(char kind);
    void Scalar(std::string_view name, std::string_view typeAttribute, std::string_view text);
    void CheckOpen() const;
    void CloseAll();

    std::string m_out;
    std::vector<SharedPart> m_shared; // each at its place in m_out
    size_t m_sharedBytes = 0;
    std::string m_root;
    std::vector<Element> m_stack; // open elements below the root
    bool m_finished = false;
    std::vector<std::function<void()>> m_delivered;
    bool m_refused = false;
};

} // namespace quillet::relay

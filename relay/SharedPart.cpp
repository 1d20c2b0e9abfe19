#include "relay/SharedPart.h"

namespace quillet::relay {

size_t SplicedSize(std::string_view text, const std::vector<SharedPart>& parts) {
    size_t size = text.size();
    for (const SharedPart& part : parts) {
        size += part.text->size();
    }
    return size;
}

std::string Spliced(std::string_view text, const std::vector<SharedPart>& parts) {
    std::string out;
    out.reserve(SplicedSize(text, parts));
    size_t done = 0;
    for (const SharedPart& part : parts) {
        out.append(text.substr(done, part.at - done));
        out.append(*part.text);
        done = part.at;
    }
    out.append(text.substr(done));
    return out;
}

} // namespace quillet::relay

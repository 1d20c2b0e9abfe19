#include "relay/PictureUpload.h"

#include <algorithm>
#include <array>
#include <optional>

namespace quillet::relay {

namespace {

using Result = std::variant<CleanPicture, std::string>;

const std::string kDamaged = "is cut short or damaged";

unsigned Byte(std::string_view b, size_t at) {
    return static_cast<unsigned char>(b[at]);
}

unsigned Be16(std::string_view b, size_t at) {
    return Byte(b, at) << 8 | Byte(b, at + 1);
}

uint32_t Be32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(Be16(b, at)) << 16 | Be16(b, at + 2);
}

unsigned Le16(std::string_view b, size_t at) {
    return Byte(b, at) | Byte(b, at + 1) << 8;
}

// A sentence when the area is empty or over the limit.
std::optional<std::string> AreaProblem(int64_t width, int64_t height, int64_t maxPixels) {
    if (width <= 0 || height <= 0) {
        return "has no width or height";
    }
    if (width > maxPixels / height) {
        return "has more than " + std::to_string(maxPixels) + " pixels (" + std::to_string(width) +
               " x " + std::to_string(height) + ")";
    }
    return std::nullopt;
}

bool IsStartOfFrame(unsigned marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// APP0 (JFIF), APP2 (ICC profile) and APP14 (Adobe colour transform) describe how to draw the
// picture; the other APPn segments and comments carry camera, place and editor metadata.
bool IsMetadataSegment(unsigned marker) {
    const bool app = marker >= 0xE0 && marker <= 0xEF;
    return marker == 0xFE || (app && marker != 0xE0 && marker != 0xE2 && marker != 0xEE);
}

// Copies entropy-coded data from at up to the next marker; where that marker's 0xFF is.
std::optional<size_t> SkipScan(std::string_view b, size_t at, std::string& out) {
    size_t k = at;
    while (true) {
        k = b.find('\xFF', k);
        if (k == std::string_view::npos || k + 1 >= b.size()) {
            return std::nullopt;
        }
        const unsigned next = Byte(b, k + 1);
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
            k += 2;
            continue;
        }
        if (next == 0xFF) {
            ++k;
            continue;
        }
        out.append(b.substr(at, k - at));
        return k;
    }
}

Result CleanJpeg(std::string_view b, const PictureLimits& limits) {
    CleanPicture pic{"image/jpeg", "\xFF\xD8", 0, 0};
    pic.bytes.reserve(b.size());
    size_t i = 2;
    while (true) {
        if (i + 1 >= b.size() || Byte(b, i) != 0xFF) {
            return kDamaged;
        }
        while (i + 1 < b.size() && Byte(b, i + 1) == 0xFF) {
            ++i;
        }
        if (i + 1 >= b.size()) {
            return kDamaged;
        }
        const unsigned marker = Byte(b, i + 1);
        if (marker == 0xD9) {
            if (pic.width == 0) {
                return kDamaged;
            }
            pic.bytes += "\xFF\xD9";
            return pic;
        }
        if (i + 4 > b.size()) {
            return kDamaged;
        }
        const size_t length = Be16(b, i + 2);
        if (length < 2 || i + 2 + length > b.size()) {
            return kDamaged;
        }
        const std::string_view segment = b.substr(i, 2 + length);
        if (IsStartOfFrame(marker)) {
            if (length < 7) {
                return kDamaged;
            }
            pic.height = Be16(b, i + 5);
            pic.width = Be16(b, i + 7);
            if (auto problem = AreaProblem(pic.width, pic.height, limits.maxPixels)) {
                return *problem;
            }
        }
        if (!IsMetadataSegment(marker)) {
            pic.bytes.append(segment);
        }
        i += segment.size();
        if (marker == 0xDA) {
            if (pic.width == 0) {
                return kDamaged;
            }
            const auto next = SkipScan(b, i, pic.bytes);
            if (!next) {
                return kDamaged;
            }
            i = *next;
        }
    }
}

Result CleanPng(std::string_view b, const PictureLimits& limits) {
    // IHDR comes first: the area is known, and checked, before any other chunk is read.
    if (b.size() < 33 || b.substr(12, 4) != "IHDR" || Be32(b, 8) != 13) {
        return kDamaged;
    }
    CleanPicture pic{"image/png", std::string(b.substr(0, 8)), Be32(b, 16), Be32(b, 20)};
    if (auto problem = AreaProblem(pic.width, pic.height, limits.maxPixels)) {
        return *problem;
    }
    static constexpr std::array<std::string_view, 5> kDropped = {"tEXt", "zTXt", "iTXt", "eXIf",
                                                                 "tIME"};
    bool data = false;
    for (size_t i = 8; i + 12 <= b.size();) {
        const uint64_t length = Be32(b, i);
        if (length > b.size() - i - 12) {
            return kDamaged;
        }
        const std::string_view type = b.substr(i + 4, 4);
        const std::string_view chunk = b.substr(i, 12 + length);
        data = data || type == "IDAT";
        if (std::find(kDropped.begin(), kDropped.end(), type) == kDropped.end()) {
            pic.bytes.append(chunk);
        }
        if (type == "IEND") {
            return data ? Result(std::move(pic)) : Result(kDamaged);
        }
        i += chunk.size();
    }
    return kDamaged;
}

// The end of the data sub-blocks starting at at (after their zero terminator).
std::optional<size_t> SkipSubBlocks(std::string_view b, size_t at) {
    while (at < b.size()) {
        const size_t size = Byte(b, at);
        at += 1 + size;
        if (size == 0) {
            return at;
        }
    }
    return std::nullopt;
}

size_t ColourTableSize(unsigned flags) {
    return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0;
}

Result CleanGif(std::string_view b, const PictureLimits& limits) {
    if (b.size() < 13) {
        return kDamaged;
    }
    CleanPicture pic{"image/gif", {}, Le16(b, 6), Le16(b, 8)};
    if (auto problem = AreaProblem(pic.width, pic.height, limits.maxPixels)) {
        return *problem;
    }
    size_t i = 13 + ColourTableSize(Byte(b, 10));
    if (i > b.size()) {
        return kDamaged;
    }
    pic.bytes.append(b.substr(0, i));
    int64_t allFrames = 0;
    while (i < b.size()) {
        const unsigned kind = Byte(b, i);
        if (kind == 0x3B) {
            pic.bytes += '\x3B';
            return pic;
        }
        size_t end = 0;
        bool keep = true;
        if (kind == 0x2C) {
            if (i + 11 > b.size()) {
                return kDamaged;
            }
            const int64_t w = Le16(b, i + 5);
            const int64_t h = Le16(b, i + 7);
            if (auto problem = AreaProblem(w, h, limits.maxPixels)) {
                return *problem;
            }
            allFrames += w * h;
            if (allFrames > 4 * limits.maxPixels) {
                return "has frames of more than " + std::to_string(4 * limits.maxPixels) +
                       " pixels together";
            }
            const auto blocks = SkipSubBlocks(b, i + 11 + ColourTableSize(Byte(b, i + 9)));
            if (!blocks) {
                return kDamaged;
            }
            end = *blocks;
        } else if (kind == 0x21 && i + 2 < b.size()) {
            const unsigned label = Byte(b, i + 1);
            const std::string_view app = b.substr(i + 3, 11);
            keep = label != 0xFE && (label != 0xFF || app == "NETSCAPE2.0" || app == "ANIMEXTS1.0");
            const auto blocks = SkipSubBlocks(b, i + 2);
            if (!blocks) {
                return kDamaged;
            }
            end = *blocks;
        } else {
            return kDamaged;
        }
        if (end > b.size()) {
            return kDamaged;
        }
        if (keep) {
            pic.bytes.append(b.substr(i, end - i));
        }
        i = end;
    }
    return kDamaged;
}

} // namespace

std::variant<CleanPicture, std::string> CleanUpload(std::string_view bytes,
                                                    const PictureLimits& limits) {
    if (bytes.size() > limits.maxBytes) {
        return "is larger than " + std::to_string(limits.maxBytes / (1024 * 1024)) + " MB";
    }
    if (bytes.starts_with("\xFF\xD8\xFF")) {
        return CleanJpeg(bytes, limits);
    }
    if (bytes.starts_with("\x89PNG\r\n\x1A\n")) {
        return CleanPng(bytes, limits);
    }
    if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) {
        return CleanGif(bytes, limits);
    }
    return std::string("is not a JPEG, PNG or GIF picture");
}

std::string_view PictureExtension(std::string_view contentType) {
    if (contentType == "image/jpeg") {
        return ".jpg";
    }
    return contentType == "image/png" ? ".png" : ".gif";
}

} // namespace quillet::relay

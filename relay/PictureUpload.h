#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace quillet::relay {

// A picture sent with a status, its type read from its content and its metadata taken out.
struct CleanPicture {
    std::string contentType; // "image/jpeg", "image/png" or "image/gif"
    std::string bytes;
    int64_t width = 0;
    int64_t height = 0;
};

struct PictureLimits {
    size_t maxBytes = 5 * 1024 * 1024;
    // Pixels of the picture (of every frame of a GIF; all frames together may have four times
    // as many). Read from the header, before anything is decoded.
    int64_t maxPixels = 40'000'000;
};

// The picture with what it says about the person who took it removed: JPEG APPn segments other
// than JFIF, ICC and Adobe colour (which the decoder needs) and comments; PNG text, time and
// EXIF chunks; GIF comments and application blocks other than the loop count; anything after
// the picture's end. The container is rewritten without them, nothing is decoded. A plain
// sentence ("is not a JPEG, PNG or GIF picture", ...) when the picture is refused.
std::variant<CleanPicture, std::string> CleanUpload(std::string_view bytes,
                                                    const PictureLimits& limits = {});

// The file name extension of a content type CleanUpload gives (".jpg", ".png", ".gif").
std::string_view PictureExtension(std::string_view contentType);

} // namespace quillet::relay

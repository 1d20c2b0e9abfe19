#pragma once

#include "platform/Errors.h"

#include <QImage>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillet {

// Picture data that cannot be decoded.
class EInvalidGraphic : public Exception {
public:
    using Exception::Exception;
};

enum class TGraphicFormat { gfGIF, gfBMP, gfPNG, gfJPEG };

// The largest side a decoded picture may have: a JPEG beyond it is scaled down while it is
// decoded, any other format beyond it is refused, so no picture is decoded whole at more.
inline constexpr int MaxPictureSide = 4096;

// A decoded picture together with the bytes it came from. Saving writes those bytes unchanged:
// GIF cannot be written back, and re-encoding would lose quality. Copies share the image and the
// bytes (neither ever changes), so a picture shown in many places is held once.
class TGraphic {
public:
    // The format announced by the first two bytes; none for anything else.
    static std::optional<TGraphicFormat> DetectFormat(std::string_view bytes);

    // Decodes bytes as the given format; raises EInvalidGraphic when they do not decode or
    // announce a picture larger than MaxPictureSide that cannot be scaled while decoding.
    TGraphic(TGraphicFormat format, std::string bytes);
    // A bitmap of an image already in memory; its source bytes are the image written as BMP.
    explicit TGraphic(const QImage& image);

    TGraphicFormat Format() const { return m_format; }
    const QImage& Image() const { return m_image; }
    const std::string& Bytes() const { return *m_bytes; }
    int Width() const { return m_image.width(); }
    int Height() const { return m_image.height(); }

    // Writes the source bytes; raises EFileError when the file cannot be written.
    void SaveToFile(const std::string& fileName) const;

private:
    TGraphicFormat m_format;
    std::shared_ptr<const std::string> m_bytes;
    QImage m_image;
};

} // namespace quillet

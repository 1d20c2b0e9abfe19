#include "platform/Graphic.h"

#include "platform/PrivateFiles.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>

namespace quillet {

namespace {

const char* QtFormatName(TGraphicFormat format) {
    switch (format) {
    case TGraphicFormat::gfGIF:
        return "GIF";
    case TGraphicFormat::gfBMP:
        return "BMP";
    case TGraphicFormat::gfPNG:
        return "PNG";
    case TGraphicFormat::gfJPEG:
        return "JPEG";
    }
    return "";
}

std::string EncodeBitmap(const QImage& image) {
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "BMP"))
        throw EInvalidGraphic("Cannot write the picture as a bitmap");
    return data.toStdString();
}

} // namespace

std::optional<TGraphicFormat> TGraphic::DetectFormat(std::string_view bytes) {
    if (bytes.size() < 2)
        return std::nullopt;
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (b0 == 0x47 && b1 == 0x49)
        return TGraphicFormat::gfGIF;
    if (b0 == 0x42 && b1 == 0x4D)
        return TGraphicFormat::gfBMP;
    if (b0 == 0x89 && b1 == 0x50)
        return TGraphicFormat::gfPNG;
    if (b0 == 0xFF && b1 == 0xD8)
        return TGraphicFormat::gfJPEG;
    return std::nullopt;
}

TGraphic::TGraphic(TGraphicFormat format, std::string bytes)
    : m_format(format), m_bytes(std::make_shared<const std::string>(std::move(bytes))) {
    QByteArray data = QByteArray::fromRawData(m_bytes->data(), qsizetype(m_bytes->size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, QtFormatName(format));
    const QSize size = reader.size();
    if (size.width() > MaxPictureSide || size.height() > MaxPictureSide) {
        // A small file may announce a huge picture: only JPEG can be scaled while it is
        // decoded; any other format that large is refused rather than decoded whole.
        if (format != TGraphicFormat::gfJPEG)
            throw EInvalidGraphic(std::string("The ") + QtFormatName(format) +
                                  " picture is too large");
        reader.setScaledSize(size.scaled(MaxPictureSide, MaxPictureSide, Qt::KeepAspectRatio));
    }
    if (!reader.read(&m_image) || m_image.isNull() || m_image.width() > MaxPictureSide ||
        m_image.height() > MaxPictureSide)
        throw EInvalidGraphic(std::string("Invalid ") + QtFormatName(format) + " picture data");
}

TGraphic::TGraphic(const QImage& image)
    : m_format(TGraphicFormat::gfBMP),
      m_bytes(std::make_shared<const std::string>(EncodeBitmap(image))), m_image(image) {}

void TGraphic::SaveToFile(const std::string& fileName) const {
    if (!WritePrivateFile(fileName, *m_bytes))
        throw EFileError("Cannot create file \"" + fileName + "\"");
}

} // namespace quillet

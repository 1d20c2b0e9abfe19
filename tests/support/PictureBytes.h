#pragma once

#include <cstdint>
#include <string>

namespace quillet::test {

// Small pictures built byte by byte, so a test knows every segment and chunk in them. They are
// well formed containers (what the relay checks); the JPEG's scan data is not a real image.

// A JPEG segment: marker, length, payload.
inline std::string JpegSegment(unsigned marker, const std::string& payload) {
    const size_t length = payload.size() + 2;
    std::string out = {'\xFF', char(marker), char(length >> 8), char(length & 0xFF)};
    return out + payload;
}

// A JPEG of width x height with a JFIF header and nothing else around its one scan.
inline std::string PlainJpeg(unsigned width = 8, unsigned height = 8) {
    std::string out = "\xFF\xD8";
    out += JpegSegment(0xE0, std::string("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14));
    out += JpegSegment(0xDB, std::string(1, '\0') + std::string(64, '\x01'));
    out += JpegSegment(0xC0,
                       std::string{'\x08', char(height >> 8), char(height & 0xFF), char(width >> 8),
                                   char(width & 0xFF), '\x01', '\x01', '\x11', '\0'});
    out += JpegSegment(0xC4, std::string(1, '\0') + '\x01' + std::string(15, '\0') + '\0');
    out += JpegSegment(0xDA, std::string("\x01\x01\0\0\x3F\0", 6));
    out += std::string("\x12\xFF\x00\x34\xFF\xD0\x56", 7); // a stuffed 0xFF and a restart marker
    return out + "\xFF\xD9";
}

// The same JPEG as PlainJpeg with an EXIF block holding a GPS position (52°22'N) and a comment
// after its JFIF header, as a phone writes them.
inline std::string JpegWithLocation() {
    std::string tiff("MM\0\x2A\0\0\0\x08", 8);
    // IFD0: one entry, the GPS IFD pointer (0x8825) at offset 26.
    tiff += std::string("\0\x01\x88\x25\0\x04\0\0\0\x01\0\0\0\x1A\0\0\0\0", 18);
    // GPS IFD: GPSLatitudeRef "N", GPSLatitude 52/1 22/1 0/1.
    tiff += std::string("\0\x02\0\x01\0\x02\0\0\0\x02N\0\0\0\0\x02\0\x05\0\0\0\x03\0\0\0\x38"
                        "\0\0\0\0",
                        30);
    tiff += std::string("\0\0\0\x34\0\0\0\x01\0\0\0\x16\0\0\0\x01\0\0\0\0\0\0\0\x01", 24);
    const std::string plain = PlainJpeg();
    const size_t afterJfif = 2 + 18;
    return plain.substr(0, afterJfif) + JpegSegment(0xE1, std::string("Exif\0\0", 6) + tiff) +
           JpegSegment(0xFE, "taken at home") + plain.substr(afterJfif);
}

inline std::string Be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16 & 0xFF), char(v >> 8 & 0xFF), char(v & 0xFF)};
}

// The CRC-32 a PNG chunk ends with, over its type and data.
inline uint32_t PngCrc(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes) {
        crc ^= uint8_t(c);
        for (int k = 0; k < 8; ++k)
            crc = crc & 1 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

inline std::string PngChunk(const std::string& type, const std::string& data) {
    return Be32(uint32_t(data.size())) + type + data + Be32(PngCrc(type + data));
}

// A PNG container whose header declares width x height, with the chunks between its header and
// its end given by middle.
inline std::string PngDeclaring(uint32_t width, uint32_t height,
                                const std::string& middle = PngChunk("IDAT", "x")) {
    std::string ihdr = Be32(width) + Be32(height) + std::string("\x08\x02\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1A\n", 8) + PngChunk("IHDR", ihdr) + middle +
           PngChunk("IEND", "");
}

// A 1 x 1 GIF with a loop count (kept) and a comment (dropped) before its frame.
inline std::string GifWithComment() {
    std::string gif("GIF89a\x01\0\x01\0\x80\0\0", 13);
    gif += std::string("\0\0\0\xFF\xFF\xFF", 6);
    gif += std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\0\0\0", 19);
    gif += std::string("\x21\xFE\x05hello\0", 9);
    gif += std::string("\x2C\0\0\0\0\x01\0\x01\0\0\x02\x02\x44\x01\0", 15);
    return gif + "\x3B";
}

} // namespace quillet::test

#include "core/PictureCache.h"

#include "core/Global.h"
#include "platform/Graphic.h"

#include <QBuffer>
#include <QImage>
#include <QTemporaryDir>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

using namespace quillet;

namespace {

std::string Encode(QColor colour, int width, int height, const char* format = "BMP") {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    EXPECT_TRUE(image.save(&buffer, format));
    return data.toStdString();
}

void Write(const std::string& fileName, const std::string& bytes) {
    std::ofstream(fileName, std::ios::binary | std::ios::trunc) << bytes;
}

QRgb Pixel(const TGraphic& picture) {
    return picture.Image().pixel(0, 0);
}

class PictureCacheTest : public ::testing::Test {
protected:
    std::string File(const std::string& name) const {
        return m_dir.filePath(QString::fromStdString(name)).toStdString();
    }

    QTemporaryDir m_dir;
    TPictureCache m_cache;
};

TEST_F(PictureCacheTest, AFileIsDecodedOnceAndEveryCopySharesItsImage) {
    const std::string file = File("p.bmp");
    Write(file, Encode(Qt::red, 50, 50));
    const auto first = m_cache.Load(file);
    ASSERT_NE(first, nullptr);
    for (int i = 0; i < 20; ++i) {
        const auto again = m_cache.Load(file);
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->Image().cacheKey(), first->Image().cacheKey());
        EXPECT_EQ(again->Bytes().data(), first->Bytes().data());
    }
    EXPECT_EQ(m_cache.Decodes(), 1u);
    EXPECT_EQ(m_cache.Count(), 1u);
    EXPECT_EQ(Pixel(*first), QColor(Qt::red).rgb());
}

TEST_F(PictureCacheTest, AChangedOrReplacedFileIsDecodedAgain) {
    const std::string file = File("p.bmp");
    Write(file, Encode(Qt::red, 4, 4));
    ASSERT_EQ(Pixel(*m_cache.Load(file)), QColor(Qt::red).rgb());

    // Rewritten in place with as many bytes, most likely within the same timestamp tick.
    Write(file, Encode(Qt::blue, 4, 4));
    EXPECT_EQ(Pixel(*m_cache.Load(file)), QColor(Qt::blue).rgb());
    // Another size.
    Write(file, Encode(Qt::green, 6, 3));
    EXPECT_EQ(m_cache.Load(file)->Width(), 6);
    // Replaced by a rename, as a careful writer does.
    Write(File("new.bmp"), Encode(Qt::yellow, 6, 3));
    std::filesystem::rename(File("new.bmp"), file);
    EXPECT_EQ(Pixel(*m_cache.Load(file)), QColor(Qt::yellow).rgb());
    EXPECT_EQ(m_cache.Decodes(), 4u);
    EXPECT_EQ(m_cache.Count(), 1u);
}

TEST_F(PictureCacheTest, FailuresRaiseAsBeforeAndAreNeverKept) {
    const std::string damaged = File("damaged.png");
    Write(damaged, "\x89PNG but nothing a decoder takes");
    for (int i = 0; i < 2; ++i)
        EXPECT_THROW(m_cache.Load(damaged), EInvalidGraphic);
    EXPECT_EQ(m_cache.Decodes(), 2u);
    Write(damaged, Encode(Qt::red, 2, 2, "PNG")); // mended: now it decodes
    EXPECT_EQ(m_cache.Load(damaged)->Format(), TGraphicFormat::gfPNG);

    EXPECT_THROW(m_cache.Load(File("missing.png")), EFileError);
    EXPECT_THROW(m_cache.Load(m_dir.path().toStdString()), EFileError); // a folder
    Write(File("empty.png"), "");
    EXPECT_EQ(m_cache.Load(File("empty.png")), nullptr);
    Write(File("text.png"), "<html>");
    EXPECT_EQ(m_cache.Load(File("text.png")), nullptr);
    EXPECT_EQ(m_cache.Count(), 1u);
}

TEST_F(PictureCacheTest, KeptPicturesStayWithinTheCapacityLeastRecentlyUsedGoFirst) {
    const std::string bytes = Encode(Qt::red, 16, 16); // 1 KiB decoded, about as much as BMP
    TPictureCache cache(5 * (1024 + bytes.size()));
    for (const char* name : {"a", "b", "c", "d", "e"})
        Write(File(name), bytes);
    for (const char* name : {"a", "b", "c", "d", "e"})
        cache.Load(File(name));
    ASSERT_EQ(cache.Count(), 5u);
    cache.Load(File("a")); // used again: "b" is now the oldest
    Write(File("f"), bytes);
    cache.Load(File("f"));
    EXPECT_EQ(cache.Count(), 5u);
    EXPECT_LE(cache.SizeBytes(), 5 * (1024 + bytes.size()));
    const std::size_t decodes = cache.Decodes();
    cache.Load(File("a"));
    EXPECT_EQ(cache.Decodes(), decodes);
    cache.Load(File("b"));
    EXPECT_EQ(cache.Decodes(), decodes + 1);

    // A picture of more than a quarter of the capacity is decoded each time, never kept.
    Write(File("big"), Encode(Qt::red, 40, 40));
    cache.Load(File("big"));
    cache.Load(File("big"));
    EXPECT_EQ(cache.Decodes(), decodes + 3);
}

TEST_F(PictureCacheTest, APictureJustWrittenIsKeptWithoutDecodingItsFile) {
    const std::string file = File("saved.png");
    const TGraphic picture(TGraphicFormat::gfPNG, Encode(Qt::red, 3, 2, "PNG"));
    picture.SaveToFile(file);
    m_cache.Store(file, picture);
    const auto loaded = m_cache.Load(file);
    EXPECT_EQ(loaded->Image().cacheKey(), picture.Image().cacheKey());
    EXPECT_EQ(m_cache.Decodes(), 0u);

    m_cache.Forget(file);
    EXPECT_EQ(m_cache.Load(file)->Width(), 3);
    EXPECT_EQ(m_cache.Decodes(), 1u);
}

} // namespace

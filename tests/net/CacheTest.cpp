#include "core/Global.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "platform/Graphic.h"

#include <QBuffer>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quillet;
using namespace std::chrono_literals;

namespace {

class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_root = fs::temp_directory_path() /
                 ("quillet-cache-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        CachePath = (m_root / "Cache").string();
        m_now = std::chrono::system_clock::now();
        m_cache.SetClock([this] { return m_now; });
    }
    void TearDown() override { fs::remove_all(m_root); }

    void Ready(const std::string& name = "alice") {
        m_cache.SetUserID("u1");
        m_cache.SetAccountType(atTwitter);
        m_cache.SetAccountName(name);
    }

    static std::unique_ptr<TNodeDict> Reply(const std::string& text) {
        return ParseReply("<reply><text type=\"str\">" + text + "</text></reply>");
    }

    static std::string TextOf(const TNodeDict& reply) { return reply.GetByKey("text")->AsText(); }

    static TGraphic Picture() {
        QImage image(3, 2, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        image.save(&buffer, "PNG");
        return TGraphic(TGraphicFormat::gfPNG, png.toStdString());
    }

    fs::path m_root;
    std::chrono::system_clock::time_point m_now;
    TCache m_cache;
};

TEST_F(CacheTest, FoldersAreDerivedOnceUserAndAccountAreSet) {
    m_cache.SetUserID("u1");
    EXPECT_EQ(m_cache.PicturesDir(), "");
    EXPECT_THROW(m_cache.LoadPublicTimeline(), EAbort);
    m_cache.SetAccountType(atTwitter);
    m_cache.SetAccountName("alice");
    EXPECT_EQ(m_cache.PicturesDir(), CachePath + "/u1/twitter/alice/Pictures");
    EXPECT_EQ(m_cache.ContextsDir(), CachePath + "/u1/twitter/alice/Contexts");
    EXPECT_TRUE(fs::is_directory(m_cache.PicturesDir()));
    EXPECT_TRUE(fs::is_directory(m_cache.ContextsDir()));
}

TEST_F(CacheTest, EveryOperationAbortsSilentlyBeforeAnAccountIsSet) {
    const QImage image(2, 2, QImage::Format_RGB32);
    TGraphic picture(image);
    EXPECT_THROW(m_cache.LoadPicture("k"), EAbort);
    EXPECT_THROW(m_cache.SavePicture("k", picture), EAbort);
    EXPECT_THROW(m_cache.LoadTimeline("1"), EAbort);
    EXPECT_THROW(m_cache.SaveTimeline("1", Reply("x").get()), EAbort);
}

TEST_F(CacheTest, SwitchingAccountsKeepsEachAccountsFiles) {
    Ready("alice");
    ASSERT_TRUE(m_cache.SavePublicTimeline(Reply("alice's").get()));
    Ready("bob");
    EXPECT_EQ(m_cache.LoadPublicTimeline(), nullptr);
    Ready("alice");
    auto back = m_cache.LoadPublicTimeline();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TextOf(*back), "alice's");
}

TEST_F(CacheTest, RepliesStayFreshForFiveMinutes) {
    Ready();
    ASSERT_TRUE(m_cache.SaveTimeline("12345", Reply("first").get()));
    const std::string file = m_cache.ContextsDir() + "/12345.tl";
    ASSERT_TRUE(fs::exists(file));

    m_now += 4min + 50s;
    auto fresh = m_cache.LoadTimeline("12345");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(TextOf(*fresh), "first");

    m_now += 20s; // 5 min 10 s after the save
    EXPECT_EQ(m_cache.LoadTimeline("12345"), nullptr);
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(CacheTest, SavingOverAFreshReplyKeepsTheFirstOne) {
    Ready();
    ASSERT_TRUE(m_cache.SavePublicTimeline(Reply("first").get()));
    EXPECT_TRUE(m_cache.SavePublicTimeline(Reply("second").get()));
    EXPECT_EQ(TextOf(*m_cache.LoadPublicTimeline()), "first");
}

TEST_F(CacheTest, ErrorRepliesAndChineseTextRoundTrip) {
    Ready();
    auto reply = ParseReply("<r><_error type=\"str\">频繁</_error>"
                            "<_error_code type=\"int\">4</_error_code></r>");
    ASSERT_TRUE(m_cache.SavePublicTimeline(reply.get()));
    auto back = m_cache.LoadPublicTimeline();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetByKey("_error")->AsText(), "频繁");
    EXPECT_EQ(back->GetByKey("_error_code")->AsInteger(), 4);
}

TEST_F(CacheTest, NoReplyOrUnreadableFileIsAMissNotAnError) {
    Ready();
    EXPECT_FALSE(m_cache.SavePublicTimeline(nullptr));
    std::ofstream(m_cache.ContextsDir() + "/public.ptl") << "not xml at all";
    EXPECT_EQ(m_cache.LoadPublicTimeline(), nullptr);
}

TEST_F(CacheTest, PicturesRoundTripWithTheirOwnBytes) {
    Ready();
    const TGraphic picture = Picture();
    EXPECT_EQ(m_cache.LoadPicture("p.png"), nullptr);
    ASSERT_TRUE(m_cache.SavePicture("p.png", picture));
    auto back = m_cache.LoadPicture("p.png");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Bytes(), picture.Bytes());
    EXPECT_EQ(back->Width(), 3);
}

TEST_F(CacheTest, NamesTooLongForAFileAreHashed) {
    Ready(std::string(300, 'a')); // an account name, too, names a folder
    const std::string id(300, '7');
    ASSERT_TRUE(m_cache.SaveTimeline(id, Reply("long").get()));
    auto back = m_cache.LoadTimeline(id);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(TextOf(*back), "long");
    EXPECT_EQ(m_cache.LoadTimeline(std::string(300, '8')), nullptr);
    EXPECT_EQ(CacheFileName(id, ".tl"), CacheFileName(id, ".tl"));
    EXPECT_TRUE(m_cache.SavePicture("p.png", Picture()));
    for (const auto& entry : fs::directory_iterator(m_cache.ContextsDir()))
        EXPECT_LE(entry.path().filename().string().size(), 255u) << entry.path();
}

// Tests run as root in CI, which chmod does not stop: a folder that is a link to itself, or a
// file standing where the folder should be, stops everyone.
TEST_F(CacheTest, UnusableFoldersAreMissesAndFailedSaves) {
    const struct {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } ways[] = {
        {"link to itself",
         [](const fs::path& dir) {
             fs::remove_all(dir);
             fs::create_symlink(dir.filename(), dir);
         }},
        {"file in its place",
         [](const fs::path& dir) {
             fs::remove_all(dir);
             std::ofstream(dir) << "not a folder";
         }},
    };
    const TGraphic picture = Picture();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        Ready(way.name);
        way.spoil(m_cache.ContextsDir());
        way.spoil(m_cache.PicturesDir());
        EXPECT_EQ(m_cache.LoadPublicTimeline(), nullptr);
        EXPECT_EQ(m_cache.LoadTimeline("1"), nullptr);
        EXPECT_FALSE(m_cache.SavePublicTimeline(Reply("x").get()));
        EXPECT_FALSE(m_cache.SaveTimeline("1", Reply("x").get()));
        EXPECT_EQ(m_cache.LoadPicture("p.png"), nullptr);
        EXPECT_FALSE(m_cache.SavePicture("p.png", picture));
    }
}

TEST_F(CacheTest, AReplyFileThatCannotBeReplacedIsAMissAndAFailedSave) {
    Ready();
    const fs::path file = m_cache.ContextsDir() + "/public.ptl";
    fs::create_directories(file / "inside"); // a folder where the reply file should be
    EXPECT_EQ(m_cache.LoadPublicTimeline(), nullptr);
    EXPECT_FALSE(m_cache.SavePublicTimeline(Reply("x").get()));
    // Nothing half-written is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_cache.ContextsDir()), {}), 1);
}

TEST_F(CacheTest, NamesFromTheRelayCannotLeaveTheCache) {
    m_cache.SetUserID("../..");
    m_cache.SetAccountType(atSina);
    m_cache.SetAccountName("../../evil");
    const fs::path dir = fs::weakly_canonical(m_cache.ContextsDir());
    const fs::path root = fs::weakly_canonical(CachePath);
    EXPECT_EQ(dir.string().rfind(root.string(), 0), 0u) << dir;
    ASSERT_TRUE(m_cache.SaveTimeline("../x", Reply("y").get()));
    EXPECT_NE(m_cache.LoadTimeline("../x"), nullptr);
    EXPECT_FALSE(fs::exists(fs::path(m_cache.ContextsDir()).parent_path() / "x.tl"));
}

} // namespace

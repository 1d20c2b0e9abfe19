/*
 * Exercises the account-scoped disk cache, TCache, through its public calls. The fixture points
 * the global CachePath and the install key file at a per-process, per-test folder under the system
 * temp directory. It also gives the cache a clock that returns m_now, so tests move time by adding
 * to m_now instead of sleeping. Most tests call Ready to set user, account type and account name,
 * which derives the Pictures and Contexts folders; before that, timeline and picture calls throw
 * EAbort. Tests then save and load replies, pictures, reading positions, kept home timelines and
 * kept account lists, and inspect the files left on disk.
 */
#include "core/Global.h"
#include "core/OpaqueName.h"
#include "data/XMLObj.h"
#include "net/Cache_.h"
#include "platform/Graphic.h"

#include <QBuffer>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace quillet;
using namespace std::chrono_literals;

namespace {

// Fixture giving each test its own cache root and a clock it controls. TearDown calls Settle
// before deleting the root, so that kept copies the cache writes behind the caller's back are
// finished before their folder is removed.
class CacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process ID and test name keep concurrent runs and separate tests from sharing files.
        // remove_all first clears leftovers that an earlier run with the same process ID may have
        // left.
        m_root = fs::temp_directory_path() /
                 ("quillet-cache-" + std::to_string(::getpid()) + "-" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(m_root);
        fs::create_directories(m_root);
        // CachePath is a global the cache reads when it derives folders, so a test that reassigns
        // it later changes where new files go.
        CachePath = (m_root / "Cache").string();
        // Any install key file made during the test lives inside the root and is deleted with it;
        // TearDown restores the default path.
        SetInstallKeyFile((m_root / "Install.key").string());
        m_now = std::chrono::system_clock::now();
        // The lambda reads m_now on every call, so later changes to m_now are seen at once.
        // m_cache is declared after m_now, so it is destroyed first and the lambda never reads a
        // dead member.
        m_cache.SetClock([this] { return m_now; });
    }
    void TearDown() override {
        m_cache.Settle();
        SetInstallKeyFile(std::string(DefaultInstallKeyFile));
        fs::remove_all(m_root);
    }

    // Expected account folder: the user and account names pass through OpaqueName, with the fixed
    // account-type folder between them. This matches only caches readied with atTwitter.
    static std::string AccountDir(const std::string& user, const std::string& account) {
        return CachePath + "/" + OpaqueName("user", user) + "/twitter/" +
               OpaqueName("account", account);
    }

    // Sets all three values, because folders exist only once user, type and name are all set;
    // calling it again with another name switches accounts.
    void Ready(const std::string& name = "alice") {
        m_cache.SetUserID("u1");
        m_cache.SetAccountType(atTwitter);
        m_cache.SetAccountName(name);
    }

    // Builds a one-field reply whose "text" key holds the given string. The text goes into the XML
    // as it is, so callers pass text without markup characters.
    static std::unique_ptr<TNodeDict> Reply(const std::string& text) {
        return ParseReply("<reply><text type=\"str\">" + text + "</text></reply>");
    }

    static std::string TextOf(const TNodeDict& reply) { return reply.GetByKey("text")->AsText(); }

    // A real 3 by 2 PNG, encoded in memory through QBuffer, so picture tests have bytes that
    // decode; the width of 3 is checked after a round trip.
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

// With only the user ID set, PicturesDir is still empty and loads abort; after type and name, both
// folders are named and also created on disk.
TEST_F(CacheTest, FoldersAreDerivedOnceUserAndAccountAreSet) {
    m_cache.SetUserID("u1");
    EXPECT_EQ(m_cache.PicturesDir(), "");
    EXPECT_THROW(m_cache.LoadPublicTimeline(), EAbort);
    m_cache.SetAccountType(atTwitter);
    m_cache.SetAccountName("alice");
    EXPECT_EQ(m_cache.PicturesDir(), AccountDir("u1", "alice") + "/Pictures");
    EXPECT_EQ(m_cache.ContextsDir(), AccountDir("u1", "alice") + "/Contexts");
    EXPECT_TRUE(fs::is_directory(m_cache.PicturesDir()));
    EXPECT_TRUE(fs::is_directory(m_cache.ContextsDir()));
}

// Each of the four calls, with nothing set, throws EAbort instead of returning a miss.
TEST_F(CacheTest, EveryOperationAbortsSilentlyBeforeAnAccountIsSet) {
    const QImage image(2, 2, QImage::Format_RGB32);
    TGraphic picture(image);
    EXPECT_THROW(m_cache.LoadPicture("k"), EAbort);
    EXPECT_THROW(m_cache.SavePicture("k", picture), EAbort);
    EXPECT_THROW(m_cache.LoadTimeline("1"), EAbort);
    EXPECT_THROW(m_cache.SaveTimeline("1", Reply("x").get()), EAbort);
}

// Files belong to the account that saved them: bob sees a miss, and alice's reply is still there
// after switching back.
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

// Timelines count as fresh for five minutes from the save, measured on the injected clock.
TEST_F(CacheTest, RepliesStayFreshForFiveMinutes) {
    Ready();
    ASSERT_TRUE(m_cache.SaveTimeline("12345", Reply("first").get()));
    const std::string file = m_cache.ContextsDir() + "/12345.tl";
    ASSERT_TRUE(fs::exists(file));

    // 4 min 50 s is under the limit, so the reply is served.
    m_now += 4min + 50s;
    auto fresh = m_cache.LoadTimeline("12345");
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(TextOf(*fresh), "first");

    m_now += 20s; // 5 min 10 s after the save
    // Past the limit the load is a miss, and the stale file is deleted as well.
    EXPECT_EQ(m_cache.LoadTimeline("12345"), nullptr);
    EXPECT_FALSE(fs::exists(file));
}

// A second save while the first copy is fresh still reports success, yet the load returns the
// first text.
TEST_F(CacheTest, SavingOverAFreshReplyKeepsTheFirstOne) {
    Ready();
    ASSERT_TRUE(m_cache.SavePublicTimeline(Reply("first").get()));
    EXPECT_TRUE(m_cache.SavePublicTimeline(Reply("second").get()));
    EXPECT_EQ(TextOf(*m_cache.LoadPublicTimeline()), "first");
}

// Non-ASCII error text and the integer error code keep both their values and their types through
// the file.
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

// Saving a null reply reports failure. A public timeline file holding non-XML text loads as a
// miss, not as an exception.
TEST_F(CacheTest, NoReplyOrUnreadableFileIsAMissNotAnError) {
    Ready();
    EXPECT_FALSE(m_cache.SavePublicTimeline(nullptr));
    std::ofstream(m_cache.ContextsDir() + "/public.ptl") << "not xml at all";
    EXPECT_EQ(m_cache.LoadPublicTimeline(), nullptr);
}

// The picture comes back byte for byte, and it decodes with its width of 3.
TEST_F(CacheTest, PicturesRoundTripWithTheirOwnBytes) {
    Ready();
    const TGraphic picture = Picture();
    EXPECT_EQ(m_cache.LoadPicture("p.png"), nullptr);
    ASSERT_TRUE(m_cache.SavePicture("p.png", picture));
    auto back = m_cache.LoadPicture("p.png");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->Bytes(), picture.Bytes());
    EXPECT_EQ(back->Width(), 3);

    // Pictures are saved unsynced: one a crash cut short is a miss, and the next save replaces it.
    const std::string cut = picture.Bytes().substr(0, picture.Bytes().size() / 2);
    // Half a PNG written directly, as a crash during an unsynced save could leave it.
    std::ofstream(m_cache.PicturesDir() + "/q.png", std::ios::binary) << cut;
    EXPECT_EQ(m_cache.LoadPicture("q.png"), nullptr);
    ASSERT_TRUE(m_cache.SavePicture("q.png", picture));
    ASSERT_NE(m_cache.LoadPicture("q.png"), nullptr);
    EXPECT_EQ(m_cache.LoadPicture("q.png")->Bytes(), picture.Bytes());
}

// A 300-character account name and a 300-character ID both exceed the usual 255-byte limit for one
// file name, so the cache must hash them. The checks cover that the hash is stable, that another
// ID misses, and that every name in Contexts fits.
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
    // Each entry spoils a folder in a way that blocks even a process running as root.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    } ways[] = {
        {"link to itself",
         [](const fs::path& dir) {
             fs::remove_all(dir);
             // The link points at its own name, so resolving it loops.
             fs::create_symlink(dir.filename(), dir);
         }},
        {"file in its place",
         [](const fs::path& dir) {
             fs::remove_all(dir);
             // A regular file now takes the folder's name.
             std::ofstream(dir) << "not a folder";
         }},
    };
    const TGraphic picture = Picture();
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        // Each way uses its own account name, so it spoils folders the previous way did not touch.
        Ready(way.name);
        way.spoil(m_cache.ContextsDir());
        way.spoil(m_cache.PicturesDir());
        // With both folders spoiled, every load is a miss and every save returns false; none of
        // them throws.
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
    // A folder holding a subfolder cannot be removed or renamed over as a plain file can, so both
    // load and save fail at that name.
    const fs::path file = m_cache.ContextsDir() + "/public.ptl";
    fs::create_directories(file / "inside"); // a folder where the reply file should be
    EXPECT_EQ(m_cache.LoadPublicTimeline(), nullptr);
    EXPECT_FALSE(m_cache.SavePublicTimeline(Reply("x").get()));
    // Nothing half-written is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_cache.ContextsDir()), {}), 1);
}

// Relative path parts in the user ID and account name must not lead outside CachePath.
TEST_F(CacheTest, NamesFromTheRelayCannotLeaveTheCache) {
    m_cache.SetUserID("../..");
    m_cache.SetAccountType(atSina);
    m_cache.SetAccountName("../../evil");
    const fs::path dir = fs::weakly_canonical(m_cache.ContextsDir());
    const fs::path root = fs::weakly_canonical(CachePath);
    // rfind with start position 0 is a prefix test: the canonical Contexts folder must begin with
    // the canonical root.
    EXPECT_EQ(dir.string().rfind(root.string(), 0), 0u) << dir;
    ASSERT_TRUE(m_cache.SaveTimeline("../x", Reply("y").get()));
    EXPECT_NE(m_cache.LoadTimeline("../x"), nullptr);
    // A timeline ID of "../x" is still saved and loaded, but never as x.tl one level above
    // Contexts.
    EXPECT_FALSE(fs::exists(fs::path(m_cache.ContextsDir()).parent_path() / "x.tl"));
}

// Permission bits as a decimal string, so failures print both sides as text; for example, 0600
// shows as "384" and 0700 as "448".
std::string ModeOf(const fs::path& path) {
    return std::to_string(static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask));
}

// Nobody else may list the cache or read what it keeps, and no name in it gives away the relay
// user ID (which opens every linked account) or the account.
TEST_F(CacheTest, EverythingKeptIsPrivateAndNamedOpaquely) {
    // A umask of 022 alone would leave files at 0644 and folders at 0755, so 0600 and 0700 must
    // come from the cache itself. The umask is restored before any assertion, so a failing one
    // cannot leave it changed.
    const mode_t saved = ::umask(022);
    m_cache.SetUserID("0123456789abcdef0123456789abcdef");
    m_cache.SetAccountType(atTwitter);
    m_cache.SetAccountName("alice");
    const bool keptPicture = m_cache.SavePicture("p.png", Picture());
    const bool keptReply = m_cache.SaveTimeline("12345", Reply("x").get());
    const bool keptPublic = m_cache.SavePublicTimeline(Reply("y").get());
    ::umask(saved);
    ASSERT_TRUE(keptPicture && keptReply && keptPublic);
    const std::string folderMode = std::to_string(unsigned(fs::perms(0700)));
    const std::string fileMode = std::to_string(unsigned(fs::perms(0600)));
    int files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(CachePath)) {
        const std::string name = entry.path().lexically_relative(CachePath).string();
        SCOPED_TRACE(name);
        // Neither part of the user ID nor the account name may show in any path below CachePath.
        EXPECT_EQ(name.find("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(name.find("alice"), std::string::npos);
        EXPECT_EQ(ModeOf(entry.path()), entry.is_directory() ? folderMode : fileMode);
        files += entry.is_regular_file();
    }
    // One picture, one timeline and one public timeline: exactly the three saves above.
    EXPECT_EQ(files, 3);
}

TEST_F(CacheTest, AFolderUnderItsFormerNameMovesOnceToItsNewName) {
    // Layout with plain, non-opaque names that an older cache would have used.
    const fs::path former = fs::path(CachePath) / "u1" / "twitter" / "alice";
    fs::create_directories(former / "Contexts");
    fs::create_directories(former / "Pictures");
    const std::string reply = Reply("kept")->XmlText();
    std::ofstream(former / "Contexts" / "12345.tl") << reply;
    // Mode 0644 lets the test check that the move also tightens the file to 0600.
    fs::permissions(former / "Contexts" / "12345.tl", fs::perms(0644));
    // Setting the clock to the file's own creation time keeps the moved reply inside its five
    // fresh minutes.
    m_now = m_cache.FileCreationTime((former / "Contexts" / "12345.tl").string());
    Ready();
    // Ready moves the former folder to its opaque name, and the plain user folder disappears.
    EXPECT_FALSE(fs::exists(fs::path(CachePath) / "u1"));
    const fs::path moved = fs::path(m_cache.ContextsDir()) / "12345.tl";
    ASSERT_TRUE(fs::exists(moved));
    EXPECT_EQ(ModeOf(moved), std::to_string(unsigned(fs::perms(0600))));
    const auto loaded = m_cache.LoadTimeline("12345");
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(TextOf(*loaded), "kept");

    // A former folder appearing again later is left alone: the new one wins.
    fs::create_directories(former / "Contexts");
    // The former folder exists again, but the move does not repeat, and the moved reply stays
    // where it is.
    Ready();
    EXPECT_TRUE(fs::exists(former));
    EXPECT_TRUE(fs::exists(moved));
}

TEST_F(CacheTest, PicturesStayWithinTheirDiskBudgetTheOldestGoingFirst) {
    Ready();
    const TGraphic picture = Picture();
    const size_t each = picture.Bytes().size();
    // The budget holds exactly four copies of this picture.
    m_cache.SetPictureBudget(each * 4);
    for (int i = 0; i < 12; ++i) {
        // Each save must keep the total at or under the budget, so by the twelfth save only the
        // newest few files can remain.
        ASSERT_TRUE(m_cache.SavePicture("p" + std::to_string(i) + ".png", picture));
        // Distinct modification times, oldest first, whatever the file system's resolution.
        fs::last_write_time(m_cache.PicturesDir() + "/p" + std::to_string(i) + ".png",
                            fs::file_time_type::clock::now() - std::chrono::hours(24 - i));
        // The total is summed over everything in Pictures after each save, so any leftover
        // temporary file would also count.
        size_t total = 0;
        for (const auto& entry : fs::directory_iterator(m_cache.PicturesDir()))
            total += entry.file_size();
        EXPECT_LE(total, each * 4) << i;
    }
    EXPECT_TRUE(fs::exists(m_cache.PicturesDir() + "/p11.png"));
    // p0 carries the oldest modification time, 24 hours back, and it is the one evicted.
    EXPECT_FALSE(fs::exists(m_cache.PicturesDir() + "/p0.png"));
    EXPECT_NE(m_cache.LoadPicture("p11.png"), nullptr);
}

} // namespace

namespace {

TEST_F(CacheTest, ReadingPositionsAreKeptPerRelayUserInAPrivateFile) {
    // No user yet: nothing is kept, nothing is read.
    EXPECT_FALSE(m_cache.SaveReadingPosition("all", "sina/1"));
    EXPECT_EQ(m_cache.LoadReadingPosition("all"), "");
    m_cache.SetUserID("u1");
    EXPECT_TRUE(m_cache.SaveReadingPosition("all", "sina/1"));
    EXPECT_TRUE(m_cache.SaveReadingPosition("home/twitter/alice", "twitter/7"));
    // Saving an existing key replaces its value instead of adding a second entry.
    EXPECT_TRUE(m_cache.SaveReadingPosition("all", "sina/2")); // replaces, adds no second line
    // A tab or line break would let one entry forge another: refused, the file untouched.
    EXPECT_FALSE(m_cache.SaveReadingPosition("all", "sina/3\nhome/x\tsina/9"));
    EXPECT_FALSE(m_cache.SaveReadingPosition("a\tb", "sina/3"));
    EXPECT_EQ(m_cache.LoadReadingPosition("all"), "sina/2");
    EXPECT_EQ(m_cache.LoadReadingPosition("home/twitter/alice"), "twitter/7");
    EXPECT_EQ(m_cache.LoadReadingPosition("home/x"), "");

    // Reading positions sit in a Reading file directly in the user's opaque folder, shared by all
    // of that user's accounts.
    const std::string file = CachePath + "/" + OpaqueName("user", "u1") + "/Reading";
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Another relay user reads none of them; a new cache object of the same user reads them.
    m_cache.SetUserID("u2");
    EXPECT_EQ(m_cache.LoadReadingPosition("all"), "");
    // A fresh TCache with the same user finds the positions, so they are read back from disk and
    // not from memory.
    TCache again;
    again.SetUserID("u1");
    EXPECT_EQ(again.LoadReadingPosition("all"), "sina/2");
}

} // namespace

namespace {

// The kept home timeline outlives the five-minute copy and comes back with the time it was
// kept; it is per relay user and account, and a copy cut short is none.
TEST_F(CacheTest, AKeptHomeTimelineIsServedWhateverItsAgeWithItsFetchTime) {
    Ready();
    // The save time, so that the test can compare Fetched with it later.
    const auto kept = m_now;
    ASSERT_TRUE(m_cache.SavePublicTimeline(Reply("家").get()));
    ASSERT_TRUE(m_cache.KeepHomeTimeline("u1", atTwitter, "alice", *Reply("家")));
    // A day later the ordinary copy is stale, but the kept one is still served.
    m_now += 24h;
    EXPECT_EQ(m_cache.LoadPublicTimeline(), nullptr);
    std::optional<TKeptTimeline> read = m_cache.KeptHomeTimeline("u1", atTwitter, "alice");
    ASSERT_TRUE(read);
    EXPECT_EQ(TextOf(*read->Reply), "家");
    // Fetched equals the time of keeping, to the second, even though the load happens 24 hours
    // later.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(read->Fetched - kept).count(), 0);
    // Another user, or another account type with the same name, finds nothing.
    EXPECT_FALSE(m_cache.KeptHomeTimeline("u2", atTwitter, "alice"));
    EXPECT_FALSE(m_cache.KeptHomeTimeline("u1", atSina, "alice"));

    const std::string file = AccountDir("u1", "alice") + "/Contexts/home.kept";
    std::string whole;
    // getline with a NUL delimiter reads the whole file in one string.
    std::getline(std::ifstream(file), whole, '\0');
    // Cutting off the last three bytes leaves an incomplete copy, which must load as nothing.
    std::ofstream(file, std::ios::trunc) << whole.substr(0, whole.size() - 3);
    EXPECT_FALSE(m_cache.KeptHomeTimeline("u1", atTwitter, "alice"));
}

// Kept copies are written behind the caller's back: in the order given, all of them by the time
// their cache object is gone, and never into folders that went away meanwhile.
TEST_F(CacheTest, KeptCopiesAreWrittenInOrderByTheEndAndNotWhereTheFoldersWent) {
    {
        // The writer lives only inside this block. By the time it is destroyed, all twenty copies
        // must be on disk in order, so the last one, "19", is what is read back.
        TCache writer;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(
                writer.KeepHomeTimeline("u1", atTwitter, "alice", *Reply(std::to_string(i))));
    }
    ASSERT_TRUE(fs::exists(AccountDir("u1", "alice") + "/Contexts/home.kept"));
    std::optional<TKeptTimeline> read = m_cache.KeptHomeTimeline("u1", atTwitter, "alice");
    ASSERT_TRUE(read);
    EXPECT_EQ(TextOf(*read->Reply), "19");

    // CachePath now names a folder that does not exist. KeepHomeTimeline still accepts the copy,
    // but after Settle nothing may have been created there.
    CachePath = (m_root / "gone" / "Cache").string();
    ASSERT_TRUE(m_cache.KeepHomeTimeline("u1", atTwitter, "bob", *Reply("late")));
    m_cache.Settle();
    EXPECT_FALSE(fs::exists(m_root / "gone"));
    // An empty relay user ID is refused at once.
    EXPECT_FALSE(m_cache.KeepHomeTimeline("", atTwitter, "bob", *Reply("nobody")));
}

// Names and profiles of any text come back as they were; a network this build does not know
// is left out; a list cut short is none and stays on disk as it is.
TEST_F(CacheTest, KeptAccountsRoundTripAndAListCutShortIsNone) {
    // The first account carries quotes, markup characters, an ampersand and a line break in its
    // name, plus a URL with a query. The second leaves several fields empty. All of them must come
    // back unchanged.
    const std::vector<TKeptAccount> accounts = {
        {atSina, "甲 \"<&>'\n", "1", "名字", "用户", "http://p/s.png?a=1&b=2", ""},
        {atTwitter, "bob", "2", "", "", "", "http://p/l.png"},
    };
    // No accounts have been kept for u1 yet, so the read is empty.
    EXPECT_FALSE(m_cache.KeptAccounts("u1"));
    ASSERT_TRUE(m_cache.KeepAccounts("u1", accounts));
    const auto read = m_cache.KeptAccounts("u1");
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    for (size_t i = 0; i < accounts.size(); ++i) {
        const TKeptAccount& a = accounts[i];
        const TKeptAccount& b = (*read)[i];
        EXPECT_EQ(std::tie(a.Type, a.Name, a.Id, a.ScreenName, a.UserName, a.SmallPicture,
                           a.LargePicture),
                  std::tie(b.Type, b.Name, b.Id, b.ScreenName, b.UserName, b.SmallPicture,
                           b.LargePicture));
    }
    EXPECT_FALSE(m_cache.KeptAccounts("u2"));

    const std::string file = CachePath + "/" + OpaqueName("user", "u1") + "/Accounts";
    std::string whole;
    std::getline(std::ifstream(file), whole, '\0');
    // Replaces the first account-type name with one the build does not know. That entry is
    // dropped, and the list still loads with the other.
    const std::string unknown = std::string(whole).replace(whole.find("twitter"), 7, "myspace");
    std::ofstream(file, std::ios::trunc) << unknown;
    ASSERT_TRUE(m_cache.KeptAccounts("u1"));
    EXPECT_EQ(m_cache.KeptAccounts("u1")->size(), 1u);
    // A file cut to half is a miss, and the read leaves the damaged file on disk untouched.
    const std::string cut = whole.substr(0, whole.size() / 2);
    std::ofstream(file, std::ios::trunc) << cut;
    EXPECT_FALSE(m_cache.KeptAccounts("u1"));
    std::string after;
    std::getline(std::ifstream(file), after, '\0');
    EXPECT_EQ(after, cut);
}

} // namespace

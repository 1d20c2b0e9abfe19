#include "platform/Folders.h"

#include "platform/Errors.h"
#include "platform/IniFile.h"

#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sys/stat.h>

using namespace quillet;
namespace fs = std::filesystem;

namespace {

TEnvironment EnvironmentOf(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        const auto found = values.find(std::string(name));
        return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
}

unsigned Mode(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 0777;
}

class FoldersTest : public ::testing::Test {
protected:
    QTemporaryDir m_dir;
    fs::path m_root = m_dir.path().toStdString();
    fs::path m_prefix = m_root / "usr";

    void SetUp() override { fs::create_directories(m_prefix / "bin"); }
    void Install() { fs::create_directories(m_prefix / "share" / "quillet" / "Res" / "Images"); }
};

TEST_F(FoldersTest, RunFolderKeepsTodaysLayoutWhateverTheEnvironment) {
    const TFolderLayout layout = DecideFolderLayout(
        m_prefix / "bin", EnvironmentOf({{"HOME", "/home/a"}, {"XDG_CONFIG_HOME", "/x/config"}}));
    EXPECT_FALSE(layout.Installed);
    const fs::path before = fs::current_path();
    EnterFolderLayout(layout);
    EXPECT_EQ(fs::current_path(), before);
}

TEST_F(FoldersTest, InstalledFollowsEachXdgVariableOrItsDefault) {
    Install();
    struct Case {
        std::map<std::string, std::string> environment;
        std::string config, cache, data;
    };
    const Case cases[] = {
        {{{"HOME", "/home/a"}},
         "/home/a/.config/quillet",
         "/home/a/.cache/quillet",
         "/home/a/.local/share/quillet"},
        {{{"HOME", "/home/a"},
          {"XDG_CONFIG_HOME", "/c"},
          {"XDG_CACHE_HOME", "/k"},
          {"XDG_DATA_HOME", "/d"}},
         "/c/quillet",
         "/k/quillet",
         "/d/quillet"},
        // Only the cache moved; empty and relative values do not count.
        {{{"HOME", "/home/a"},
          {"XDG_CACHE_HOME", "/k"},
          {"XDG_CONFIG_HOME", ""},
          {"XDG_DATA_HOME", "relative/data"}},
         "/home/a/.config/quillet",
         "/k/quillet",
         "/home/a/.local/share/quillet"},
        // No HOME needed when every variable is set.
        {{{"XDG_CONFIG_HOME", "/c"}, {"XDG_CACHE_HOME", "/k"}, {"XDG_DATA_HOME", "/d"}},
         "/c/quillet",
         "/k/quillet",
         "/d/quillet"},
    };
    for (const Case& c : cases) {
        const TFolderLayout layout =
            DecideFolderLayout(m_prefix / "bin", EnvironmentOf(c.environment));
        SCOPED_TRACE(c.config + " " + c.cache + " " + c.data);
        EXPECT_TRUE(layout.Installed);
        EXPECT_EQ(layout.Config, c.config);
        EXPECT_EQ(layout.Cache, c.cache);
        EXPECT_EQ(layout.Data, c.data);
        EXPECT_EQ(layout.Resources, m_prefix / "share" / "quillet" / "Res");
    }
    EXPECT_THROW(DecideFolderLayout(m_prefix / "bin", EnvironmentOf({{"XDG_CACHE_HOME", "/k"}})),
                 EFileError);
}

// The relative names of Main.INI and the client's defaults reach the XDG folders from the
// folder the installed client runs in; everything made is private, and a second start keeps
// the settings and the files in place.
TEST_F(FoldersTest, InstalledClientRunsAmongItsPrivateFolders) {
    Install();
    const fs::path home = m_root / "home";
    const TFolderLayout layout = DecideFolderLayout(
        m_prefix / "bin",
        EnvironmentOf({{"HOME", home.string()}, {"XDG_CACHE_HOME", (m_root / "cache").string()}}));
    const fs::path before = fs::current_path();
    const mode_t oldMask = ::umask(022);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        EnterFolderLayout(layout);
        EXPECT_EQ(fs::current_path(), layout.Data / "run");
        for (const fs::path& folder : {layout.Config, layout.Cache, layout.Data, fs::path("."),
                                       fs::path("Drafts"), fs::path("../Plugins")})
            EXPECT_EQ(Mode(folder), 0700u) << folder;
        EXPECT_TRUE(fs::is_directory("../Res/Images"));
        EXPECT_TRUE(fs::equivalent("../Cache", layout.Cache));
        if (start == 0) {
            TIniFile ini("./Main.INI");
            ini.WriteString("URL", "Host_URL", "http://127.0.0.1:1");
            std::ofstream("../Cache/picture") << "x";
        }
        EXPECT_TRUE(fs::is_symlink("Main.INI"));
        EXPECT_EQ(Mode(layout.Config / "Main.INI"), 0600u);
        EXPECT_EQ(TIniFile((layout.Config / "Main.INI").string()).ReadString("URL", "Host_URL", ""),
                  "http://127.0.0.1:1");
        EXPECT_EQ(Mode(layout.Cache / "picture"), 0600u);
    }
    fs::current_path(before);
    ::umask(oldMask);
}

} // namespace

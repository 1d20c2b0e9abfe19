#include "plugins/PluginMgr.h"

#include "core/Global.h"
#include "platform/IniFile.h"
#include "tests/support/WorkFolder.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/stat.h>
#include <utility>

using namespace quillet;
namespace fs = std::filesystem;

namespace {

using TRows = std::vector<std::pair<std::string, std::string>>;

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& file, const std::string& content) {
    if (file.has_parent_path())
        fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << content;
}

fs::path SamplePlugin() {
    return QUILLET_SAMPLE_PLUGIN;
}

fs::path TestPlugin(const std::string& variant) {
    return fs::path(QUILLET_TEST_PLUGIN_DIR) / ("test-plugin-" + variant + ".bpl");
}

// The program runs in ROOT/bin, so the default plug-in folder is ROOT/Plugins; files chosen
// "from another folder" come from ROOT/src.
class PluginManagerTest : public ::testing::Test {
protected:
    void TearDown() override {
        PluginManager.reset();
        IniFile.reset();
    }

    // Loads the configuration (CONTENT as Main.INI, if any) and makes the manager.
    static void Start(const std::string& content = {}) {
        if (!content.empty())
            WriteFile("Main.INI", content);
        LoadConfig();
        PluginManager = std::make_unique<TPluginManager>();
    }
    fs::path PluginsDir() const { return m_root / "Plugins"; }
    // A copy of SOURCE named NAME in ROOT/src.
    fs::path Stage(const fs::path& source, const std::string& name) const {
        const fs::path staged = m_root / "src" / name;
        WriteFile(staged, ReadFile(source));
        return staged;
    }
    // A copy of SOURCE named NAME right in the plug-in folder.
    fs::path Place(const fs::path& source, const std::string& name) const {
        const fs::path placed = PluginsDir() / name;
        WriteFile(placed, ReadFile(source));
        return placed;
    }
    static TRows Rows() {
        const TIniFile written("Main.INI");
        TRows rows;
        for (const std::string& key : written.ReadSection("Plugin"))
            rows.emplace_back(key, written.ReadString("Plugin", key, ""));
        return rows;
    }
    static std::vector<std::string> Listed() {
        std::vector<std::string> names;
        for (int i = 0; i < PluginManager->PluginCount(); ++i)
            names.push_back(PluginManager->GetPlugin(i).PackageName);
        return names;
    }
    // Whether any file of the plug-in folder is mapped into this process.
    bool AnyPluginMapped() const {
        return ReadFile("/proc/self/maps").find(PluginsDir().string() + "/") != std::string::npos;
    }
    static bool Mapped(const fs::path& file) {
        return ReadFile("/proc/self/maps").find(file.string()) != std::string::npos;
    }

    quillet::test::WorkFolder m_work{"quillet-plugins", "bin"};
    const fs::path m_root = m_work.Path();
};

TEST_F(PluginManagerTest, InstallFromAnotherFolderCopiesWritesTheRowAndListsAfterReload) {
    Start();
    EXPECT_EQ(PluginManager->PluginPath(), "../Plugins/");
    EXPECT_FALSE(PluginManager->Loaded());
    ASSERT_FALSE(fs::exists(PluginsDir())) << "the folder is made by the first install";
    const fs::path source = Stage(SamplePlugin(), "Foo.bpl");

    PluginManager->Install(source.string(), true);

    EXPECT_EQ(ReadFile(PluginsDir() / "Foo.bpl"), ReadFile(source));
    EXPECT_EQ(Rows(), (TRows{{"Foo", "Foo"}}));
    ASSERT_TRUE(PluginManager->Loaded());
    ASSERT_EQ(PluginManager->PluginCount(), 1);
    const TPlugin plugin = PluginManager->GetPlugin(0);
    EXPECT_EQ(plugin.PackageName, "Foo");
    EXPECT_NE(plugin.PackageHandle, nullptr);
    EXPECT_EQ(PluginText(plugin.InfoName), "示例插件");
    EXPECT_EQ(PluginText(plugin.InfoAuthor), "Quillet 开发组");
    EXPECT_EQ(PluginText(plugin.InfoDescription), "示例插件：说明插件如何描述自己，并登记一个类。");
    EXPECT_EQ(PluginText(plugin.InfoClassName), "TSamplePlugin");
    ASSERT_NE(plugin.PluginClass, nullptr);
    EXPECT_EQ(plugin.PluginClass, QuilletFindClass("TSamplePlugin"));
    // The class is the plug-in's own: its objects come from the library's code.
    void* object = plugin.PluginClass->Create();
    EXPECT_STREQ(*static_cast<const char* const*>(object), "你好，Quillet！");
    plugin.PluginClass->Destroy(object);
    EXPECT_TRUE(Mapped(PluginsDir() / "Foo.bpl"));
}

TEST_F(PluginManagerTest, InstallKeepsAnExistingPluginFileAndStillWritesTheRow) {
    Start();
    const fs::path existing = Place(TestPlugin("UnknownClass"), "Foo.bpl");
    const std::string before = ReadFile(existing);

    PluginManager->Install(Stage(SamplePlugin(), "Foo.bpl").string(), true);

    EXPECT_EQ(ReadFile(existing), before);
    EXPECT_EQ(Rows(), (TRows{{"Foo", "Foo"}}));
    ASSERT_EQ(PluginManager->PluginCount(), 1);
    EXPECT_EQ(PluginText(PluginManager->GetPlugin(0).InfoName), "无类插件")
        << "the kept file is the one loaded";
}

// Wherever the file is chosen, the plug-in file is BASE.bpl in the plug-in folder; it is copied
// unless it is there already, which includes choosing the plug-in file itself.
TEST_F(PluginManagerTest, InstallCopiesToBaseNameDotBpl) {
    Start();
    Place(SamplePlugin(), "Here.bpl");
    Place(SamplePlugin(), "Other.dll");
    WriteFile(m_root / "plugins" / "Lower.bpl", ReadFile(SamplePlugin()));
    const struct {
        std::string chosen; // as the open dialog gives it
        std::string base;
    } cases[] = {
        {Stage(SamplePlugin(), "Bar.dll").string(), "Bar"},
        {(PluginsDir() / "Here.bpl").string(), "Here"},
        {"../Plugins/Here.bpl", "Here"},
        // Another extension inside the plug-in folder still needs its .bpl copy.
        {"../Plugins/Other.dll", "Other"},
        // A folder whose name differs only in case is another folder here.
        {"../plugins/Lower.bpl", "Lower"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        PluginManager->Install(c.chosen, true);
        EXPECT_EQ(ReadFile(PluginsDir() / (c.base + ".bpl")), ReadFile(SamplePlugin()));
        const TRows rows = Rows();
        EXPECT_NE(std::find(rows.begin(), rows.end(), std::pair(c.base, c.base)), rows.end());
        const std::vector<std::string> listed = Listed();
        EXPECT_NE(std::find(listed.begin(), listed.end(), c.base), listed.end());
    }
    EXPECT_EQ(Listed(), (std::vector<std::string>{"Bar", "Here", "Other", "Lower"}));
    EXPECT_FALSE(fs::exists(PluginsDir() / "Bar.dll"));
}

TEST_F(PluginManagerTest, InstallOfAMissingFileWritesTheRowOnly) {
    Start();
    PluginManager->Install((m_root / "src" / "Gone.bpl").string(), true);
    EXPECT_EQ(Rows(), (TRows{{"Gone", "Gone"}}));
    EXPECT_FALSE(fs::exists(PluginsDir() / "Gone.bpl"));
    EXPECT_TRUE(PluginManager->Loaded());
    EXPECT_EQ(PluginManager->PluginCount(), 0);
}

TEST_F(PluginManagerTest, InstallOfAFileWithoutBaseNameChangesNothing) {
    Start();
    for (const char* chosen : {"../src/.bpl", "../src/"}) {
        SCOPED_TRACE(chosen);
        PluginManager->Install(chosen, true);
        EXPECT_TRUE(Rows().empty());
        EXPECT_FALSE(PluginManager->Loaded()) << "no reload either";
    }
}

TEST_F(PluginManagerTest, LibrariesThatFailToLoadAreLeftOutUnloadedAndKeepTheirRows) {
    Start();
    std::string wrongMachine = ReadFile(SamplePlugin());
    wrongMachine[18] = 0x28; // e_machine: ARM
    wrongMachine[19] = 0;
    WriteFile(m_root / "src" / "WrongMachine.bpl", wrongMachine);
    WriteFile(m_root / "src" / "NotALibrary.bpl", "[Plugin]\nthis is text\n");
    const std::vector<fs::path> failing = {
        Stage(TestPlugin("NoInfo"), "NoInfo.bpl"),
        Stage(TestPlugin("MissingSymbol"), "MissingSymbol.bpl"),
        m_root / "src" / "WrongMachine.bpl",
        Stage(TestPlugin("ThrowingInfo"), "ThrowingInfo.bpl"),
        m_root / "src" / "NotALibrary.bpl",
    };
    PluginManager->Install(failing[0].string(), false);
    PluginManager->Install(failing[1].string(), false);
    PluginManager->Install(Stage(SamplePlugin(), "Good.bpl").string(), false);
    for (std::size_t i = 2; i < failing.size(); ++i)
        PluginManager->Install(failing[i].string(), false);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        PluginManager->Reload();
        EXPECT_TRUE(PluginManager->Loaded());
        EXPECT_EQ(Listed(), std::vector<std::string>{"Good"});
        EXPECT_EQ(Rows().size(), 6U);
        for (const fs::path& file : failing)
            EXPECT_FALSE(Mapped(PluginsDir() / file.filename())) << file;
    }
}

TEST_F(PluginManagerTest, AnUnknownClassNameStillLoadsWithoutAClass) {
    Start();
    PluginManager->Install(Stage(TestPlugin("UnknownClass"), "NoClass.bpl").string(), true);
    ASSERT_EQ(PluginManager->PluginCount(), 1);
    const TPlugin plugin = PluginManager->GetPlugin(0);
    EXPECT_EQ(PluginText(plugin.InfoClassName), "TNoSuchClass");
    EXPECT_EQ(PluginText(plugin.InfoName), "无类插件");
    EXPECT_EQ(plugin.PluginClass, nullptr);

    // The library registered another class and never took it back: unloading drops it.
    EXPECT_NE(QuilletFindClass("TForgottenClass"), nullptr);
    PluginManager->UnloadAll();
    EXPECT_EQ(QuilletFindClass("TForgottenClass"), nullptr);
}

TEST_F(PluginManagerTest, NullTextsReadAsEmpty) {
    Start();
    PluginManager->Install(Stage(TestPlugin("NullTexts"), "Blank.bpl").string(), true);
    ASSERT_EQ(PluginManager->PluginCount(), 1);
    const TPlugin plugin = PluginManager->GetPlugin(0);
    // Two set to null, two left alone: all four are null, none is garbage.
    for (const char* text :
         {plugin.InfoAuthor, plugin.InfoDescription, plugin.InfoClassName, plugin.InfoName}) {
        EXPECT_EQ(text, nullptr);
        EXPECT_EQ(PluginText(text), "");
    }
    EXPECT_EQ(plugin.PluginClass, nullptr);
}

TEST_F(PluginManagerTest, UninstallRemovesTheRowAndUnloadsWithOrWithoutTheFile) {
    const struct {
        bool deleteFile;
        bool reload;
    } cases[] = {{true, true}, {false, true}, {false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "delete " << c.deleteFile << " reload " << c.reload);
        PluginManager.reset();
        IniFile.reset();
        fs::remove_all(PluginsDir());
        fs::remove("Main.INI");
        Start();
        PluginManager->Install(Stage(SamplePlugin(), "Foo.bpl").string(), false);
        PluginManager->Install(Stage(TestPlugin("UnknownClass"), "Bar.bpl").string(), true);
        ASSERT_EQ(Listed(), (std::vector<std::string>{"Foo", "Bar"}));

        PluginManager->Uninstall(0, c.deleteFile, c.reload);

        EXPECT_EQ(Rows(), (TRows{{"Bar", "Bar"}}));
        EXPECT_EQ(fs::exists(PluginsDir() / "Foo.bpl"), !c.deleteFile);
        EXPECT_EQ(Listed(), std::vector<std::string>{"Bar"});
        EXPECT_FALSE(Mapped(PluginsDir() / "Foo.bpl"));
        EXPECT_EQ(QuilletFindClass("TSamplePlugin"), nullptr);
        PluginManager->UnloadAll(); // the uninstalled one is not closed a second time
        EXPECT_FALSE(AnyPluginMapped());
    }
}

TEST_F(PluginManagerTest, UninstallOfAMissingFileIsIgnored) {
    Start();
    PluginManager->Install(Stage(SamplePlugin(), "Foo.bpl").string(), true);
    fs::remove(PluginsDir() / "Foo.bpl"); // still mapped; only the name goes
    PluginManager->Uninstall(0, true, true);
    EXPECT_TRUE(Rows().empty());
    EXPECT_EQ(PluginManager->PluginCount(), 0);
}

TEST_F(PluginManagerTest, UninstallOutOfRangeChangesNothing) {
    Start();
    PluginManager->Install(Stage(SamplePlugin(), "Foo.bpl").string(), true);
    for (int index : {-1, 1, 100}) {
        SCOPED_TRACE(index);
        PluginManager->Uninstall(index, true, true);
        EXPECT_EQ(Rows(), (TRows{{"Foo", "Foo"}}));
        EXPECT_EQ(Listed(), std::vector<std::string>{"Foo"});
        EXPECT_TRUE(fs::exists(PluginsDir() / "Foo.bpl"));
        EXPECT_THROW(PluginManager->GetPlugin(index), Exception);
    }
}

TEST_F(PluginManagerTest, AnEmptyOrMissingSectionLoadsNothing) {
    for (const char* content : {"", "[Plugin]\n", "[Plugin]\n[Path]\nPlugins_Path=../Plugins/\n"}) {
        SCOPED_TRACE(content);
        PluginManager.reset();
        IniFile.reset();
        Start(content);
        EXPECT_FALSE(PluginManager->Loaded());
        PluginManager->LoadAll();
        EXPECT_TRUE(PluginManager->Loaded());
        EXPECT_EQ(PluginManager->PluginCount(), 0);
    }
}

TEST_F(PluginManagerTest, PluginPathComesFromTheConfiguration) {
    const struct {
        const char* content;
        const char* path;
    } cases[] = {{"[Path]\nCache_Path=x\n", "../Plugins/"},
                 {"[Path]\nPlugins_Path=..\\Other\\\n", "../Other/"},
                 {"[path]\nplugins_path=/opt/q/\n", "/opt/q/"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        PluginManager.reset();
        IniFile.reset();
        Start(c.content);
        EXPECT_EQ(PluginManager->PluginPath(), c.path);
    }
}

// An empty folder means the current directory, never the system's library search path.
TEST_F(PluginManagerTest, AnEmptyPluginPathLoadsFromTheCurrentDirectory) {
    Start("[Path]\nPlugins_Path=\n[Plugin]\nHere=Here\n");
    WriteFile("Here.bpl", ReadFile(SamplePlugin()));
    PluginManager->LoadAll();
    EXPECT_EQ(Listed(), std::vector<std::string>{"Here"});
}

TEST_F(PluginManagerTest, NoLibraryStaysMappedAfterUnloadAllOrRelease) {
    Start();
    PluginManager->Install(Stage(SamplePlugin(), "Foo.bpl").string(), false);
    PluginManager->Install(Stage(TestPlugin("UnknownClass"), "Bar.bpl").string(), false);
    PluginManager->Install(Stage(TestPlugin("NullTexts"), "Baz.bpl").string(), false);
    PluginManager->LoadAll();
    ASSERT_EQ(PluginManager->PluginCount(), 3);
    ASSERT_TRUE(Mapped(PluginsDir() / "Foo.bpl"));

    PluginManager->UnloadAll();
    EXPECT_FALSE(AnyPluginMapped());
    EXPECT_FALSE(PluginManager->Loaded());
    EXPECT_EQ(PluginManager->PluginCount(), 0);
    EXPECT_EQ(QuilletFindClass("TSamplePlugin"), nullptr);

    PluginManager->Reload();
    ASSERT_EQ(PluginManager->PluginCount(), 3);
    EXPECT_TRUE(Mapped(PluginsDir() / "Baz.bpl"));
    PluginManager.reset();
    EXPECT_FALSE(AnyPluginMapped());
}

TEST_F(PluginManagerTest, TheManagerNeedsTheConfiguration) {
    EXPECT_THROW(TPluginManager(), Exception);
}

} // namespace

namespace {

std::string ModeOf(const fs::path& path) {
    char text[8];
    std::snprintf(text, sizeof text, "%o",
                  static_cast<unsigned>(fs::status(path).permissions() & fs::perms::mask));
    return text;
}

// A planted Main.INI must not make the manager run a library from outside its folder.
TEST_F(PluginManagerTest, RowsNamingAFolderOrAWayOutAreRefused) {
    const fs::path outside = Stage(SamplePlugin(), "Evil.bpl");
    WriteFile(m_root / "Evil.bpl", ReadFile(SamplePlugin()));
    Place(SamplePlugin(), "Good.bpl");
    const std::string absolute = (m_root / "src" / "Evil").string();
    Start("[Plugin]\nA=../src/Evil\nB=" + absolute + "\nC=..\\Evil\nD=sub/Good\nE=..\nF=Good\n");
    PluginManager->LoadAll();
    EXPECT_EQ(Listed(), std::vector<std::string>{"Good"});
    EXPECT_FALSE(Mapped(outside));
    EXPECT_FALSE(Mapped(m_root / "Evil.bpl"));
    for (const std::string name : {"../src/Evil", absolute.c_str(), "sub/Good", ".."})
        EXPECT_FALSE(PluginManager->LoadPlugin(name)) << name;
}

TEST_F(PluginManagerTest, CopiesAndTheirFolderArePrivateWhateverTheUmask) {
    const mode_t saved = ::umask(022);
    Start();
    PluginManager->Install(Stage(SamplePlugin(), "Bar.bpl").string(), false);
    ::umask(saved);
    EXPECT_EQ(ReadFile(PluginsDir() / "Bar.bpl"), ReadFile(SamplePlugin()));
    EXPECT_EQ(ModeOf(PluginsDir() / "Bar.bpl"), "600");
    EXPECT_EQ(ModeOf(PluginsDir()), "700");
    EXPECT_EQ(ModeOf("Main.INI"), "600");
}

} // namespace

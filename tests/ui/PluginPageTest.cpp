/*
 * Tests the plug-in management page against real plug-in files in a scratch folder. SetUp copies
 * two plug-in binaries into ROOT/Plugins and writes a Main.INI that lists them under [Plugin]. It
 * then loads the config, creates the global plug-in manager, and swaps the message-box and
 * open-file services for lambdas that record each request and answer from test-controlled state.
 * Each test drives the page through its navigation click and buttons. It then compares three
 * things: the table rows, the [Plugin] section read back from disk, and which plug-in files exist.
 * TearDown undoes SetUp in reverse order, so one test can call TearDown and SetUp itself to start
 * a case afresh.
 */
#include "ui/PluginPage.h"

#include "core/Global.h"
#include "platform/IniFile.h"
#include "plugins/PluginMgr.h"
#include "tests/support/FindControl.h"
#include "tests/support/WorkFolder.h"
#include "widgets/MessageBox.h"

#include <QFileDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <deque>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>

using namespace quillet;
using quillet::test::Find;
namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary mode, so copied plug-in binaries keep every byte.
std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The parent folders are created first because ofstream does not create directories; an existing
// target is overwritten.
void CopyTo(const fs::path& source, const fs::path& target) {
    fs::create_directories(target.parent_path());
    std::ofstream(target, std::ios::binary) << ReadFile(source);
}

// Both paths come from build-time macros; the NullTexts plug-in is installed as Blank, and its
// null texts show as empty cells.
const fs::path SamplePlugin = QUILLET_SAMPLE_PLUGIN;
const fs::path NullTextsPlugin = fs::path(QUILLET_TEST_PLUGIN_DIR) / "test-plugin-NullTexts.bpl";

// One recorded message-box call, kept so tests can check the text, caption and button flags
// afterwards.
struct TAsked {
    QString text;
    QString caption;
    int flags;
};

// The program runs in ROOT/bin with the plug-ins Foo (the sample) and Blank (null texts)
// installed in ROOT/Plugins. Message boxes are answered from m_answers and recorded.
class PluginPageTest : public ::testing::Test {
protected:
    // The plug-in files and Main.INI must exist before LoadConfig and the manager are created;
    // Main.INI goes in the current directory, which the class comment puts in ROOT/bin.
    void SetUp() override {
        CopyTo(SamplePlugin, m_root / "Plugins" / "Foo.bpl");
        CopyTo(NullTextsPlugin, m_root / "Plugins" / "Blank.bpl");
        std::ofstream("Main.INI") << "[Plugin]\nFoo=Foo\nBlank=Blank\n";
        m_asked.clear();
        LoadConfig();
        PluginManager = std::make_unique<TPluginManager>();
        // Every call is recorded, then answered with the next queued answer; an empty queue fails
        // the test and answers IDNO.
        m_oldMessageBox =
            SetMessageBoxService([this](const QString& text, const QString& caption, int flags) {
                m_asked.push_back({text, caption, flags});
                if (m_answers.empty()) {
                    ADD_FAILURE() << "unexpected message: " << text.toStdString();
                    return IDNO;
                }
                const int answer = m_answers.front();
                m_answers.pop_front();
                return answer;
            });
        // Records the dialog's title and filter and returns m_chosenFile; tests clear it to act as
        // a cancelled dialog.
        m_oldOpenFile =
            SetOpenFileService([this](QWidget*, const QString& title, const QString& filter) {
                m_dialogTitle = title;
                m_dialogFilter = filter;
                return m_chosenFile;
            });
        // The page is built only after both services are replaced, so every dialog it raises goes
        // through them.
        m_page = std::make_unique<TPluginPage>();
    }
    // Order matters: the page goes first, then the services are restored in reverse of their
    // install order, then the manager and IniFile globals are dropped so the next SetUp starts
    // empty.
    void TearDown() override {
        m_page.reset();
        SetOpenFileService(std::move(m_oldOpenFile));
        SetMessageBoxService(std::move(m_oldMessageBox));
        PluginManager.reset();
        IniFile.reset();
    }

    // Reads the texts of the three cells of one row; for the Blank plug-in this gives three empty
    // strings.
    QStringList Row(int row) const {
        QStringList cells;
        for (int column = 0; column < 3; ++column)
            cells << Find<QTableWidget>(*m_page, "lvPluginMgr")->item(row, column)->text();
        return cells;
    }
    // Collects every row in table order, so tests can compare the whole table at once.
    std::vector<QStringList> Rows() const {
        std::vector<QStringList> rows;
        for (int row = 0; row < Find<QTableWidget>(*m_page, "lvPluginMgr")->rowCount(); ++row)
            rows.push_back(Row(row));
        return rows;
    }
    // Reads the [Plugin] section from the file on disk at each call, so it reflects what the page
    // actually wrote.
    static std::vector<std::string> IniRows() { return TIniFile("Main.INI").ReadSection("Plugin"); }

    // The sample plug-in's self-description; it appears for Foo and again for every later copy of
    // the sample (Sample, Other).
    const QStringList SampleRow = {"示例插件", "Quillet 开发组",
                                   "示例插件：说明插件如何描述自己，并登记一个类。"};
    const QStringList BlankRow = {"", "", ""};

    // m_root is initialised from m_work, so m_work must stay declared above it.
    quillet::test::WorkFolder m_work{"quillet-plugin-page", "bin"};
    const fs::path m_root = m_work.Path();
    std::unique_ptr<TPluginPage> m_page;
    std::deque<int> m_answers;
    std::vector<TAsked> m_asked;
    QString m_chosenFile;
    QString m_dialogTitle;
    QString m_dialogFilter;
    TMessageBoxService m_oldMessageBox;
    TOpenFileService m_oldOpenFile;
};

// RefreshPluginList lists nothing until the navigation click has made the manager load.
TEST_F(PluginPageTest, TheListHasThreeColumnsAndIsEmptyBeforeTheFirstVisit) {
    QTableWidget& list = *Find<QTableWidget>(*m_page, "lvPluginMgr");
    ASSERT_EQ(list.columnCount(), 3);
    const QString captions[] = {"名称", "作者", "描述"};
    const int widths[] = {100, 100, 300};
    for (int column = 0; column < 3; ++column) {
        EXPECT_EQ(list.horizontalHeaderItem(column)->text(), captions[column]);
        EXPECT_EQ(list.columnWidth(column), widths[column]);
    }
    EXPECT_EQ(Find<QPushButton>(*m_page, "btnInstallPlugin")->text(), "安装应用");
    EXPECT_EQ(Find<QPushButton>(*m_page, "btnUninstallPlugin")->text(), "卸载应用");
    EXPECT_FALSE(list.accessibleName().isEmpty());
    EXPECT_EQ(list.rowCount(), 0);
    m_page->RefreshPluginList();
    EXPECT_EQ(list.rowCount(), 0) << "nothing is loaded before the first visit";
    EXPECT_FALSE(PluginManager->Loaded());
}

// Each navigation click emits ShowPageRequested, but only the first loads; Late, added to the INI
// afterwards, leaves the count at 2.
TEST_F(PluginPageTest, TheFirstVisitLoadsAndListsLaterVisitsDoNotReload) {
    QSignalSpy shown(m_page.get(), &TPluginPage::ShowPageRequested);
    m_page->nbitemPluginManageClick();
    EXPECT_EQ(shown.count(), 1);
    EXPECT_TRUE(PluginManager->Loaded());
    EXPECT_EQ(Rows(), (std::vector<QStringList>{SampleRow, BlankRow}))
        << "null texts are empty cells";

    // A plug-in configured after the first visit stays unlisted until something reloads.
    CopyTo(SamplePlugin, m_root / "Plugins" / "Late.bpl");
    IniFile->WriteString("Plugin", "Late", "Late");
    m_page->nbitemPluginManageClick();
    EXPECT_EQ(shown.count(), 2);
    EXPECT_EQ(PluginManager->PluginCount(), 2);
    EXPECT_EQ(Find<QTableWidget>(*m_page, "lvPluginMgr")->rowCount(), 2);
}

// With no row selected, only a warning is raised; the table and the INI stay as SetUp left them.
TEST_F(PluginPageTest, UninstallWithoutASelectionWarnsAndChangesNothing) {
    m_page->nbitemPluginManageClick();
    m_answers = {IDOK};
    Find<QPushButton>(*m_page, "btnUninstallPlugin")->click();
    ASSERT_EQ(m_asked.size(), 1U);
    EXPECT_EQ(m_asked[0].text, "请先选中一个应用！");
    EXPECT_EQ(m_asked[0].caption, "警告");
    EXPECT_EQ(m_asked[0].flags, MB_OK | MB_ICONWARNING);
    EXPECT_EQ(Rows(), (std::vector<QStringList>{SampleRow, BlankRow}));
    EXPECT_EQ(IniRows(), (std::vector<std::string>{"Foo", "Blank"}));
}

// Row 0 is Foo; answering IDNO to the first question ends the uninstall, so the second question is
// never asked.
TEST_F(PluginPageTest, NoAtTheFirstQuestionChangesNothingAndAsksNothingMore) {
    m_page->nbitemPluginManageClick();
    Find<QTableWidget>(*m_page, "lvPluginMgr")->selectRow(0);
    m_answers = {IDNO};
    Find<QPushButton>(*m_page, "btnUninstallPlugin")->click();
    ASSERT_EQ(m_asked.size(), 1U);
    EXPECT_EQ(m_asked[0].text, "确定要卸载此应用吗？");
    EXPECT_EQ(m_asked[0].caption, "提示");
    EXPECT_EQ(m_asked[0].flags, MB_YESNO | MB_ICONQUESTION);
    EXPECT_EQ(Rows(), (std::vector<QStringList>{SampleRow, BlankRow}));
    EXPECT_EQ(IniRows(), (std::vector<std::string>{"Foo", "Blank"}));
    EXPECT_TRUE(fs::exists(m_root / "Plugins" / "Foo.bpl"));
}

// Each case starts from TearDown and SetUp, because the previous case has already removed Foo from
// the INI and the table.
TEST_F(PluginPageTest, YesUninstallsTheSelectedRowAndTheSecondAnswerDecidesTheFile) {
    const struct {
        int second;
        bool fileKept;
    } cases[] = {{IDNO, true}, {IDYES, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        TearDown();
        SetUp();
        m_page->nbitemPluginManageClick();
        Find<QTableWidget>(*m_page, "lvPluginMgr")->selectRow(0);
        // The first answer confirms the uninstall; the second, about deleting the source file,
        // decides whether Foo.bpl stays.
        m_answers = {IDYES, c.second};
        Find<QPushButton>(*m_page, "btnUninstallPlugin")->click();
        ASSERT_EQ(m_asked.size(), 2U);
        EXPECT_EQ(m_asked[1].text, "是否删除应用源文件？");
        EXPECT_EQ(m_asked[1].flags, MB_YESNO | MB_ICONQUESTION);
        EXPECT_EQ(IniRows(), std::vector<std::string>{"Blank"});
        EXPECT_EQ(Rows(), std::vector<QStringList>{BlankRow});
        EXPECT_EQ(fs::exists(m_root / "Plugins" / "Foo.bpl"), c.fileKept);
    }
}

// Installing src/Sample.dll copies it into Plugins as Sample.bpl, adds Sample to the INI, and
// lists the sample's description as a third row.
TEST_F(PluginPageTest, InstallThroughThePageListsTheSamplePlugin) {
    m_page->nbitemPluginManageClick();
    CopyTo(SamplePlugin, m_root / "src" / "Sample.dll");
    m_chosenFile = QString::fromStdString((m_root / "src" / "Sample.dll").string());

    Find<QPushButton>(*m_page, "btnInstallPlugin")->click();

    EXPECT_EQ(m_dialogTitle, "打开插件");
    EXPECT_EQ(m_dialogFilter, "插件文件|*.bpl|所有文件|*.*");
    EXPECT_TRUE(fs::exists(m_root / "Plugins" / "Sample.bpl"));
    EXPECT_EQ(IniRows(), (std::vector<std::string>{"Foo", "Blank", "Sample"}));
    EXPECT_EQ(Rows(), (std::vector<QStringList>{SampleRow, BlankRow, SampleRow}));
}

// An empty m_chosenFile acts as a cancel: the title is still checked, and neither the INI nor the
// list grows.
TEST_F(PluginPageTest, CancellingTheOpenDialogChangesNothing) {
    m_page->nbitemPluginManageClick();
    m_chosenFile.clear();
    Find<QPushButton>(*m_page, "btnInstallPlugin")->click();
    EXPECT_EQ(m_dialogTitle, "打开插件");
    EXPECT_EQ(IniRows(), (std::vector<std::string>{"Foo", "Blank"}));
    EXPECT_EQ(Rows(), (std::vector<QStringList>{SampleRow, BlankRow}));
}

// The real dialog: its title, filters and mode, then cancelled, then a file chosen in it.
TEST_F(PluginPageTest, TheRealOpenDialogChoosesOneExistingPluginFile) {
    // Clearing the open-file service makes the page build a real QFileDialog, which then runs
    // through the dialog service set below.
    SetOpenFileService({});
    m_page->nbitemPluginManageClick();
    CopyTo(SamplePlugin, m_root / "src" / "Other.bpl");
    const QString chosen = QString::fromStdString((m_root / "src" / "Other.bpl").string());
    bool accept = false;
    int runs = 0;
    // Each run checks the dialog's setup; the first run rejects and the INI is unchanged, the
    // second selects the chosen file and accepts.
    const TDialogService oldDialog = SetDialogService([&](QDialog& dialog) {
        ++runs;
        auto* files = qobject_cast<QFileDialog*>(&dialog);
        EXPECT_NE(files, nullptr);
        if (files == nullptr)
            return int(QDialog::Rejected);
        EXPECT_EQ(files->windowTitle(), "打开插件");
        EXPECT_EQ(files->nameFilters(), (QStringList{"插件文件 (*.bpl)", "所有文件 (*)"}));
        EXPECT_EQ(files->selectedNameFilter(), "插件文件 (*.bpl)");
        EXPECT_EQ(files->fileMode(), QFileDialog::ExistingFile);
        // It opens in the installation folder (above bin/ and Plugins/), not in bin/.
        EXPECT_EQ(fs::path(files->directory().absolutePath().toStdString()), fs::canonical(m_root));
        if (!accept)
            return int(QDialog::Rejected);
        files->selectFile(chosen);
        return int(QDialog::Accepted);
    });
    Find<QPushButton>(*m_page, "btnInstallPlugin")->click();
    EXPECT_EQ(IniRows(), (std::vector<std::string>{"Foo", "Blank"}));
    accept = true;
    Find<QPushButton>(*m_page, "btnInstallPlugin")->click();
    // The previous dialog service is restored before the checks, so a failed expectation does not
    // leave this lambda installed.
    SetDialogService(oldDialog);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(IniRows(), (std::vector<std::string>{"Foo", "Blank", "Other"}));
    EXPECT_EQ(Rows(), (std::vector<QStringList>{SampleRow, BlankRow, SampleRow}));
}

// Each name|pattern pair becomes "name (patterns)": semicolons become spaces and *.* becomes *; a
// lone name with no pattern gives an empty list.
TEST(QtNameFiltersTest, PairsOfNameAndPatterns) {
    EXPECT_EQ(QtNameFilters("插件文件|*.bpl|所有文件|*.*"),
              (QStringList{"插件文件 (*.bpl)", "所有文件 (*)"}));
    EXPECT_EQ(QtNameFilters("Pictures|*.png;*.gif"), QStringList{"Pictures (*.png *.gif)"});
    EXPECT_EQ(QtNameFilters("Half a pair"), QStringList{});
}

} // namespace

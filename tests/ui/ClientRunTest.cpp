// The program from start to end: ui/client's Run with its own application object, one per test
// process (each case runs alone).
#include "platform/IniFile.h"
#include "tests/support/WorkFolder.h"
#include "ui/Main.h"
#include "ui/client.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QEventLoop>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <link.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace quillet;

namespace {

std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int RunAndClose(const std::function<void(TMainForm&)>& whileShown = {}) {
    char name[] = "quillet";
    char* argv[] = {name, nullptr};
    return Run(1, argv, [&](TMainForm& form) {
        if (whileShown)
            whileShown(form);
        // Closing the only window ends the event loop, as a person closing it does.
        QTimer::singleShot(0, &form, &QWidget::close);
    });
}

// The configuration is written back when the window closes: the addresses derived from
// Host_URL appear in the file, the values the person set stay.
TEST(ClientRunTest, TheConfigurationIsSavedAtExit) {
    test::WorkFolder work("quillet-run", "bin");
    std::ofstream("Main.INI") << "[URL]\nHost_URL=http://127.0.0.1:9\n[Data]\nUser=\n";
    bool shown = false;
    EXPECT_EQ(RunAndClose([&](TMainForm& form) {
                  shown = form.isVisible();
                  EXPECT_FALSE(form.SignedIn);
              }),
              0);
    EXPECT_TRUE(shown);
    const std::string saved = ReadText("Main.INI");
    EXPECT_NE(saved.find("Host_URL=http://127.0.0.1:9"), std::string::npos) << saved;
    EXPECT_NE(saved.find("User_Query_URL=http://127.0.0.1:9/user/query"), std::string::npos)
        << saved;
    EXPECT_NE(saved.find("Cache_Path="), std::string::npos) << saved;
    // Released at the end: nothing holds the file open.
    EXPECT_EQ(IniFile, nullptr);
}

// Qt's own texts (message-box buttons, the file dialog) are Chinese in the Chinese window.
TEST(ClientRunTest, QtsOwnButtonsSpeakChinese) {
    test::WorkFolder work("quillet-run", "bin");
    std::ofstream("Main.INI") << "[URL]\nHost_URL=http://127.0.0.1:9\n";
    QString ok, yes, cancel;
    RunAndClose([&](TMainForm&) {
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Ok | QMessageBox::Yes | QMessageBox::Cancel);
        ok = box.button(QMessageBox::Ok)->text();
        yes = box.button(QMessageBox::Yes)->text();
        cancel = box.button(QMessageBox::Cancel)->text();
    });
    EXPECT_EQ(ok, "确定");
    EXPECT_EQ(yes, "是(&Y)");
    EXPECT_EQ(cancel, "取消");
}

// With [UI] Language=en the program starts in English, Qt's buttons too, and shows times in the
// computer's zone (without it, Chinese: QtsOwnButtonsSpeakChinese).
TEST(ClientRunTest, LanguageEnStartsInEnglish) {
    test::WorkFolder work("quillet-run", "bin");
    std::ofstream("Main.INI") << "[URL]\nHost_URL=http://127.0.0.1:9\n[UI]\nLanguage=en\n";
    QString title, cancel;
    TShownTimeZone zone = TShownTimeZone::Beijing;
    RunAndClose([&](TMainForm& form) {
        title = form.windowTitle();
        QMessageBox box;
        box.setStandardButtons(QMessageBox::Cancel);
        cancel = box.button(QMessageBox::Cancel)->text();
        zone = ShownTimeZone();
    });
    EXPECT_EQ(title, "Quillet Alpha 1.0");
    EXPECT_EQ(cancel, "Cancel");
    EXPECT_EQ(zone, TShownTimeZone::Local);
}

// The libraries of this process whose path holds the given part.
std::vector<std::string> LoadedLibraries(const char* part) {
    std::pair<const char*, std::vector<std::string>> found{part, {}};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& [wanted, names] = *static_cast<decltype(found)*>(data);
            if (std::strstr(info->dlpi_name, wanted))
                names.emplace_back(info->dlpi_name);
            return 0;
        },
        &found);
    return found.second;
}

// The first window's pictures are PNGs read by name: no image plug-in is loaded to guess
// their format before the window has been painted.
TEST(ClientRunTest, TheFirstWindowLoadsNoImagePlugin) {
    test::WorkFolder work("quillet-run", "bin");
    std::ofstream("Main.INI") << "[URL]\nHost_URL=http://127.0.0.1:9\n";
    std::vector<std::string> plugins{"not looked at"};
    bool painted = false;
    RunAndClose([&](TMainForm& form) {
        painted = !form.grab().isNull();
        plugins = LoadedLibraries("/imageformats/");
    });
    EXPECT_TRUE(painted);
    EXPECT_EQ(plugins, std::vector<std::string>{});
}

// ---- one instance ----

// A private runtime folder (where the instance channel lives) for this test and the programs
// it starts, and a run folder with a configuration.
class OneInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_RUNTIME_DIR", m_runtime.Path().c_str(), 1);
        m_work = std::make_unique<test::WorkFolder>("quillet-run", "bin");
        std::ofstream("Main.INI") << "[URL]\nHost_URL=http://127.0.0.1:9\n";
    }
    void TearDown() override {
        m_work.reset();
        ::unsetenv("XDG_RUNTIME_DIR");
    }

    // The real program started in the run folder while the event loop goes on; its exit code,
    // or -1 when it crashed or ran for more than 20 seconds.
    static int StartLater(QString* errors) {
        QProcess later;
        QEventLoop loop;
        QObject::connect(&later, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&later, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        later.start(QStringLiteral(QUILLET_BINARY), {});
        loop.exec();
        if (later.state() != QProcess::NotRunning) {
            later.kill();
            later.waitForFinished();
            return -1;
        }
        *errors = later.errorString() + ": " + QString::fromUtf8(later.readAllStandardError());
        return later.exitStatus() == QProcess::NormalExit ? later.exitCode() : -1;
    }

    std::vector<std::filesystem::path> Sockets() const {
        std::vector<std::filesystem::path> sockets;
        for (const auto& entry : std::filesystem::directory_iterator(m_runtime.Path()))
            if (entry.path().extension() == ".socket")
                sockets.push_back(entry.path());
        return sockets;
    }

    test::WorkFolder m_runtime{"quillet-runtime"};
    std::unique_ptr<test::WorkFolder> m_work;
};

// A second start on the same files raises the running window (hidden here, as in the tray)
// and ends with 0 without touching the files.
TEST_F(OneInstanceTest, ALaterStartRaisesTheRunningWindowAndEnds) {
    int later = -2;
    bool raised = false;
    QString errors;
    std::string configBefore;
    EXPECT_EQ(RunAndClose([&](TMainForm& form) {
                  form.hide();
                  configBefore = ReadText("Main.INI");
                  later = StartLater(&errors);
                  raised = form.isVisible();
                  form.show(); // closing a hidden window would not end the program
                  EXPECT_EQ(ReadText("Main.INI"), configBefore);
              }),
              0);
    EXPECT_EQ(later, 0) << errors.toStdString();
    EXPECT_TRUE(raised);
    EXPECT_TRUE(Sockets().empty()); // the running one's socket goes with it
}

// A client killed outright leaves its socket behind; the next start is not held up by it and
// answers later starts itself.
TEST_F(OneInstanceTest, ACrashedClientsSocketDoesNotBlockTheNextStart) {
    const pid_t crashed = ::fork();
    ASSERT_GE(crashed, 0);
    if (crashed == 0) {
        ::execl(QUILLET_BINARY, "quillet", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 400 && Sockets().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(crashed, SIGKILL);
    int status = 0;
    ::waitpid(crashed, &status, 0);
    ASSERT_EQ(Sockets().size(), 1u) << "the first client never listened";

    int later = -2;
    QString errors;
    EXPECT_EQ(RunAndClose([&](TMainForm&) { later = StartLater(&errors); }), 0);
    EXPECT_EQ(later, 0) << errors.toStdString();
}

} // namespace

// The program from start to end: ui/client's Run with its own application object, one per test
// process (each case runs alone).
#include "platform/IniFile.h"
#include "tests/support/WorkFolder.h"
#include "ui/Main.h"
#include "ui/client.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTimer>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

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

} // namespace

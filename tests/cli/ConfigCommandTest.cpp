/*
 * Tests of the config command, run through a shell with popen so standard error is merged into the
 * captured output. It prints every URL and path setting in a fixed order, deriving the endpoint
 * URLs from Host_URL where the file does not give them, and writes the completed settings back.
 * One test makes the save impossible; another copies the binary into an installed-looking tree and
 * checks it keeps its files in the XDG folders only.
 */
#include "platform/IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>

using namespace quillet;

namespace {

// Exit status and merged output of one shell run.
struct TRun {
    int exitCode;
    std::string output;
};

// Runs quillet-cli with the given arguments in folder; standard error joins standard output.
TRun RunCli(const QString& folder, const std::string& args) {
    const std::string command =
        "cd '" + folder.toStdString() + "' && '" QUILLET_CLI "' " + args + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    const int status = pclose(pipe);
    // An exit status is reported only for a normal exit; death by signal gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// Splits text at newlines; a trailing newline does not add an empty last line.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

TEST(CliConfigTest, PrintsEveryValueInOrderAndWritesTheFileBack) {
    QTemporaryDir dir;
    // Binary mode keeps the CRLF line ends, so the INI reader must accept Windows-style files.
    std::ofstream(dir.filePath("Main.INI").toStdString(), std::ios::binary)
        << "[URL]\r\nHost_URL=http://127.0.0.1:8080\r\nIntf_Smart_URL=http://smart/\r\n"
           "[Path]\r\nCache_Path=D:\\Cache\r\n[Data]\r\nUser=abc\r\n";

    const TRun run = RunCli(dir.path(), "config");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string h = "http://127.0.0.1:8080";
    EXPECT_EQ(Lines(run.output),
              (std::vector<std::string>{
                  "Host_URL=" + h,
                  "User_Query_URL=" + h + "/user/query",
                  "User_Login_URL=" + h + "/user/login",
                  "User_Operate_URL=" + h + "/user/operate",
                  "Account_Query_URL=" + h + "/account/query",
                  "Account_Modify_URL=" + h + "/user/modifyaccount",
                  "Intf_Sina_URL=" + h + "/intf/sina",
                  "Intf_Twitter_URL=" + h + "/intf/twitter",
                  "Intf_Facebook_URL=" + h + "/intf/facebook",
                  "Intf_Bluesky_URL=" + h + "/intf/bluesky",
                  "Intf_Call_URL=" + h + "/intf/call",
                  "Intf_Sep_URL=" + h + "/intf/sep",
                  "Intf_Smart_URL=http://smart/",
                  "Twitter_Authorize_URL=https://api.twitter.com/oauth/authorize",
                  "Emotion_Sina_Path=../Res/Images/Emotions/Sina",
                  "Image_Path=../Res/Images",
                  "Cache_Path=D:/Cache",
              }));

    const TIniFile written(dir.filePath("Main.INI").toStdString());
    // After the rewrite the [URL] section holds thirteen entries, and the User value in [Data]
    // survives it.
    EXPECT_EQ(written.ReadSection("URL").size(), 13u);
    EXPECT_EQ(written.ReadString("Data", "User", ""), "abc");
}

TEST(CliConfigTest, RefusedSaveFailsTheCommand) {
    QTemporaryDir dir;
    // A folder named Main.INI cannot be opened as a file, so saving the settings fails and the
    // command exits with 1 and an error.
    ASSERT_TRUE(QDir(dir.path()).mkdir("Main.INI"));
    const TRun run = RunCli(dir.path(), "config");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.output.find("quillet-cli: Unable to write to ./Main.INI"), std::string::npos)
        << run.output;
}

// Installed (beside <prefix>/share/quillet/Res), the command-line client reads and writes the
// client's settings in the XDG folders, private to the user, and nothing where it was started.
TEST(CliConfigTest, InstalledItUsesTheClientsXdgFolders) {
    QTemporaryDir dir;
    const QDir root(dir.path());
    ASSERT_TRUE(root.mkpath("usr/bin") && root.mkpath("usr/share/quillet/Res") &&
                root.mkpath("started-here"));
    const QString program = root.filePath("usr/bin/quillet-cli");
    // The copy sits in usr/bin beside usr/share/quillet/Res, which is the layout the client takes
    // as installed.
    ASSERT_TRUE(QFile::copy(QUILLET_CLI, program));
    const QString config = root.filePath("config/quillet");
    ASSERT_TRUE(QDir().mkpath(config));
    std::ofstream((config + "/Main.INI").toStdString()) << "[URL]\nHost_URL=http://127.0.0.1:9\n";

    // The XDG variables send config, cache and data folders into the temporary tree; starting in
    // started-here shows whether anything gets written to the working folder.
    const std::string command = "cd '" + root.filePath("started-here").toStdString() +
                                "' && XDG_CONFIG_HOME='" + root.filePath("config").toStdString() +
                                "' XDG_CACHE_HOME='" + root.filePath("cache").toStdString() +
                                "' XDG_DATA_HOME='" + root.filePath("data").toStdString() + "' '" +
                                program.toStdString() + "' config 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        output.append(buffer, n);
    // pclose returns the raw wait status; zero means a normal exit with code 0.
    ASSERT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(Lines(output).front(), "Host_URL=http://127.0.0.1:9");
    const TIniFile written((config + "/Main.INI").toStdString());
    // The login URL is derived from the Host_URL in the XDG config file and saved back to that
    // file.
    EXPECT_EQ(written.ReadString("URL", "User_Login_URL", ""), "http://127.0.0.1:9/user/login");
    namespace fs = std::filesystem;
    // The rewritten settings file carries owner read and write only.
    EXPECT_EQ(fs::status((config + "/Main.INI").toStdString()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(QDir(root.filePath("cache/quillet")).exists());
    EXPECT_TRUE(QDir(root.filePath("data/quillet/run")).exists());
    // Nothing was created in the folder the program was started from.
    EXPECT_TRUE(QDir(root.filePath("started-here")).isEmpty());
}

} // namespace

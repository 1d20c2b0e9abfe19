#include "core/LinkPolicy.h"
#include "core/OpaqueName.h"
#include "tests/support/WorkFolder.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>

using namespace quillet;
namespace fs = std::filesystem;

namespace {

TEST(JudgeLink, OnlyTheWebOpensAndAnotherShownAddressAsksFirst) {
    const struct {
        const char* target;
        const char* shown;
        TLinkVerdict verdict;
    } cases[] = {
        {"http://example.com/a", "http://example.com/a", TLinkVerdict::Open},
        {"https://example.com/a?b=1", "", TLinkVerdict::Open},
        {"HTTPS://Example.com/", "example.com/x", TLinkVerdict::Open},
        {"https://example.com/", "点这里", TLinkVerdict::Open},
        {"https://example.com/", "read more", TLinkVerdict::Open},
        {"https://evil.example/", "https://bank.example/", TLinkVerdict::Confirm},
        {"https://evil.example/", "bank.example/login", TLinkVerdict::Confirm},
        {"http://example.com/", "file:///etc/passwd", TLinkVerdict::Confirm},
        {"file:///etc/passwd", "file:///etc/passwd", TLinkVerdict::Refuse},
        {"file:///usr/share/applications/x.desktop", "", TLinkVerdict::Refuse},
        {"/home/me/run.desktop", "", TLinkVerdict::Refuse},
        {"smb://host/share", "", TLinkVerdict::Refuse},
        {"javascript:alert(1)", "http://example.com", TLinkVerdict::Refuse},
        {"ftp://example.com/x", "", TLinkVerdict::Refuse},
        {"steam://run/1", "", TLinkVerdict::Refuse},
        {"mailto:a@example.com", "", TLinkVerdict::Refuse},
        {"data:text/html,x", "", TLinkVerdict::Refuse},
        {"http:///nohost", "", TLinkVerdict::Refuse},
        {"example.com", "", TLinkVerdict::Refuse},
        {"", "", TLinkVerdict::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JudgeLink(c.target, c.shown), c.verdict) << c.target << " shown as " << c.shown;
}

class OpaqueNameTest : public ::testing::Test {
protected:
    void SetUp() override { SetInstallKeyFile((m_work.Path() / "Install.key").string()); }
    void TearDown() override { SetInstallKeyFile(std::string(DefaultInstallKeyFile)); }

    quillet::test::WorkFolder m_work{"quillet-opaque"};
};

TEST_F(OpaqueNameTest, NamesAreKeyedPerInstallStableAndPrivate) {
    const mode_t saved = ::umask(022);
    const std::string user = OpaqueName("user", "0123456789abcdef");
    ::umask(saved);
    EXPECT_EQ(user.size(), 32u);
    EXPECT_EQ(user.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(OpaqueName("user", "0123456789abcdef"), user);
    EXPECT_NE(OpaqueName("account", "0123456789abcdef"), user);
    EXPECT_NE(OpaqueName("user", "0123456789abcdee"), user);
    const fs::path key = m_work.Path() / "Install.key";
    EXPECT_EQ(fs::file_size(key), 32u);
    EXPECT_EQ(fs::status(key).permissions() & fs::perms::mask,
              fs::perms::owner_read | fs::perms::owner_write);
    // The same key read back gives the same names; another install's key gives others.
    SetInstallKeyFile(key.string());
    EXPECT_EQ(OpaqueName("user", "0123456789abcdef"), user);
    SetInstallKeyFile((m_work.Path() / "Other.key").string());
    EXPECT_NE(OpaqueName("user", "0123456789abcdef"), user);
}

} // namespace

// The outbox file (kept whole through damage, private, edits and cancels) and its sends against
// the real relay: in order, each once, refusals kept with the relay's reason.

#include "service/Outbox.h"

#include "core/Global.h"
#include "service/SignIn.h"
#include "service/User_Intf.h"
#include "tests/service/ServiceFixture.h"
#include "tests/support/TestStore.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>

namespace quillet::test {
namespace {

std::string Lines(const std::string& bytes, size_t from, size_t count) {
    std::vector<std::string> lines;
    std::istringstream in(bytes);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line + "\n");
    std::string out;
    for (size_t i = from; i < from + count && i < lines.size(); ++i)
        out += lines[i];
    return out;
}

std::vector<std::string> Texts(const TOutbox& outbox) {
    std::vector<std::string> texts;
    for (const TOutboxEntry& entry : outbox.Entries())
        texts.push_back(entry.Text);
    return texts;
}

int Mode(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 ? int(status.st_mode & 0777) : -1;
}

class OutboxFileTest : public ::testing::Test {
protected:
    void SetUp() override { m_work = std::make_unique<WorkFolder>("quillet-outbox"); }

    // An outbox of three posts on disk; its file's bytes.
    std::string ThreeQueued() {
        TOutbox outbox(m_path);
        for (const char* text : {"第一条", "second, with a\nline break", "third"})
            outbox.Add("sina:demo", {.Text = text});
        return ReadFileBytes(m_path);
    }

    std::unique_ptr<WorkFolder> m_work;
    const std::string m_path = "./Outbox/user.jsonl";
};

TEST_F(OutboxFileTest, EntriesLastAcrossReopeningWithTheirKeysAndAPrivateFile) {
    TOutbox outbox(m_path);
    const std::string given = "kept-from-the-first-try:1";
    outbox.Add("sina:demo", {.Text = "有钥匙", .IdempotencyKey = given});
    outbox.Add("twitter:alice", {.Text = "cancel me"});
    outbox.Add("sina:demo", {.Text = "edit me", .IdempotencyKey = "not a key!"});
    const std::string madeKey = outbox.Entries()[2].Key;
    EXPECT_TRUE(TOutbox::IsKey(madeKey));
    EXPECT_NE(madeKey, "not a key!");

    ASSERT_TRUE(outbox.Cancel(outbox.Entries()[1].Key));
    ASSERT_TRUE(outbox.Edit(madeKey, "edited"));
    EXPECT_FALSE(outbox.Edit("no-such-key", "x"));
    EXPECT_FALSE(outbox.Cancel("no-such-key"));

    TOutbox again(m_path);
    const TOutbox::TLoadReport report = again.Load();
    EXPECT_EQ(report.Unreadable, 0);
    EXPECT_EQ(Texts(again), (std::vector<std::string>{"有钥匙", "edited"}));
    EXPECT_EQ(again.Entries()[0].Key, given);
    EXPECT_EQ(again.Entries()[0].Account, "sina:demo");
    // A new text is a new post: the relay must not take it for the old one.
    EXPECT_NE(again.Entries()[1].Key, madeKey);
    EXPECT_TRUE(TOutbox::IsKey(again.Entries()[1].Key));
    EXPECT_EQ(Mode(m_path), 0600);
    EXPECT_EQ(Mode("./Outbox"), 0700);
    // Only the file itself: no temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator("./Outbox"),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(OutboxFileTest, ADamagedFileLosesNoReadableEntry) {
    const std::string whole = ThreeQueued();
    const std::string first = Lines(whole, 0, 1);
    const std::string second = Lines(whole, 1, 1);
    const std::string third = Lines(whole, 2, 1);
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> readable;
        int unreadable;
    };
    const std::vector<Case> cases = {
        {"cut in its last line",
         first + second + third.substr(0, third.size() / 2),
         {"第一条", "second, with a\nline break"},
         1},
        {"cut in its only line", first.substr(0, 30), {}, 1},
        {"garbage between entries", first + "\x01\xff{not json\n" + third, {"第一条", "third"}, 1},
        {"an entry with a bad key",
         first + std::string(second).replace(second.find("\"key\":\"") + 7, 1, " ") + third,
         {"第一条", "third"},
         1},
        {"an entry of an unknown network",
         first + std::string(second).replace(second.find("sina:"), 5, "myspace:"),
         {"第一条"},
         1},
        {"empty lines only", "\n\n", {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all("./Outbox");
        std::filesystem::create_directory("./Outbox");
        std::ofstream(m_path, std::ios::binary) << c.bytes;
        TOutbox outbox(m_path);
        const TOutbox::TLoadReport report = outbox.Load();
        EXPECT_EQ(Texts(outbox), c.readable);
        EXPECT_EQ(report.Unreadable, c.unreadable);
        if (c.unreadable == 0) {
            EXPECT_TRUE(report.KeptAt.empty());
            continue;
        }
        // What could not be read is still on disk, byte for byte, and private.
        ASSERT_FALSE(report.KeptAt.empty());
        EXPECT_EQ(ReadFileBytes(report.KeptAt), c.bytes);
        EXPECT_EQ(Mode(report.KeptAt), 0600);
        // The outbox goes on: a new post is written beside the readable ones.
        outbox.Add("sina:demo", {.Text = "after"});
        TOutbox again(m_path);
        EXPECT_EQ(again.Load().Unreadable, 0);
        EXPECT_EQ(Texts(again).size(), c.readable.size() + 1);
        EXPECT_EQ(ReadFileBytes(report.KeptAt), c.bytes);
    }
}

TEST_F(OutboxFileTest, APostThatCannotBeKeptSaysSoAndLeavesTheFile) {
    ThreeQueued();
    const std::string before = ReadFileBytes(m_path);
    TOutbox outbox(m_path);
    outbox.Load();
    EXPECT_THROW(outbox.Add("sina:demo", {.Text = "pic", .Pictures = {{.FilePath = "./gone.png"}}}),
                 EFileError);
    EXPECT_EQ(Texts(outbox).size(), 3u);
    EXPECT_EQ(ReadFileBytes(m_path), before);
    // A folder that cannot be made (a file has its name): the post is not taken.
    std::ofstream("./Blocked") << "a file";
    TOutbox blocked("./Blocked/user.jsonl");
    EXPECT_THROW(blocked.Add("sina:demo", {.Text = "no room"}), EFileError);
    EXPECT_TRUE(blocked.Entries().empty());
}

// Against the demo relay, signed in on sina.
class OutboxSendTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        m_user = HandleAuthorizationReply(SignInAt(*m_relay, "sina").reply, nullptr).User;
        ASSERT_TRUE(m_user);
        m_account = "sina:" + m_user->GetAccount(atSina, 0)->AccountName;
        PointCacheAt(*m_user, *m_user->GetAccount(atSina, 0));
    }

    int OnRelay(const std::string& text) const {
        const auto rows = QueryStore(
            m_relay->Store(), "SELECT count(*) FROM sandbox_statuses WHERE text = '" + text + "'");
        return std::stoi(rows.at(0).at(0));
    }

    std::unique_ptr<TUser> m_user;
    std::string m_account;
};

TEST_F(OutboxSendTest, SendsInOrderEachOnceAndKeepsARefusalWithItsReason) {
    const std::string path = TOutbox::PathFor(m_user->ID);
    TOutbox outbox(path);
    const std::string tooLong(141, 'x');
    outbox.Add(m_account, {.Text = "outbox one"});
    outbox.Add(m_account, {.Text = tooLong});
    outbox.Add(m_account, {.Text = "outbox two"});
    outbox.Add("twitter:nobody", {.Text = "no such account"});

    // Nobody answers: everything waits, nothing moves.
    const std::string relay = IntfSmartURL;
    IntfSmartURL = "http://127.0.0.1:1/intf/smart";
    EXPECT_EQ(outbox.SendNext(*m_user), TOutboxSend::Unreachable);
    EXPECT_FALSE(outbox.LastFailure().empty());
    IntfSmartURL = relay;
    EXPECT_EQ(Texts(outbox).size(), 4u);
    EXPECT_EQ(OnRelay("outbox one"), 0);

    std::vector<TOutboxStage> stages;
    outbox.StageHook = [&](TOutboxStage stage) {
        stages.push_back(stage);
        // When the reply is in hand, the file still has the entry.
        if (stage == TOutboxStage::AfterReply) {
            TOutbox onDisk(path);
            onDisk.Load();
            EXPECT_EQ(onDisk.Entries().size(), outbox.Entries().size());
        }
    };
    EXPECT_EQ(outbox.SendNext(*m_user), TOutboxSend::Sent);
    EXPECT_EQ(stages, (std::vector{TOutboxStage::BeforeRequest, TOutboxStage::AfterReply}));
    EXPECT_EQ(outbox.SendNext(*m_user), TOutboxSend::Refused);
    EXPECT_EQ(outbox.SendNext(*m_user), TOutboxSend::Sent);
    EXPECT_EQ(outbox.SendNext(*m_user), TOutboxSend::Refused);
    EXPECT_EQ(outbox.SendNext(*m_user), TOutboxSend::Idle);
    EXPECT_EQ(OnRelay("outbox one"), 1);
    EXPECT_EQ(OnRelay("outbox two"), 1);
    EXPECT_EQ(OnRelay(tooLong), 0);

    TOutbox reopened(path);
    reopened.Load();
    ASSERT_EQ(Texts(reopened), (std::vector<std::string>{tooLong, "no such account"}));
    for (const TOutboxEntry& entry : reopened.Entries()) {
        EXPECT_EQ(entry.State, TOutboxEntry::TState::Refused);
        EXPECT_FALSE(entry.Reason.empty());
    }
    EXPECT_EQ(reopened.Entries()[1].Reason, OutboxAccountGoneText);
    // A refused entry stays until it is edited: then it is sent as a new post.
    ASSERT_TRUE(reopened.Edit(reopened.Entries()[0].Key, "outbox three"));
    EXPECT_EQ(reopened.SendNext(*m_user), TOutboxSend::Sent);
    EXPECT_EQ(OnRelay("outbox three"), 1);
}

// The file lost the news that an entry was sent (a kill before it was written): the entry goes
// again under its key, the relay answers with the first reply, and nothing is posted twice.
TEST_F(OutboxSendTest, AnEntrySentAgainUnderItsKeyIsPostedOnce) {
    TOutbox outbox(TOutbox::PathFor(m_user->ID));
    const TOutboxEntry& entry = outbox.Add(m_account, {.Text = "only once"});
    const std::string key = entry.Key;
    ASSERT_EQ(outbox.SendNext(*m_user), TOutboxSend::Sent);
    // Another status since, so only the key (not the network's check of the last status)
    // can tell the relay that it has this one.
    ASSERT_EQ(PostStatus(*m_user->GetAccount(atSina, 0), {.Text = "in between"}).Result,
              TPostResult::Posted);
    outbox.Add(m_account, {.Text = "only once", .IdempotencyKey = key});
    EXPECT_EQ(outbox.SendNext(*m_user), TOutboxSend::Sent);
    EXPECT_TRUE(outbox.Entries().empty());
    EXPECT_EQ(OnRelay("only once"), 1);
}

} // namespace
} // namespace quillet::test

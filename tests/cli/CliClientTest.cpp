/*
 * End-to-end tests of the quillet-cli program, each run as a separate process in a temporary
 * folder against a demo relay the fixture starts. SetUp writes a Main.INI that points the client
 * at that relay, so every Run call reads the same settings and cache folder and sees what earlier
 * runs stored there. Tests sign in first through SignIn, which completes the browser part of the
 * sign-in and pipes the landing text to the client's standard input. They then check output, exit
 * codes, and the relay's log or store to see which requests actually reached the relay.
 */
#include "tests/support/RelayTestUtil.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestStore.h"

#include <QProcess>
#include <QTemporaryDir>
#include <fstream>
#include <gtest/gtest.h>

namespace quillet::test {
namespace {

// What one client run leaves behind: the exit code and everything written to standard output and
// standard error, each gathered as a whole.
struct CliRun {
    // Stays -1 only if the result is never filled in; Run always sets it from the finished
    // process.
    int code = -1;
    std::string out;
    std::string err;
};

// quillet-cli against a demo relay, in a folder of its own with a Main.INI pointing at it.
class CliClientTest : public ::testing::Test {
protected:
    // Runs before each test. The folder must exist because the client is started inside it and the
    // INI is written there.
    void SetUp() override {
        ASSERT_TRUE(m_dir.isValid());
        // The demo relay serves made-up networks, so nothing leaves the machine; RelayProcess
        // supplies the base URL used below.
        m_relay = std::make_unique<RelayProcess>(RelayOptions({"--demo"}));
        // Cache_Path is relative, so the client's cache lands inside the temporary folder and each
        // test starts with an empty one.
        std::ofstream(Path("Main.INI"))
            << "[URL]\nHost_URL=" << m_relay->BaseUrl() << "\n[Path]\nCache_Path=./Cache\n";
    }

    // Absolute path of a file in the test's folder, joined with a plain slash.
    std::string Path(const std::string& name) const {
        return m_dir.path().toStdString() + "/" + name;
    }

    // Starts the client in the test's folder with the given arguments and feeds input to its
    // standard input. Closing the write channel gives the client end-of-file, so a command that
    // reads a reply or PIN stops waiting once input is used up.
    CliRun Run(const QStringList& args, const std::string& input = "") const {
        QProcess process;
        process.setWorkingDirectory(m_dir.path());
        process.start(QUILLET_CLI, args);
        process.write(input.data(), static_cast<qint64>(input.size()));
        process.closeWriteChannel();
        // Allows up to sixty seconds; the exit code and output are read afterwards either way.
        process.waitForFinished(60000);
        return {process.exitCode(), process.readAllStandardOutput().toStdString(),
                process.readAllStandardError().toStdString()};
    }

    // Signs in as the browser would and hands the landing page's text to the client.
    CliRun SignIn(const std::string& network, const std::string& user = "demo") const {
        // SignInAt performs the relay's browser sign-in for the given network and user; its reply
        // is the landing text the client expects on standard input.
        const SignedIn browser = SignInAt(*m_relay, network, user);
        return Run({"signin", QString::fromStdString(network)}, browser.reply);
    }

    // Counts occurrences of needle in the relay's log. The search resumes one character past each
    // hit, so overlapping matches also count. Tests use it to tell whether a command reached the
    // relay or was answered from the client's cache.
    int Logged(const std::string& needle) const {
        const std::string log = m_relay->ReadLog();
        int n = 0;
        for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1))
            ++n;
        return n;
    }

    QTemporaryDir m_dir;
    std::unique_ptr<RelayProcess> m_relay;
};

// Walks one account through sign-in, a timeline read with caching, posting with duplicate refusal,
// notifications that are consumed once read, and the profile.
TEST_F(CliClientTest, SignInReadTimelinePostAndPoll) {
    const CliRun signin = SignIn("sina");
    ASSERT_EQ(signin.code, 0) << signin.err;
    // The client prints the relay's sina OAuth address before reading the landing text.
    EXPECT_NE(signin.out.find(m_relay->BaseUrl() + "/intf/sina/oauth"), std::string::npos);
    EXPECT_NE(signin.out.find("登录成功！"), std::string::npos) << signin.out;

    const CliRun accounts = Run({"accounts"});
    ASSERT_EQ(accounts.code, 0) << accounts.err;
    EXPECT_NE(accounts.out.find("* sina:"), std::string::npos) << accounts.out;
    EXPECT_NE(accounts.out.find("demo"), std::string::npos);

    const CliRun timeline = Run({"timeline"});
    ASSERT_EQ(timeline.code, 0) << timeline.err;
    // This character appears in the client's formatted display time, so its presence shows each
    // status got a readable time.
    EXPECT_NE(timeline.out.find("月"), std::string::npos) << "no display time";
    EXPECT_NE(timeline.out.find("comments "), std::string::npos);
    // A second timeline run must print exactly the same text as the first.
    EXPECT_EQ(Run({"timeline"}).out, timeline.out);
    EXPECT_EQ(Logged("category=public_timeline"), 1); // the second came from the cache

    // The text mixes &, = and # so that a wrong form encoding would show up as changed text in the
    // echo.
    const CliRun posted = Run({"post", "hello & welcome=1 #quillet#"});
    ASSERT_EQ(posted.code, 0) << posted.err;
    EXPECT_NE(posted.out.find("发表成功！"), std::string::npos);
    EXPECT_NE(posted.out.find("hello & welcome=1 #quillet#"), std::string::npos) << posted.out;
    const CliRun again = Run({"post", "hello & welcome=1 #quillet#"});
    // Posting the same text again exits with 1 and prints the client's duplicate-status message on
    // standard error.
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("请不要重复发表微博！"), std::string::npos) << again.err;
    // The stored home timeline lacks the new status: the next timeline asks the relay.
    const CliRun after = Run({"timeline"});
    // The count rises from 1 to 2, which shows this timeline was fetched again after the post.
    EXPECT_EQ(Logged("category=public_timeline"), 2);
    EXPECT_NE(after.out.find("hello & welcome=1 #quillet#"), std::string::npos) << after.out;

    const CliRun notify = Run({"notify"});
    ASSERT_EQ(notify.code, 0) << notify.err;
    EXPECT_NE(notify.out.find("[mention_status]"), std::string::npos) << notify.out;
    // Notifications are cleared once read, so a second run reports zero.
    EXPECT_NE(Run({"notify"}).out.find("0 notifications"), std::string::npos);

    const CliRun profile = Run({"profile"});
    ASSERT_EQ(profile.code, 0) << profile.err;
    EXPECT_NE(profile.out.find("demo  (id "), std::string::npos) << profile.out;
}

// Uses --json output to pull out IDs the relay assigned, then feeds them to the comments, friends
// and followers commands.
TEST_F(CliClientTest, CommentsFriendsAndJson) {
    ASSERT_EQ(SignIn("facebook").code, 0);
    const CliRun json = Run({"timeline", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    // rfind with position 0 only matches at the start, so this checks the JSON begins with a dict
    // node.
    EXPECT_EQ(json.out.rfind("{\"kind\":\"dict\"", 0), 0u) << json.out.substr(0, 80);
    // The --json dump wraps every entry as a key with a typed node; this prefix ends just before
    // the first string id's value.
    const std::string marker =
        "{\"key\":\"id\",\"node\":{\"kind\":\"str\",\"name\":\"id\",\"value\":\"";
    const size_t at = json.out.find(marker);
    ASSERT_NE(at, std::string::npos);
    const size_t start = at + marker.size();
    // Takes everything up to the next double quote, which is the status ID of the first entry.
    const std::string statusID = json.out.substr(start, json.out.find('"', start) - start);

    const CliRun comments = Run({"comments", QString::fromStdString(statusID)});
    ASSERT_EQ(comments.code, 0) << comments.err;
    EXPECT_NE(comments.out.find(" comments\n"), std::string::npos) << comments.out;

    const CliRun profile = Run({"profile", "--json"});
    // In the profile dump the first id node belongs to the signed-in user.
    const std::string idMarker = "\"name\":\"id\",\"value\":\"";
    const size_t idAt = profile.out.find(idMarker) + idMarker.size();
    const QString me =
        QString::fromStdString(profile.out.substr(idAt, profile.out.find('"', idAt) - idAt));
    const CliRun friends = Run({"friends", me});
    ASSERT_EQ(friends.code, 0) << friends.err;
    EXPECT_NE(friends.out.find("followers "), std::string::npos) << friends.out;
    // Followers uses the same user ID and only needs to succeed.
    EXPECT_EQ(Run({"followers", me}).code, 0);
}

// The value of the first "id" entry of a reply printed with --json.
std::string FirstId(const std::string& json) {
    const std::string marker =
        "{\"key\":\"id\",\"node\":{\"kind\":\"str\",\"name\":\"id\",\"value\":\"";
    const size_t at = json.find(marker);
    if (at == std::string::npos)
        return {};
    const size_t start = at + marker.size();
    return json.substr(start, json.find('"', start) - start);
}

// Covers writing a comment and replying to it, liking a status twice and undoing it, favouriting,
// and commands the client refuses.
TEST_F(CliClientTest, CommentReplyLikeAndFavourite) {
    ASSERT_EQ(SignIn("sina").code, 0);
    const QString status = QString::fromStdString(FirstId(Run({"timeline", "--json"}).out));
    ASSERT_FALSE(status.isEmpty());

    const CliRun commented = Run({"comment", status, "from the terminal", "--json"});
    ASSERT_EQ(commented.code, 0) << commented.err;
    // The --json reply to comment carries the new comment's ID first.
    const QString comment = QString::fromStdString(FirstId(commented.out));
    ASSERT_FALSE(comment.isEmpty());
    const CliRun replied = Run({"reply", status, comment, "an answer"});
    ASSERT_EQ(replied.code, 0) << replied.err;
    EXPECT_NE(replied.out.find("an answer"), std::string::npos) << replied.out;
    const CliRun thread = Run({"comments", status});
    EXPECT_NE(thread.out.find("from the terminal"), std::string::npos) << thread.out;
    EXPECT_NE(thread.out.find("an answer"), std::string::npos);

    const CliRun liked = Run({"like", status});
    ASSERT_EQ(liked.code, 0) << liked.err;
    EXPECT_NE(liked.out.find(" set\n"), std::string::npos) << liked.out;
    // Liking a second time prints the same state line as the first like.
    EXPECT_EQ(Run({"like", status}).out, liked.out); // twice counts once
    // --undo clears the like, so the state line changes from set to not set.
    const CliRun undone = Run({"like", status, "--undo"});
    EXPECT_NE(undone.out.find(" not set\n"), std::string::npos) << undone.out;
    EXPECT_NE(undone.out, liked.out);
    EXPECT_NE(Run({"favourite", status}).out.find(" set\n"), std::string::npos);

    // Three refusals: liking a status that does not exist, replying to a comment that does not
    // exist, and a comment of 141 characters. Each must exit with 1 and say something on standard
    // error.
    for (const QStringList& bad :
         {QStringList{"like", "999999"}, QStringList{"reply", status, "999999", "x"},
          QStringList{"comment", status, QString(141, QChar(u'字'))}}) {
        const CliRun refused = Run(bad);
        EXPECT_EQ(refused.code, 1) << bad.join(' ').toStdString();
        EXPECT_FALSE(refused.err.empty());
    }
}

// Signs two networks into one relay user, checks that an account owned by another user is refused,
// switches the current account and signs out.
TEST_F(CliClientTest, AccountsOfSeveralNetworksAndSignOut) {
    ASSERT_EQ(SignIn("sina").code, 0);
    // A second network signed in while already signed in is added to the same user, so the client
    // prints its account-added message.
    const CliRun added = SignIn("facebook", "alice");
    ASSERT_EQ(added.code, 0) << added.err << added.out;
    EXPECT_NE(added.out.find("账户添加成功！"), std::string::npos) << added.out;
    // Signing in to sina as the default user again is refused: that account already belongs to
    // another relay user, and the client exits with 1.
    const CliRun owned = SignIn("sina");
    EXPECT_EQ(owned.code, 1);
    EXPECT_NE(owned.out.find("此账号已被其他用户关联"), std::string::npos);

    const std::string list = Run({"accounts"}).out;
    const size_t at = list.find("facebook:");
    ASSERT_NE(at, std::string::npos) << list;
    // The accounts list prints each key as type:name followed by a space; this cuts out the
    // facebook one.
    const QString key = QString::fromStdString(list.substr(at, list.find(' ', at) - at));
    ASSERT_EQ(Run({"use", key}).code, 0);
    // The list marks the current account with a leading "* ".
    EXPECT_NE(Run({"accounts"}).out.find("* " + key.toStdString()), std::string::npos);
    EXPECT_NE(Run({"profile"}).out.find("alice"), std::string::npos);
    // An account key that is not in the list fails the use command.
    EXPECT_EQ(Run({"use", "facebook:nobody"}).code, 1);

    ASSERT_EQ(Run({"signout"}).code, 0);
    // Once signed out, reading the timeline fails because no session is left.
    const CliRun out = Run({"timeline"});
    EXPECT_EQ(out.code, 1);
    EXPECT_NE(out.err.find("not signed in"), std::string::npos);
}

// One line per account named with --to; a status the relay already has from one account is a
// failure of the command, the others posted all the same.
TEST_F(CliClientTest, PostToSeveralAccounts) {
    // Three accounts: two sina users and one facebook user.
    ASSERT_EQ(SignIn("sina").code, 0);
    ASSERT_EQ(SignIn("sina", "alice").code, 0);
    ASSERT_EQ(SignIn("facebook", "bob").code, 0);
    // Each listed line starts with a two-character marker ("* " or blanks); mid(2) drops it and
    // section keeps the text up to the first space.
    QStringList keys; // "type:name" of each account, as the list prints them
    for (const QString& line : QString::fromStdString(Run({"accounts"}).out).split('\n'))
        if (line.size() > 2)
            keys << line.mid(2).section(' ', 0, 0);
    ASSERT_EQ(keys.size(), 3) << Run({"accounts"}).out;
    // Posting the text once through keys[1] first makes that account the one whose copy is a
    // repeat in the three-way post.
    ASSERT_EQ(Run({"post", "--to", keys[1], "one for three"}).code, 0);

    const CliRun run =
        Run({"post", "--to", keys[0], "--to", keys[1], "--to", keys[2], "one for three"});
    // The repeat on keys[1] makes the whole command exit with 1, even though the other two
    // accounts still posted.
    EXPECT_EQ(run.code, 1) << run.out << run.err;
    const QStringList lines = QString::fromStdString(run.out).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 3) << run.out;
    EXPECT_TRUE(lines[0].startsWith(keys[0] + "  posted ")) << run.out;
    EXPECT_TRUE(lines[1].startsWith(keys[1] + "  repeated ")) << run.out;
    EXPECT_TRUE(lines[2].startsWith(keys[2] + "  posted ")) << run.out;
    // Four requests carried an idempotency key: one from the single post plus one per account in
    // the three-way post.
    EXPECT_EQ(Logged("idempotency_key="), 4);
    // Only three rows hold the text in the sandbox: the first post plus keys[0] and keys[2]; the
    // repeat on keys[1] added none.
    EXPECT_EQ(std::stol(QueryStore(m_relay->Store(), "SELECT count(*) FROM sandbox_statuses "
                                                     "WHERE text = 'one for three'")[0][0]),
              3);

    // A text too long for one of them posts nowhere; an unknown account is named.
    const CliRun tooLong = Run({"post", "--to", keys[0], "--to", keys[2], QString(141, 'x')});
    EXPECT_EQ(tooLong.code, 1);
    EXPECT_NE(tooLong.err.find("字数超出限制！ (" + keys[0].toStdString()), std::string::npos)
        << tooLong.err;
    // The count is still 4, so a text that is too long for any account is checked before any
    // request goes out.
    EXPECT_EQ(Logged("idempotency_key="), 4);
    EXPECT_NE(Run({"post", "--to", "twitter:nobody", "x"}).err.find("twitter:nobody"),
              std::string::npos);
}

// Checks that the client's own messages reach standard error: the length limit at exactly 140
// characters, the empty-text message, and the connection failure once the relay is gone.
TEST_F(CliClientTest, ErrorsPrintTheClientsMessages) {
    ASSERT_EQ(SignIn("sina").code, 0);
    // 141 copies of one CJK character is one over the limit; 140 on the next line is accepted,
    // which sets the edge at 140.
    const CliRun tooLong = Run({"post", QString(141, QChar(0x4E2D))});
    EXPECT_EQ(tooLong.code, 1);
    EXPECT_NE(tooLong.err.find("字数超出限制！"), std::string::npos) << tooLong.err;
    EXPECT_EQ(Run({"post", QString(140, QChar(0x4E2D))}).code, 0);
    EXPECT_NE(Run({"post", ""}).err.find("输入内容不能为空！"), std::string::npos);

    const std::string base = m_relay->BaseUrl();
    // After Stop the relay address refuses connections, so the next command fails at its first
    // request.
    m_relay->Stop();
    const CliRun offline = Run({"notify"});
    EXPECT_EQ(offline.code, 1);
    EXPECT_NE(offline.err.find("网络连接失败，无法连接到网址："), std::string::npos) << offline.err;
    // The failure message names the address tried; for notify that is the user query endpoint.
    EXPECT_NE(offline.err.find(base + "/user/query"), std::string::npos);
}

// What quillet-cli prints of a failed request never holds the relay user's ID, a token or a
// secret: the address is shown with their values replaced.
TEST_F(CliClientTest, FailuresPrintNoSecrets) {
    // Signing in writes the relay user's ID into Main.INI as User=.
    ASSERT_EQ(SignIn("sina").code, 0);
    std::ifstream ini(Path("Main.INI"));
    const std::string config(std::istreambuf_iterator<char>(ini), {});
    // Five is the length of "User=", so the value starts right after it and ends at the line
    // break.
    const size_t at = config.find("User=") + 5;
    const std::string id = config.substr(at, config.find('\n', at) - at);
    // A long ID makes the later "not found in the output" checks meaningful, since a short one
    // could appear by chance.
    ASSERT_GE(id.size(), 16u) << config;
    m_relay->Stop();
    const CliRun offline = Run({"accounts"});
    EXPECT_EQ(offline.code, 1);
    // The exact message: the query address is shown with the ID value replaced by an ellipsis.
    EXPECT_EQ(offline.err, "网络连接失败，无法连接到网址：\n" + m_relay->BaseUrl() +
                               "/user/query?type=xml&ID=…\n请检查网络连接！\n");
    EXPECT_EQ(offline.err.find(id), std::string::npos) << id;

    // A function call that gets nothing readable back carries the account's token and secret.
    ScriptedServer server;
    // The account query reply lists one twitter account with a token and secret that must never be
    // printed.
    server.Push({200, "<r><accounts type=\"list\"><a type=\"dict\">"
                      "<account_name type=\"str\">acc1</account_name>"
                      "<account_type type=\"str\">twitter</account_type>"
                      "<access_token type=\"str\">tok-SECRET</access_token>"
                      "<access_secret type=\"str\">sec-SECRET</access_secret>"
                      "<expire_in type=\"int\">60</expire_in></a></accounts></r>"});
    server.Push({200, "<r><id type=\"str\">acc1</id></r>"});
    // An empty body is the unreadable reply to the timeline function call, so the client reports
    // it as a failed connection.
    server.Push({200, ""});
    // Main.INI is rewritten to point at the scripted server while keeping the relay user's ID, so
    // the client goes straight to its stored session.
    std::ofstream(Path("Main.INI")) << "[URL]\nHost_URL=" << server.Url("")
                                    << "\n[Path]\nCache_Path=./Cache\n[Data]\nUser=" << id << "\n";
    const CliRun failed = Run({"timeline"});
    EXPECT_EQ(failed.code, 1);
    // The smart-call address keeps its network, category and limit but shows the token and secret
    // values as ellipses.
    EXPECT_EQ(failed.err, "网络连接失败，无法连接到网址：\n" + server.Url("/intf/smart") +
                              "?sns=twitter&access_token=…&access_secret=…"
                              "&category=public_timeline&limit=64\n请检查网络连接！\n");
    for (const std::string& secret : {id, std::string("tok-SECRET"), std::string("sec-SECRET")})
        EXPECT_EQ(failed.err.find(secret), std::string::npos) << secret;
}

// The twitter sign-in ends on a page showing a PIN instead of redirecting with a code; the user
// types the PIN into the client.
TEST_F(CliClientTest, TwitterSignInTakesThePin) {
    const std::string base = m_relay->BaseUrl();
    // The form state and its cookie must travel together, which is why one client serves all three
    // requests.
    HttpClient browser; // keeps the form's cookie, as a browser does
    const HttpResult to = browser.Get(base + "/intf/twitter/oauth");
    // The OAuth start redirects to a path on the relay itself, so it is joined to the base URL.
    const HttpResult form = browser.Get(base + to.Header("location"));
    const HttpResult page =
        browser.Post(base + "/oauth/authorize",
                     "state=" + FormState(form.body) + "&screen_name=demo&password=demo");
    const size_t at = page.body.find("<code>");
    ASSERT_NE(at, std::string::npos) << page.body;
    // Six is the length of "<code>"; the PIN is the next seven characters.
    const std::string pin = page.body.substr(at + 6, 7);
    const CliRun run = Run({"signin", "twitter"}, pin + "\n");
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("登录成功！"), std::string::npos);
    EXPECT_NE(Run({"accounts"}).out.find("* twitter:"), std::string::npos);
    // A second sign-in with the same PIN exits with 1.
    EXPECT_EQ(Run({"signin", "twitter"}, pin + "\n").code, 1); // a PIN works once
}

// "post --at" takes Beijing time and the relay keeps the post; "scheduled" lists it in UTC.
TEST_F(CliClientTest, PostAtATimeAndListTheScheduledPosts) {
    ASSERT_EQ(SignIn("sina").code, 0);
    // 08:30 Beijing time (UTC+8) is 00:30 UTC, which is the time the scheduled list must show.
    const CliRun kept = Run({"post", "--at", "2027-06-01 08:30", "夏天的早上"});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_NE(kept.out.find("定时发表成功！"), std::string::npos) << kept.out;
    const CliRun listed = Run({"scheduled"});
    EXPECT_NE(listed.out.find("2027-06-01T00:30:00Z  pending\n  夏天的早上"), std::string::npos)
        << listed.out;
    // Each refused time comes with the error text expected for it.
    const struct {
        const char* at;
        const char* error;
    } refused[] = {
        {"2027-06-31 08:30", "--at wants a Beijing time"},
        {"tomorrow", "--at wants a Beijing time"},
        {"2000-01-01 00:00", "must be at least 60 seconds ahead"},
    };
    for (const auto& c : refused) {
        const CliRun run = Run({"post", "--at", c.at, "不会发出"});
        EXPECT_EQ(run.code, 1) << c.at;
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    }
    // The listing is unchanged, so no refused post was kept.
    EXPECT_EQ(Run({"scheduled"}).out, listed.out);
}

} // namespace
} // namespace quillet::test

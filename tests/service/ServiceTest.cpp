/*
 * Runs the service layer against the relay the fixture starts: users are created on the relay,
 * accounts are added from sign-in replies, read back by ID, deleted and looked up by owner, and
 * API calls run through an account's call object. Most tests sign in with SignInAt on m_relay and
 * pass the reply to a TUser or to HandleAuthorizationReply. They then check both the object in
 * memory and a fresh TUser loaded from the same ID, which shows what the relay itself kept. Some
 * tests point the global AccountQueryURL at a ScriptedServer to choose the exact answer and count
 * the requests. Others read the relay's log to count creations or to see how credentials were
 * sent.
 */
#include "ServiceFixture.h"
#include "data/XMLObj.h"
#include "net/web_connect.h"
#include "service/Data_Intf.h"
#include "service/RelayApi.h"
#include "service/SignIn.h"
#include "tests/support/ScriptedServer.h"

#include <filesystem>
#include <set>
#include <sstream>

namespace quillet::test {
namespace {

TEST_F(ServiceTest, ANewUserHasNoAccounts) {
    std::unique_ptr<TUser> user = CreateNewUser();
    // Streaming the ID into the failure message shows the actual value when its length is not 32.
    EXPECT_EQ(user->ID.size(), 32u) << user->ID;
    EXPECT_EQ(user->TotalAccountCount(), 0);
    EXPECT_EQ(user->FirstAccount(), nullptr);
    EXPECT_EQ(user->GetAccount(atSina, 0), nullptr);
}

TEST_F(ServiceTest, AccountsAddedAreLoadedBackWithTheirProfiles) {
    // Only the twitter sign-in is given a screen name, so the two reloaded accounts can be told
    // apart by their profiles.
    const SignedIn sina = SignInAt(*m_relay, "sina");
    const SignedIn twitter = SignInAt(*m_relay, "twitter", "alice");
    std::unique_ptr<TUser> user = CreateNewUser();
    ASSERT_TRUE(user->AddAccountFromReply(sina.reply));
    ASSERT_TRUE(user->AddAccountFromReply(twitter.reply));
    EXPECT_EQ(user->TotalAccountCount(), 2);
    // The account made in memory from the sign-in values has no profile yet. Only the TUser
    // reloaded below carries ScreenName, FollowCount and the image URL, so those checks prove what
    // the relay stored and returned.
    EXPECT_EQ(user->GetAccount(atSina, 0)->AccountInfo.ScreenName, ""); // added from values

    // Building a TUser from an ID loads it from the relay, and throws EConnectError when no relay
    // answers (see the last test).
    TUser loaded(user->ID);
    ASSERT_EQ(loaded.AccountCount(atSina), 1);
    ASSERT_EQ(loaded.AccountCount(atTwitter), 1);
    const TAccount& s = *loaded.GetAccount(atSina, 0);
    EXPECT_EQ(s.AccountName, sina.name);
    EXPECT_EQ(s.AccessToken, sina.token);
    // The sina sign-in gives no secret while the twitter one does, so the two checks of
    // AccessSecret cover both kinds.
    EXPECT_EQ(s.AccessSecret, "");
    EXPECT_EQ(s.AccountInfo.Id, sina.name);
    EXPECT_EQ(s.AccountInfo.ScreenName, "demo");
    EXPECT_GT(s.AccountInfo.FollowCount, 0);
    EXPECT_NE(s.AccountInfo.ProfileImage.SmallURL, "");
    const TAccount& t = *loaded.GetAccount(atTwitter, 0);
    EXPECT_EQ(t.AccessSecret, twitter.secret);
    EXPECT_FALSE(t.AccessSecret.empty());
    EXPECT_EQ(t.AccountInfo.ScreenName, "alice");
    // Sina comes first; names are found whatever their letter case.
    EXPECT_EQ(loaded.FirstAccount(), &s);
    // The lookup by name must return the very object found by index, not a copy.
    EXPECT_EQ(loaded.GetAccount(atTwitter, t.AccountName), &t);
}

TEST_F(ServiceTest, RefusedAddsAndDeletesChangeNothing) {
    std::unique_ptr<TUser> user = CreateNewUser();
    const SignedIn sina = SignInAt(*m_relay, "sina");
    // A token the relay did not issue for this name is refused, and the user still has no
    // accounts.
    EXPECT_FALSE(user->AddAccount("forged-token", "", sina.name, atSina, 3600));
    EXPECT_EQ(user->TotalAccountCount(), 0);
    EXPECT_FALSE(user->DeleteAccount(atSina, "nobody"));
    // A name with query characters is sent as one value, not as extra parameters.
    EXPECT_FALSE(user->AddAccount(sina.token, "", sina.name + "&ID=x", atSina, 3600));
    EXPECT_EQ(user->TotalAccountCount(), 0);
}

// A deleted account stays usable until its user goes; what was kept of it on disk goes at once,
// what is kept of the others stays.
TEST_F(ServiceTest, DeletedAccountStaysUsableUntilTheUserGoes) {
    std::unique_ptr<TUser> user = CreateNewUser();
    ASSERT_TRUE(user->AddAccountFromReply(SignInAt(*m_relay, "facebook").reply));
    ASSERT_TRUE(user->AddAccountFromReply(SignInAt(*m_relay, "sina").reply));
    TAccount* current = user->GetAccount(atFacebook, 0);
    TAccount* other = user->GetAccount(atSina, 0);
    const std::string name = current->AccountName;
    // The order matters: other first and current last, so the cache is left pointing at the
    // account about to be deleted. The test then shows its pictures directory and timeline go
    // while the other account's kept timeline stays.
    for (TAccount* account : {other, current}) { // the cache is left at the deleted one's
        PointCacheAt(*user, *account);
        ASSERT_TRUE(HomeTimeline(*account).Reply);
    }
    // A precondition: without it, the false below would not prove that the delete removed the kept
    // timeline.
    ASSERT_TRUE(Cache().KeptHomeTimeline(user->ID, atFacebook, name));
    ASSERT_TRUE(user->DeleteAccount(*current));
    EXPECT_EQ(user->AccountCount(atFacebook), 0);
    // The pointer is still valid after DeleteAccount: the TUser keeps the deleted object until the
    // TUser itself is destroyed.
    EXPECT_EQ(current->AccountName, name); // still alive
    // A freshly loaded user shows the relay dropped the account too, not just the object in
    // memory.
    EXPECT_EQ(TUser(user->ID).AccountCount(atFacebook), 0);
    EXPECT_FALSE(Cache().KeptHomeTimeline(user->ID, atFacebook, name));
    EXPECT_FALSE(std::filesystem::exists(Cache().PicturesDir()));
    EXPECT_TRUE(Cache().KeptHomeTimeline(user->ID, atSina, other->AccountName));
}

TEST_F(ServiceTest, OwnerIsRevealedOnlyWithTheAccountsToken) {
    std::unique_ptr<TUser> user = CreateNewUser();
    const SignedIn sina = SignInAt(*m_relay, "sina");
    // The lookup returns empty before the account is added, with a wrong token and under another
    // network; it names the user only for the matching name, token and network.
    EXPECT_EQ(LookupAccountOwner("sina", sina.name, sina.token), "");
    ASSERT_TRUE(user->AddAccountFromReply(sina.reply));
    EXPECT_EQ(LookupAccountOwner("sina", sina.name, sina.token), user->ID);
    EXPECT_EQ(LookupAccountOwner("sina", sina.name, "guess"), "");
    EXPECT_EQ(LookupAccountOwner("twitter", sina.name, sina.token), "");
}

// Only the relay's "None" says that nobody owns an account; any other answer that names nobody
// is a failure.
TEST_F(ServiceTest, OwnerLookupReadsOnlyNoneAsNobody) {
    const std::string errorReply =
        "<r><_error type=\"str\">missing parameter</_error><_error_code type=\"int\">-1"
        "</_error_code></r>";
    // Each case gives the body the server answers, the owner expected (nullptr when an
    // EConnectError is expected) and how many requests the server must see.
    const struct {
        const char* name;
        std::string body;
        const char* owner; // nullptr: EConnectError
        int requests;
    } cases[] = {
        {"none", "<r><ID type=\"str\">None</ID></r>", "", 1},
        {"owner", "<r><ID type=\"str\">0a1b</ID></r>", "0a1b", 1},
        {"error reply", errorReply, nullptr, 1},
        {"error reply with an ID",
         "<r><ID type=\"str\">None</ID><_error type=\"str\">x</_error></r>", nullptr, 1},
        {"no ID", "<r/>", nullptr, 1},
        {"nothing readable", "", nullptr, 1},
        {"busy until the retries end",
         "<r><_error type=\"str\">busy</_error><_error_code type=\"int\">1</_error_code></r>",
         nullptr, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, so RequestCount counts this case's requests only.
        ScriptedServer server;
        server.Push({200, c.body});
        // LookupAccountOwner reads this global, so the lookup goes to the scripted server instead
        // of the relay.
        AccountQueryURL = server.Url("/account/query");
        if (c.owner) {
            EXPECT_EQ(LookupAccountOwner("sina", "bob", "tok"), c.owner);
        } else {
            EXPECT_THROW(LookupAccountOwner("sina", "bob", "tok"), EConnectError);
        }
        // The busy answer with error code 1 expects four requests, while the code -1 answer
        // expects one, so the lookup repeats only on the busy answer.
        EXPECT_EQ(server.RequestCount(), c.requests);
    }
}

// A failed owner lookup fails the sign-in before any relay user is made: none is left behind
// without its account.
TEST_F(ServiceTest, AFailedOwnerLookupCreatesNoRelayUser) {
    const auto creates = [this] {
        // Counts each "method=create" in the relay's log, taken here as one relay user creation
        // each. The search starts again one character past the last match.
        const std::string log = m_relay->ReadLog();
        int n = 0;
        for (size_t at = log.find("method=create"); at != std::string::npos;
             at = log.find("method=create", at + 1))
            ++n;
        return n;
    };
    ASSERT_EQ(creates(), 0);
    // The relay refuses the lookup of a name longer than it takes.
    const std::string tooLong = "<r><account_name type=\"str\">" + std::string(40001, 'n') +
                                "</account_name><account_type type=\"str\">sina</account_type>"
                                "<access_token type=\"str\">tok</access_token>"
                                "<expire_in type=\"int\">60</expire_in></r>";
    // The throw comes while creates stays at 0, so the failed owner lookup ended the sign-in
    // before any user was made.
    EXPECT_THROW(HandleAuthorizationReply(tooLong, nullptr), EConnectError);
    EXPECT_EQ(creates(), 0);

    // An error reply from a relay that answers it for any reason.
    ScriptedServer server;
    // Only the owner lookup goes to the scripted server; the sign-in below still comes from
    // m_relay.
    server.Push({200, "<r><_error type=\"str\">unavailable</_error></r>"});
    AccountQueryURL = server.Url("/account/query");
    const SignedIn sina = SignInAt(*m_relay, "sina");
    EXPECT_THROW(HandleAuthorizationReply(sina.reply, nullptr), EConnectError);
    EXPECT_EQ(creates(), 0);
    // One request: this error reply, which has no error code, is not asked again.
    EXPECT_EQ(server.RequestCount(), 1);

    // An unknown network is refused before anything is asked.
    EXPECT_EQ(HandleAuthorizationReply("<r><account_name type=\"str\">x</account_name>"
                                       "<account_type type=\"str\">myspace</account_type>"
                                       "<access_token type=\"str\">t</access_token></r>",
                                       nullptr)
                  .Outcome,
              TSignInOutcome::soRefused);
    // Still one request: the unknown network was refused without a lookup.
    EXPECT_EQ(server.RequestCount(), 1);
    EXPECT_EQ(creates(), 0);
    // Proves the counter does see a creation, so the zeros above mean something.
    CreateNewUser(); // the count above would see one
    EXPECT_EQ(creates(), 1);
}

TEST_F(ServiceTest, SigningInAgainUpdatesTheToken) {
    std::unique_ptr<TUser> user = CreateNewUser();
    ASSERT_TRUE(user->AddAccountFromReply(SignInAt(*m_relay, "twitter").reply));
    const SignedIn again = SignInAt(*m_relay, "twitter");
    // A second sign-in to an account that is already owned, with nobody signed in, finds its user
    // and stores the new token and secret.
    TSignInResult result = HandleAuthorizationReply(again.reply, nullptr);
    ASSERT_EQ(result.Outcome, TSignInOutcome::soExistingUser);
    EXPECT_EQ(result.User->ID, user->ID);
    EXPECT_EQ(result.User->GetAccount(atTwitter, 0)->AccessToken, again.token);
    EXPECT_EQ(result.User->GetAccount(atTwitter, 0)->AccessSecret, again.secret);
}

// Query strings end up in every proxy's access log: whatever carries a token, a secret or the
// relay user ID is posted as a form, and the relay answers it as it answers the query form.
TEST_F(ServiceTest, CredentialsAreAlwaysPostedNeverPutInTheAddress) {
    std::unique_ptr<TUser> user = CreateNewUser();
    ASSERT_TRUE(user->AddAccountFromReply(SignInAt(*m_relay, "twitter").reply));
    ASSERT_TRUE(user->AddAccountFromReply(SignInAt(*m_relay, "sina").reply));
    const SignedIn again = SignInAt(*m_relay, "twitter");
    const TSignInResult result = HandleAuthorizationReply(again.reply, nullptr);
    ASSERT_EQ(result.Outcome, TSignInOutcome::soExistingUser);
    EXPECT_EQ(result.User->GetAccount(atTwitter, 0)->AccessSecret, again.secret);
    TAccount& sina = *result.User->GetAccount(atSina, 0);
    PointCacheAt(*result.User, sina);
    const auto timeline = HomeTimeline(sina).Reply;
    ASSERT_NE(ListAt(timeline.get(), "result"), nullptr);
    EXPECT_TRUE(result.User->DeleteAccount(atSina, sina.AccountName));
    EXPECT_EQ(TUser(user->ID).TotalAccountCount(), 1);

    // Each log line is read as whitespace-separated time, remote address, method and target.
    std::istringstream log(m_relay->ReadLog());
    std::set<std::string> posted;
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string time, remote, method, target;
        fields >> time >> remote >> method >> target;
        // A line counts as carrying credentials when its logged target holds one of these names.
        const bool secret = target.find("ID=") != std::string::npos ||
                            target.find("access_token=") != std::string::npos ||
                            target.find("access_secret=") != std::string::npos;
        if (!secret)
            continue;
        EXPECT_EQ(method, "POST") << line;
        // Strips any query string, so the set holds each distinct path that carried credentials.
        posted.insert(target.substr(0, target.find('?')));
    }
    // An exact match: every listed path must have carried credentials in the steps above, and no
    // other path may have.
    EXPECT_EQ(posted, (std::set<std::string>{"/user/query", "/user/operate", "/account/query",
                                             "/user/modifyaccount", "/intf/smart"}));
}

TEST_F(ServiceTest, SignInDecisions) {
    // With no current user and an account nobody owns, the sign-in makes a new user that holds the
    // account.
    TSignInResult first = HandleAuthorizationReply(SignInAt(*m_relay, "sina").reply, nullptr);
    ASSERT_EQ(first.Outcome, TSignInOutcome::soNewUser);
    TUser& user = *first.User;
    EXPECT_EQ(user.AccountCount(atSina), 1);

    const std::string other = SignInAt(*m_relay, "facebook", "bob").reply;
    // With a user signed in and an unowned account, the account is added to that user.
    EXPECT_EQ(HandleAuthorizationReply(other, &user).Outcome, TSignInOutcome::soAccountAdded);
    EXPECT_EQ(user.AccountCount(atFacebook), 1);

    // Owned, by this user or another, while someone is signed in: nothing changes.
    EXPECT_EQ(HandleAuthorizationReply(SignInAt(*m_relay, "sina").reply, &user).Outcome,
              TSignInOutcome::soOwned);
    // A reply carrying only an _error, or text that does not parse, is refused rather than thrown.
    EXPECT_EQ(
        HandleAuthorizationReply("<r><_error type=\"str\">denied</_error></r>", nullptr).Outcome,
        TSignInOutcome::soRefused);
    EXPECT_EQ(HandleAuthorizationReply("not a reply", nullptr).Outcome, TSignInOutcome::soRefused);
}

TEST_F(ServiceTest, TimelinesComeFromTheCacheForFiveMinutes) {
    std::unique_ptr<TUser> user = CreateNewUser();
    ASSERT_TRUE(user->AddAccountFromReply(SignInAt(*m_relay, "sina").reply));
    TAccount& account = *user->GetAccount(atSina, 0);
    PointCacheAt(*user, account);

    std::unique_ptr<TNodeDict> home = HomeTimeline(account).Reply;
    const auto* result = dynamic_cast<TNodeList*>(home->GetByKey("result"));
    ASSERT_NE(result, nullptr);
    // 64 is the number of statuses the relay's home timeline answers here.
    EXPECT_EQ(result->Count(), 64);
    std::unique_ptr<TNodeDict> again = HomeTimeline(account).Reply;
    EXPECT_EQ(Logged("public_timeline"), 1);
    EXPECT_EQ(again->XmlText(), home->XmlText());

    // GetByIndex counts from 1, as the loop below also does.
    const std::string author = result->GetByIndex(1)->GetByKey("user")->GetByKey("id")->AsText();
    std::unique_ptr<TNodeDict> timeline = UserTimeline(account, author).Reply;
    const auto* statuses = dynamic_cast<TNodeList*>(timeline->GetByKey("result"));
    ASSERT_NE(statuses, nullptr);
    EXPECT_GT(statuses->Count(), 0);
    EXPECT_LE(statuses->Count(), 10);
    for (int i = 1; i <= statuses->Count(); ++i)
        EXPECT_EQ(statuses->GetByIndex(i)->GetByKey("user")->GetByKey("id")->AsText(), author);
    // Asked again for the same author, the relay still sees only one timeline request.
    UserTimeline(account, author);
    EXPECT_EQ(Logged("timeline"), 1);
}

// Every function of the relay's table through an account's call object.
TEST_F(ServiceTest, EveryFunctionAnswersThroughTheCallObject) {
    std::unique_ptr<TUser> user = CreateNewUser();
    ASSERT_TRUE(user->AddAccountFromReply(SignInAt(*m_relay, "sina").reply));
    TAccount& account = *user->GetAccount(atSina, 0);
    TAPICall& call = *account.APICall;

    // The text holds &, =, #, %, CJK text, brackets and CRLF to test how it is encoded. The relay
    // sends it back with the CRLF turned into LF.
    const std::string text = "a&b=c #话题# 100% [微笑]\r\nline two";
    call.SetCategory("update_status");
    call.AddParam("status", text);
    std::unique_ptr<TNodeDict> posted = call.Execute();
    ASSERT_FALSE(posted->ContainsKey("_error")) << posted->XmlText();
    EXPECT_EQ(posted->GetByKey("text")->GetByKey("text")->AsText(),
              "a&b=c #话题# 100% [微笑]\nline two");
    const std::string statusID = posted->GetByKey("id")->AsText();

    call.SetCategory("update_status");
    call.AddParam("status", text);
    // Posting the same text again is answered with error code 4 instead of a new status.
    EXPECT_EQ(call.Execute()->GetByKey("_error_code")->AsInteger(), 4);

    call.SetCategory("comment");
    // The call object is reused: each SetCategory and AddParam pair describes the next Execute
    // only.
    call.AddParam("ID", statusID);
    std::unique_ptr<TNodeDict> thread = call.Execute();
    EXPECT_EQ(thread->GetByKey("id")->AsText(), statusID);
    EXPECT_NE(dynamic_cast<TNodeList*>(thread->GetByKey("comments")), nullptr);

    for (const char* category : {"friends", "followers"}) {
        call.SetCategory(category);
        call.AddParam("ID", account.AccountName);
        std::unique_ptr<TNodeDict> users = call.Execute();
        const auto* list = dynamic_cast<TNodeList*>(users->GetByKey("result"));
        ASSERT_NE(list, nullptr) << category;
        EXPECT_GT(list->Count(), 0) << category;
        EXPECT_NE(list->GetByIndex(1)->GetByKey("screen_name"), nullptr) << category;
    }

    // The first notify returns a count above zero and as many notifies; the second returns 0, so
    // one read consumes them.
    call.SetCategory("notify");
    std::unique_ptr<TNodeDict> notify = call.Execute();
    const int64_t count = notify->GetByKey("counts")->GetByKey("count")->AsInteger();
    EXPECT_GT(count, 0);
    EXPECT_EQ(dynamic_cast<TNodeList*>(notify->GetByKey("notifies"))->Count(), count);
    call.SetCategory("notify");
    EXPECT_EQ(call.Execute()->GetByKey("counts")->GetByKey("count")->AsInteger(), 0);
    // After Execute only the account's fixed sns and access_token parameters remain; the per-call
    // ones are gone.
    EXPECT_EQ(call.ParamNames, (std::vector<std::string>{"sns", "access_token"}));
}

TEST_F(ServiceTest, ExpiredTokensRaiseAndLeaveNoParameters) {
    // A relay whose tokens live one second. Main.INI must point at it before LoadConfig, and
    // BuildUserURLs must run after, so that calls reach this relay.
    m_relay = std::make_unique<RelayProcess>(RelayOptions({"--demo", "--token-lifetime", "1"}));
    std::ofstream("Main.INI") << "[URL]\nHost_URL=" << m_relay->BaseUrl() << "\n";
    LoadConfig();
    BuildUserURLs();
    const SignedIn sina = SignInAt(*m_relay, "sina");
    // Built from the token alone, with an empty secret, without a TUser.
    TAPICall call(sina.token, "");
    call.SetSNS("sina");
    // 2.1 seconds puts the one-second token safely past its lifetime.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    call.SetCategory("user");
    call.AddParam("ID", sina.name);
    EXPECT_THROW(call.Execute(), EAccountExpiredError);
    // The per-call parameters are cleared even when Execute throws.
    EXPECT_EQ(call.ParamNames, (std::vector<std::string>{"sns", "access_token"}));
}

TEST_F(ServiceTest, NoRelayMeansConnectErrors) {
    // With the relay stopped, creating, loading and looking up all throw EConnectError.
    m_relay->Stop();
    EXPECT_THROW(CreateNewUser(), EConnectError);
    EXPECT_THROW(TUser("someone"), EConnectError);
    EXPECT_THROW(LookupAccountOwner("sina", "x", "y"), EConnectError);
}

} // namespace
} // namespace quillet::test

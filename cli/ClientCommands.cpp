/*
 * Carries out the network commands of the command-line client. Most Run functions read their own
 * arguments, open the remembered session, ask the relay through a service call and print the
 * answer as text or, with --json, as the reply tree in JSON. ReadOptions strips --json before a
 * command checks its word count, and post also strips --at, then --to pairs, before counting. A
 * refused answer becomes ECliError through CheckRefusal before anything is printed, and commands
 * that send text measure it against the account type's limit first. Sign-in reads what the browser
 * gave from the input stream and hands it to the sign-in service, which decides whether a user is
 * created, found or extended.
 */
#include "cli/ClientCommands.h"

#include "cli/Session.h"
#include "cli/TreeFormat.h"
#include "core/Global.h"
#include "core/StatusLength.h"
#include "data/XMLObj.h"
#include "net/web_connect.h"
#include "platform/Uri.h"
#include "service/RelayApi.h"
#include "service/SignIn.h"

#include <QUuid>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <optional>

namespace quillet {

namespace {

// Messages shown to the person for a text too long, an empty text, a repeated status, a posted one
// and a scheduled one; each is used either as an ECliError text or as a line of output.
constexpr std::string_view TooLongText = "字数超出限制！";
constexpr std::string_view EmptyStatusText = "输入内容不能为空！";
constexpr std::string_view RepeatedStatusText = "请不要重复发表微博！";
constexpr std::string_view PostedText = "发表成功！";
constexpr std::string_view ScheduledText = "定时发表成功！";

// A command's own arguments with "--json" taken out.
struct TOptions {
    // The arguments that are not "--json", in the order given; commands count these to check their
    // usage.
    std::vector<std::string> words;
    bool json = false;
};

// Every "--json" anywhere in args sets json, so its place among the words never matters; e.g.
// {"--json","12"} gives words {"12"} and json true.
TOptions ReadOptions(const TArgs& args) {
    TOptions options;
    for (const std::string& arg : args) {
        if (arg == "--json")
            options.json = true;
        else
            options.words.push_back(arg);
    }
    return options;
}

// The items 1 to Count of a list under key, as a reply holds them.
std::vector<const TNode*> Items(const TNode* node, std::string_view key) {
    std::vector<const TNode*> items;
    // The list is indexed from 1 to Count, so the loop starts at 1; when ListAt finds no list the
    // result is empty and the commands print nothing for it.
    if (const TNodeList* list = ListAt(node, key))
        for (int i = 1; i <= list->Count(); ++i)
            items.push_back(list->GetByIndex(i));
    return items;
}

// A time that FormatServiceTime cannot read throws Exception, which is caught here so the status
// is still printed, only without its time.
std::string DisplayTime(const std::string& serviceTime) {
    try {
        return FormatServiceTime(serviceTime);
    } catch (const Exception&) {
        return std::string(); // an unreadable time is left out, not the status
    }
}

// Prints author and time, then the text, the picture, the reposted status and last the id and
// counts; indent is put before every line so comments and reposts nest under their parent.
void PrintStatus(const TNode* status, std::ostream& out, const std::string& indent = "") {
    const TNode* user = DictAt(status, "user");
    out << indent << TextAt(user, "screen_name");
    if (const std::string time = DisplayTime(TextAt(status, "time")); !time.empty())
        out << "  " << time;
    if (const std::string app = TextAt(status, "application"); !app.empty())
        out << "  来自 " << app;
    out << "\n" << indent << TextAt(DictAt(status, "text"), "text") << "\n";
    if (const std::string picture = TextAt(DictAt(status, "image"), "large_url"); !picture.empty())
        out << indent << "  picture: " << picture << "\n";
    // A repost prints itself through this same function with four more spaces, so a repost of a
    // repost nests once more.
    if (const TNode* repost = DictAt(status, "retweet")) {
        out << indent << "  reposted:\n";
        PrintStatus(repost, out, indent + "    ");
    }
    out << indent << "  id " << TextAt(status, "id") << "  comments "
        << IntegerAt(status, "comment_count") << "  reposts " << IntegerAt(status, "retweet_count")
        << "  likes " << IntegerAt(status, "good_count") << "  favorites "
        << IntegerAt(status, "favor_count") << "\n";
}

// Prints name and id, "verified" when that integer is nonzero, the follow counts, and then only
// the text fields that are not empty, each labelled with its own key.
void PrintUser(const TNode* user, std::ostream& out) {
    out << TextAt(user, "screen_name") << "  (id " << TextAt(user, "id") << ")";
    if (IntegerAt(user, "verified") != 0)
        out << "  verified";
    out << "\n  follows " << IntegerAt(user, "follow_count") << "  followers "
        << IntegerAt(user, "follower_count") << "\n";
    for (const char* key : {"description", "gender", "location", "website"})
        if (const std::string value = TextAt(user, key); !value.empty())
            out << "  " << key << ": " << value << "\n";
}

// A reply the relay refused ("_error"): its text as a failure of the command.
// The reply of an answer the relay did not refuse.
const std::unique_ptr<TNodeDict>& CheckRefusal(const TRelayAnswer& answer) {
    // A refusal becomes ECliError carrying the relay's reason, so no command prints a refused
    // reply; otherwise the reply is returned by reference and stays owned by answer, which must
    // outlive its use.
    if (answer.Refused)
        throw ECliError("the relay refused: " + answer.Refusal);
    return answer.Reply;
}

// Writes the whole reply only when json is set; callers pass true and return its 0 as the exit
// code, skipping their text output.
int PrintReply(const TNodeDict& reply, bool json, std::ostream& out) {
    if (json) {
        PrintTreeJson(reply, out);
        out << "\n";
    }
    return 0;
}

std::string ReadAll(std::istream& in) {
    // Reads until the end of the stream, which is why the sign-in prompt asks the person to end
    // with Ctrl-D.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Trimmed(std::string text) {
    // The cast to unsigned char keeps isspace defined for bytes above 0x7F, such as those of UTF-8
    // text.
    const auto blank = [](unsigned char c) { return std::isspace(c); };
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), blank));
    // Trailing blanks are found through reverse iterators; base() turns the last non-blank into
    // the position just after it, where the erased tail starts.
    text.erase(std::find_if_not(text.rbegin(), text.rend(), blank).base(), text.end());
    return text;
}

// What the person brings back from the browser: the text of the page the sign-in landed on,
// the address of that page, or the code in that address. The reply in each case.
std::string LandingReply(const std::string& brought) {
    // Text starting with '<' is taken as the landing page itself and handed on unchanged as the
    // reply.
    const std::string text = Trimmed(brought);
    if (text.starts_with("<"))
        return text;
    // Without "code=" the whole text is taken as the code; e.g. "...?code=ab12&state=x" gives
    // "ab12&state=x", and the cut at '&' or '#' below leaves "ab12".
    const size_t at = text.find("code=");
    std::string code = at == std::string::npos ? text : text.substr(at + 5);
    code = code.substr(0, code.find_first_of("&#"));
    // Only a non-empty run of letters and digits is accepted, so it goes into the query unencoded;
    // anything else, including an empty code, throws ECliError.
    const bool plain = !code.empty() && std::all_of(code.begin(), code.end(), [](unsigned char c) {
        return std::isalnum(c);
    });
    if (!plain)
        throw ECliError("paste the page you landed on, its address or the code in it");
    // The code is exchanged at the relay's login URL, and that answer is the reply handed to the
    // sign-in.
    return RequestText(UserLoginURL + "?code=" + code);
}

// Prints where to sign in and reads what the person brings back: for every type but atTwitter all
// input up to end of file, for atTwitter one line holding the PIN.
std::string AuthorizationReply(TAccount_Type type, std::istream& in, std::ostream& out) {
    out << "Sign in at: " << IntfURLOf(type) << "/oauth\n";
    if (type != atTwitter) {
        out << "Then paste the address or the text of the page you land on (end with Ctrl-D):"
            << std::endl;
        return LandingReply(ReadAll(in));
    }
    out << "Then type the PIN the page shows:" << std::endl;
    std::string pin;
    std::getline(in, pin);
    // The PIN is trimmed and percent-encoded before it goes into the callback query.
    return RequestText(IntfTwitterURL + "/callback?pincode=" + PercentEncode(Trimmed(pin)));
}

// Remembers the user with its first account as current; a user with no account is remembered with
// an empty account key.
void RememberSignedIn(const TUser& user) {
    const TAccount* first = user.FirstAccount();
    RememberSession(user.ID, first ? AccountKey(*first) : std::string());
}

} // namespace

// Exactly one argument naming a known account type is accepted; AccountTypeOf gives nullopt for
// any other name, and that becomes the usage error.
int RunSignIn(const TArgs& args, std::istream& in, std::ostream& out) {
    const std::optional<TAccount_Type> type =
        args.size() == 1 ? AccountTypeOf(args[0]) : std::nullopt;
    if (!type)
        throw ECliError("usage: quillet-cli signin sina|twitter|facebook|bluesky");
    const std::string reply = AuthorizationReply(*type, in, out);
    std::unique_ptr<TUser> signedIn;
    // A user already remembered is loaded and passed on, so the sign-in can link the new account
    // to it; with nobody signed in the pointer stays null.
    if (const std::string id = LoadUser(); !id.empty())
        signedIn = std::make_unique<TUser>(id);
    const TSignInResult result = HandleAuthorizationReply(reply, signedIn.get());
    switch (result.Outcome) {
    case TSignInOutcome::soNewUser:
    case TSignInOutcome::soExistingUser:
        // A new or found user becomes the remembered one with its first account current; an added
        // account leaves the remembered current account as it was.
        RememberSignedIn(*result.User);
        out << SignInSuccessText << "\n";
        return 0;
    case TSignInOutcome::soAccountAdded:
        out << AccountAddedText << "\n";
        return 0;
    // An account that belongs to another user is reported with exit code 1 rather than an
    // exception.
    case TSignInOutcome::soOwned:
        out << AccountOwnedText << "\n";
        return 1;
    case TSignInOutcome::soRefused:
        break;
    }
    // Reached for soRefused and for any outcome the switch does not return on.
    throw ECliError("the sign-in was refused");
}

int RunAccounts(const TArgs&, std::ostream& out) {
    const TCliSession session = TCliSession::Open();
    for (TAccount_Type type : AccountTypes) {
        // Accounts are listed type by type in the order of AccountTypes; the current one is marked
        // "* " when GetAccount returns the same address as the session's account.
        for (int i = 0; i < session.User().AccountCount(type); ++i) {
            const TAccount* account = session.User().GetAccount(type, i);
            out << (account == &session.Account() ? "* " : "  ") << AccountKey(*account) << "  "
                << account->AccountInfo.ScreenName << "\n";
        }
    }
    return 0;
}

int RunUse(const TArgs& args, std::ostream& out) {
    if (args.size() != 1)
        throw ECliError("usage: quillet-cli use TYPE:NAME");
    TCliSession session = TCliSession::Open();
    // Without a colon the type is nullopt, so the name after colon+1 is only taken when a colon
    // was found.
    const size_t colon = args[0].find(':');
    const std::optional<TAccount_Type> type =
        colon == std::string::npos ? std::nullopt : AccountTypeOf(args[0].substr(0, colon));
    TAccount* account =
        type ? session.User().GetAccount(*type, args[0].substr(colon + 1)) : nullptr;
    if (!account)
        throw ECliError("no such account: " + args[0] + " (see 'quillet-cli accounts')");
    // Use also writes the choice to the ini file, so the next command opens with this account.
    session.Use(*account);
    out << "current account: " << AccountKey(*account) << "\n";
    return 0;
}

int RunTimeline(const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    std::string userID;
    // Only the exact words "--user ID" are accepted, --json having been taken out wherever it
    // stood; no words means the home timeline of the current account.
    if (options.words.size() == 2 && options.words[0] == "--user")
        userID = options.words[1];
    else if (!options.words.empty())
        throw ECliError("usage: quillet-cli timeline [--user ID] [--json]");
    const TCliSession session = TCliSession::Open();
    const TRelayAnswer answer =
        userID.empty() ? HomeTimeline(session.Account()) : UserTimeline(session.Account(), userID);
    const std::unique_ptr<TNodeDict>& reply = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*reply, true, out);
    // Each item of the "result" list is printed as a status followed by a blank line.
    for (const TNode* status : Items(reply.get(), "result")) {
        PrintStatus(status, out);
        out << "\n";
    }
    return 0;
}

namespace {

// The accounts named by "--to TYPE:NAME", in the order given; the words left are the rest.
std::vector<TAccount*> TargetAccounts(TUser& user, TOptions& options) {
    // Collects the account of every "--to KEY" pair and keeps the other words in order; a second
    // "--to" for the same account is dropped by the pointer search, so each account is posted to
    // once.
    std::vector<TAccount*> targets;
    std::vector<std::string> rest;
    for (size_t i = 0; i < options.words.size(); ++i) {
        if (options.words[i] != "--to") {
            rest.push_back(options.words[i]);
            continue;
        }
        // The index moves onto the key; a "--to" as the last word has no key and throws the usage
        // error.
        if (++i == options.words.size())
            throw ECliError("usage: quillet-cli post --to TYPE:NAME [--to TYPE:NAME ...] TEXT");
        const std::string& key = options.words[i];
        const size_t colon = key.find(':');
        const std::optional<TAccount_Type> type =
            colon == std::string::npos ? std::nullopt : AccountTypeOf(key.substr(0, colon));
        TAccount* account = type ? user.GetAccount(*type, key.substr(colon + 1)) : nullptr;
        if (!account)
            throw ECliError("no such account: " + key + " (see 'quillet-cli accounts')");
        if (std::find(targets.begin(), targets.end(), account) == targets.end())
            targets.push_back(account);
    }
    // options keeps only the words left, so the caller's count sees just the text.
    options.words = std::move(rest);
    return targets;
}

// One line per account: "TYPE:NAME  posted ID", "repeated", "refused" or "failed" with the
// reason. Each post carries a key of its own, so the relay's retries of a request lost on the
// way never post twice.
int PostToSeveral(const std::vector<TAccount*>& targets, const std::string& text,
                  const std::string& scheduledAt, std::ostream& out) {
    // Every target's length is checked before any post is sent, so one account over its type's
    // limit stops all of them, including those the text would fit.
    for (const TAccount* account : targets) {
        const int length = StatusTextLength(account->AccountType, QString::fromUtf8(text));
        if (length > AccountTextLimits[account->AccountType])
            throw ECliError(std::string(TooLongText) + " (" + AccountKey(*account) + ": " +
                            std::to_string(AccountTextLimits[account->AccountType]) + ")");
    }
    // An empty text is refused only after the length checks, with one message for all targets.
    if (text.empty())
        throw ECliError(std::string(EmptyStatusText));
    int failures = 0;
    for (TAccount* account : targets) {
        out << AccountKey(*account) << "  ";
        // A fresh UUID per account and per run, so no two of these posts share a key.
        const std::string key = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        try {
            const TPostOutcome outcome = PostStatus(
                *account, {.Text = text, .IdempotencyKey = key, .ScheduledAt = scheduledAt});
            switch (outcome.Result) {
            case TPostResult::Posted:
                out << "posted " << TextAt(outcome.Reply.get(), "id") << "\n";
                // continue skips the failure count below; Repeated, Refused and any exception all
                // fall through to it.
                continue;
            case TPostResult::Repeated:
                out << "repeated " << outcome.Refusal << "\n";
                break;
            case TPostResult::Refused:
                out << "refused " << outcome.Refusal << "\n";
                break;
            }
        } catch (const std::exception& e) {
            out << "failed " << e.what() << "\n";
        }
        ++failures;
    }
    // Exit code 1 when any account did not post, even if others did.
    return failures == 0 ? 0 : 1;
}

// "2026-12-13 20:00" in Beijing time, the zone the timeline shows, as the relay's UTC text.
std::string ScheduledAtText(const std::string& beijing) {
    using namespace std::chrono;
    // Values start at zero so a failed scan still builds a date, which the count or ok() then
    // rejects.
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0;
    char tail = 0;
    // The trailing %c reads a sixth item only when something follows the minutes, so read is 5
    // exactly for a bare "YYYY-MM-DD HH:MM".
    const int read =
        std::sscanf(beijing.c_str(), "%4u-%2u-%2u %2u:%2u%c", &y, &mo, &d, &h, &mi, &tail);
    const year_month_day date{year(int(y)), month(mo), day(d)};
    // ok() rejects days a month does not have; hours and minutes are range-checked by hand.
    if (read != 5 || !date.ok() || h > 23 || mi > 59)
        throw ECliError("--at wants a Beijing time such as \"2026-12-13 20:00\"");
    // Beijing time is eight hours ahead of UTC with no daylight saving, so eight hours are taken
    // off; e.g. 03:30 Beijing becomes 19:30 UTC of the day before.
    const sys_seconds utc = sys_days(date) + hours(h) + minutes(mi) - hours(8);
    // The UTC day is taken again after the shift, since it can differ from the day given.
    const sys_days shownDay = floor<days>(utc);
    const year_month_day shown{shownDay};
    const hh_mm_ss time{utc - shownDay};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:00Z", int(shown.year()),
                  unsigned(shown.month()), unsigned(shown.day()), int(time.hours().count()),
                  int(time.minutes().count()));
    return text;
}

// "--at TIME" taken out of a command's arguments; empty when not given.
std::string TakeAt(TArgs& args) {
    // Only the first "--at" is taken out with its value; the value is converted before the erase,
    // so a bad time throws with args unchanged.
    const auto at = std::find(args.begin(), args.end(), "--at");
    if (at == args.end())
        return std::string();
    if (std::next(at) == args.end())
        throw ECliError("usage: quillet-cli post [--at \"YYYY-MM-DD HH:MM\"] TEXT [--json]");
    const std::string value = ScheduledAtText(*std::next(at));
    args.erase(at, std::next(at, 2));
    return value;
}

} // namespace

int RunPost(const TArgs& given, std::ostream& out) {
    // A copy, because TakeAt erases from the arguments it is given.
    TArgs args = given;
    // --at and its value go before ReadOptions and TargetAccounts run, so the time is never
    // counted as the text word.
    const std::string scheduledAt = TakeAt(args);
    TOptions options = ReadOptions(args);
    const TCliSession session = TCliSession::Open();
    const std::vector<TAccount*> targets = TargetAccounts(session.User(), options);
    // Once --to pairs are gone exactly one word, the text, may remain.
    if (options.words.size() != 1)
        throw ECliError("usage: quillet-cli post [--to TYPE:NAME ...] [--at \"YYYY-MM-DD HH:MM\"] "
                        "TEXT [--json]");
    const std::string& text = options.words[0];
    // With --to the current account is not posted to; each target is sent the text and reported on
    // its own line.
    if (!targets.empty()) {
        if (options.json)
            throw ECliError("post --to prints one line per account; it has no --json");
        return PostToSeveral(targets, text, scheduledAt, out);
    }
    const TAccount_Type type = session.Account().AccountType;
    // A single account is checked against its type's limit; a measured length of 0 counts as
    // empty.
    const int length = StatusTextLength(type, QString::fromUtf8(text));
    if (length > AccountTextLimits[type])
        throw ECliError(std::string(TooLongText));
    if (length == 0)
        throw ECliError(std::string(EmptyStatusText));
    const TPostOutcome outcome =
        PostStatus(session.Account(), {.Text = text, .ScheduledAt = scheduledAt});
    // Repeated and refused outcomes become ECliError, so only a posted reply reaches the printing
    // below.
    if (outcome.Result == TPostResult::Repeated)
        throw ECliError(std::string(RepeatedStatusText));
    if (outcome.Result == TPostResult::Refused)
        throw ECliError("the relay refused: " + outcome.Refusal);
    const std::unique_ptr<TNodeDict>& reply = outcome.Reply;
    if (options.json)
        return PrintReply(*reply, true, out);
    // A reply holding a "post" dict means the relay scheduled the status; its id and UTC time are
    // printed instead of a status.
    if (const TNode* post = DictAt(reply.get(), "post")) {
        out << ScheduledText << "\n  id " << TextAt(post, "id") << "  "
            << TextAt(post, "scheduled_at") << "\n";
        return 0;
    }
    out << PostedText << "\n";
    PrintStatus(reply.get(), out);
    return 0;
}

int RunScheduled(const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    if (!options.words.empty())
        throw ECliError("usage: quillet-cli scheduled [--json]");
    const TCliSession session = TCliSession::Open();
    const TRelayAnswer answer = ScheduledPosts(session.Account());
    const std::unique_ptr<TNodeDict>& reply = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*reply, true, out);
    // Each scheduled post shows id, time and state, a reason only when the relay gave one, and its
    // text on an indented line.
    for (const TNode* post : Items(reply.get(), "posts")) {
        out << "id " << TextAt(post, "id") << "  " << TextAt(post, "scheduled_at") << "  "
            << TextAt(post, "state");
        if (const std::string reason = TextAt(post, "reason"); !reason.empty())
            out << ": " << reason;
        out << "\n  " << TextAt(post, "text") << "\n";
    }
    return 0;
}

int RunComments(const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    if (options.words.size() != 1)
        throw ECliError("usage: quillet-cli comments STATUS_ID [--json]");
    const TCliSession session = TCliSession::Open();
    const TRelayAnswer answer = Comments(session.Account(), options.words[0]);
    const std::unique_ptr<TNodeDict>& reply = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*reply, true, out);
    // The reply is the status itself with its comments under "comments"; each comment prints like
    // a status, indented four spaces.
    PrintStatus(reply.get(), out);
    const std::vector<const TNode*> comments = Items(reply.get(), "comments");
    out << "\n" << comments.size() << " comments\n";
    for (const TNode* comment : comments)
        PrintStatus(comment, out, "    ");
    return 0;
}

int RunComment(const std::string& command, const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    // "reply" takes STATUS_ID COMMENT_ID TEXT and "comment" takes STATUS_ID TEXT; the text is
    // always the last word and the comment id, when present, the second.
    const bool reply = command == "reply";
    if (options.words.size() != (reply ? 3u : 2u))
        throw ECliError(reply ? "usage: quillet-cli reply STATUS_ID COMMENT_ID TEXT [--json]"
                              : "usage: quillet-cli comment STATUS_ID TEXT [--json]");
    const std::string& text = options.words.back();
    const TCliSession session = TCliSession::Open();
    const TAccount_Type type = session.Account().AccountType;
    const int length = StatusTextLength(type, QString::fromUtf8(text));
    if (length > AccountTextLimits[type])
        throw ECliError(std::string(TooLongText));
    if (length == 0)
        throw ECliError(std::string(EmptyStatusText));
    // A plain comment passes an empty comment id.
    const TRelayAnswer answer = PostComment(session.Account(), options.words[0],
                                            reply ? options.words[1] : std::string(), text);
    const std::unique_ptr<TNodeDict>& comment = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*comment, true, out);
    out << PostedText << "\n";
    PrintStatus(comment.get(), out);
    return 0;
}

int RunMark(const std::string& command, const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    // std::erase removes every "--undo" and returns how many, so it may stand anywhere, even
    // twice.
    const bool undo = std::erase(options.words, std::string("--undo")) > 0;
    if (options.words.size() != 1)
        throw ECliError("usage: quillet-cli " + command + " STATUS_ID [--undo] [--json]");
    const TCliSession session = TCliSession::Open();
    const bool like = command == "like";
    // Any command other than "like" goes to Favourite.
    const TRelayAnswer answer = like ? Like(session.Account(), options.words[0], undo)
                                     : Favourite(session.Account(), options.words[0], undo);
    const std::unique_ptr<TNodeDict>& reply = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*reply, true, out);
    // The count and whether the account now has it, as the relay answered.
    out << command << " " << options.words[0] << ": "
        << IntegerAt(reply.get(), like ? "good_count" : "favor_count") << " "
        << (TextAt(reply.get(), like ? "liked" : "favourited") == "True" ? "set" : "not set")
        << "\n";
    return 0;
}

int RunProfile(const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    if (options.words.size() > 1)
        throw ECliError("usage: quillet-cli profile [ID] [--json]");
    const TCliSession session = TCliSession::Open();
    // Without an ID the profile asked for is that of the current account's own name.
    const std::string id = options.words.empty() ? session.Account().AccountName : options.words[0];
    const TRelayAnswer answer = UserProfile(session.Account(), "ID", id);
    const std::unique_ptr<TNodeDict>& reply = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*reply, true, out);
    PrintUser(reply.get(), out);
    return 0;
}

int RunUserList(const std::string& category, const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    if (options.words.size() != 1)
        throw ECliError("usage: quillet-cli " + category + " ID [--json]");
    const TCliSession session = TCliSession::Open();
    // Any category other than "friends" asks for followers.
    const TRelayAnswer answer = category == "friends"
                                    ? Friends(session.Account(), options.words[0])
                                    : Followers(session.Account(), options.words[0]);
    const std::unique_ptr<TNodeDict>& reply = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*reply, true, out);
    for (const TNode* user : Items(reply.get(), "result"))
        PrintUser(user, out);
    return 0;
}

int RunNotify(const TArgs& args, std::ostream& out) {
    TOptions options = ReadOptions(args);
    if (!options.words.empty())
        throw ECliError("usage: quillet-cli notify [--json]");
    const TCliSession session = TCliSession::Open();
    const TRelayAnswer answer = Notifications(session.Account());
    const std::unique_ptr<TNodeDict>& reply = CheckRefusal(answer);
    if (options.json)
        return PrintReply(*reply, true, out);
    // The reported count limits how many notifications are printed, clamped at 0; e.g. a count of
    // 3 with 5 items prints 3, and a count of -1 prints none.
    const int64_t count = IntegerAt(DictAt(reply.get(), "counts"), "count");
    out << count << " notifications\n";
    std::vector<const TNode*> items = Items(reply.get(), "notifies");
    items.resize(std::min<size_t>(items.size(), static_cast<size_t>(std::max<int64_t>(count, 0))));
    for (const TNode* notification : items) {
        out << "[" << TextAt(notification, "type") << "] " << TextAt(notification, "text") << "\n";
        if (const TNode* object = DictAt(notification, "object"))
            PrintStatus(object, out, "    ");
    }
    return 0;
}

int RunSignOut(const TArgs&, std::ostream& out) {
    // Empty strings clear both the remembered user and the [CLI] account, so TCliSession::Open
    // refuses until the next sign-in.
    RememberSession("", "");
    out << "signed out\n";
    return 0;
}

} // namespace quillet

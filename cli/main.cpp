// quillet-cli: the command-line client on the same core as the desktop client.
#include "cli/ClientCommands.h"
#include "cli/ConfigCommand.h"
#include "cli/DumpCommand.h"
#include "cli/Session.h"
#include "core/Global.h"
#include "platform/Folders.h"
#include "service/User_Intf.h"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace quillet;

// Writes the command summary to the stream given: standard error when the call is a mistake,
// standard output when help was asked for.
void PrintUsage(std::ostream& out) {
    out << "usage: quillet-cli COMMAND [ARGS]\n"
           "  config                    print every configuration value as Key=Value\n"
           "  dump [--json] FILE        read FILE (- for standard input) as a relay reply and\n"
           "                            print the tree the client reads from it\n"
           "  signin NET                link an account of sina, twitter, facebook or bluesky\n"
           "  accounts                  list the linked accounts (* marks the current one)\n"
           "  use TYPE:NAME             make an account current\n"
           "  timeline [--user ID]      the home timeline, or one user's statuses\n"
           "  post TEXT                 post a status\n"
           "  post --to TYPE:NAME ... TEXT  post it through each account named, one line each\n"
           "  post [--at TIME] TEXT     post a status; with --at (\"2026-12-13 20:00\", Beijing\n"
           "                            time) the relay sends it then\n"
           "  scheduled                 the posts the relay keeps to send later\n"
           "  comments STATUS_ID        a status with its comments\n"
           "  comment STATUS_ID TEXT    comment on a status\n"
           "  reply STATUS_ID COMMENT_ID TEXT   answer a comment of a status\n"
           "  like | favourite STATUS_ID [--undo]   like or keep a status, or take it back\n"
           "  profile [ID]              a user's profile (default: the current account)\n"
           "  friends ID | followers ID the people a user follows / who follow the user\n"
           "  notify                    the notifications not yet seen\n"
           "  signout                   forget the signed-in user\n"
           "Network commands take --json to print the reply tree as 'dump --json' does.\n";
}

// Picks the handler by the first argument, which must exist (main never calls Run with none), and
// returns that handler's exit status.
int Dispatch(const std::vector<std::string>& args) {
    const std::string& command = args.front();
    // A copy without the command name, so for "quillet-cli post hi" the handler sees only "hi".
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "config")
        return RunConfig(std::cout);
    if (command == "dump")
        return RunDump(rest, std::cin, std::cout, std::cerr);
    if (command == "signin")
        return RunSignIn(rest, std::cin, std::cout);
    if (command == "accounts")
        return RunAccounts(rest, std::cout);
    if (command == "use")
        return RunUse(rest, std::cout);
    if (command == "timeline")
        return RunTimeline(rest, std::cout);
    if (command == "post")
        return RunPost(rest, std::cout);
    if (command == "scheduled")
        return RunScheduled(rest, std::cout);
    if (command == "comments")
        return RunComments(rest, std::cout);
    if (command == "comment" || command == "reply")
        return RunComment(command, rest, std::cout);
    if (command == "like" || command == "favourite")
        return RunMark(command, rest, std::cout);
    if (command == "profile")
        return RunProfile(rest, std::cout);
    if (command == "friends" || command == "followers")
        return RunUserList(command, rest, std::cout);
    if (command == "notify")
        return RunNotify(rest, std::cout);
    if (command == "signout")
        return RunSignOut(rest, std::cout);
    // An unknown command is a usage mistake: message and summary go to standard error with status
    // 2, as for no arguments.
    std::cerr << "quillet-cli: unknown command '" << command << "'\n";
    PrintUsage(std::cerr);
    return 2;
}

// The client's own message for a connection failure, with the terminal's line ends. The URL
// of the error comes with its secrets already replaced.
std::string ConnectMessage(const std::string& url) {
    // ConnectErrorFormat ends its lines with "\r\n"; erasing the "\r" of each pair leaves "\n"
    // line ends, and since the search repeats until no pair is left, "\r\r\n" also ends as "\n".
    std::string text = ConnectErrorMessage(url);
    for (size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return text;
}

// Any other failure's text, which may quote an address: never with its secrets.
std::string FailureMessage(const std::exception& e) {
    return "quillet-cli: " + RedactSecrets(e.what());
}

// Turns each failure the command throws into one line on standard error and exit status 1: the
// relay errors get their fixed messages, a connection failure the redacted address it carries, and
// any other std::exception its text after RedactSecrets.
int Run(const std::vector<std::string>& args) {
    try {
        return Dispatch(args);
    } catch (const EConnectError& e) {
        std::cerr << ConnectMessage(e.URL) << "\n";
    } catch (const EAccountExpiredError&) {
        std::cerr << AccountExpiredMessage << "\n";
    } catch (const ERateLimitError&) {
        std::cerr << RateLimitMessage << "\n";
    } catch (const std::exception& e) {
        std::cerr << FailureMessage(e) << "\n";
    }
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // No arguments is a mistake (usage on standard error, status 2); --help or -h first is a
    // request (usage on standard output, status 0).
    if (args.empty() || args.front() == "--help" || args.front() == "-h") {
        PrintUsage(args.empty() ? std::cerr : std::cout);
        return args.empty() ? 2 : 0;
    }
    try {
        // Installed, the client's XDG folders (its settings and cache); from a build or run
        // folder, the current folder as before.
        EnterFolderLayout(DecideFolderLayout(ProgramFolder(), ProcessEnvironment()));
        // LoadConfig opens the file and fills the relay addresses before BuildUserURLs and the
        // command run; SaveConfig writes them back and releases the file only after Run returns,
        // which it does for every failure it catches.
        LoadConfig();
        BuildUserURLs();
        const int rc = Run(args);
        SaveConfig();
        return rc;
    } catch (const std::exception& e) {
        std::cerr << FailureMessage(e) << "\n";
        return 1;
    }
}

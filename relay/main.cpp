// quillet-relay: the relay web service with its built-in sandbox network.

#include "relay/Log.h"
#include "relay/RelayService.h"
#include "relay/Scheduler.h"
#include "relay/db/Postgres.h"
#include "relay/http/HttpServer.h"
#include "relay/networks/PgSandboxStore.h"
#include "relay/networks/RealNetworks.h"
#include "relay/networks/Sandbox.h"
#include "relay/store/PgStore.h"
#include "relay/store/SqliteStore.h"
#include "relay/store/TokenCipher.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <sys/stat.h>

using namespace quillet::relay;

namespace {

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 8080;
    std::string storePath = "relay.db"; // SQLite, unless postgresUrl is set
    std::string postgresUrl;
    std::string storePasswordFile; // the PostgreSQL password, kept out of the URL
    int storePool = 0;             // PostgreSQL connections; 0: as many as threads
    std::string keyFile = "relay.key";
    std::string networksFile; // empty: every network is the sandbox's
    std::string publicUrl;
    int64_t tokenLifetime = 30 * 24 * 3600;
    int threads = 0; // 0: 4 on SQLite, 16 on PostgreSQL
    int busyTimeoutMs = 5000;
    size_t maxConnections = 0; // 0: from the descriptor limit
    std::string logFile;       // empty: stderr
    LogFormat logFormat = LogFormat::text;
    int64_t shutdownTimeout = 10; // seconds requests in flight get on SIGTERM
    std::string configFile;
    TrustedProxies trustedProxies;
    RelayOptions relay;
    SchedulerOptions scheduler;
};

const char kUsage[] =
    "usage: quillet-relay [--listen HOST:PORT] [--store sqlite:PATH|postgresql://...]\n"
    "                     [--store-pool N] [--store-password-file PATH] [--key-file PATH]\n"
    "                     [--demo] [--public-url URL] [--token-lifetime SECONDS]\n"
    "                     [--rate-limit REQUESTS-PER-MINUTE] [--pin-lifetime SECONDS]\n"
    "                     [--threads N] [--busy-timeout MS] [--max-connections N]\n"
    "                     [--log-file PATH] [--wrong-pins-per-minute N]\n"
    "                     [--wrong-passwords-per-account N] [--wrong-passwords-per-address N]\n"
    "                     [--creates-per-minute N] [--unlinked-user-lifetime SECONDS]\n"
    "                     [--log-format text|json] [--shutdown-timeout SECONDS]\n"
    "                     [--budget-sync-ms MS] [--trusted-proxy ADDRESS[/BITS]]...\n"
    "                     [--config FILE] [--networks FILE]\n"
    "                     [--schedule-poll-ms MS] [--schedule-lease SECONDS]\n"
    "                     [--schedule-min-lead SECONDS]\n"
    "  --store-password-file PATH  the PostgreSQL password, read from a file (keep it 0600)\n"
    "  --trusted-proxy ADDRESS[/BITS]  a load balancer whose X-Forwarded-For names the client;\n"
    "                     repeat it, or separate several with commas\n"
    "  --public-url URL   the relay's address as browsers see it; https makes its cookies\n"
    "                     Secure and \"__Host-\"\n";

int64_t Number(std::string_view option, std::string_view text, int64_t min, int64_t max) {
    int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || value < min ||
        value > max) {
        throw std::invalid_argument(std::string(option) + " wants a number from " +
                                    std::to_string(min) + " to " + std::to_string(max));
    }
    return value;
}

void ParseListen(std::string_view text, Options& o) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) {
        throw std::invalid_argument("--listen wants HOST:PORT");
    }
    o.host = std::string(text.substr(0, colon));
    o.port = static_cast<uint16_t>(Number("--listen", text.substr(colon + 1), 0, 65535));
}

void ParseStore(std::string_view text, Options& o) {
    constexpr std::string_view sqlite = "sqlite:";
    if (pg::IsPostgresUrl(text)) {
        o.postgresUrl = std::string(text);
        return;
    }
    if (!text.starts_with(sqlite) || text.size() == sqlite.size()) {
        throw std::invalid_argument("--store wants sqlite:PATH or postgresql://...");
    }
    o.storePath = std::string(text.substr(sqlite.size()));
    o.postgresUrl.clear();
}

bool Flag(std::string_view option, std::string_view text) {
    if (text == "true" || text == "yes" || text == "1") {
        return true;
    }
    if (text == "false" || text == "no" || text == "0") {
        return false;
    }
    throw std::invalid_argument(std::string(option) + " wants true or false");
}

std::string_view Trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Sets one option from its long name ("--listen"); false when there is no such option.
bool Apply(std::string_view arg, std::string_view value, Options& o) {
    if (arg == "--demo") {
        o.relay.demo = Flag(arg, value);
    } else if (arg == "--listen") {
        ParseListen(value, o);
    } else if (arg == "--store") {
        ParseStore(value, o);
    } else if (arg == "--store-pool") {
        o.storePool = static_cast<int>(Number(arg, value, 1, 256));
    } else if (arg == "--store-password-file") {
        o.storePasswordFile = std::string(value);
    } else if (arg == "--trusted-proxy") {
        for (size_t start = 0; start <= value.size();) {
            const size_t comma = std::min(value.find(',', start), value.size());
            o.trustedProxies.Add(Trim(value.substr(start, comma - start)));
            start = comma + 1;
        }
    } else if (arg == "--key-file") {
        o.keyFile = std::string(value);
    } else if (arg == "--networks") {
        o.networksFile = std::string(value);
    } else if (arg == "--public-url") {
        o.publicUrl = std::string(value);
    } else if (arg == "--token-lifetime") {
        o.tokenLifetime = Number(arg, value, 1, int64_t{10} * 365 * 24 * 3600);
    } else if (arg == "--rate-limit") {
        o.relay.rateLimitPerMinute = static_cast<int>(Number(arg, value, 1, 1'000'000));
    } else if (arg == "--pin-lifetime") {
        o.relay.pinLifetime = Number(arg, value, 1, 24 * 3600);
    } else if (arg == "--threads") {
        o.threads = static_cast<int>(Number(arg, value, 1, 64));
    } else if (arg == "--wrong-pins-per-minute") {
        o.relay.wrongPinsPerMinute = static_cast<int>(Number(arg, value, 1, 1'000'000));
    } else if (arg == "--wrong-passwords-per-account") {
        o.relay.wrongPasswordsPerAccount = static_cast<int>(Number(arg, value, 1, 1'000'000));
    } else if (arg == "--wrong-passwords-per-address") {
        o.relay.wrongPasswordsPerAddress = static_cast<int>(Number(arg, value, 1, 1'000'000));
    } else if (arg == "--creates-per-minute") {
        o.relay.createsPerMinute = static_cast<int>(Number(arg, value, 1, 1'000'000));
    } else if (arg == "--unlinked-user-lifetime") {
        o.relay.unlinkedUserLifetime = Number(arg, value, 60, int64_t{10} * 365 * 24 * 3600);
    } else if (arg == "--budget-sync-ms") {
        o.relay.budgetSyncMs = Number(arg, value, 0, 60'000);
    } else if (arg == "--schedule-poll-ms") {
        o.scheduler.poll = std::chrono::milliseconds(Number(arg, value, 0, 3'600'000));
    } else if (arg == "--schedule-lease") {
        o.scheduler.lease = Number(arg, value, 1, 24 * 3600);
    } else if (arg == "--schedule-min-lead") {
        o.relay.scheduleMinLead = Number(arg, value, 1, 24 * 3600);
    } else if (arg == "--max-connections") {
        o.maxConnections = static_cast<size_t>(Number(arg, value, 1, 1'000'000));
    } else if (arg == "--log-file") {
        o.logFile = std::string(value);
    } else if (arg == "--log-format") {
        if (value != "text" && value != "json") {
            throw std::invalid_argument("--log-format wants text or json");
        }
        o.logFormat = value == "json" ? LogFormat::json : LogFormat::text;
    } else if (arg == "--shutdown-timeout") {
        o.shutdownTimeout = Number(arg, value, 0, 3600);
    } else if (arg == "--busy-timeout") {
        o.busyTimeoutMs = static_cast<int>(Number(arg, value, 0, 600'000));
    } else {
        return false;
    }
    return true;
}

// "name = value" lines named as the long options; blank lines and lines starting with '#' are
// skipped. A misspelt key is refused rather than silently left at its default.
void ApplyConfig(const std::string& path, Options& o) {
    std::ifstream in(path);
    if (!in) {
        throw std::invalid_argument("cannot read the config file " + path);
    }
    int number = 0;
    for (std::string text; std::getline(in, text);) {
        ++number;
        const std::string_view line = Trim(text);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        const std::string where = path + ":" + std::to_string(number) + ": ";
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            throw std::invalid_argument(where + "wants name = value");
        }
        const std::string name = "--" + std::string(Trim(line.substr(0, eq)));
        try {
            if (name == "--config" || !Apply(name, Trim(line.substr(eq + 1)), o)) {
                throw std::invalid_argument("unknown key: " + name.substr(2));
            }
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(where + e.what());
        }
    }
}

// The config file first, wherever --config stands, so that the command line wins.
Options ParseArgs(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string_view(argv[i]) == "--config") {
            o.configFile = argv[i + 1];
            ApplyConfig(argv[i + 1], o);
            break;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--demo") {
            o.relay.demo = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (i + 1 >= argc) {
            throw std::invalid_argument("unknown option or missing value: " + std::string(arg));
        }
        const std::string_view value = argv[++i];
        if (arg != "--config" && !Apply(arg, value, o)) {
            throw std::invalid_argument("unknown option: " + std::string(arg));
        }
    }
    return o;
}

std::string UrlHost(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Workers wait for the database server's replies on PostgreSQL, so more of them keep the
// processor busy; on SQLite the store is in process and a few suffice.
int Threads(const Options& o) {
    if (o.threads > 0) {
        return o.threads;
    }
    return o.postgresUrl.empty() ? 4 : 16;
}

// A file with secrets that others than its owner may read: said once at start.
void WarnIfShared(RequestLog& log, const std::string& path, const char* what) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || (st.st_mode & 077) == 0) {
        return;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
    log.Line(std::string("warning: the ") + what + " " + path + " can be read by others (mode " +
             mode + "); chmod 600 it");
}

std::string ReadPassword(const std::string& path) {
    std::ifstream in(path);
    std::string password;
    if (!in || !std::getline(in, password)) {
        throw std::invalid_argument("cannot read the store password file " + path);
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    return password;
}

int Run(const Options& o) {
    RequestLog log;
    log.SetFormat(o.logFormat);
    if (!o.logFile.empty()) {
        log.OpenFile(o.logFile);
    }
    WarnIfShared(log, o.configFile, "config file");
    WarnIfShared(log, o.keyFile, "key file");
    WarnIfShared(log, o.storePasswordFile, "store password file");
    const TokenCipher cipher = TokenCipher::FromKeyFile(o.keyFile);
    std::unique_ptr<Store> storeHolder;
    std::shared_ptr<SandboxStore> sandboxStore; // empty: the sandbox's tables in the SQLite file
    std::shared_ptr<pg::Pool> pgPool;           // set on PostgreSQL
    if (!o.postgresUrl.empty()) {
        pg::PoolOptions pool;
        pool.conninfo = o.storePasswordFile.empty()
                            ? o.postgresUrl
                            : pg::WithPassword(o.postgresUrl, ReadPassword(o.storePasswordFile));
        pool.size = static_cast<size_t>(o.storePool > 0 ? o.storePool : Threads(o));
        pool.lockTimeoutMs = o.busyTimeoutMs;
        pool.acquireTimeout = std::chrono::milliseconds(o.busyTimeoutMs + 1000);
        pgPool = std::make_shared<pg::Pool>(pool);
        storeHolder = std::make_unique<PgStore>(pgPool, cipher);
        sandboxStore = std::make_shared<PgSandboxStore>(pgPool);
    } else {
        storeHolder = std::make_unique<SqliteStore>(o.storePath, cipher, o.busyTimeoutMs);
    }
    Store& store = *storeHolder;
    const NetworksConfig networks =
        o.networksFile.empty() ? NetworksConfig{} : NetworksConfig::Load(o.networksFile);
    RealNetworks real(networks, cipher, [&]() -> std::unique_ptr<GrantStore> {
        if (pgPool) {
            return std::make_unique<PgGrantStore>(pgPool, cipher);
        }
        return std::make_unique<SqliteGrantStore>(o.storePath, cipher, o.busyTimeoutMs);
    });

    RelayService* service = nullptr;
    HttpLimits limits;
    limits.maxConnections = o.maxConnections;
    limits.drain = std::chrono::seconds(o.shutdownTimeout);
    limits.trustedProxies = o.trustedProxies;
    HttpServer server(
        o.host, o.port, [&service](const HttpRequest& r) { return service->Handle(r); }, limits,
        Threads(o));
    // logrotate moves the file away and sends SIGHUP: the next lines go to a new file.
    server.OnHangup([&log] { log.Reopen(); });
    server.AnswerQuickly([&service](const HttpRequest& r) { return service->HandleQuick(r); });
    server.OnRefusal([&service](const HttpRequest& r, unsigned status) {
        if (service) {
            service->Refused(r, status);
        }
    });
    const std::string base =
        "http://" + UrlHost(server.Host()) + ":" + std::to_string(server.Port());

    Sandbox sandbox(SandboxOptions{o.storePath, o.publicUrl.empty() ? base : o.publicUrl,
                                   o.tokenLifetime, o.busyTimeoutMs, SystemSeconds, sandboxStore});
    if (o.relay.demo) {
        sandbox.SeedDemo();
    }
    RelayOptions relayOptions = o.relay;
    relayOptions.openConnections = [&server] { return server.OpenConnections(); };
    relayOptions.purgeGrants = [&real](int64_t issuedBefore) {
        return real.PurgeUnlinkedGrants(issuedBefore);
    };
    relayOptions.publicUrl = o.publicUrl;
    relayOptions.secureCookies = o.publicUrl.starts_with("https://");
    // Callers on the hashing thread or waiting for it hold workers: one is always
    // left for everything else.
    relayOptions.hashingQueue = static_cast<size_t>(std::max(1, Threads(o) - 2));
    const auto adapters = [&sandbox, &real](std::string_view n) {
        NetworkAdapter* adapter = real.Adapter(n);
        return adapter ? adapter : sandbox.Adapter(n);
    };
    RelayService relay(
        store, cipher, adapters, [&sandbox](std::string_view n) { return sandbox.FindPicture(n); },
        log, relayOptions);
    service = &relay;
    Scheduler scheduler(store, adapters, log, o.scheduler);
    scheduler.Start();

    std::printf("quillet-relay listening on %s\n", base.c_str());
    std::fflush(stdout);
    if (!server.Run()) {
        // A request outlived the drain time; what it uses must not be destroyed under it.
        log.Line("stopped with a request unfinished");
        std::_Exit(0);
    }
    scheduler.Stop();
    log.Line("stopped");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    try {
        return Run(ParseArgs(argc, argv));
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "quillet-relay: %s\n%s", e.what(), kUsage);
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quillet-relay: %s\n", e.what());
        return 1;
    }
}

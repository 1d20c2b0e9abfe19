/*
 * Builds a private PostgreSQL cluster for the tests. It finds the server binaries, makes a
 * temporary folder and runs initdb into it. It then starts postgres listening only on a Unix
 * socket in that folder and waits with PQping until the server answers. Start and Stop share the
 * child PID in m_pid, which is -1 whenever no server is known, so either can be called again. As
 * root, the spawned programs and the folder are switched to the postgres account, and one shared
 * cluster serves the whole test program.
 */
#include "tests/support/PgCluster.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <libpq-fe.h>
#include <memory>
#include <pwd.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace quillet::test {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUser = "quillet";

bool Executable(const fs::path& p) {
    return ::access(p.c_str(), X_OK) == 0;
}

// Strips trailing newlines and spaces, which pg_config output and libpq error messages end with.
std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The user the server runs as: ourselves, or "postgres" when we are root.
struct RunAs {
    bool switchUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Nothing changes for an ordinary user; as root the server needs another account, so the ids of
// "postgres" are looked up, and a missing account throws.
RunAs ServerUser() {
    RunAs as;
    if (::geteuid() != 0) {
        return as;
    }
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) {
        throw std::runtime_error("running as root, and there is no \"postgres\" user to run the "
                                 "PostgreSQL server as (install Debian's postgresql package)");
    }
    as.switchUser = true;
    as.uid = pw->pw_uid;
    as.gid = pw->pw_gid;
    return as;
}

// Starts program with args as the server's user, its output appended to log. A server started
// with dieWithParent is sent SIGQUIT (immediate shutdown) should this process die first.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, bool dieWithParent) {
    // The user lookup and the argv copy are done in the parent, so the child looks nothing up and
    // allocates nothing; argv points into copy, which lives until exec.
    const RunAs as = ServerUser();
    std::vector<char*> argv;
    std::vector<std::string> copy = args;
    for (std::string& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // O_CLOEXEC keeps this descriptor out of the executed program; the dup2 copies on stdout and
    // stderr do not carry the flag, so those stay open across exec.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        throw std::runtime_error("cannot write " + log);
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, STDIN_FILENO);
        // Supplementary groups and the group are dropped before the user id, since after setuid
        // the process can no longer change them; exit code 126 marks a failed switch and 127 a
        // failed exec.
        if (as.switchUser &&
            (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0)) {
            ::_exit(126);
        }
        // The death signal is set after the credential change, because changing the user id clears
        // it.
        if (dieWithParent) {
            ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
        }
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    return pid;
}

// Blocks until the child ends; a child ended by a signal reports -1 instead of an exit code.
int WaitExit(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeFolder() {
    // mkdtemp replaces the six Xs in place and makes a folder only its owner can enter, so as root
    // it is handed to the postgres user that initdb and the server write as.
    std::string pattern = (fs::temp_directory_path() / "quillet-pg-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    const RunAs as = ServerUser();
    if (as.switchUser && ::chown(pattern.c_str(), as.uid, as.gid) != 0) {
        throw std::runtime_error("cannot hand " + pattern + " to the postgres user");
    }
    return pattern;
}

// Runs one statement on a database of the cluster; throws with the server's message.
void Execute(const std::string& url, const std::string& sql) {
    // Each statement opens and closes its own connection; the unique_ptrs free the connection and
    // the result on every path, thrown ones included. Both command and row-returning results count
    // as success.
    std::unique_ptr<PGconn, decltype(&PQfinish)> c(PQconnectdb(url.c_str()), PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK) {
        throw std::runtime_error("cannot connect to the test cluster: " +
                                 Trim(PQerrorMessage(c.get())));
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c.get(), sql.c_str()), PQclear);
    if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && PQresultStatus(r.get()) != PGRES_TUPLES_OK) {
        throw std::runtime_error(sql + ": " + Trim(PQresultErrorMessage(r.get())));
    }
}

} // namespace

// Looks in order at QUILLET_PG_BINDIR, which when set is taken or refused with no fallback, then
// the bindir that pg_config reports, then the versioned folders under /usr/lib/postgresql.
std::string PgCluster::BinDir() {
    if (const char* env = std::getenv("QUILLET_PG_BINDIR"); env && *env) {
        return Executable(fs::path(env) / "initdb") ? env : "";
    }
    if (std::FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
        char buf[512] = {};
        const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        ::pclose(p);
        const std::string dir = Trim(std::string(buf, n));
        if (!dir.empty() && Executable(fs::path(dir) / "initdb") &&
            Executable(fs::path(dir) / "postgres")) {
            return dir;
        }
    }
    // Debian keeps the server out of PATH, one folder per major version: take the newest.
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
        if (Executable(entry.path() / "bin" / "initdb") &&
            Executable(entry.path() / "bin" / "postgres")) {
            found.push_back(entry.path() / "bin");
        }
    }
    if (found.empty()) {
        return "";
    }
    // Folders are ordered by the numeric value of their version name, so 16 sorts after 9; a name
    // atoi cannot read counts as 0.
    std::sort(found.begin(), found.end(), [](const fs::path& a, const fs::path& b) {
        return std::atoi(a.parent_path().filename().c_str()) <
               std::atoi(b.parent_path().filename().c_str());
    });
    return found.back().string();
}

// initdb creates the superuser quillet with trust authentication, UTF8 encoding and no locale, and
// -N skips its fsync. On any failure the server is stopped and the folder removed before the
// exception goes on, because the destructor does not run for a constructor that throws.
PgCluster::PgCluster() : m_bin(BinDir()) {
    if (m_bin.empty()) {
        throw std::runtime_error(
            "the PostgreSQL server (initdb, postgres) is not installed: the PostgreSQL tests "
            "need Debian's postgresql package (scripts/install-deps installs it)");
    }
    m_dir = MakeFolder();
    try {
        const std::string log = m_dir + "/initdb.log";
        const int code = WaitExit(Spawn({m_bin + "/initdb", "-D", DataDir(), "-U", kUser,
                                         "--auth=trust", "-E", "UTF8", "--no-locale", "-N"},
                                        log, false));
        if (code != 0) {
            throw std::runtime_error("initdb failed (" + std::to_string(code) +
                                     "): " + ReadAll(log));
        }
        Start();
    } catch (...) {
        Stop();
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        throw;
    }
}

PgCluster::~PgCluster() {
    Stop();
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}

// Does nothing while a server is known. Otherwise it starts postgres with an empty
// listen_addresses, so only the socket in m_dir accepts connections, and polls every 20 ms for at
// most 60 seconds.
void PgCluster::Start() {
    if (m_pid > 0) {
        return;
    }
    const std::string log = m_dir + "/server.log";
    // Tests need no crash safety from the server itself: fsync off keeps them fast.
    m_pid = Spawn({m_bin + "/postgres", "-D", DataDir(), "-k", m_dir, "-c",
                   "listen_addresses=", "-c", "fsync=off", "-c", "max_connections=200"},
                  log, true);
    const std::string url = Url("postgres");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (PQping(url.c_str()) != PQPING_OK) {
        int status = 0;
        // A server that has already exited is reaped here and m_pid cleared, so Stop will not
        // signal a stale PID; the log then tells why it ended.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("the PostgreSQL server ended at start: " + ReadAll(log));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Stop();
            throw std::runtime_error("the PostgreSQL server did not start in time: " +
                                     ReadAll(log));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Fast shutdown is polled up to 200 times at 50 ms, about 10 seconds, before SIGKILL; reaping the
// child and setting m_pid to -1 turns a second call into a no-op.
void PgCluster::Stop() {
    if (m_pid <= 0) {
        return;
    }
    ::kill(m_pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

std::string PgCluster::Url(const std::string& database) const {
    return std::string("postgresql://") + kUser + "@/" + database + "?host=" + m_dir;
}

std::string PgCluster::CreateDatabase() {
    // The process id together with a counter shared by every cluster in this process keeps names
    // distinct: pid 4321 gives quillet_4321_1, then quillet_4321_2. The names hold only lower-case
    // letters, digits and underscores, so they need no quoting in SQL.
    static std::atomic<int> next{0};
    const std::string name = "quillet_" + std::to_string(::getpid()) + "_" + std::to_string(++next);
    Execute(Url("postgres"), "CREATE DATABASE " + name);
    return name;
}

void PgCluster::Checkpoint() {
    Execute(Url("postgres"), "CHECKPOINT");
}

PgCluster& SharedPgCluster() {
    // A function-local static is built on the first call, thread-safely, and destroyed at exit,
    // which stops the server and removes its folder; if construction throws, the next call tries
    // again.
    static PgCluster cluster;
    return cluster;
}

bool TestsUsePostgres() {
    const char* store = std::getenv("QUILLET_TEST_STORE");
    return store && std::string(store) == "postgres";
}

} // namespace quillet::test

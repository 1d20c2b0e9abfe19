/*
 * Runs the relay binary as a child process for one test. It picks or creates a data folder,
 * chooses the store and starts the relay on a kernel-assigned loopback port, with stdout on a pipe
 * and stderr appended to a log. The relay's address is read from its first output line. Stop and
 * WaitForExit share m_pid, set to -1 once the child is reaped, so the destructor and tests can
 * both call them; a folder the object created is removed on destruction, while one passed in is
 * kept for a later relay.
 */
#include "tests/support/RelayProcess.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/PgCluster.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillet::test {

namespace {

std::string MakeTempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillet-relay-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    return pattern;
}

// Reads the relay's first line ("quillet-relay listening on http://HOST:PORT").
std::string ReadFirstLine(int fd, std::chrono::seconds timeout) {
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (line.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            throw std::runtime_error("quillet-relay did not report its address in time");
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buf[256];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            throw std::runtime_error("quillet-relay ended before reporting its address");
        }
        line.append(buf, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// The --store value for a relay on dataDir: the database named there, or a new one.
std::string StoreFor(const std::string& dataDir, const std::string& sqlitePath) {
    // With PostgreSQL the database name is kept in a pg-database file in dataDir, so a relay
    // restarted on the same folder finds the same database; a missing or empty file means a new
    // database is made and its name written.
    if (!TestsUsePostgres()) {
        return "sqlite:" + sqlitePath;
    }
    const std::string nameFile = dataDir + "/pg-database";
    PgCluster& cluster = SharedPgCluster();
    std::string name = ReadFileBytes(nameFile);
    if (name.empty()) {
        name = cluster.CreateDatabase();
        std::ofstream(nameFile) << name;
    }
    return cluster.Url(name);
}

} // namespace

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

RelayProcess::RelayProcess() : RelayProcess(Options{}) {}

RelayProcess::RelayProcess(Options options) {
    const char* env = std::getenv("QUILLET_RELAY");
    // options.binary takes precedence over QUILLET_RELAY; when both are empty no relay can start.
    const std::string binary = !options.binary.empty() ? options.binary : env ? env : "";
    if (binary.empty()) {
        throw std::runtime_error("no relay binary: set QUILLET_RELAY");
    }
    m_ownsDir = options.dataDir.empty();
    m_dataDir = m_ownsDir ? MakeTempDir() : options.dataDir;
    m_logName = options.logName;
    m_store = StoreFor(m_dataDir, DatabasePath());

    // Port 0 lets the kernel choose a free port, which is learned later from the first line; the
    // caller's options.args follow the fixed ones.
    std::vector<std::string> args = {binary,  "--listen",   "127.0.0.1:0", "--store",
                                     m_store, "--key-file", KeyFilePath()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // The parent closes its copy of the write end after the start, so a read on m_stdout sees end
    // of file once the relay exits.
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    const int log = ::open(LogPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    try {
        // A failed start becomes m_pid -1, so the descriptors below are still closed before the
        // exception is thrown.
        m_pid = StartChild({.argv = args, .out = pipeFds[1], .err = log});
    } catch (...) {
        m_pid = -1;
    }
    ::close(pipeFds[1]);
    if (log >= 0) {
        ::close(log);
    }
    m_stdout = pipeFds[0];
    if (m_pid < 0) {
        throw std::runtime_error("cannot start " + binary);
    }
    try {
        const std::string line = ReadFirstLine(m_stdout, std::chrono::seconds(20));
        const std::string prefix = "quillet-relay listening on ";
        if (line.rfind(prefix, 0) != 0) {
            throw std::runtime_error("unexpected first line: " + line);
        }
        m_baseUrl = line.substr(prefix.size());
        m_port = static_cast<uint16_t>(std::stoi(m_baseUrl.substr(m_baseUrl.rfind(':') + 1)));
    } catch (...) {
        // Stop ends the started child and closes the pipe here, since the destructor does not run
        // when the constructor throws.
        Stop();
        throw;
    }
}

RelayProcess::~RelayProcess() {
    Stop();
    if (m_ownsDir) {
        std::error_code ec;
        std::filesystem::remove_all(m_dataDir, ec);
    }
}

std::string RelayProcess::ReadLog() const {
    return ReadFileBytes(LogPath());
}

// Polls every 50 ms without signalling the child. It returns the exit code, or -1 when the child
// ended by a signal, was already reaped or outlives timeoutMs.
int RelayProcess::WaitForExit(int timeoutMs) {
    int code = -1;
    int status = 0;
    for (int waited = 0; m_pid > 0 && waited <= timeoutMs; waited += 50) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return code;
}

int RelayProcess::Stop() {
    int code = -1;
    if (m_pid > 0) {
        // A negative status or an end by signal gives -1; in every case m_pid is cleared, so a
        // second Stop only closes the pipe if it is still open.
        const int status = StopChild(m_pid, SIGTERM, 5000);
        code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        m_pid = -1;
    }
    if (m_stdout >= 0) {
        ::close(m_stdout);
        m_stdout = -1;
    }
    return code;
}

} // namespace quillet::test

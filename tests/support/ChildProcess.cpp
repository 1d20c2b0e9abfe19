#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <stdexcept>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quillet::test {

namespace {

std::string NameOf(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

// The test's environment with the given entries in place of those of the same name.
std::vector<std::string> Environment(const std::vector<std::string>& extra) {
    std::vector<std::string> env = extra;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& x : extra)
            replaced = replaced || NameOf(x) == NameOf(entry);
        if (!replaced)
            env.push_back(entry);
    }
    return env;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

} // namespace

pid_t StartChild(const ChildStart& start) {
    // Everything the child needs is made before the fork: after it, only system calls.
    std::vector<std::string> args = start.argv;
    std::vector<std::string> env = Environment(start.env);
    const std::vector<char*> argv = Pointers(args);
    const std::vector<char*> envp = Pointers(env);
    const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(nothing);
        throw std::runtime_error("fork failed");
    }
    if (pid > 0) {
        // Made here too, so that a StopChild right away finds the group.
        ::setpgid(pid, pid);
        ::close(nothing);
        return pid;
    }
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The test may have died before the line above: its death signal would never come.
    if (::getppid() != parent)
        ::_exit(126);
    ::dup2(start.in >= 0 ? start.in : nothing, STDIN_FILENO);
    if (start.out >= 0)
        ::dup2(start.out, STDOUT_FILENO);
    if (start.err >= 0)
        ::dup2(start.err, STDERR_FILENO);
    ::close_range(3, ~0U, 0);
    if (!start.dir.empty() && ::chdir(start.dir.c_str()) != 0)
        ::_exit(127);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
}

int StopChild(pid_t pid, int signal, int graceMs) {
    if (pid <= 0)
        return -1;
    if (signal != 0)
        ::killpg(pid, signal);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(graceMs);
    for (;;) {
        const pid_t ended = ::waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno == ECHILD)) {
            // What the child started may still run in its group.
            ::killpg(pid, SIGKILL);
            return ended == pid ? status : -1;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::killpg(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

} // namespace quillet::test

#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace quillet::test {

// A program a test starts for its own use (a server, a relay). It leads a process group of its
// own and is sent SIGKILL when the thread that started it ends, so a test that aborts or is
// killed leaves nothing behind holding its output pipe (ctest would wait on it for good).
// Start it from the thread that lives as long as it should (the test's main thread).
struct ChildStart {
    std::vector<std::string> argv; // argv[0] is looked up in PATH
    std::vector<std::string> env;  // "NAME=value", over the test's own environment
    int in = -1;                   // -1: /dev/null
    int out = -1;                  // -1: the test's standard output
    int err = -1;                  // -1: the test's standard error
    std::string dir;               // empty: the test's current directory
};

// Throws std::runtime_error when it cannot fork; a program that cannot run exits with 127.
pid_t StartChild(const ChildStart& start);

// Sends Signal to the child's process group (none when 0), waits up to graceMs for the child to
// end, then kills what is left of the group and reaps the child. Returns the child's wait
// status, or -1 when it had to be killed.
int StopChild(pid_t pid, int signal, int graceMs);

} // namespace quillet::test

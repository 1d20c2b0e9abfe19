#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillet::test {

// Runs the real quillet-relay (Options::binary, else the QUILLET_RELAY environment variable) on
// 127.0.0.1 with a free port, a key file in a data folder and its log in a file there. The store
// is an SQLite file in that folder, or with QUILLET_TEST_STORE=postgres a database of its own on
// the test program's PostgreSQL cluster (SharedPgCluster), named in the folder so that a relay
// started again on the folder finds it.
class RelayProcess {
public:
    struct Options {
        std::vector<std::string> args; // extra options, e.g. {"--demo"}
        std::string dataDir;           // reuse a folder (a restart); empty: a fresh temporary one
        std::string binary;            // the relay program; empty: $QUILLET_RELAY
        // The log's file name in the data folder; another name lets a second relay share the
        // folder (its database and key file) with a log of its own.
        std::string logName = "relay.log";
    };

    RelayProcess();
    explicit RelayProcess(Options options);
    ~RelayProcess();
    RelayProcess(const RelayProcess&) = delete;
    RelayProcess& operator=(const RelayProcess&) = delete;

    const std::string& BaseUrl() const { return m_baseUrl; } // "http://127.0.0.1:PORT"
    uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; } // for signals a test sends itself (SIGSTOP, SIGKILL)
    const std::string& DataDir() const { return m_dataDir; }
    std::string DatabasePath() const { return m_dataDir + "/relay.db"; }
    // The relay's --store value: "sqlite:PATH" or a postgresql:// URI.
    const std::string& Store() const { return m_store; }
    bool OnPostgres() const { return m_store.rfind("sqlite:", 0) != 0; }
    std::string KeyFilePath() const { return m_dataDir + "/relay.key"; }
    std::string LogPath() const { return m_dataDir + "/" + m_logName; }
    std::string ReadLog() const;

    // Stops the relay (SIGTERM, then SIGKILL after a few seconds); the folder stays until the
    // object is destroyed, unless it was handed in. Returns the relay's exit code, or -1 when it
    // had to be killed or was stopped already.
    int Stop();
    // Waits up to timeoutMs for the relay to end by itself (after a signal the test sent);
    // its exit code, or -1 when it is still running or ended by a signal.
    int WaitForExit(int timeoutMs);
    // Keeps the data folder after destruction (to start another relay on it).
    void KeepData() { m_ownsDir = false; }

private:
    pid_t m_pid = -1;
    int m_stdout = -1;
    uint16_t m_port = 0;
    std::string m_baseUrl;
    std::string m_dataDir;
    std::string m_logName;
    std::string m_store;
    bool m_ownsDir = false;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadFileBytes(const std::string& path);

} // namespace quillet::test

#pragma once

#include <string>
#include <sys/types.h>

namespace quillet::test {

// A throw-away PostgreSQL cluster: initdb into a temporary folder, the server on a Unix socket in
// that folder (no TCP port), stopped by its PID and the folder removed on destruction. As root it
// runs as the "postgres" system user, since the server refuses to run as root. Throws
// std::runtime_error with the reason when the server binaries are missing or it does not start.
class PgCluster {
public:
    PgCluster();
    ~PgCluster();
    PgCluster(const PgCluster&) = delete;
    PgCluster& operator=(const PgCluster&) = delete;

    // Stops the server: SIGINT (fast shutdown), SIGKILL when it lingers. The data stays.
    void Stop();
    // Starts the server again on the same data and socket.
    void Start();
    bool Running() const { return m_pid > 0; }
    pid_t Pid() const { return m_pid; }

    const std::string& SocketDir() const { return m_dir; }
    std::string DataDir() const { return m_dir + "/data"; }
    // A connection URI for a database of this cluster.
    std::string Url(const std::string& database) const;
    // Creates a fresh, empty database; its name.
    std::string CreateDatabase();
    // Writes everything the server holds in memory to its files.
    void Checkpoint();

    // The folder of initdb and postgres, or "" when they are not installed.
    static std::string BinDir();

private:
    std::string m_bin;
    std::string m_dir;
    pid_t m_pid = -1;
};

// One cluster for the whole test program, started on first use and stopped at exit.
PgCluster& SharedPgCluster();

// Whether the tests run against PostgreSQL (QUILLET_TEST_STORE=postgres) rather than SQLite.
bool TestsUsePostgres();

} // namespace quillet::test

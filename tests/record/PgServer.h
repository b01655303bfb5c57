#pragma once

#include "ChildProcess.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

// A PostgreSQL server of the test's own: a cluster in a temporary folder,
// listening only on a Unix socket in that folder, password authentication
// (SCRAM) for its one user. Run as root (CI), the server runs as nobody, since
// PostgreSQL refuses root. The cluster is made once per build tree (initdb
// takes seconds) and copied for each server. Stopped and removed when the
// object goes.
class PgServer {
public:
    static constexpr const char* kUser = "plant";
    static constexpr const char* kPassword = "Pw-9x7Kq-plant-secret";
    static constexpr const char* kDatabase = "updates";

    // Why no server can be started here (its programs are missing), or nothing.
    static std::optional<std::string> Unavailable();

    // Makes the cluster, starts the server and creates kDatabase. Throws
    // std::runtime_error with the server's log when it cannot.
    PgServer();
    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    void Start();
    // A clean shutdown.
    void Stop();
    // SIGKILL to the server and every process of it, as a crash would end them.
    void Kill();

    // A libpq connection string for `database`, password included unless
    // `password` is given (empty: none).
    std::string Url(const std::string& database = kDatabase, std::optional<std::string> password = std::nullopt) const;
    std::string Url(const std::string& database, const std::string& user, const std::string& password) const;

    // Runs `sql` as the superuser; the rows of its last result (text values,
    // "NULL" for a null). Throws with the server's message on an error.
    std::vector<std::vector<std::string>> Query(const std::string& sql, const std::string& database = kDatabase) const;
    // The first value of the first row.
    std::string Value(const std::string& sql, const std::string& database = kDatabase) const;

    const std::string& Folder() const { return m_folder; }
    std::string Log() const;

private:
    std::string m_folder; // socket, data/, server.log
    std::unique_ptr<ChildProcess> m_server;
};

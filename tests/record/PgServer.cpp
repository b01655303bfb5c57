#include "PgServer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <libpq-fe.h>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The server runs as this user when the tests run as root.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

std::string BinDir()
{
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec))
        if (fs::exists(entry.path() / "bin" / "initdb") && fs::exists(entry.path() / "bin" / "postgres"))
            found.push_back((entry.path() / "bin").string());
    std::sort(found.begin(), found.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return found.empty() ? "" : found.back();
}

bool AsRoot()
{
    return geteuid() == 0;
}

// The command as the server's user.
std::vector<std::string> AsServerUser(std::vector<std::string> argv)
{
    if (AsRoot())
        argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(kNobody),
                                   "--regid=" + std::to_string(kNoGroup), "--clear-groups"});
    return argv;
}

void GiveToServerUser(const std::string& path)
{
    if (AsRoot() && chown(path.c_str(), kNobody, kNoGroup) != 0)
        throw std::runtime_error("cannot give " + path + " to nobody: " + std::strerror(errno));
}

void MustRun(const std::vector<std::string>& argv, const std::string& what)
{
    const RunResult r = Run(argv, {}, 120s);
    if (r.status != 0)
        throw std::runtime_error(what + " failed: " + r.out + r.err);
}

std::string NewFolder()
{
    char name[] = "/tmp/updater-pg-XXXXXX";
    if (!mkdtemp(name))
        throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    GiveToServerUser(name);
    return name;
}

// The cluster made once for this build tree: initdb in a folder of the
// server's user, then moved into place in one rename so that tests starting
// at once never see half of it.
std::string Template(const std::string& bin)
{
    const std::string templ = std::string(UPDATER_PG_TEMPLATE_DIR) + "-" + fs::path(bin).parent_path().filename().string();
    if (fs::exists(templ + "/PG_VERSION"))
        return templ;
    const std::string work = NewFolder();
    const std::string pwfile = work + "/pw";
    std::ofstream(pwfile) << PgServer::kPassword << "\n";
    GiveToServerUser(pwfile);
    MustRun(AsServerUser({bin + "/initdb", "-D", work + "/data", "-U", PgServer::kUser, "--pwfile=" + pwfile,
                          "--auth=scram-sha-256", "-E", "UTF8", "--locale=C", "--no-sync", "--no-instructions"}),
            "initdb");
    const std::string staged = templ + ".new-" + std::to_string(getpid());
    fs::create_directories(fs::path(templ).parent_path());
    MustRun({"/bin/cp", "-a", work + "/data", staged}, "copying the cluster");
    fs::remove_all(work);
    std::error_code ec;
    fs::rename(staged, templ, ec);
    if (ec) // another test made it first
        fs::remove_all(staged);
    return templ;
}

// Gone, or a zombie nobody has reaped yet.
bool Ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

} // namespace

std::optional<std::string> PgServer::Unavailable()
{
    if (BinDir().empty())
        return "the PostgreSQL server's programs (/usr/lib/postgresql/*/bin/initdb, postgres) are not installed: "
               "scripts/install-deps.sh installs them (package postgresql)";
    if (AsRoot() && access("/usr/bin/setpriv", X_OK) != 0)
        return "run as root, the tests start the server as nobody through /usr/bin/setpriv, which is missing";
    return std::nullopt;
}

PgServer::PgServer()
{
    const std::string bin = BinDir();
    if (bin.empty())
        throw std::runtime_error(*Unavailable());
    const std::string templ = Template(bin);
    m_folder = NewFolder();
    MustRun({"/bin/cp", "-a", templ, m_folder + "/data"}, "copying the cluster");
    Start();
    Query("CREATE DATABASE " + std::string(kDatabase), "postgres");
}

PgServer::~PgServer()
{
    if (m_server) {
        m_server->Signal(SIGQUIT); // immediate shutdown
        m_server->Wait(30s);
        m_server.reset();
    }
    std::error_code ec;
    fs::remove_all(m_folder, ec);
}

void PgServer::Start()
{
    if (m_server)
        return;
    const std::string bin = BinDir();
    // The log goes to a file: a pipe nobody reads would stop the server.
    std::vector<std::string> argv = AsServerUser(
        {bin + "/postgres", "-D", m_folder + "/data", "-k", m_folder, "-c", "listen_addresses=", "-p", "5432",
         "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off", "-c", "max_connections=40"});
    argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" >>\"$0\" 2>&1", m_folder + "/server.log"});
    m_server = std::make_unique<ChildProcess>(argv);
    const std::string conninfo = Url("postgres");
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (PQping(conninfo.c_str()) != PQPING_OK) {
        if (Ended(m_server->Pid()) || std::chrono::steady_clock::now() > until)
            throw std::runtime_error("the PostgreSQL server did not start: " + Log());
        std::this_thread::sleep_for(50ms);
    }
}

void PgServer::Stop()
{
    if (!m_server)
        return;
    m_server->Signal(SIGINT); // fast shutdown: sessions end, all is written
    if (!m_server->Wait(60s))
        throw std::runtime_error("the PostgreSQL server did not stop: " + Log());
    m_server.reset();
}

void PgServer::Kill()
{
    if (!m_server)
        return;
    // The server's processes are the postmaster's children; they go with it.
    const pid_t postmaster = m_server->Pid();
    std::vector<pid_t> children;
    if (DIR* proc = opendir("/proc")) {
        while (const dirent* e = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            const size_t close = text.rfind(')');
            if (close == std::string::npos)
                continue;
            char state = 0;
            int ppid = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == postmaster)
                children.push_back(pid);
        }
        closedir(proc);
    }
    m_server->Signal(SIGKILL);
    for (pid_t pid : children)
        kill(pid, SIGKILL);
    m_server->Wait(30s);
    m_server.reset();
    // Gone, or a zombie nobody reaps: either way it holds no shared memory.
    for (pid_t pid : children)
        for (int k = 0; k < 600 && !Ended(pid); ++k)
            std::this_thread::sleep_for(50ms);
}

std::string PgServer::Url(const std::string& database, std::optional<std::string> password) const
{
    return Url(database, kUser, password.value_or(kPassword));
}

std::string PgServer::Url(const std::string& database, const std::string& user, const std::string& password) const
{
    return "host=" + m_folder + " port=5432 dbname=" + database + " user=" + user
           + (password.empty() ? "" : " password=" + password);
}

std::vector<std::vector<std::string>> PgServer::Query(const std::string& sql, const std::string& database) const
{
    PGconn* conn = PQconnectdb(Url(database).c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        const std::string error = PQerrorMessage(conn);
        PQfinish(conn);
        throw std::runtime_error("cannot connect to the test server: " + error);
    }
    PGresult* res = PQexec(conn, sql.c_str());
    const ExecStatusType status = PQresultStatus(res);
    if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
        const std::string error = PQresultErrorMessage(res);
        PQclear(res);
        PQfinish(conn);
        throw std::runtime_error(sql + ": " + error);
    }
    std::vector<std::vector<std::string>> rows;
    for (int r = 0; r < PQntuples(res); ++r) {
        rows.emplace_back();
        for (int c = 0; c < PQnfields(res); ++c)
            rows.back().push_back(PQgetisnull(res, r, c) ? "NULL" : PQgetvalue(res, r, c));
    }
    PQclear(res);
    PQfinish(conn);
    return rows;
}

std::string PgServer::Value(const std::string& sql, const std::string& database) const
{
    const auto rows = Query(sql, database);
    if (rows.empty() || rows[0].empty())
        throw std::runtime_error(sql + ": no value");
    return rows[0][0];
}

std::string PgServer::Log() const
{
    std::ifstream in(m_folder + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

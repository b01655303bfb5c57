#pragma once

#include "PgServer.h"
#include "record/RecordId.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

// A test with a PostgreSQL server of its own, skipped with the reason when
// this machine cannot run one.
class PlantTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = PgServer::Unavailable())
            GTEST_SKIP() << "no PostgreSQL server for this test: " << *why;
        server = std::make_unique<PgServer>();
    }

    std::unique_ptr<PgServer> server;
};

// A record as the log holds it; the fields a test cares about given.
struct RecordFields {
    std::string id = NewRecordId();
    std::string start = "2026-12-14T10:15:00.000Z";
    std::string end = "2026-12-14T10:15:20.500Z";
    std::string host = "station-a";
    std::string usbSerial = "A1";
    std::string sha256 = "aa11";
    std::string outcome = "updated";
    int exitStatus = 0;
    std::string message = "2 of 2 Targets updated successfully.";
};

inline std::string RecordLine(const RecordFields& f)
{
    const auto textOrNull = [](const std::string& s) { return s.empty() ? std::string("null") : "\"" + s + "\""; };
    return "{\"id\":\"" + f.id + "\",\"start\":\"" + f.start + "\",\"end\":\"" + f.end + "\",\"host\":" + textOrNull(f.host)
           + ",\"port\":\"COM1\",\"device\":\"/dev/ttyUSB0\",\"usb_serial\":" + textOrNull(f.usbSerial)
           + ",\"file\":\"fw.upd\",\"file_size\":1234,\"sha256\":" + textOrNull(f.sha256)
           + ",\"targets\":[{\"id\":1,\"description\":\"Appl 1\",\"bytes\":600,\"outcome\":\"updated\"},"
             "{\"id\":2,\"description\":\"Appl 2\",\"bytes\":17,\"outcome\":\""
           + (f.outcome == "updated" ? "updated" : "incomplete") + "\"}],\"message\":" + textOrNull(f.message)
           + ",\"outcome\":\"" + f.outcome + "\",\"exit_status\":" + std::to_string(f.exitStatus) + "}";
}

// `line` with `fields` (",\"key\":value...") added at its end.
inline std::string WithFields(std::string line, const std::string& fields)
{
    line.insert(line.rfind('}'), fields);
    return line;
}

// `line` with `from` replaced by `to` (once).
inline std::string Replaced(std::string line, const std::string& from, const std::string& to)
{
    const size_t at = line.find(from);
    if (at == std::string::npos)
        throw std::logic_error("no " + from + " in " + line);
    return line.replace(at, from.size(), to);
}

// Letters and digits that do not compress: longer than an index row may be.
inline std::string RandomText(size_t length)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937 random(std::random_device{}());
    std::string text;
    for (size_t k = 0; k < length; ++k)
        text += kChars[random() % 62];
    return text;
}

// A record line nested `depth` levels deep in a field of its own.
inline std::string NestedRecord(size_t depth)
{
    return WithFields(RecordLine(RecordFields{}), ",\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']'));
}

// A server that takes connections and never answers: a Unix socket in
// `folder` where PostgreSQL's would be, listening, never accepting.
class SilentServer {
public:
    explicit SilentServer(std::string folder) : m_folder(std::move(folder))
    {
        while (m_folder.size() > 1 && m_folder.back() == '/')
            m_folder.pop_back();
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = m_folder + "/.s.PGSQL.5432";
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || listen(m_fd, 64) != 0)
            throw std::runtime_error("cannot listen on " + path + ": " + std::strerror(errno));
    }
    ~SilentServer() { close(m_fd); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::string Url() const { return "host=" + m_folder + " port=5432 dbname=updates user=plant"; }

private:
    std::string m_folder;
    int m_fd = -1;
};

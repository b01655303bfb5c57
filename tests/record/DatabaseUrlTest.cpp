// No secret of a connection string is ever shown: not in the text that names
// the database, not in any output of the commands that take --db.

#include "CliTest.h"
#include "record/DatabaseUrl.h"
#include "record/PlantDatabase.h"

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

struct UrlCase {
    const char* name;
    std::string url;
    std::vector<std::string> secrets; // none of these may be shown, nor any part of 6 characters or more
    const char* shown;                // what names the database in messages
};

// Every part of a secret long enough to be recognised.
bool ShowsPartOf(const std::string& text, const std::string& secret)
{
    const size_t part = std::min<size_t>(6, secret.size());
    for (size_t at = 0; at + part <= secret.size(); ++at)
        if (text.find(secret.substr(at, part)) != std::string::npos)
            return true;
    return false;
}

// The connection strings below point at a port where nothing listens, so
// every command that takes them ends with the server away.
const UrlCase kUrlCases[] = {
    {"QuestionMarkInPassword", "postgresql://q:pa?ss-Secret9@127.0.0.1:1/db", {"pa?ss-Secret9"},
     "host=127.0.0.1 port=1 dbname=db user=q password=***"},
    {"UrlWithPassword", "postgresql://line3:s3cret-Pw1@127.0.0.1:1/updates", {"s3cret-Pw1"},
     "host=127.0.0.1 port=1 dbname=updates user=line3 password=***"},
    {"PercentEncodedPassword", "postgres://line3:%41bc-Secret4@127.0.0.1:1/updates", {"Abc-Secret4", "%41bc-Secret4"},
     "host=127.0.0.1 port=1 dbname=updates user=line3 password=***"},
    {"PasswordParameter", "postgresql://127.0.0.1:1/updates?user=line3&password=Param-Secret3&sslmode=disable",
     {"Param-Secret3"}, "host=127.0.0.1 port=1 dbname=updates user=line3 sslmode=disable password=***"},
    {"KeywordForm", "host=127.0.0.1 port=1 user=line3 password=Kw-Secret5 dbname=updates", {"Kw-Secret5"},
     "host=127.0.0.1 port=1 dbname=updates user=line3 password=***"},
    {"EscapedSpace", "password=se\\ cretWord6 host=127.0.0.1 port=1", {"se cretWord6", "se\\ cretWord6"},
     "host=127.0.0.1 port=1 password=***"},
    {"QuotedWithQuote", "password='s3 c\\'retQ7' host=127.0.0.1 port=1", {"s3 c'retQ7"},
     "host=127.0.0.1 port=1 password=***"},
    {"KeyPassword", "host=127.0.0.1 port=1 sslpassword=Key-Secret8 sslmode=disable", {"Key-Secret8"},
     "host=127.0.0.1 port=1 sslmode=disable sslpassword=***"},
    {"MistypedScheme", "postgresq://u:Typo-Secret1@127.0.0.1:1/db", {"Typo-Secret1"},
     "(connection string not shown: libpq cannot read it)"},
    {"MistypedKeyword", "host=127.0.0.1 port=1 pasword=Typo-Secret2", {"Typo-Secret2"},
     "(connection string not shown: libpq cannot read it)"},
    {"UnclosedQuote", "host=127.0.0.1 password='Open-Secret3", {"Open-Secret3"},
     "(connection string not shown: libpq cannot read it)"},
    {"PasswordAsAName", "dbname=password host=127.0.0.1 port=1", {}, "host=127.0.0.1 port=1 dbname=password"},
    // libpq would read part of these passwords as the host, port or database.
    {"AtInPassword", "postgresql://line3:p@ssw0rd9@127.0.0.1:1/updates", {"p@ssw0rd9", "ssw0rd9"},
     "(connection string not shown: libpq cannot read it)"},
    {"SlashInPassword", "postgresql://line3:pa/ss-Word7@127.0.0.1:1/updates", {"pa/ss-Word7", "ss-Word7"},
     "(connection string not shown: libpq cannot read it)"},
    {"ValueWithSpace", "host=127.0.0.1 port=1 application_name='line 3'", {}, "host=127.0.0.1 port=1 application_name='line 3'"},
};

class DatabaseUrl : public testing::TestWithParam<UrlCase> {};

TEST_P(DatabaseUrl, IsShownAsLibpqReadsItWithoutSecrets)
{
    const std::string shown = MaskDatabaseUrl(GetParam().url);
    EXPECT_EQ(shown, GetParam().shown);
    for (const auto& secret : GetParam().secrets)
        EXPECT_FALSE(ShowsPartOf(shown, secret)) << shown;
}

// flash, station and log push, with a log and a trace: the connection
// string's secrets appear in none of what they write.
TEST_P(DatabaseUrl, NoCommandShowsASecret)
{
    const UrlCase& c = GetParam();
    TempDir dir;
    const std::string log = dir.Path() + "run.log", trace = dir.Path() + "run.trace";
    std::string everything;
    {
        SimChild device;
        const RunResult r = Cli({"flash", kExampleFile, "--port", device.Path(), "--log", log, "--db", c.url, "--json",
                                 "--trace", trace});
        everything += r.out + r.err;
    }
    {
        // Refused before anything starts: the JSON refusal document.
        const RunResult r = Cli({"flash", kExampleFile, "--port", dir.Path() + "none", "--db", c.url, "--json"});
        everything += r.out + r.err;
    }
    {
        const std::string port = dir.Path() + "ttyStation";
        ChildProcess station({kCli, "station", kExampleFile, "--port", port, "--log", log, "--db", c.url,
                              "--gone-after", "1", "-q"});
        // The forwarder connects at once, before any device comes.
        station.WaitUntil([&] { return Contains(station.Err(), "database: "); }, 5s);
        station.Signal(SIGINT);
        station.Wait(30s);
        everything += station.Out() + station.Err();
    }
    const RunResult push = Cli({"log", "push", log, "--db", c.url});
    everything += push.out + push.err + ReadWholeFile(log) + ReadWholeFile(trace);
    EXPECT_TRUE(Contains(everything, c.shown)) << everything;
    for (const auto& secret : c.secrets)
        EXPECT_FALSE(ShowsPartOf(everything, secret)) << everything;
}

INSTANTIATE_TEST_SUITE_P(Cases, DatabaseUrl, testing::ValuesIn(kUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A secret in a server's text is hidden where it stands as a word of its own,
// and only there: hiding it inside another word, or inside a name that
// messages show anyway, would give it away.
TEST(DatabaseSecrets, AreHiddenWhereTheyStandAlone)
{
    struct Case {
        const char* url;
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"host=db.plant.invalid user=line3 password=plant", "could not translate host name \"db.plant.invalid\"",
         "could not translate host name \"db.plant.invalid\""},
        {"host=db user=line3 password=the", "password authentication failed for user \"line3\"",
         "password authentication failed for user \"line3\""},
        {"host=db user=line3 password=line", "password authentication failed for user \"line3\"",
         "password authentication failed for user \"line3\""},
        {"host=db user=line3 password=Pw-echo-7", "password \"Pw-echo-7\" is wrong; Pw-echo-7", "password \"***\" is wrong; ***"},
        {"host=db user=line3 password=plant", "plant plants plant.", "*** plants ***."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SecretsIn(c.url).Scrub(c.text), c.shown) << c.url;
}

namespace {

// A server that asks for the password in clear and says it back in its
// refusal, as a hostile or broken one may: on a Unix socket in `folder`.
class EchoingServer {
public:
    explicit EchoingServer(const std::string& folder) : m_path(folder + ".s.PGSQL.5432")
    {
        m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(m_fd, 4) != 0)
            throw std::runtime_error("cannot listen on " + m_path);
        m_thread = std::thread([this] { Serve(); });
    }
    ~EchoingServer()
    {
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }

private:
    static bool ReadAll(int fd, char* data, size_t size)
    {
        for (size_t done = 0; done < size;) {
            const ssize_t n = read(fd, data + done, size - done);
            if (n <= 0)
                return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    static uint32_t Int32(const char* p)
    {
        return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) | uint8_t(p[3]);
    }
    static std::string Message(char type, const std::string& body)
    {
        const uint32_t n = static_cast<uint32_t>(body.size() + 4);
        return std::string(1, type) + char(n >> 24) + char(n >> 16) + char(n >> 8) + char(n) + body;
    }
    void Serve()
    {
        const int c = accept(m_fd, nullptr, nullptr);
        if (c < 0)
            return;
        char head[5];
        std::string password;
        if (ReadAll(c, head, 4)) {
            std::string startup(Int32(head) - 4, '\0');
            ReadAll(c, startup.data(), startup.size());
            const std::string ask = Message('R', std::string("\0\0\0\3", 4)); // cleartext password
            if (write(c, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size()) && ReadAll(c, head, 5)) {
                password.resize(Int32(head + 1) - 4);
                ReadAll(c, password.data(), password.size());
                password = password.c_str();
            }
        }
        using namespace std::string_literals;
        const std::string refusal = Message('E', "SFATAL\0C28P01\0Mpassword \""s + password + "\" is wrong; " + password + "\0\0"s);
        [[maybe_unused]] const ssize_t n = write(c, refusal.data(), refusal.size());
        close(c);
    }

    std::string m_path;
    int m_fd = -1;
    std::thread m_thread;
};

} // namespace

// The password libpq takes from PGPASSWORD or ~/.pgpass is hidden as one in
// the connection string is.
TEST(DatabaseSecrets, APasswordFromTheEnvironmentOrPgpassIsNotShown)
{
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "PGPASSFILE" : "PGPASSWORD");
        TempDir dir;
        EchoingServer server(dir.Path());
        const std::string secret = fromFile ? "Pgpass-Secret77" : "Env-Secret66";
        const std::string passFile = dir.Write("pgpass", "*:*:*:*:" + secret + "\n");
        chmod(passFile.c_str(), 0600);
        if (fromFile)
            setenv("PGPASSFILE", passFile.c_str(), 1);
        else
            setenv("PGPASSWORD", secret.c_str(), 1);
        std::string error;
        EXPECT_FALSE(PlantDatabase::Open("host=" + dir.Path() + " port=5432 dbname=updates user=plant", error));
        unsetenv("PGPASSWORD");
        unsetenv("PGPASSFILE");
        EXPECT_NE(error.find("password \"***\" is wrong"), std::string::npos) << error;
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

} // namespace

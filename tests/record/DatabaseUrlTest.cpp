// No secret of a connection string is ever shown: not in the text that names
// the database, not in any output of the commands that take --db.

#include "CliTest.h"
#include "record/DatabaseUrl.h"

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

} // namespace

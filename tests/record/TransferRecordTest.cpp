// The record's one line as the journal gets it: its fields in their order,
// texts of any bytes, unknown values, and that the log's reader takes back
// what the writer wrote.

#include "record/LogRecord.h"
#include "record/RecordFormat.h"
#include "record/TransferRecord.h"

#include <gtest/gtest.h>
#include <limits>
#include <nlohmann/json.hpp>

using namespace std::chrono;

namespace {

// Compares the journal's line for a transfer with text written out by hand, byte for byte, and
// then reads that line back. The sample records below feed LineCase, which pairs each with its
// expected line, and the parameterised test sends it through LogLine and then ParseLogRecord. A
// second test parses the line with a general JSON library, so the values are also checked by a
// reader that shares no code with these expectations. Updated() is the base of TextsOfAnyBytes()
// and of that second test, so a changed value there must be changed in two expected lines as well.
system_clock::time_point At(int y, unsigned m, unsigned d, hours h, minutes min, seconds s, milliseconds ms)
{
    // sys_days is midnight UTC, so the sum needs no time zone: 13h + 20min + 1s + 123ms on 14
    // December 2026 is written as 2026-12-14T13:20:01.123Z on any machine.
    return sys_days{year{y} / month{m} / day{d}} + h + min + s + ms;
}

TransferRecord Updated()
{
    TransferRecord r;
    r.id = "01a2761b-ccba-719d-86b2-8c3b6f2c4da3";
    r.start = At(2026, 12, 14, 13h, 20min, 1s, 123ms);
    // 4ms makes the writer pad the fraction: the line must say 21.004, not 21.4.
    r.end = At(2026, 12, 14, 13h, 20min, 21s, 4ms);
    r.host = "station-a";
    r.port = "COM3";
    r.device = "/dev/ttyUSB0";
    r.usbSerial = "A10K7QZB";
    // The initialiser's order is path, hash, size, signature, while the line puts file_size before
    // sha256. The quotes in the signature's comment must come out escaped.
    r.file = FileFacts{"/srv/fw/v2.upd", "49a09ef7", 159, SignatureFacts{"6B65ACFA90BDA6B0", "Sensor 2.1, \"QA\" ok"}};
    r.targets = {{1, "Appl 1: ID=1  Controller", 10, "updated"}, {255, "Appl 2: ID=255  Display", 3, "updated"}};
    r.message = "2 of 2 Targets updated successfully.";
    r.outcome = "updated";
    r.exitStatus = 0;
    return r;
}

// Empty host, device, serial number and hash are expected as null, but an empty message as "". The
// exit status is not set here, and the line is still expected to say 2.
TransferRecord NothingKnown()
{
    TransferRecord r;
    r.id = "01a2761b-ccba-719d-86b2-8c3b6f2c4da4";
    r.start = At(2000, 1, 1, 0h, 0min, 0s, 0ms);
    r.end = At(2000, 1, 1, 0h, 0min, 0s, 999ms);
    r.port = "/dev/ttyNONE";
    r.file = FileFacts{"/srv/none.upd", "", 0, std::nullopt};
    r.error = "file_missing";
    r.outcome = "failed";
    return r;
}

// Descriptions come from update files written anywhere (Latin-1 on Windows)
// and paths are bytes: each byte that is not UTF-8 becomes the code point of
// its number, so the line stays JSON and one line.
TransferRecord TextsOfAnyBytes()
{
    TransferRecord r = Updated();
    r.port = "/dev/serial/by-id/usb-Caf\xe9_UART";
    r.file.path = "/srv/fw/Ger\xe4t \"neu\"\\v2.upd";
    r.file.signature.reset(); // sent unsigned
    // Valid UTF-8 (c3 a9 and the four-byte character) passes unchanged. The encoded surrogate ed
    // a0 80, the overlong c0 af and the lone ff are not valid, so each of their bytes is escaped
    // by itself. In such literals a hex escape swallows every hex digit after it, so the next
    // character must not be one: the t after \xe4 ends it.
    r.targets = {{7, "Steuerger\xe4t caf\xc3\xa9 \xf0\x9f\x98\x80 \xed\xa0\x80 \xc0\xaf \xff", 0, "not started"},
                 {8, "tab\there \x01\x7f", 0, "cancelled"}};
    // Real line ends in a text have to be escaped, or the record would spread over several lines
    // of the log.
    r.message = "Error: line one\nline two\r\n";
    r.error = "device_rejected";
    r.outcome = "failed";
    r.exitStatus = 2;
    return r;
}

// Taking the program's text from RecordProgram() keeps the expected lines right when it changes.
// It is pasted in as it stands, so it must hold nothing that JSON would escape.
const std::string kStandAlone = R"({"format":1,"program":")" + RecordProgram() + "\",";

// The name also becomes the end of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct LineCase {
    const char* name;
    TransferRecord record;
    std::string line; // without the line end
};

// A failing case is named, not dumped as bytes.
void PrintTo(const LineCase& c, std::ostream* os)
{
    *os << c.name;
}

class TransferRecordLine : public testing::TestWithParam<LineCase> {};

TEST_P(TransferRecordLine, IsOneLineTheLogsReaderTakes)
{
    const LineCase& c = GetParam();
    const std::string line = LogLine(c.record);
    EXPECT_EQ(line, c.line + "\n");
    // find gives the first line end, so this holds only when the sole one is the last character.
    EXPECT_EQ(line.find('\n'), line.size() - 1);

    LogRecord read;
    std::string reason;
    ASSERT_TRUE(ParseLogRecord(line, read, reason)) << reason;
    EXPECT_EQ(read.id, c.record.id);
    // The reader hands back the text itself without its line end, not a version written anew.
    EXPECT_EQ(read.json, c.line);
}

// Pieces with raw bytes are ordinary literals, since a raw literal would keep \xc3 as four
// characters. In those pieces the writer's own escapes need a doubled backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, TransferRecordLine,
    testing::Values(
        LineCase{"Updated", Updated(),
                 kStandAlone
                     + R"("id":"01a2761b-ccba-719d-86b2-8c3b6f2c4da3","start":"2026-12-14T13:20:01.123Z",)"
                       R"("end":"2026-12-14T13:20:21.004Z","host":"station-a","port":"COM3","device":"/dev/ttyUSB0",)"
                       R"("usb_serial":"A10K7QZB","file":"/srv/fw/v2.upd","file_size":159,"sha256":"49a09ef7",)"
                       R"("signature":{"key_id":"6B65ACFA90BDA6B0","comment":"Sensor 2.1, \"QA\" ok"},)"
                       R"("targets":[{"id":1,"description":"Appl 1: ID=1  Controller","bytes":10,"outcome":"updated"},)"
                       R"({"id":255,"description":"Appl 2: ID=255  Display","bytes":3,"outcome":"updated"}],)"
                       R"("message":"2 of 2 Targets updated successfully.","error":null,"outcome":"updated",)"
                       R"("exit_status":0})"},
        LineCase{"NothingKnown", NothingKnown(),
                 kStandAlone
                     + R"("id":"01a2761b-ccba-719d-86b2-8c3b6f2c4da4","start":"2000-01-01T00:00:00.000Z",)"
                       R"("end":"2000-01-01T00:00:00.999Z","host":null,"port":"/dev/ttyNONE","device":null,)"
                       R"("usb_serial":null,"file":"/srv/none.upd","file_size":0,"sha256":null,"signature":null,)"
                       R"("targets":[],)"
                       R"("message":"","error":"file_missing","outcome":"failed","exit_status":2})"},
        LineCase{"TextsOfAnyBytes", TextsOfAnyBytes(),
                 kStandAlone
                     + R"("id":"01a2761b-ccba-719d-86b2-8c3b6f2c4da3","start":"2026-12-14T13:20:01.123Z",)"
                       R"("end":"2026-12-14T13:20:21.004Z","host":"station-a",)"
                       R"("port":"/dev/serial/by-id/usb-Caf\u00E9_UART","device":"/dev/ttyUSB0",)"
                       R"("usb_serial":"A10K7QZB","file":"/srv/fw/Ger\u00E4t \"neu\"\\v2.upd","file_size":159,)"
                       R"("sha256":"49a09ef7","signature":null,"targets":[{"id":7,"description":)"
                       "\"Steuerger\\u00E4t caf\xc3\xa9 \xf0\x9f\x98\x80 \\u00ED\\u00A0\\u0080 \\u00C0\\u00AF \\u00FF\","
                       R"("bytes":0,"outcome":"not started"},)"
                       "{\"id\":8,\"description\":\"tab\\there \\u0001\x7f\",\"bytes\":0,\"outcome\":\"cancelled\"}],"
                       R"("message":"Error: line one\nline two\r\n","error":"device_rejected","outcome":"failed",)"
                       R"("exit_status":2})"}),
    [](const auto& info) { return std::string(info.param.name); });

// What a reader of the log gets back: the values written, the times to the
// millisecond, and the largest numbers whole.
TEST(TransferRecordTest, ReadBackGivesTheValuesWritten)
{
    TransferRecord r = Updated();
    // The time is 23:59:59.9999; rounding would give midnight of the 15th, cutting off gives .999.
    r.start = At(2026, 12, 14, 23h, 59min, 59s, 999ms) + microseconds(900); // not rounded up into the next day
    // 18446744073709551615 does not fit a double exactly, so a writer or reader going through
    // floating point would fail here.
    r.file.size = std::numeric_limits<uint64_t>::max();
    r.targets[1].bytes = std::numeric_limits<size_t>::max();
    r.exitStatus = 130;
    // The line end counts as white space to the parser. j is const, so indexing it with a missing
    // key is undefined and does not add a null.
    const auto j = nlohmann::json::parse(LogLine(r));
    EXPECT_EQ(j["start"], "2026-12-14T23:59:59.999Z");
    EXPECT_EQ(j["end"], "2026-12-14T13:20:21.004Z");
    EXPECT_EQ(j["host"], r.host);
    EXPECT_EQ(j["port"], r.port);
    EXPECT_EQ(j["device"], r.device);
    EXPECT_EQ(j["usb_serial"], r.usbSerial);
    EXPECT_EQ(j["file"], r.file.path);
    EXPECT_EQ(j["file_size"].get<uint64_t>(), r.file.size);
    EXPECT_EQ(j["sha256"], r.file.sha256);
    ASSERT_EQ(j["targets"].size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
        EXPECT_EQ(j["targets"][k]["id"], r.targets[k].id);
        EXPECT_EQ(j["targets"][k]["description"], r.targets[k].description);
        EXPECT_EQ(j["targets"][k]["bytes"].get<size_t>(), r.targets[k].bytes);
        EXPECT_EQ(j["targets"][k]["outcome"], r.targets[k].outcome);
    }
    EXPECT_EQ(j["message"], r.message);
    EXPECT_EQ(j["outcome"], r.outcome);
    EXPECT_EQ(j["exit_status"], 130);

    // A byte that is not UTF-8 reads back as the character of its number.
    r.targets[0].description = "Steuerger\xe4t";
    // The byte e4 was written as the code point U+00E4, which the parser returns as the two bytes
    // c3 a4. The original byte does not come back.
    EXPECT_EQ(nlohmann::json::parse(LogLine(r))["targets"][0]["description"], "Steuerger\xc3\xa4t");
}

} // namespace

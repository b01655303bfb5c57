// The record's id, the check of a log line before it may go to the database,
// and the masking of passwords in what names the database.

#include "record/LogRecord.h"
#include "record/PlantDatabase.h"
#include "record/RecordId.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace {

const char* const kGoodLine =
    R"({"id":"01a2761b-ccba-719d-86b2-8c3b6f2c4da3","start":"2026-12-14T19:51:03.077Z","end":"2026-12-14T19:51:03.098Z",)"
    R"("host":"vm","port":"COM1","device":"/dev/ttyUSB0","usb_serial":null,"file":"a.upd","file_size":156,)"
    R"("sha256":"09f5","targets":[{"id":1,"description":"Appl 1","bytes":10,"outcome":"updated"}],)"
    R"("message":"1 of 1 Targets updated successfully.","outcome":"updated","exit_status":0})";

// kGoodLine with `from` replaced by `to`.
std::string With(const std::string& from, const std::string& to)
{
    std::string line = kGoodLine;
    const size_t at = line.find(from);
    if (at == std::string::npos)
        throw std::logic_error("no " + from);
    return line.replace(at, from.size(), to);
}

} // namespace

TEST(RecordIdTest, IdsAreVersion7UuidsUniqueAndInTheOrderTheyWereMade)
{
    std::set<std::string> seen;
    std::string previous;
    for (int k = 0; k < 2000; ++k) {
        const bool later = k % 500 == 499;
        if (later)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const std::string id = NewRecordId();
        ASSERT_TRUE(IsRecordId(id)) << id;
        EXPECT_EQ(id[14], '7') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second) << id;
        // The time in front: a later id sorts after an earlier one.
        if (later) {
            EXPECT_LT(previous.substr(0, 13), id.substr(0, 13));
        }
        previous = id;
    }
}

struct LineCase {
    const char* name;
    std::string line;
    const char* reason; // empty: a record
};

class LogRecordCheck : public testing::TestWithParam<LineCase> {};

TEST_P(LogRecordCheck, SaysWhetherTheLineIsARecord)
{
    LogRecord record;
    std::string reason;
    const bool ok = ParseLogRecord(GetParam().line, record, reason);
    EXPECT_EQ(reason, GetParam().reason);
    EXPECT_EQ(ok, reason.empty());
    if (ok) {
        EXPECT_EQ(record.id, "01a2761b-ccba-719d-86b2-8c3b6f2c4da3");
        EXPECT_EQ(record.json.back(), '}'); // the line end is not part of it
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogRecordCheck,
    testing::Values(
        LineCase{"Complete", kGoodLine, ""},
        LineCase{"WithItsLineEnd", std::string(kGoodLine) + "\r\n", ""},
        LineCase{"FieldsOfALaterReleaseKept", With("\"host\"", "\"format\":2,\"error_code\":\"E7\",\"host\""), ""},
        LineCase{"WithFormatProgramAndError",
                 "{\"format\":1,\"program\":\"updater-cli 1.0.0\","
                     + With("\"outcome\":\"updated\",\"exit_status\"", "\"error\":\"port_busy\",\"outcome\":\"updated\",\"exit_status\"").substr(1),
                 ""},
        LineCase{"ErrorNull", With("\"outcome\":\"updated\",\"exit_status\"", "\"error\":null,\"outcome\":\"updated\",\"exit_status\""), ""},
        LineCase{"ErrorNotText", With("\"outcome\":\"updated\",\"exit_status\"", "\"error\":7,\"outcome\":\"updated\",\"exit_status\""),
                 "\"error\" is not text"},
        LineCase{"ProgramNotText", With("\"host\"", "\"program\":[],\"host\""), "\"program\" is not text"},
        LineCase{"FormatNotANumber", With("\"host\"", "\"format\":\"1\",\"host\""), "\"format\" is not a format number"},
        LineCase{"NoSecondFractions", With("19:51:03.077Z", "19:51:03Z"), ""},
        LineCase{"TornInTheMiddle", std::string(kGoodLine).substr(0, 120), "not JSON (a torn or edited line)"},
        LineCase{"TwoRecordsRunTogether", std::string(kGoodLine) + kGoodLine, "not JSON (a torn or edited line)"},
        LineCase{"NotAnObject", "[1,2]", "not a JSON object"},
        LineCase{"NoId", With("\"id\":\"01a2761b-ccba-719d-86b2-8c3b6f2c4da3\",", ""), "no \"id\""},
        LineCase{"IdNotAUuid", With("01a2761b-ccba", "01a2761b_ccba"), "\"id\" is not a UUID"},
        LineCase{"StartNotATime", With("2026-12-14T19:51:03.077Z", "yesterday"), "\"start\" is not a UTC time"},
        LineCase{"MonthThirteen", With("2026-12-14T19:51:03.098Z", "2026-13-14T19:51:03.098Z"), "\"end\" is not a UTC time"},
        LineCase{"LocalTime", With("2026-12-14T19:51:03.077Z", "2026-12-14T19:51:03.077+01:00"), "\"start\" is not a UTC time"},
        LineCase{"NoPort", With("\"port\":\"COM1\",", ""), "no \"port\""},
        LineCase{"HostANumber", With("\"host\":\"vm\"", "\"host\":7"), "\"host\" is not text"},
        LineCase{"ExitStatusText", With("\"exit_status\":0", "\"exit_status\":\"0\""), "no integer \"exit_status\""},
        LineCase{"ExitStatusHuge", With("\"exit_status\":0", "\"exit_status\":99999999999"), "no integer \"exit_status\""},
        LineCase{"FileSizeFraction", With("\"file_size\":156", "\"file_size\":1.5"), "\"file_size\" is not an integer"},
        LineCase{"Signed", With("\"targets\"", "\"signature\":{\"key_id\":\"6B65ACFA90BDA6B0\",\"comment\":\"QA\"},\"targets\""), ""},
        LineCase{"NotSigned", With("\"targets\"", "\"signature\":null,\"targets\""), ""},
        LineCase{"SignatureText", With("\"targets\"", "\"signature\":\"6B65ACFA90BDA6B0\",\"targets\""),
                 "\"signature\" is neither an object nor null"},
        LineCase{"SignatureWithoutKey", With("\"targets\"", "\"signature\":{\"comment\":\"QA\"},\"targets\""),
                 "\"signature\" has no text \"key_id\" or \"comment\""},
        LineCase{"TargetsNotAList", With("\"targets\":[", "\"targets\":\"none\",\"x\":["), "\"targets\" is not a list"},
        LineCase{"TargetIdNotAByte", With("{\"id\":1,", "{\"id\":300,"), "a target's \"id\" is not a byte"},
        LineCase{"TargetBytesText", With("\"bytes\":10", "\"bytes\":\"10\""), "a target's \"id\" or \"bytes\" is not an integer"},
        LineCase{"NestedAsDeepAsALaterReleaseMay", With("\"host\"", "\"later\":[[[[[[{\"a\":1}]]]]]],\"host\""), ""},
        LineCase{"NestedDeeperThanAnyRecord", With("\"host\"", "\"later\":[[[[[[[{\"a\":1}]]]]]]],\"host\""),
                 "nested deeper than 8 levels (a record has 3)"},
        LineCase{"NestedThirtyThousandLevels", With("\"host\"", "\"x\":" + std::string(30000, '[') + std::string(30000, ']') + ",\"host\""),
                 "nested deeper than 8 levels (a record has 3)"},
        LineCase{"BracketsInTextAreNoNesting", With("\"vm\"", "\"[[[[[[[[[[{{{{{{{{\\\"[[[[[\""), ""},
        LineCase{"AsLongAsARecordMayBe", With("\"vm\"", "\"" + std::string(262144 + 2 - std::string(kGoodLine).size(), 'h') + "\""), ""},
        LineCase{"LongerThanAnyRecord", With("\"vm\"", "\"" + std::string(262145 + 2 - std::string(kGoodLine).size(), 'h') + "\""),
                 "longer than 262144 bytes (no record is)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LogFileTest, ReadsLinesOfAnyLengthWithoutHoldingTheLongOnes)
{
    TempDir dir;
    const std::string huge = "{\"message\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}";
    const std::string path = dir.Write("station.log", std::string(kGoodLine) + "\n" + huge + "\n\n"
                                                         + std::string(kGoodLine).substr(0, 50) + "\r\n"
                                                         + With("\"vm\"", "\"pc\"") + "\r\n" + kGoodLine);
    std::vector<size_t> records;
    std::vector<std::pair<size_t, std::string>> bad;
    std::string error;
    ASSERT_TRUE(ReadLogRecords(
        path,
        [&](LogRecord&& r) {
            EXPECT_EQ(r.json.back(), '}');
            records.push_back(r.line);
            return true;
        },
        [&](size_t line, const std::string& reason) { bad.emplace_back(line, reason); }, error))
        << error;
    EXPECT_EQ(records, (std::vector<size_t>{1, 5, 6}));
    EXPECT_EQ(bad, (std::vector<std::pair<size_t, std::string>>{{2, "longer than 262144 bytes (no record is)"},
                                                                 {4, "not JSON (a torn or edited line)"}}));
}

TEST(LogFileTest, ALogThatIsNeitherAFileNorAPipeIsRefusedAtOnce)
{
    TempDir dir;
    for (const auto& [path, kind] : {std::pair<std::string, std::string>{"/dev/zero", "a character device"},
                                     {dir.Path(), "a folder"}}) {
        std::string error;
        EXPECT_FALSE(LogFile::Open(path, error));
        EXPECT_EQ(error, "the log '" + path + "' is " + kind + ": give the log's file (or a pipe)");
    }
    std::string error;
    EXPECT_FALSE(LogFile::Open(dir.Path() + "none.log", error));
    EXPECT_EQ(error, "cannot read the log '" + dir.Path() + "none.log': No such file or directory");
}

// The reply classifier: one read, two counters, five results.

#include "ScriptedPort.h"

#include "app/UpdaterDlg.h"
#include "support/FakeFrontEnd.h"
#include "transfer/Protocol.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Has no full stop at the end, unlike the message for a missing READY after the start command, so
// the two can be told apart.
constexpr const char* kNoReply = "Failed: Target is not responding";
constexpr const char* kCrc = "CRC error. File damaged.";
constexpr const char* kUntouched = "status before";

struct Row {
    const char* name;
    // Empty means the read times out.
    std::optional<uint8_t> read;
    unsigned noReplyBefore;
    int badBefore;
    int result;
    unsigned noReplyAfter;
    int badAfter;
    const char* status;
};

class ReadReplyTable : public ::testing::TestWithParam<Row> {};

TEST_P(ReadReplyTable, ResultCountersAndStatus)
{
    const Row& row = GetParam();
    FakeFrontEnd ui;
    ScriptedPort port;
    // ScriptedPort returns false for reads while it is closed, so without this every row would
    // look like silence.
    port.Open("COM1", UPDATE_BAUD_RATE, REPLY_TIMEOUT);
    // A second read would find the script empty, time out and show up in the silence counter.
    port.reads = {row.read};
    CUpdaterDlg dlg(ui, &port);
    dlg.m_nNoReplyCount = row.noReplyBefore;
    dlg.m_nBadReplyCount = row.badBefore;
    // A marker text, so a row can tell an untouched status from one that was cleared.
    dlg.m_strStatus = kUntouched;

    EXPECT_EQ(dlg.ReadReply(), row.result);
    EXPECT_EQ(dlg.m_nNoReplyCount, row.noReplyAfter);
    EXPECT_EQ(dlg.m_nBadReplyCount, row.badAfter);
    EXPECT_EQ(dlg.m_strStatus, row.status);
    // One read, nothing written, nothing shown: the caller reports.
    EXPECT_TRUE(port.writes.empty());
    EXPECT_TRUE(ui.events.empty());
}

// Silence returns REPLY_WAIT, so the caller sees it as a WAIT, until the twentieth in a row fails.
// A byte of whatever kind resets the silence count, as in FourthUnrecognisedFails, from 5 to 0. In
// these rows only ACK and CANCELLED reset the unrecognised count. The fourth unrecognised byte
// fails and leaves the count standing, so a count of 4 carried over goes to 5 and fails at once.
INSTANTIATE_TEST_SUITE_P(
    Rows, ReadReplyTable,
    ::testing::Values(
        Row{"SilenceCounts", std::nullopt, 0, 2, REPLY_WAIT, 1, 2, kUntouched},
        Row{"NineteenthSilence", std::nullopt, 18, 3, REPLY_WAIT, 19, 3, kUntouched},
        Row{"TwentiethSilenceFails", std::nullopt, 19, 3, RESULT_FAIL, 20, 3, kNoReply},
        Row{"AckClearsBoth", REPLY_ACK, 7, 3, REPLY_ACK, 0, 0, kUntouched},
        Row{"WaitKeepsBadCount", REPLY_WAIT, 7, 3, REPLY_WAIT, 0, 3, kUntouched},
        Row{"CancelledClearsBoth", REPLY_CANCELLED, 7, 3, REPLY_CANCELLED, 0, 0, kUntouched},
        Row{"ReadyIsUnrecognised", REPLY_READY, 7, 0, RESULT_RESEND, 0, 1, kUntouched},
        Row{"ResendCodeIsUnrecognised", 0x22, 0, 1, RESULT_RESEND, 0, 2, kUntouched},
        Row{"ThirdUnrecognised", 0x00, 0, 2, RESULT_RESEND, 0, 3, kUntouched},
        Row{"FourthUnrecognisedFails", 0xFF, 5, 3, RESULT_FAIL, 0, 4, kCrc},
        Row{"CarriedCountFailsAtOnce", 0x89, 0, 4, RESULT_FAIL, 0, 5, kCrc}),
    [](const auto& info) { return std::string(info.param.name); });

// Sequences of reads through one dialog: the counters carry from read to read.
struct Sequence {
    const char* name;
    std::vector<std::optional<uint8_t>> reads;
    std::vector<int> results;
};

class ReadReplySequence : public ::testing::TestWithParam<Sequence> {};

TEST_P(ReadReplySequence, Results)
{
    const Sequence& s = GetParam();
    FakeFrontEnd ui;
    ScriptedPort port;
    port.Open("COM1", UPDATE_BAUD_RATE, REPLY_TIMEOUT);
    port.reads.assign(s.reads.begin(), s.reads.end());
    CUpdaterDlg dlg(ui, &port);
    std::vector<int> results;
    // One call per scripted read, so the script is used up exactly and does not run into the
    // time-outs past its end.
    for (size_t i = 0; i < s.reads.size(); ++i)
        results.push_back(dlg.ReadReply());
    EXPECT_EQ(results, s.results);
}

// The sized constructor leaves each optional empty, which the port plays as a time-out.
std::vector<std::optional<uint8_t>> Silence(int n) { return std::vector<std::optional<uint8_t>>(n); }

std::vector<std::optional<uint8_t>> Then(std::vector<std::optional<uint8_t>> a, std::vector<std::optional<uint8_t>> b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Parentheses matter: braces would build the two elements result and n.
std::vector<int> Repeat(int result, int n) { return std::vector<int>(n, result); }

// The first argument selects the overload, so a braced second one such as {REPLY_ACK} works for
// reads and results alike.
std::vector<int> Then(std::vector<int> a, std::vector<int> b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// WaitDoesNotClearRejections traced: the unrecognised count goes to 1, stays there over the WAIT,
// then goes to 2, 3 and 4, where the read fails. In AckClearsRejections the ACK puts it back to 0,
// so three more only reach 3.
INSTANTIATE_TEST_SUITE_P(
    Sequences, ReadReplySequence,
    ::testing::Values(
        Sequence{"NineteenSilencesThenAck", Then(Silence(19), {REPLY_ACK}),
                 Then(Repeat(REPLY_WAIT, 19), {REPLY_ACK})},
        Sequence{"TwentySilencesFail", Silence(20), Then(Repeat(REPLY_WAIT, 19), {RESULT_FAIL})},
        // WAIT bytes reset the silence count, so broken-up silence never fails.
        Sequence{"SilenceBrokenByWait", Then(Then(Silence(19), {REPLY_WAIT}), Silence(19)),
                 Repeat(REPLY_WAIT, 39)},
        // WAIT does not clear the unrecognised count.
        Sequence{"WaitDoesNotClearRejections", {0x00, REPLY_WAIT, 0x00, 0x00, 0x00},
                 {RESULT_RESEND, REPLY_WAIT, RESULT_RESEND, RESULT_RESEND, RESULT_FAIL}},
        Sequence{"AckClearsRejections", {0x00, 0x00, 0x00, REPLY_ACK, 0x00, 0x00, 0x00},
                 {RESULT_RESEND, RESULT_RESEND, RESULT_RESEND, REPLY_ACK, RESULT_RESEND, RESULT_RESEND,
                  RESULT_RESEND}},
        // Silence does not clear the unrecognised count either.
        Sequence{"SilenceDoesNotClearRejections", {0x00, 0x00, std::nullopt, 0x00, 0x00},
                 {RESULT_RESEND, RESULT_RESEND, REPLY_WAIT, RESULT_RESEND, RESULT_FAIL}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

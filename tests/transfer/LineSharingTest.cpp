// The probing's rules for a line another program has open: each case is a
// script of what the looks at the line showed, and the verdict after each.

#include "transfer/LineSharing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using Verdict = LineSharing::Verdict;

namespace {

const std::string kMM = "ModemManager (pid 812)";

struct Look {
    double at; // seconds since the probing began
    std::vector<std::string> holders; // open without a lock
    double age; // of the node, -1 unknown
    std::string prober;
    Verdict verdict;
    std::string status = {}; // when given, what the status line says
    bool held = false; // Held() after the look
};

struct Case {
    const char* name;
    std::vector<Look> looks;
    bool ranOut = false;
};

const std::vector<Case> kCases = {
    { "NobodyElseGoesAtOnce", { { 0, {}, 0.2, "", Verdict::Go }, { 0.25, {}, 30, "", Verdict::Go } } },
    { "HolderOfANewPortIsWaitedForUntilItLetsGo",
        { { 0, { kMM }, 2, kMM, Verdict::Wait, "held by " + kMM + ", waiting", true },
            // still waited for once the port is no longer new: the wait began while
            // it was
            { 12, { kMM }, 14, kMM, Verdict::Wait, {}, true }, { 18, {}, 20, kMM, Verdict::Go, {}, false } } },
    { "SeveralHoldersAreAllNamed",
        { { 0, { kMM, "cat (pid 99)" }, 1, "", Verdict::Wait, "held by " + kMM + ", cat (pid 99), waiting", true } } },
    { "WaitIsBoundedThenTheProbingGoesOn",
        { { 0, { kMM }, 1, kMM, Verdict::Wait, {}, true }, { 29.9, { kMM }, 31, kMM, Verdict::Wait, {}, true },
            { 30, { kMM }, 31, kMM, Verdict::Go, {}, true },
            // not waited for again in the same transfer
            { 31, { kMM }, 32, kMM, Verdict::Go, {}, true } },
        true },
    // ModemManager closes and opens the port again between its probes: the
    // limit counts from when it first held the line, not from each return.
    { "HolderThatComesAndGoesIsWaitedForAtMostTheLimitInAll",
        { { 0, { kMM }, 1, kMM, Verdict::Wait, {}, true }, { 8, {}, 9, kMM, Verdict::Go, {}, false },
            { 8.5, { kMM }, 9.5, kMM, Verdict::Wait, {}, true }, { 30, { kMM }, 31, kMM, Verdict::Go, {}, true } },
        true },
    { "HolderOfAPortThatWasThereBeforeIsOnlyWarnedOf",
        { { 0, { "minicom (pid 7)" }, 600, "", Verdict::Go, {}, true },
            { 1, { "minicom (pid 7)" }, 601, "", Verdict::Go, {}, true } } },
    { "HolderOfAPortOfUnknownAgeIsNotWaitedFor", { { 0, { "cat (pid 9)" }, -1, "", Verdict::Go, {}, true } } },
    { "ProberIsGivenTimeToComeToANewPort",
        { { 0, {}, 0.5, kMM, Verdict::Wait, "waiting for " + kMM + " to look at the new port" },
            { 2, { kMM }, 2.5, kMM, Verdict::Wait, "held by " + kMM + ", waiting", true },
            { 20, {}, 20.5, kMM, Verdict::Go } } },
    { "ProberThatNeverCameIsNotWaitedForPastItsWindow",
        { { 0, {}, 1, kMM, Verdict::Wait }, { 4, {}, 5, kMM, Verdict::Go } } },
    { "HolderThatComesDuringTheProbingStopsIt",
        { { 0, {}, 6, kMM, Verdict::Go }, { 0.25, { kMM }, 6.25, kMM, Verdict::Wait, {}, true },
            { 3, {}, 9, kMM, Verdict::Go } } },
};

class LineSharingTest : public testing::TestWithParam<Case> { };

TEST_P(LineSharingTest, WaitsOnlyForWhatComesWithANewPort)
{
    const Case& c = GetParam();
    LineSharing rules;
    const auto t0 = LineSharing::Clock::time_point {} + std::chrono::hours(1);
    for (size_t k = 0; k < c.looks.size(); ++k) {
        SCOPED_TRACE("look " + std::to_string(k));
        const Look& l = c.looks[k];
        const auto at
            = t0 + std::chrono::duration_cast<LineSharing::Clock::duration>(std::chrono::duration<double>(l.at));
        EXPECT_EQ(rules.Looked({ l.holders, l.age, l.prober }, at), l.verdict);
        if (!l.status.empty()) {
            EXPECT_EQ(rules.Status(), l.status);
        }
        EXPECT_EQ(rules.Held(), l.held);
        // Settled promises that no later look says Wait.
        if (rules.Settled()) {
            for (size_t later = k + 1; later < c.looks.size(); ++later)
                EXPECT_EQ(c.looks[later].verdict, Verdict::Go) << "look " << later << " after settling";
        }
    }
    EXPECT_EQ(rules.WaitRanOut(), c.ranOut);
}

// A line probed for hours is looked at only while a look can change anything.
TEST(LineSharing, SettlesOnceThePortIsNoLongerNewOrTheWaitRanOut)
{
    const auto t0 = LineSharing::Clock::time_point {} + std::chrono::hours(1);
    struct {
        LineUse use;
        bool settled;
    } const looks[] = {
        { { {}, 600, "" }, true },
        { { { "minicom (pid 7)" }, 600, "" }, true },
        { { {}, -1, kMM }, true },
        { { {}, 2, "" }, false },
        { { {}, 2, kMM }, false },
        { { { kMM }, 12, kMM }, true },
    };
    for (const auto& l : looks) {
        LineSharing rules;
        rules.Looked(l.use, t0);
        EXPECT_EQ(rules.Settled(), l.settled) << l.use.ageSeconds << " s old, " << l.use.holders.size() << " holders";
    }
    LineSharing waited;
    waited.Looked({ { kMM }, 1, kMM }, t0);
    EXPECT_FALSE(waited.Settled());
    waited.Looked({ { kMM }, 31, kMM }, t0 + line_sharing::kHolderWaitLimit);
    EXPECT_TRUE(waited.WaitRanOut());
    EXPECT_TRUE(waited.Settled());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSharingTest, testing::ValuesIn(kCases), [](const auto& info) { return std::string(info.param.name); });

} // namespace

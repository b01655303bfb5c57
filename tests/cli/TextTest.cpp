// Escaping of text that comes from update files: JSON and the terminal; the
// words of our own that a transfer adds.

#include "runner/PortTransfer.h"
#include "terminal/Text.h"

#include <gtest/gtest.h>

TEST(TextTest, JsonQuoteGivesValidJsonForAnyBytes)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // The NUL case gives its length, 24 bytes, because a string built from the bare literal would
    // end at the NUL. Cut, overlong and surrogate sequences are escaped byte by byte; DEL stays
    // raw, which JSON allows.
    const Case cases[] = {
        {"", "\"\""},
        {"Appl 1: ID=1  Name\r\n", "\"Appl 1: ID=1  Name\\r\\n\""},
        {"quote \" backslash \\ tab \t", "\"quote \\\" backslash \\\\ tab \\t\""},
        {std::string("nul \0 esc \x1b bell \x07 del \x7f", 24), "\"nul \\u0000 esc \\u001B bell \\u0007 del \x7f\""},
        {"UTF-8 \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"UTF-8 \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"Latin-1 \xE4 alone", "\"Latin-1 \\u00E4 alone\""},
        {"cut \xE2\x82", "\"cut \\u00E2\\u0082\""},
        {"overlong \xC0\xAF surrogate \xED\xA0\x80", "\"overlong \\u00C0\\u00AF surrogate \\u00ED\\u00A0\\u0080\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(JsonQuote(c.in), c.out);
    }
}

TEST(TextTest, TerminalSafeDropsTheLineEndAndDefusesControls)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // Only a line end at the very end is dropped; CR and LF further inside become visible escapes.
    // C2 9B is valid UTF-8 but encodes the control CSI, which a terminal may obey like ESC [, so
    // validity alone does not let a character pass.
    const Case cases[] = {
        {"Appl 1: ID=1  Name\r\n", "Appl 1: ID=1  Name"},
        {"Name\n", "Name"},
        {"red \x1b[31m here", "red \\x1B[31m here"},
        {"tab\there", "tab\\x09here"},
        {"CSI \xC2\x9B C1", "CSI \\xC2\\x9B C1"},
        {"\xC3\xA4rger \xE4", "\xC3\xA4rger \\xE4"},
        {"inner\r\nline end\n", "inner\\x0D\\x0Aline end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(TerminalSafe(c.in), c.out);
    }
}

TEST(TextTest, FitColumnsCountsScreenColumnsNotBytes)
{
    struct Case {
        const char* in;
        size_t columns;
        const char* out;
    };
    // The dots count towards the width: "abcdef" in 5 columns keeps two letters, and in 2 columns
    // only dots fit.
    const Case cases[] = {
        {"abc", 5, "abc  "},
        {"abcdef", 5, "ab..."},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", 3, "\xC3\xA4\xC3\xB6\xC3\xBC"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC\xC3\xA4\xC3\xB6", 4, "\xC3\xA4..."},
        {"abcdef", 2, ".."},
        // CJK: two columns each.
        {"\xE4\xB8\xAD\xE6\x96\x87", 6, "\xE4\xB8\xAD\xE6\x96\x87  "},
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x9B\xBA\xE4\xBB\xB6", 7, "\xE4\xB8\xAD\xE6\x96\x87..."},
        // A wide character that would straddle the cut gives way to a blank.
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x9B\xBAx", 6, "\xE4\xB8\xAD ..."},
        // A combining mark takes no column and stays with its letter.
        {"e\xCC\x81te\xCC\x81", 5, "e\xCC\x81te\xCC\x81  "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(FitColumns(c.in, c.columns), c.out);
        // Padded or cut, the result fills exactly the columns asked for, so whatever follows it on
        // a line stays aligned.
        EXPECT_EQ(Columns(FitColumns(c.in, c.columns)), c.columns);
    }
}

TEST(TextTest, WrapColumnsBreaksAtBlanksAndCutsOnlyWordsLongerThanALine)
{
    struct Case {
        const char* in;
        size_t columns;
        std::vector<std::string> out;
    };
    // Empty text still gives one line, and a run of blanks within a line shrinks to one. A word
    // too long for any line starts on a fresh one: at 8 columns "x" stands alone before the path
    // is cut into pieces of 8, 8 and 1.
    const Case cases[] = {
        {"", 10, {""}},
        {"short", 10, {"short"}},
        {"2 of 2 Targets updated successfully.", 16, {"2 of 2 Targets", "updated", "successfully."}},
        {"a  b", 10, {"a b"}},
        {"/dev/serial/by-id/usb-FTDI", 10, {"/dev/seria", "l/by-id/us", "b-FTDI"}},
        {"x /dev/serial/by-id", 8, {"x", "/dev/ser", "ial/by-i", "d"}},
        // Screen columns: CJK takes two each and never straddles a break.
        {"\xE4\xB8\xAD\xE6\x96\x87\xE5\x9B\xBA", 5, {"\xE4\xB8\xAD\xE6\x96\x87", "\xE5\x9B\xBA"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const auto lines = WrapColumns(c.in, c.columns);
        EXPECT_EQ(lines, c.out);
        for (const auto& line : lines)
            EXPECT_LE(Columns(line), c.columns);
    }
}

// The line a finished transfer adds when the adapter's latency timer slowed
// it: only for a slow timer, with the time the update would take at 1 ms.
TEST(TextTest, LatencyAdviceSaysWhatASlowTimerCost)
{
    struct Case {
        const char* name;
        // The timer's value in milliseconds; -1 means that it is not known.
        int latencyMs;
        size_t replies;
        double elapsed;
        std::string advice;
    };
    const std::string where = "Change it in Device Manager, the port's Properties, Port Settings, Advanced, Latency Timer.";
    // The expected figures fit a saving of (timer - 1 ms) per reply: 571 replies at 15 ms are 8.6
    // s, so 21.6 s becomes 13 s. With only 5.0 s elapsed that saving exceeds the whole time, and
    // no advice is given.
    const Case cases[] = {
        {"stock FTDI", 16, 571, 21.6,
         "The adapter on COM3 holds every reply up to 16 ms (its latency timer): at 1 ms this update would take about "
         "13 s instead of 22 s. " + where},
        {"short update", 16, 6, 0.5,
         "The adapter on COM3 holds every reply up to 16 ms (its latency timer): at 1 ms this update would take about "
         "0.4 s instead of 0.5 s. " + where},
        {"timer at 2 ms", 2, 571, 13.5, ""},
        {"timer at 1 ms", 1, 571, 13.5, ""},
        {"not known", -1, 571, 13.5, ""},
        {"no reply", 16, 0, 2.0, ""},
        {"more saved than spent", 16, 571, 5.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LatencyAdvice("COM3", c.latencyMs, c.replies, c.elapsed), c.advice);
    }
}

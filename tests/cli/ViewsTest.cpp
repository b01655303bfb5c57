// The terminal views at every width that matters, with the port names people
// use: no line wider than the terminal, nothing stale left on screen after
// any number of redraws, and two ports never shown under one name.

#include "VirtualTerminal.h"
#include "terminal/LiveFrame.h"
#include "terminal/Text.h"
#include "terminal/Views.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The two names differ in a single character near the end, 7 against 8, so a display that simply
// cut off the end would show both alike.
const std::string kByIdA = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3QZ7-if00-port0";
const std::string kByIdB = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3QZ8-if00-port0";

struct NameSet {
    // Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    std::vector<std::string> ports;
};
const NameSet kNameSets[] = {
    {"Com1", {"COM1"}},
    {"UsbSerial", {"usb:A10K3QZ7"}},
    {"TwoById", {kByIdA, kByIdB}},
    {"AllFour", {"COM1", "usb:A10K3QZ7", kByIdA, kByIdB}},
};

enum class View { OnePortRunning, OnePortEnded, SeveralPorts, Station, EndTable };
const char* ViewName(View v)
{
    switch (v) {
    case View::OnePortRunning: return "OnePortRunning";
    case View::OnePortEnded: return "OnePortEnded";
    case View::SeveralPorts: return "SeveralPorts";
    case View::Station: return "Station";
    default: return "EndTable";
    }
}

// A fixed start in place of the real clock, so times shown and times left come out the same on
// each run.
const ViewClock::time_point kStart{};

// Four targets of large.upd, the third under way at `percent`.
TransferView Transfer(int percent, bool busy = true)
{
    // With `busy` false the same rows stand for a transfer that has failed, which lets a test
    // compare the two states row by row.
    TransferView v;
    v.busy = busy;
    v.status = busy ? "running update" : "Failed: Target is not responding";
    const char* names[] = {"Appl 1: ID=17  Bootloader\n", "Appl 2: ID=34  Controller firmware\n",
                           "Appl 3: ID=51  Display firmware\n", "Appl 4: ID=68  Sensor firmware with a long name\n"};
    const size_t sizes[] = {4329, 20000, 24000, 25000};
    for (size_t k = 0; k < 4; ++k) {
        TargetRow row;
        row.description = names[k];
        row.planned = sizes[k];
        // At 0 percent the third target has not begun and looks like the fourth: only its
        // description and planned size are set.
        if (k < 2 || (k == 2 && percent > 0)) {
            // The targets begin at 0, 4 and 8 s, and the first two take 4 s each. Callers must
            // therefore pass a time after 8 s; they use 10 s or more.
            row.started = kStart + std::chrono::seconds(4 * k);
            row.blockSize = sizes[k];
            // The multiplication comes before the division to keep whole-number precision: 24000
            // at 40 percent gives 9600 bytes.
            row.acked = k < 2 ? sizes[k] : sizes[k] * static_cast<size_t>(percent) / 100;
            row.progress = k < 2 ? 100 : percent;
            row.text = std::to_string(row.progress) + "%";
            if (k < 2)
                row.ended = kStart + std::chrono::seconds(4 * k + 4);
        }
        v.rows.push_back(row);
    }
    return v;
}

std::vector<PortLine> PortLines(const std::vector<std::string>& ports, int percent, bool station)
{
    std::vector<PortLine> lines;
    // Time moves on with the progress, 40 ms for each percent, so 50 percent falls at 12 s. Frame
    // uses the same formula for its views of one port.
    const auto now = kStart + 10s + std::chrono::milliseconds(40 * percent);
    for (const auto& port : ports) {
        PortLine line;
        line.port = port;
        // Every port in the same state: the lines differ by their names alone.
        line.progress = ProgressOf(Transfer(percent), now);
        line.summary = "updating";
        lines.push_back(line);
    }
    if (station) {
        // These two come after the ports of the name set, so the first lines of a frame stay those
        // ports in order. The check for distinct names counts on that.
        lines.push_back({"/dev/ttyUSB9", std::nullopt, "waiting for an adapter", "w", "waiting", false});
        lines.push_back({"usb:B77", std::nullopt, "failed: remove the device", "f", "failed", true});
    }
    return lines;
}

// Draws one view at one moment; `step` serves both as the percentage and as the clock. The views
// of one port do not use `names`.
std::vector<ViewLine> Frame(View view, const NameSet& names, size_t columns, size_t rows, int step)
{
    const auto now = kStart + 10s + std::chrono::milliseconds(40 * step);
    switch (view) {
    case View::OnePortRunning: return OnePortView(Transfer(step), now, columns, rows);
    case View::OnePortEnded: {
        TransferView v = Transfer(step, false);
        v.status.clear(); // said by the message under the rows
        return OnePortView(v, now, columns, rows);
    }
    case View::SeveralPorts:
        return PortsView(PortLines(names.ports, step, false), {"1 of 4 ports ended, 0:42 left in all"}, columns, rows);
    // This is the Station view. EndTable never gets here, because its cases go to a test that
    // calls ResultTable directly.
    default:
        return PortsView(PortLines(names.ports, step, true), {"updated 12  failed 1  240 devices per hour"}, columns,
                         rows);
    }
}

const size_t kWidths[] = {40, 60, 67, 68, 80, 100};

struct Case {
    size_t width;
    View view;
    NameSet names;
};

// Combines each width with each given view and each name set: four views make 6 x 4 x 4 = 96
// cases, and one view makes 24.
std::vector<Case> Cases(std::initializer_list<View> views)
{
    std::vector<Case> cases;
    for (size_t width : kWidths)
        for (View view : views)
            for (const NameSet& names : kNameSets)
                cases.push_back({width, view, names});
    return cases;
}

// GoogleTest needs a different name for each case, so all three parts go in, as in
// "OnePortRunning_Com1_40".
std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return std::string(ViewName(info.param.view)) + "_" + info.param.names.name + "_" + std::to_string(info.param.width);
}

// Two fixtures, because a suite's parameters go to all of its tests, and the live views and the
// end table need different ones.
class LiveViewAtWidth : public testing::TestWithParam<Case> {};
class EndTableAtWidth : public testing::TestWithParam<Case> {};

} // namespace

TEST_P(LiveViewAtWidth, FitsTheWidthAndLeavesNothingStale)
{
    const Case& c = GetParam();
    // The displays draw one column narrower than the terminal.
    const size_t columns = c.width - 1, rows = 24;
    VirtualTerminal terminal(c.width, rows);
    // One LiveFrame serves all 21 redraws, so anything a redraw fails to clear stays in the
    // terminal and shows up in the comparison at the end.
    LiveFrame frame;
    std::vector<ViewLine> last;
    for (int step = 0; step <= 100; step += 5) {
        last = Frame(c.view, c.names, columns, rows, step);
        ASSERT_FALSE(last.empty());
        // A frame as high as the terminal would leave no line for the cursor and make the screen
        // scroll.
        ASSERT_LT(last.size(), rows);
        for (const auto& line : last)
            ASSERT_LE(Columns(line.text), columns) << "step " << step << ": " << line.text;
        // Draw gets the terminal's full width, although the lines were laid out one column
        // narrower.
        terminal.Write(frame.Draw(last, c.width, true));
        if (step == 50) // a message comes, printed above the display
            terminal.Write(frame.Erase(c.width) + "message line\n");
    }
    // On screen: the message, then the last frame once. Nothing else.
    std::vector<std::string> expected{"message line"};
    // Only the last frame is expected, so one leftover line from any earlier step makes the
    // contents differ.
    for (const auto& line : last)
        expected.push_back(line.text);
    EXPECT_EQ(terminal.Contents(), expected);

    // The ports' names stay apart, however short the room.
    if (c.view == View::SeveralPorts || c.view == View::Station) {
        std::set<std::string> shown;
        // The name is taken to end at the first two blanks in a row. Two ports shortened to the
        // same text fall together in the set and make it smaller than the number of ports.
        for (size_t k = 0; k < c.names.ports.size(); ++k)
            shown.insert(last[k].text.substr(0, last[k].text.find("  ")));
        EXPECT_EQ(shown.size(), c.names.ports.size()) << last[0].text << "\n" << last.back().text;
    }
}

TEST_P(EndTableAtWidth, IsNeverCutAndFitsTheTerminal)
{
    const Case& c = GetParam();
    std::vector<PortResultRow> rows;
    for (const auto& port : c.names.ports)
        rows.push_back({port, port, "no answer", "0/4",
                        "No answer from the device on " + port
                            + " within 8 s: check the cable and that the device was switched off and on.\nsecond line",
                        8.4});
    // Width 0 sets no limit to check against, and the other is the usual one column less than the
    // terminal.
    for (size_t width : {size_t{0}, c.width - 1}) {
        SCOPED_TRACE(width);
        const auto table = ResultTable(rows, width);
        // `joined` puts the lines together without a gap, so a name continued on the next line is
        // still found. `spaced` puts a blank before each line, so a word at the start of a line is
        // found but one broken across two lines is not.
        std::string joined, spaced;
        for (const auto& line : table) {
            if (width) {
                EXPECT_LE(Columns(line), width) << line;
            }
            joined += line;
            spaced += " " + line;
        }
        // The device equals the port: no column for it.
        EXPECT_EQ(table[0].find("DEVICE"), std::string::npos) << table[0];
        for (const auto& port : c.names.ports) {
            EXPECT_NE(joined.find(port), std::string::npos) << "name cut: " << port << "\n" << joined;
            // The words come from the middle and the end of the message and from its second line,
            // so text dropped at any of these places is noticed.
            for (const std::string word : {"within", "switched", "on.", "second", "line"})
                EXPECT_NE(spaced.find(" " + word), std::string::npos) << word;
        }
    }
}

// The prefix is left empty, so the test names begin with the fixture's own name.
INSTANTIATE_TEST_SUITE_P(, LiveViewAtWidth,
                         testing::ValuesIn(Cases({View::OnePortRunning, View::OnePortEnded, View::SeveralPorts, View::Station})),
                         CaseName);
INSTANTIATE_TEST_SUITE_P(, EndTableAtWidth, testing::ValuesIn(Cases({View::EndTable})), CaseName);

TEST(ViewsTest, ThePortsThatDoNotFitTheHeightAreCountedOnOneLine)
{
    // 24 ports in a 24-line pane.
    std::vector<PortLine> ports;
    // Every third port has failed, beginning with the first: 8 failed and 16 waiting.
    for (int k = 0; k < 24; ++k)
        ports.push_back({"usb:A" + std::to_string(k), std::nullopt, k % 3 ? "waiting for an adapter" : "failed",
                         "", k % 3 ? "waiting" : "failed", k % 3 == 0});
    VirtualTerminal terminal(80, 24);
    LiveFrame frame;
    std::vector<ViewLine> last;
    // Repeated redraws would reveal a frame that is one line too high, as each would scroll a
    // stale line into the contents.
    for (int redraw = 0; redraw < 10; ++redraw) {
        last = PortsView(ports, {"updated 0  failed 8"}, 79, 24);
        terminal.Write(frame.Draw(last, 80, false));
    }
    ASSERT_EQ(last.size(), 23u); // the cursor's line stays free
    // Of the 23 lines, 21 show ports and two hold this count and the summary. That hides ports 21,
    // 22 and 23, of which only 21 has failed, and that one failure makes the line an alert.
    EXPECT_EQ(last[21].text, "+ 3 more ports: 1 failed, 2 waiting");
    EXPECT_TRUE(last[21].alert);
    EXPECT_EQ(last[22].text, "updated 0  failed 8");
    EXPECT_EQ(terminal.Contents().size(), 23u);
}

TEST(ViewsTest, BarsStayWhereTheyAreWhenTheTimeLeftGoes)
{
    for (size_t width : {59, 79, 99}) {
        SCOPED_TRACE(width);
        // Both views get the same progress and the same time, so whether the transfer still runs
        // is the only difference.
        const auto running = OnePortView(Transfer(40), kStart + 12s, width, 24);
        const auto ended = OnePortView(Transfer(40, false), kStart + 12s, width, 24);
        // The first bracket marks where the bar begins. Only the four target rows are compared,
        // not what follows them.
        for (size_t k = 0; k < 4; ++k)
            EXPECT_EQ(running[k].text.find('['), ended[k].text.find('[')) << running[k].text << "\n" << ended[k].text;
    }
}

TEST(ViewsTest, TheStatusLineTellsTheTimeLeftForEveryTarget)
{
    // 3 targets to go: 60 % of 24000 and 25000 bytes, at 9600 B/s (first
    // record at 0 s, 96000 bytes by 10 s).
    TransferView v = Transfer(60);
    v.rows[0].started = kStart;
    // The first row makes up the total: 96000 - 20000 - 14400 = 61600. That is more than its block
    // holds, but it gives a round rate.
    v.rows[0].acked = 96000 - v.rows[1].acked - v.rows[2].acked;
    const Estimate e = EstimateOf(v, kStart + 10s);
    ASSERT_TRUE(e.rate && e.left);
    EXPECT_DOUBLE_EQ(*e.rate, 9600);
    // 9600 bytes of the third target and 25000 of the fourth make 34600, or about 3.6 s, which the
    // status line shows as 0:04.
    EXPECT_DOUBLE_EQ(*e.left, (24000 - 14400 + 25000) / 9600.0);
    EXPECT_EQ(OnePortView(v, kStart + 10s, 79, 24).back().text, "running update, 0:04 left in all");
    // Without the file's block sizes there is nothing worth planning with.
    v.rows[3].planned.reset();
    EXPECT_FALSE(EstimateOf(v, kStart + 10s).left);
}

TEST(ViewsTest, NamesAreShortenedInTheMiddleAndStayApart)
{
    struct NameCase {
        std::vector<std::string> names;
        size_t columns;
        std::vector<std::string> expected;
    };
    // The dots take 3 columns of the room: of 24 columns 21 remain, 7 for the start and 14 for the
    // end. In the last case a third would be 5, but the names differ at the 12th character, so the
    // start grows to 12 and the end keeps 5.
    const NameCase cases[] = {
        {{"COM1", "COM12"}, 8, {"COM1", "COM12"}},
        // A third of the room for the start, the rest for the end.
        {{kByIdA, kByIdB}, 24, {"/dev/se...QZ7-if00-port0", "/dev/se...QZ8-if00-port0"}},
        {{kByIdA, kByIdB}, 40, {"/dev/serial/..._UART_A10K3QZ7-if00-port0", "/dev/serial/..._UART_A10K3QZ8-if00-port0"}},
        {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, 8, {"/...USB0", "/...USB1"}},
        {{"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0"},
         20, {"/dev/...:1:1.0-port0", "/dev/...:2:1.0-port0"}},
        // Where the names differ lies in the part the cut would hide: that
        // part stays.
        {{"/dev/ttyUSB0-and-a-long-tail-that-is-common", "/dev/ttyUSB1-and-a-long-tail-that-is-common"}, 20,
         {"/dev/ttyUSB0...ommon", "/dev/ttyUSB1...ommon"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names[0]);
        // The names are passed together, because which part must stay visible depends on where
        // they differ from each other.
        const auto shortened = ShortenNames(c.names, c.columns);
        for (const auto& s : shortened)
            EXPECT_LE(Columns(s), c.columns) << s;
        EXPECT_EQ(shortened, c.expected);
    }
}

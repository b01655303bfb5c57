// The live progress displays on a terminal (one port, several ports), drawn into memory: both streams go
// to one buffer, as progress and messages share one screen.

#include "VirtualTerminal.h"
#include "support/TempDir.h"
#include "terminal/PortsDisplay.h"
#include "terminal/TerminalFrontEnd.h"
#include "terminal/Text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

// Feeds display calls to the code under test, catches the bytes written in a memory stream, and
// compares them with what a user would see. Where cursor movement matters, the bytes are replayed
// through a VirtualTerminal, so the checks are on the final screen and not on escape sequences.
// The plain-mode test compares the raw text, and the table test compares returned lines with no
// stream at all. The memory stream's text must be read through its own accessor, which flushes
// first.
class Screen {
public:
    // The stream keeps the addresses of m_data and m_size and updates them on flush and close, so
    // a Screen has to stay where it was built.
    Screen() : m_file(open_memstream(&m_data, &m_size)) {}
    ~Screen()
    {
        // Closing comes first: it may still write to the buffer and set m_data, and the buffer is
        // then the caller's to free.
        std::fclose(m_file);
        std::free(m_data);
    }
    std::FILE* File() const { return m_file; }
    // The flush brings m_data and m_size up to date. The result is a copy because later output may
    // move the buffer, and it takes the length from m_size, so a zero byte would not cut it short.
    std::string Text()
    {
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

private:
    // Declared before m_file because members are initialized in this order: the other way round,
    // these initializers would run after open_memstream had already been given the two addresses.
    char* m_data = nullptr;
    size_t m_size = 0;
    std::FILE* m_file;
};

} // namespace

// The rows end in three different states: row 0 complete, row 1 part way, row 2 never started. All
// three must still have their bars in the same column.
TEST(LiveDisplay, BarsLineUpInScreenColumnsAndTheOutcomeComesOnceAfterTheRows)
{
    Screen screen;
    TerminalFrontEnd ui(ProgressMode::Live, screen.File(), screen.File());
    ui.SetScreenSize(80, 24);
    // CJK characters take two columns each, a combining accent none.
    ui.CreateTargetRows({"Appl 1: ID=1  \xE5\x9B\xBA\xE4\xBB\xB6\xE6\x9B\xB4\xE6\x96\xB0\n",
                         "Appl 2: ID=2  Cafe\xCC\x81 display\n", "Appl 3: ID=3  Plain name\n"});
    ui.SetIdleMode(false);
    ui.WriteTexts("f.upd", "running update");
    ui.SetRowProgress(0, 0);
    ui.SetRowText(0, "0%");
    ui.RecordAcknowledged(0, 100, 400);
    ui.SetRowProgress(0, 100);
    ui.SetRowText(0, "100%");
    ui.SetRowText(1, "0%");
    ui.RecordAcknowledged(1, 10, 1000); // under way when the transfer ends
    // The same words arrive as a message and as the status text, yet only one line may follow the
    // three rows, hence the four lines expected below.
    ui.MessageBox("Failed: Target is not responding");
    ui.WriteTexts("f.upd", "Failed: Target is not responding");
    ui.SetIdleMode(true);
    ui.Finish();

    // The same size as given to SetScreenSize; otherwise lines would wrap differently here than
    // the display reckoned.
    VirtualTerminal terminal(80, 24);
    terminal.Write(screen.Text());
    const std::vector<std::string> lines = terminal.Contents();
    // The rows as they ended, and the outcome once: the message says what the
    // status line would.
    ASSERT_EQ(lines.size(), 4u) << screen.Text();
    EXPECT_EQ(lines[3], "Failed: Target is not responding");
    std::vector<size_t> barColumns;
    for (size_t k = 0; k < 3; ++k) {
        const size_t bar = lines[k].find(" [");
        ASSERT_NE(bar, std::string::npos) << lines[k];
        // find() counts bytes, so the text before the bar is measured in columns instead. The CJK
        // name is 12 bytes but 8 columns, and the accented one 14 bytes but 12 columns; equal byte
        // offsets would mean crooked bars.
        barColumns.push_back(Columns(lines[k].substr(0, bar)));
        EXPECT_EQ(lines[k].find("left"), std::string::npos) << "time left after the end: " << lines[k];
    }
    EXPECT_EQ(barColumns[1], barColumns[0]);
    EXPECT_EQ(barColumns[2], barColumns[0]);
    // Names get the room: the whole CJK name fits on an 80-column line.
    EXPECT_NE(lines[0].find("\xE5\x9B\xBA\xE4\xBB\xB6\xE6\x9B\xB4\xE6\x96\xB0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("Cafe\xCC\x81 display"), std::string::npos) << lines[1];
    // Nothing is drawn after the message.
    EXPECT_EQ(screen.Text().find("\x1b[", screen.Text().rfind("Failed")), std::string::npos);
}

// Both cases set the same status, so only the argument of Finish differs: an empty one leaves the
// status line standing, any other text takes its place.
TEST(LiveDisplay, ABreakKeepsItsStatusLineAndWaitsGiveUpInTheirOwnWords)
{
    struct Case {
        const char* name;
        const char* status;
        std::string lastWord;
        std::vector<std::string> expected; // under the row
    };
    const Case cases[] = {
        {"user break", "Update Cancelled - User Break", "", {"Update Cancelled - User Break"}},
        {"--wait ran out", "Update Cancelled - User Break", "No answer from the device on COM1 within 2 s.",
         {"No answer from the device on COM1 within 2 s."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Screen screen;
        TerminalFrontEnd ui(ProgressMode::Live, screen.File(), screen.File());
        ui.SetScreenSize(60, 24);
        ui.CreateTargetRows({"Appl 1: ID=1  Name\n"});
        ui.SetIdleMode(false);
        ui.WriteTexts("f.upd", c.status);
        ui.SetIdleMode(true);
        ui.Finish(c.lastWord);
        VirtualTerminal terminal(60, 24);
        terminal.Write(screen.Text());
        std::vector<std::string> lines = terminal.Contents();
        ASSERT_GE(lines.size(), 1u);
        // Drops the target's row, which the assertion above guarantees is there. Comparing all
        // that remains also catches a status line left beside the last word.
        lines.erase(lines.begin());
        EXPECT_EQ(lines, c.expected) << screen.Text();
    }
}

// --- several ports on one screen ----------------------------------------------

namespace {
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The key is given apart from the text so that a test can change one and keep the other. Fields
// not set here keep their defaults.
PortLine Text(const std::string& port, const std::string& text, const std::string& key)
{
    PortLine line;
    line.port = port;
    line.text = text;
    line.plainKey = key;
    return line;
}
} // namespace

TEST(PortsDisplayTest, LiveLinesAreRedrawnInPlaceAndMessagesGoAboveThem)
{
    Screen screen;
    PortsDisplay display(ProgressMode::Live, screen.File(), screen.File());
    display.Draw({Text("COM1", "waiting", "a"), Text("/dev/ttyUSB1", "1/2 [", "b")}, {"done 0"}, true);
    // The second line holds an escape sequence that would set a terminal's window title; it has to
    // come out as visible text.
    display.Message("COM1", "first line\nsecond \x1b]0;x\x07line\n");
    display.Draw({Text("COM1", "updated", "c"), Text("/dev/ttyUSB1", "2/2 [", "d")}, {"done 1"}, true);
    display.Finish();
    // A draw after Finish must leave no trace in the output.
    display.Draw({Text("COM1", "never drawn", "e")}, {}, true);

    const std::string text = screen.Text();
    // Looked for in the raw bytes, since the replayed screen no longer shows this first drawing.
    // COM1 is padded to the 12 characters of /dev/ttyUSB1 plus two spaces.
    EXPECT_TRUE(Contains(text, "COM1          waiting\n")) << text;
    EXPECT_FALSE(Contains(text, "never drawn"));
    // Three lines drawn, erased for the message, drawn again below it, the
    // ports in one column. Each line of the message carries the port;
    // controls are defused.
    VirtualTerminal terminal(80, 24);
    terminal.Write(text);
    EXPECT_EQ(terminal.Contents(),
              (std::vector<std::string>{"COM1: first line", "COM1: second \\x1B]0;x\\x07line", "COM1          updated",
                                        "/dev/ttyUSB1  2/2 [", "done 1"}))
        << text;
}

// The key decides, not the text: 12% comes with the key 0:1 already printed and is dropped, while
// 20% brings 0:2 and is printed. COM2 keeps its key and appears once; the totals never appear.
TEST(PortsDisplayTest, PlainLinesComeOnlyWhenAPortsStateChanges)
{
    Screen screen;
    PortsDisplay display(ProgressMode::Plain, screen.File(), screen.File());
    display.Draw({Text("COM1", "1/2 10%", "0:1"), Text("COM2", "waiting", "sync")}, {"totals"});
    display.Draw({Text("COM1", "1/2 12%", "0:1"), Text("COM2", "waiting", "sync")}, {"totals"});
    display.Draw({Text("COM1", "1/2 20%", "0:2"), Text("COM2", "waiting", "sync")}, {"totals"});
    EXPECT_EQ(screen.Text(), "COM1: 1/2 10%\nCOM2: waiting\nCOM1: 1/2 20%\n");
}

// The first five columns with their gaps take 55 characters. A width of 75 leaves 20 for the
// message, so "2 of 2 Targets updated", at 22, breaks before its last word. A width of 60 leaves
// only 5, and the message moves below its row, indented by two. Line ends inside a message are
// kept in every layout.
TEST(PortsDisplayTest, ResultTableLinesUpAndWrapsTheMessagesToTheWidth)
{
    const std::vector<PortResultRow> rows{
        {"COM1", "/dev/ttyUSB0", "updated", "2/2", "2 of 2 Targets updated successfully.", 13},
        {"/dev/ttyACM10", "", "no answer", "0/2", "No answer\nsecond line", 8.4}};
    // Not on a terminal: as wide as it needs; a port that stands for no device shows "-".
    EXPECT_EQ(ResultTable(rows),
              (std::vector<std::string>{
                  "PORT           DEVICE        OUTCOME    TARGETS  TIME  MESSAGE",
                  "COM1           /dev/ttyUSB0  updated    2/2      0:13  2 of 2 Targets updated successfully.",
                  "/dev/ttyACM10  -             no answer  0/2      0:08  No answer",
                  "                                                       second line"}));
    // 70 columns: the message wraps in its column.
    EXPECT_EQ(ResultTable(rows, 75),
              (std::vector<std::string>{
                  "PORT           DEVICE        OUTCOME    TARGETS  TIME  MESSAGE",
                  "COM1           /dev/ttyUSB0  updated    2/2      0:13  2 of 2 Targets",
                  "                                                       updated",
                  "                                                       successfully.",
                  "/dev/ttyACM10  -             no answer  0/2      0:08  No answer",
                  "                                                       second line"}));
    // Narrower: the message under its row.
    EXPECT_EQ(ResultTable(rows, 60),
              (std::vector<std::string>{"PORT           DEVICE        OUTCOME    TARGETS  TIME",
                                        "COM1           /dev/ttyUSB0  updated    2/2      0:13",
                                        "  2 of 2 Targets updated successfully.",
                                        "/dev/ttyACM10  -             no answer  0/2      0:08", "  No answer",
                                        "  second line"}));
}

// A pseudo-terminal stands in for the real one, so the result does not depend on where the tests
// run.
TEST(LiveDisplay, ColourOnlyOnATerminalAndNotWithNoColor)
{
    // O_NOCTTY keeps the new terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // Access has to be granted and the pair unlocked before the other end can be opened by name.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::FILE* terminal = std::fopen(ptsname(master), "w");
    ASSERT_NE(terminal, nullptr);
    Screen file;
    const char* noColour = std::getenv("NO_COLOR");
    // Copied because setenv and unsetenv may invalidate what getenv returned. Afterwards the
    // pointers serve only to tell an unset variable from an empty one.
    const std::string saved = noColour ? noColour : "";
    const char* term = std::getenv("TERM");
    const std::string savedTerm = term ? term : "";
    // Fixed so that the TERM of whoever runs the tests has no say in the outcome.
    setenv("TERM", "xterm", 1);

    // From here on the checks are EXPECTs, which do not return on failure, so the environment is
    // put back either way.
    unsetenv("NO_COLOR");
    EXPECT_TRUE(ColourWanted(terminal));
    EXPECT_FALSE(ColourWanted(file.File()));
    setenv("NO_COLOR", "", 1); // empty: as if not set
    EXPECT_TRUE(ColourWanted(terminal));
    setenv("NO_COLOR", "1", 1);
    EXPECT_FALSE(ColourWanted(terminal));

    // A variable that was unset is removed again rather than left empty, so later tests in this
    // process find what they would have found before.
    if (noColour)
        setenv("NO_COLOR", saved.c_str(), 1);
    else
        unsetenv("NO_COLOR");
    if (term)
        setenv("TERM", savedTerm.c_str(), 1);
    else
        unsetenv("TERM");
    std::fclose(terminal);
    close(master);
}

// The time left of a whole update comes from the file's block sizes. Ports
// flashed together share one walk of the file; what stands under the name
// now, rewritten or replaced, is what counts.
TEST(LiveDisplay, PlannedBlockSizesFollowTheFileUnderItsName)
{
    const std::string largeFile = UPDATER_EXAMPLES_DIR "/large.upd", smallFile = UPDATER_EXAMPLES_DIR "/example.upd";
    const auto large = PlannedBlockSizes(largeFile);
    const auto small = PlannedBlockSizes(smallFile);
    ASSERT_TRUE(large && small);
    ASSERT_NE(*large, *small);

    TempDir dir;
    const std::string file = dir.Path() + "update.upd";
    const auto put = [&](const std::string& from) {
        std::filesystem::copy_file(from, file, std::filesystem::copy_options::overwrite_existing);
    };
    put(largeFile);
    EXPECT_EQ(PlannedBlockSizes(file), large);
    EXPECT_EQ(PlannedBlockSizes(file), large);
    put(smallFile); // rewritten in place
    EXPECT_EQ(PlannedBlockSizes(file), small);
    std::filesystem::remove(file);
    EXPECT_FALSE(PlannedBlockSizes(file));
    put(largeFile);
    EXPECT_EQ(PlannedBlockSizes(file), large);
}

// Plain output prints a row again at every tenth of its block and at every
// state word; a row's text is a percentage only as "%d%c" with '%' reads it.
TEST(LiveDisplay, PlainProgressKeyTellsPercentagesFromStateWords)
{
    const std::pair<const char*, const char*> cases[] = {
        {"0%", "p0"},         {"45%", "p4"},        {"100%", "p10"},        {" 7%", "p0"},
        {"+25%", "p2"},       {"12%x", "p1"},       {"-3%", "-3%"},         {"+-5%", "+-5%"},
        {"5 %", "5 %"},       {"%", "%"},           {"", ""},               {"Complete", "Complete"},
        {"Cancelled", "Cancelled"}, {"50", "50"},
    };
    for (const auto& [text, key] : cases)
        EXPECT_EQ(PlainProgressKey(text), key) << '"' << text << '"';
}

// The live progress displays on a terminal (one port, several ports), drawn into memory: both streams go
// to one buffer, as progress and messages share one screen.

#include "cli/PortsDisplay.h"
#include "cli/TerminalFrontEnd.h"
#include "cli/Text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

class Screen {
public:
    Screen() : m_file(open_memstream(&m_data, &m_size)) {}
    ~Screen()
    {
        std::fclose(m_file);
        std::free(m_data);
    }
    std::FILE* File() const { return m_file; }
    std::string Text()
    {
        std::fflush(m_file);
        return std::string(m_data, m_size);
    }

private:
    char* m_data = nullptr;
    size_t m_size = 0;
    std::FILE* m_file;
};

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The lines of the last frame drawn (each begins with "erase line").
std::vector<std::string> LastFrame(const std::string& text, size_t lines)
{
    std::vector<std::string> frame;
    size_t at = text.size();
    for (size_t i = 0; i < lines; ++i) {
        at = text.rfind("\x1b[2K", at - 1);
        if (at == std::string::npos)
            return {};
        const size_t begin = at + 4;
        frame.insert(frame.begin(), text.substr(begin, text.find('\n', begin) - begin));
    }
    return frame;
}

} // namespace

TEST(LiveDisplay, BarsLineUpInScreenColumnsAndTheMessageComesOnceAfterTheRows)
{
    Screen screen;
    TerminalFrontEnd ui(ProgressMode::Live, screen.File(), screen.File());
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
    ui.MessageBox("Failed: Target is not responding");
    ui.WriteTexts("f.upd", "Failed: Target is not responding");
    ui.SetIdleMode(true);
    ui.Finish();

    const std::string text = screen.Text();
    const size_t message = text.rfind("Failed: Target is not responding\n");
    ASSERT_NE(message, std::string::npos);
    const std::vector<std::string> rows = LastFrame(text.substr(0, message), 4);
    ASSERT_EQ(rows.size(), 4u) << text;
    std::vector<size_t> barColumns;
    for (size_t k = 0; k < 3; ++k) {
        const size_t bar = rows[k].find(" [");
        ASSERT_NE(bar, std::string::npos) << rows[k];
        barColumns.push_back(Columns(rows[k].substr(0, bar)));
        EXPECT_EQ(rows[k].find("left"), std::string::npos) << "time left after the end: " << rows[k];
    }
    EXPECT_EQ(barColumns[1], barColumns[0]);
    EXPECT_EQ(barColumns[2], barColumns[0]);
    // Names get the room: the whole CJK name fits on an 80-column line.
    EXPECT_NE(rows[0].find("\xE5\x9B\xBA\xE4\xBB\xB6\xE6\x9B\xB4\xE6\x96\xB0"), std::string::npos) << rows[0];

    // The message once (the status line is drawn in frames), below the rows'
    // last state, and nothing drawn after it.
    EXPECT_EQ(Count(text, "Failed: Target is not responding\n")
                  - Count(text, "\x1b[2KFailed: Target is not responding\n"),
              1u);
    EXPECT_EQ(rows[3], "Failed: Target is not responding");
    EXPECT_EQ(text.find("\x1b[", message), std::string::npos) << "drawn again after the message";
}

// --- several ports on one screen ----------------------------------------------

namespace {
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
} // namespace

TEST(PortsDisplayTest, LiveLinesAreRedrawnInPlaceAndMessagesGoAboveThem)
{
    Screen screen;
    PortsDisplay display(ProgressMode::Live, screen.File(), screen.File());
    display.Draw({{"COM1", "waiting", "a"}, {"/dev/ttyUSB1", "1/2 [", "b"}}, {"done 0"}, true);
    display.Message("COM1", "first line\nsecond \x1b]0;x\x07line\n");
    display.Draw({{"COM1", "updated", "c"}, {"/dev/ttyUSB1", "2/2 [", "d"}}, {"done 1"}, true);
    display.Finish();
    display.Draw({{"COM1", "never drawn", "e"}}, {}, true);

    const std::string text = screen.Text();
    // Three lines drawn, erased once for the message, drawn again below it;
    // the ports in one column.
    EXPECT_EQ(Count(text, "\r\x1b[3A\x1b[J"), 1u) << text;
    EXPECT_EQ(Count(text, "\x1b[2KCOM1"), 2u) << text;
    EXPECT_TRUE(Contains(text, "COM1          waiting\n")) << text;
    EXPECT_TRUE(Contains(text, "/dev/ttyUSB1  2/2 [\n")) << text;
    // Each line of the message carries the port; controls are defused.
    EXPECT_TRUE(Contains(text, "COM1: first line\nCOM1: second \\x1B]0;x\\x07line\n")) << text;
    EXPECT_FALSE(Contains(text, "never drawn"));
}

TEST(PortsDisplayTest, PlainLinesComeOnlyWhenAPortsStateChanges)
{
    Screen screen;
    PortsDisplay display(ProgressMode::Plain, screen.File(), screen.File());
    display.Draw({{"COM1", "1/2 10%", "0:1"}, {"COM2", "waiting", "sync"}}, {"totals"});
    display.Draw({{"COM1", "1/2 12%", "0:1"}, {"COM2", "waiting", "sync"}}, {"totals"});
    display.Draw({{"COM1", "1/2 20%", "0:2"}, {"COM2", "waiting", "sync"}}, {"totals"});
    EXPECT_EQ(screen.Text(), "COM1: 1/2 10%\nCOM2: waiting\nCOM1: 1/2 20%\n");
}

TEST(PortsDisplayTest, ResultTableLinesUpAndFitsTheWidth)
{
    const auto table = ResultTable({{"COM1", "/dev/ttyUSB0", "updated", "2/2", "2 of 2 Targets updated successfully.", 13},
                                    {"/dev/ttyACM10", "", "no answer", "0/2", "No answer\nsecond line", 8.4}},
                                   70);
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(table[0], "PORT           DEVICE        OUTCOME    TARGETS  TIME     MESSAGE");
    EXPECT_EQ(table[1].substr(0, 66), "COM1           /dev/ttyUSB0  updated    2/2      0:13     2 of 2 T");
    EXPECT_EQ(Columns(table[1]), 70u) << table[1];
    // Only a message's first line, and no device shown as "-".
    EXPECT_EQ(table[2], "/dev/ttyACM10  -             no answer  0/2      0:08     No answer");
}

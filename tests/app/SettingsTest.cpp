/*
 * Tests where the settings file sits, how it is parsed and written, and what the dialog does with
 * it at start and end. Most cases put update.cfg into the temporary program folder, by hand or
 * through SaveSettings, and then compare m_strFileName and the port selection held by the fake
 * front end. The format is the file name on the first line and a Port= number on the second.
 * Several cases also check that no message box appeared, since problems with this file are not
 * shown to the user.
 */
#include "SettingsTest.h"

#include "app/Settings.h"
#include "support/WorkedExample.h"

#include <algorithm>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace {

// The table is written with '/'; each platform splits at its own separator.
std::string Native(std::string path)
{
    std::replace(path.begin(), path.end(), '/', kSeparator);
    return path;
}

TEST(GetDirectoryPart, Table)
{
    // The cut comes after the last separator, and a run of them is kept: "a/b//c" gives "a/b//".
    // In "//x" the last one is at index 1 and counts; in "/updater" it is at index 0 and the
    // result is empty.
    const struct {
        std::string path;
        std::string dir;
    } cases[] = {
        {"/usr/local/bin/updater", "/usr/local/bin/"},
        {"tools/updater", "tools/"},
        {"/updater", ""}, // a separator in the first character does not count
        {"/", ""},
        {"updater", ""},
        {"", ""},
        {"dir/", "dir/"},
        {"//x", "//"},
        {"a/b//c", "a/b//"},
        {"/a/b/c/", "/a/b/c/"},
    };
    for (const auto& c : cases) {
        const std::string path = Native(c.path);
        // The old text makes an empty result visible: the function has to clear dir, not leave it
        // as it was.
        std::string dir = "old";
        EXPECT_EQ(&GetDirectoryPart(path, dir), &dir);
        EXPECT_EQ(dir, Native(c.dir)) << path;
    }
    // Input and output may be the same string, so the path must not be overwritten before it has
    // been read.
    std::string same = Native("/opt/tool/updater");
    EXPECT_EQ(GetDirectoryPart(same, same), Native("/opt/tool/"));
    // The other platform's separator is part of a name.
    const std::string foreign = kSeparator == '/' ? "C:\\tools\\updater" : "/usr/bin/updater";
    std::string dir = "old";
    EXPECT_EQ(GetDirectoryPart(foreign, dir), "");
}

TEST_F(Settings, FileLivesInTheProgramDirectoryWhenWritable)
{
    EXPECT_EQ(SettingsDirectory(dir.Path()), dir.Path());
    EXPECT_EQ(dlg.SettingsFilePath(), dir.Path() + "update.cfg");
}

TEST_F(Settings, LoadTable)
{
    const std::string longName(600, 'n');
    // Port= is looked for in the second line only, need not begin it, and the first match decides:
    // "Port=3x Port=5" gives 3, since the number ends at the first non-digit. Accepted values run
    // from -1 to 7. A number with too many digits is refused, not wrapped, and so are a plus sign
    // and a lower-case key.
    const struct {
        std::string content;
        bool ok;
        std::string fileName; // when ok
        int port;             // when ok
    } cases[] = {
        {"D:\\Firmware\\pump.upd\r\nPort=2\r\n", true, "D:\\Firmware\\pump.upd", 2},
        {"/home/u/pump.upd\nPort=7\n", true, "/home/u/pump.upd", 7},
        {"a.upd\r\nPort=0", true, "a.upd", 0},
        {"\r\nPort=1\r\n", true, "", 1},
        {"a.upd\r\nPort=-1\r\n", true, "a.upd", -1},
        {"a.upd\r\nBaud=57600 Port=4\r\n", true, "a.upd", 4},
        {"a.upd\r\nPort=3x Port=5\r\n", true, "a.upd", 3},
        {"a.upd\r\nPort=007\r\n", true, "a.upd", 7},
        {"a.upd\r\nPort=-0\r\n", true, "a.upd", 0},
        {"a.upd\r\nPort=2\r\nPort=5\r\nmore text", true, "a.upd", 2},
        {"name with  blanks \r\nPort=6\r\n", true, "name with  blanks ", 6},
        {longName + "\r\nPort=5\r\n", true, longName, 5},
        {"a.upd\r\nPort=8\r\n", false, "", 0},
        {"a.upd\r\nPort=-2\r\n", false, "", 0},
        {"a.upd\r\nPort=\r\n", false, "", 0},
        {"a.upd\r\nPort=-\r\n", false, "", 0},
        {"a.upd\r\nPort=+1\r\n", false, "", 0},
        {"a.upd\r\nport=1\r\n", false, "", 0},
        {"a.upd\r\nPort=99999999999999999999\r\n", false, "", 0},
        {"a.upd\r\nPort=-99999999999999999999\r\n", false, "", 0},
        {"a.upd\r\n\r\nPort=1\r\n", false, "", 0},
        {"a.upd\r\n", false, "", 0},
        {"a.upd", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        dir.Write("update.cfg", c.content);
        ui.portSelection = 3;
        ui.events.clear();
        dlg.m_strFileName = "before";
        EXPECT_EQ(dlg.LoadSettings(), c.ok) << c.content;
        if (c.ok) {
            EXPECT_EQ(dlg.m_strFileName, c.fileName) << c.content;
            EXPECT_EQ(ui.portSelection, c.port) << c.content;
        } else {
            EXPECT_EQ(ui.portSelection, 3) << "selection unchanged: " << c.content;
        }
        EXPECT_TRUE(ui.messageBoxes.empty());
    }
}

TEST_F(Settings, MissingOrUnreadableFileGivesFalse)
{
    EXPECT_FALSE(dlg.LoadSettings());
    // On Linux a folder can be opened for reading and only the read fails, so a successful open
    // alone must not count as a loaded file.
    fs::create_directory(dir.Path() + "update.cfg");
    EXPECT_FALSE(dlg.LoadSettings());
    EXPECT_TRUE(ui.messageBoxes.empty());
}

TEST_F(Settings, SaveWritesTwoCrLfLinesAndReadsBack)
{
    const struct {
        std::string fileName;
        int port;
        std::string content;
    } cases[] = {
        {"/home/u/pump.upd", 2, "/home/u/pump.upd\r\nPort=2\r\n"},
        {"", -1, "\r\nPort=-1\r\n"},
        {"a b.upd", 7, "a b.upd\r\nPort=7\r\n"},
    };
    for (const auto& c : cases) {
        dlg.m_strFileName = c.fileName;
        ui.portSelection = c.port;
        dlg.SaveSettings();
        EXPECT_EQ(dir.Read("update.cfg"), c.content);
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"update.cfg"}) << "no temporary file left";

        // Values unlike those of the rows, so a match below can only have come from the file.
        dlg.m_strFileName = "other";
        ui.portSelection = 0;
        ASSERT_TRUE(dlg.LoadSettings());
        EXPECT_EQ(dlg.m_strFileName, c.fileName);
        EXPECT_EQ(ui.portSelection, c.port);
    }
}

TEST_F(Settings, FailedSaveLeavesWhatWasThere)
{
    // A folder where the file should be: the rename over it fails even for root.
    fs::create_directory(dir.Path() + "update.cfg");
    dir.Write("update.cfg/keep", "x");
    dlg.m_strFileName = "new.upd";
    dlg.SaveSettings();
    EXPECT_TRUE(fs::is_directory(dir.Path() + "update.cfg"));
    EXPECT_EQ(dir.Read("update.cfg/keep"), "x");
    // A single entry here also means that no temporary file is left after the failed rename.
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"update.cfg"});
    EXPECT_TRUE(ui.messageBoxes.empty());
}

// --- start and end of the dialog ----------------------------------------------------

TEST_F(Settings, FirstRunStartsEmptyOnComOneAndCreatesTheFileAtTheEnd)
{
    // Starts away from 0, so the check below shows that OnInitDialog resets the selection.
    ui.portSelection = 5;
    dlg.OnInitDialog(dir.Path());
    EXPECT_EQ(ui.fieldFileName, "");
    EXPECT_EQ(ui.portSelection, 0);
    EXPECT_TRUE(ui.messageBoxes.empty());
    EXPECT_EQ(ui.rowsBuiltCount, 1) << "only the empty rows of the initialisation";
    dlg.DestroyWindow();
    EXPECT_EQ(dir.Read("update.cfg"), "\r\nPort=0\r\n");
}

TEST_F(Settings, RememberedFileIsLoadedAndClosedAtStart)
{
    const std::string upd = dir.Write("pump.upd", worked_example::Text());
    dir.Write("update.cfg", upd + "\r\nPort=2\r\n");
    dlg.OnInitDialog(dir.Path());
    EXPECT_EQ(ui.fieldFileName, upd);
    EXPECT_EQ(ui.portSelection, 2);
    EXPECT_EQ(ui.rows.size(), 2u);
    EXPECT_FALSE(dlg.m_pFile);
    EXPECT_TRUE(ui.messageBoxes.empty());
}

TEST_F(Settings, RejectedFileForgetsTheName)
{
    // Port 9 is out of range, which rejects the whole file: the name on the readable first line is
    // dropped too.
    dir.Write("update.cfg", "pump.upd\r\nPort=9\r\n");
    ui.portSelection = 4;
    dlg.OnInitDialog(dir.Path());
    EXPECT_EQ(ui.fieldFileName, "");
    EXPECT_EQ(ui.portSelection, 0);
    EXPECT_TRUE(ui.messageBoxes.empty());
}

} // namespace

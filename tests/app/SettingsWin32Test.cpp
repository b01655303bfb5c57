// The settings file where Windows decides: the executable's folder from the
// module path, %APPDATA%, the read-only attribute.

#include "SettingsTest.h"

#include "app/Settings.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace {

TEST(ProgramDirectory, IsTheExecutablesFolder)
{
    const std::string dir = ProgramDirectory();
    ASSERT_FALSE(dir.empty());
    EXPECT_EQ(dir.back(), '\\');
    EXPECT_TRUE(fs::is_regular_file(dir + APP_TESTS_FILE_NAME)) << dir;
}

TEST_F(Settings, UnusableProgramDirectoryFallsBackToAppData)
{
    TempDir config;
    ScopedEnv appData("APPDATA", config.Path() + "cfg");
    dlg.m_strProgramDir = dir.Path() + "no-such-folder\\";
    const std::string expected = config.Path() + "cfg\\firmware-updater\\update.cfg";
    EXPECT_EQ(dlg.SettingsFilePath(), expected);

    dlg.m_strFileName = "D:\\Firmware\\pump.upd";
    ui.portSelection = 4;
    dlg.SaveSettings(); // creates the folders on demand
    EXPECT_EQ(config.Read("cfg\\firmware-updater\\update.cfg"), "D:\\Firmware\\pump.upd\r\nPort=4\r\n");

    ui.portSelection = 0;
    dlg.m_strFileName.clear();
    EXPECT_TRUE(dlg.LoadSettings());
    EXPECT_EQ(dlg.m_strFileName, "D:\\Firmware\\pump.upd");
    EXPECT_EQ(ui.portSelection, 4);
}

// The read-only attribute pins the file as the permission bits do on POSIX.
TEST_F(Settings, SaveLeavesAReadOnlyFileAlone)
{
    const std::string old = "D:\\pinned\\pump.upd\r\nPort=3\r\n; pinned by hand\r\n";
    const std::string path = dir.Write("update.cfg", old);
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    dlg.m_strFileName = "new.upd";
    ui.portSelection = 5;
    dlg.SaveSettings();
    EXPECT_EQ(dir.Read("update.cfg"), old);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"update.cfg"});
    fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
}

} // namespace

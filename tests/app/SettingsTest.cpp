#include "app/Settings.h"
#include "app/UpdaterDlg.h"

#include "support/FakeFrontEnd.h"
#include "support/TempDir.h"
#include "support/UnusedPort.h"
#include "support/WorkedExample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(GetDirectoryPart, Table)
{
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
        std::string dir = "old";
        EXPECT_EQ(&GetDirectoryPart(c.path, dir), &dir);
        EXPECT_EQ(dir, c.dir) << c.path;
    }
    std::string same = "/opt/tool/updater";
    EXPECT_EQ(GetDirectoryPart(same, same), "/opt/tool/");
}

TEST(ProgramDirectory, IsTheExecutablesRealFolder)
{
    const std::string dir = ProgramDirectory();
    EXPECT_EQ(dir, fs::canonical("/proc/self/exe").parent_path().string() + "/");
}

struct stat StatOf(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        ADD_FAILURE() << "lstat " << path;
    return st;
}

// A FIFO with bytes waiting in it and a writer holding it open, so that a
// reader that opens it neither blocks in open nor finds it empty.
class FilledFifo {
public:
    FilledFifo(const std::string& path, const std::string& bytes)
    {
        if (::mkfifo(path.c_str(), 0644) != 0)
            throw std::runtime_error("mkfifo " + path);
        m_fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (m_fd < 0 || ::write(m_fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot fill " + path);
    }
    ~FilledFifo() { ::close(m_fd); }
    FilledFifo(const FilledFifo&) = delete;
    FilledFifo& operator=(const FilledFifo&) = delete;

    // What is still waiting in the FIFO (and takes it out).
    std::string Drain() const
    {
        std::string out;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(m_fd, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<size_t>(n));
        return out;
    }

private:
    int m_fd = -1;
};

class Settings : public ::testing::Test {
protected:
    void SetUp() override { dlg.m_strProgramDir = dir.Path(); }

    TempDir dir;
    FakeFrontEnd ui;
    UnusedPort port;
    CUpdaterDlg dlg{ui, &port};
};

TEST_F(Settings, FileLivesInTheProgramDirectoryWhenWritable)
{
    EXPECT_EQ(SettingsDirectory(dir.Path()), dir.Path());
    EXPECT_EQ(dlg.SettingsFilePath(), dir.Path() + "update.cfg");
}

TEST_F(Settings, UnusableProgramDirectoryFallsBackToTheUserConfigFolder)
{
    TempDir config;
    ScopedEnv xdg("XDG_CONFIG_HOME", config.Path() + "cfg");
    dlg.m_strProgramDir = dir.Path() + "no-such-folder/";
    const std::string expected = config.Path() + "cfg/firmware-updater/update.cfg";
    EXPECT_EQ(dlg.SettingsFilePath(), expected);

    dlg.m_strFileName = "/srv/pump.upd";
    ui.portSelection = 4;
    dlg.SaveSettings(); // creates the folders on demand
    EXPECT_EQ(config.Read("cfg/firmware-updater/update.cfg"), "/srv/pump.upd\r\nPort=4\r\n");

    ui.portSelection = 0;
    dlg.m_strFileName.clear();
    EXPECT_TRUE(dlg.LoadSettings());
    EXPECT_EQ(dlg.m_strFileName, "/srv/pump.upd");
    EXPECT_EQ(ui.portSelection, 4);
}

TEST_F(Settings, LoadTable)
{
    const std::string longName(600, 'n');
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

        dlg.m_strFileName = "other";
        ui.portSelection = 0;
        ASSERT_TRUE(dlg.LoadSettings());
        EXPECT_EQ(dlg.m_strFileName, c.fileName);
        EXPECT_EQ(ui.portSelection, c.port);
    }
}

TEST_F(Settings, SaveKeepsTheFilesPermissions)
{
    const std::string path = dir.Write("update.cfg", "old\r\nPort=1\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    dlg.SaveSettings();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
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
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"update.cfg"});
    EXPECT_TRUE(ui.messageBoxes.empty());
}

// A file without any write permission is how a user pins the settings: it
// stays the very same file, extra lines and all, even for root.
TEST_F(Settings, SaveLeavesAReadOnlyFileAlone)
{
    const std::string old = "/pinned/pump.upd\r\nPort=3\r\n; pinned by hand\r\n";
    for (const mode_t mode : {0444, 0400, 0000}) {
        const std::string path = dir.Write("update.cfg", old);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        const struct stat before = StatOf(path);
        dlg.m_strFileName = "new.upd";
        ui.portSelection = 5;
        dlg.SaveSettings();
        const struct stat after = StatOf(path);
        EXPECT_EQ(after.st_ino, before.st_ino) << std::oct << mode;
        EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
        ::chmod(path.c_str(), 0644);
        EXPECT_EQ(dir.Read("update.cfg"), old) << std::oct << mode;
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"update.cfg"}) << std::oct << mode;
        fs::remove(path);
    }
}

// Anything but a regular file in the settings file's place is neither read
// nor replaced; a FIFO must not even be opened, or the start would block.
TEST_F(Settings, SpecialFileIsNeitherReadNorReplaced)
{
    const std::string path = dir.Path() + "update.cfg";
    const std::string waiting = "/srv/pump.upd\r\nPort=3\r\n";
    {
        FilledFifo fifo(path, waiting);
        ui.portSelection = 6;
        EXPECT_FALSE(dlg.LoadSettings());
        EXPECT_EQ(ui.portSelection, 6);
        dlg.m_strFileName = "new.upd";
        dlg.SaveSettings();
        EXPECT_TRUE(S_ISFIFO(StatOf(path).st_mode));
        EXPECT_EQ(fifo.Drain(), waiting) << "nothing read, nothing written";
        EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"update.cfg"});
    }
    fs::remove(path);

    // A link to a device: the link stays, pointing where it did.
    fs::create_symlink("/dev/null", path);
    dlg.SaveSettings();
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), "/dev/null");
    EXPECT_FALSE(dlg.LoadSettings());
    EXPECT_TRUE(ui.messageBoxes.empty());
}

TEST_F(Settings, ReadOnlyFolderKeepsTheOldFile)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root writes into read-only folders";
    dir.Write("update.cfg", "old.upd\r\nPort=1\r\n");
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0555), 0);
    dlg.m_strFileName = "new.upd";
    dlg.SaveSettings();
    ::chmod(dir.Path().c_str(), 0755);
    EXPECT_EQ(dir.Read("update.cfg"), "old.upd\r\nPort=1\r\n");
}

// --- start and end of the dialog ----------------------------------------------------

TEST_F(Settings, FirstRunStartsEmptyOnComOneAndCreatesTheFileAtTheEnd)
{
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
    dir.Write("update.cfg", "pump.upd\r\nPort=9\r\n");
    ui.portSelection = 4;
    dlg.OnInitDialog(dir.Path());
    EXPECT_EQ(ui.fieldFileName, "");
    EXPECT_EQ(ui.portSelection, 0);
    EXPECT_TRUE(ui.messageBoxes.empty());
}

} // namespace

// The settings file where POSIX decides: the executable's folder from /proc,
// $XDG_CONFIG_HOME, permission bits, FIFOs and links in the file's place.

#include "SettingsTest.h"

#include "BuildInfo.h"
#include "app/Settings.h"

#include <functional>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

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

TEST_F(Settings, SaveKeepsTheFilesPermissions)
{
    const std::string path = dir.Write("update.cfg", "old\r\nPort=1\r\n");
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    dlg.SaveSettings();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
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

// Beside the program only when it runs from a folder of its own (a build, an
// unpacked archive); an installed one, or one that cannot write there, keeps
// its settings in the user's folder.
TEST_F(Settings, WhereTheFileLivesByProgramFolder)
{
    const std::string user = userHome.Path() + "config/firmware-updater/update.cfg";
    const struct {
        const char* name;
        std::function<std::string()> programDir; // sets the folder up
        bool beside;
        bool needsNonRoot = false;
    } cases[] = {
        {"installed in /usr/bin", [] { return std::string("/usr/bin/"); }, false},
        {"installed in /usr/local/bin", [] { return std::string("/usr/local/bin/"); }, false},
        {"installed in the build's prefix", [] { return std::string(kInstallBinDir) + "/"; }, false},
        {"build folder, no file yet", [&] { return dir.Path(); }, true},
        {"build folder with its file", [&] { dir.Write("update.cfg", "a.upd\r\nPort=1\r\n"); return dir.Path(); }, true},
        {"read-only file", [&] {
             ::chmod(dir.Write("update.cfg", "a.upd\r\nPort=1\r\n").c_str(), 0444);
             return dir.Path();
         }, false},
        {"settings switched off by a link to /dev/null", [&] {
             fs::create_symlink("/dev/null", dir.Path() + "update.cfg");
             return dir.Path();
         }, true},
        {"read-only folder with its file", [&] {
             dir.Write("update.cfg", "a.upd\r\nPort=1\r\n");
             ::chmod(dir.Path().c_str(), 0555);
             return dir.Path();
         }, false, true},
        {"read-only folder, no file", [&] {
             ::chmod(dir.Path().c_str(), 0555);
             return dir.Path();
         }, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsNonRoot && ::geteuid() == 0)
            continue; // root writes into read-only folders
        dlg.m_strProgramDir = c.programDir();
        EXPECT_EQ(dlg.SettingsFilePath(), c.beside ? dlg.m_strProgramDir + "update.cfg" : user);
        ::chmod(dir.Path().c_str(), 0755);
        fs::remove(dir.Path() + "update.cfg");
    }

    // An installed program's settings go to the user's folder and come back.
    dlg.m_strProgramDir = "/usr/bin/";
    dlg.m_strFileName = "/srv/pump.upd";
    ui.portSelection = 2;
    dlg.SaveSettings();
    EXPECT_EQ(userHome.Read("config/firmware-updater/update.cfg"), "/srv/pump.upd\r\nPort=2\r\n");
    dlg.m_strFileName.clear();
    ui.portSelection = 0;
    EXPECT_TRUE(dlg.LoadSettings());
    EXPECT_EQ(dlg.m_strFileName, "/srv/pump.upd");
    EXPECT_EQ(ui.portSelection, 2);
}

// A file beside the program that cannot be written is not dropped at every
// exit: it is read the first time, the user's folder holds what is saved, and
// that is read from then on. The file beside stays as it was.
TEST_F(Settings, UsersFolderTakesOverFromAFileThatCannotBeWritten)
{
    const std::string pinned = "/pinned/pump.upd\r\nPort=3\r\n";
    const std::string path = dir.Write("update.cfg", pinned);
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);

    ui.portSelection = 0;
    ASSERT_TRUE(dlg.LoadSettings());
    EXPECT_EQ(dlg.m_strFileName, "/pinned/pump.upd");
    EXPECT_EQ(ui.portSelection, 3);

    for (const int selection : {5, 6}) {
        dlg.m_strFileName = "/srv/new" + std::to_string(selection) + ".upd";
        ui.portSelection = selection;
        dlg.SaveSettings();
        EXPECT_EQ(userHome.Read("config/firmware-updater/update.cfg"),
                  dlg.m_strFileName + "\r\nPort=" + std::to_string(selection) + "\r\n");

        FakeFrontEnd nextUi;
        CUpdaterDlg next{nextUi, &port};
        next.m_strProgramDir = dir.Path();
        ASSERT_TRUE(next.LoadSettings());
        EXPECT_EQ(next.m_strFileName, dlg.m_strFileName) << "the next start reads the user's file";
        EXPECT_EQ(nextUi.portSelection, selection);
    }
    ::chmod(path.c_str(), 0644);
    EXPECT_EQ(dir.Read("update.cfg"), pinned);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"update.cfg"});
}

// Root run with a user's HOME (su without -) must leave that user's settings
// theirs: a file or folder of root's there would stop every later save of the
// user's own runs, silently. The status line says once why nothing is saved.
TEST_F(Settings, RootNeverTakesOverAnotherUsersSettings)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give files to another user";
    const uid_t user = 65534;
    struct Case {
        const char* name;
        bool fileThere; // else only the user's folder
    };
    for (const Case c : {Case{"file", true}, Case{"folder", false}}) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv xdg("XDG_CONFIG_HOME", home.Path() + "config");
        const std::string folder = home.Path() + "config/firmware-updater/";
        fs::create_directories(folder);
        const std::string path = folder + "update.cfg";
        const std::string theirs = "\r\nPort=2\r\n";
        if (c.fileThere)
            std::ofstream(path, std::ios::binary) << theirs;
        for (const std::string& mine : {home.Path(), home.Path() + "config/", folder, path}) {
            if (fs::exists(mine)) {
                ASSERT_EQ(::chown(mine.c_str(), user, user), 0) << mine;
            }
        }

        FakeFrontEnd rootUi;
        CUpdaterDlg root{rootUi, &port};
        root.OnInitDialog(dir.Path() + "no-such-folder/");
        ASSERT_EQ(root.SettingsFilePath(), path);
        const std::string belongs = (c.fileThere ? path : folder) + " belongs to nobody.";
        EXPECT_EQ(rootUi.fieldStatus, "Settings are not saved: " + belongs);
        EXPECT_EQ(std::count_if(rootUi.statusHistory.begin(), rootUi.statusHistory.end(),
                                [](const auto& s) { return s.starts_with("Settings are not saved"); }),
                  1);
        if (c.fileThere) {
            EXPECT_EQ(rootUi.portSelection, 2) << "still read";
        }

        root.m_strFileName = "/root/other.upd";
        rootUi.portSelection = 6;
        root.DestroyWindow();
        if (c.fileThere) {
            EXPECT_EQ(home.Read("config/firmware-updater/update.cfg"), theirs);
            EXPECT_EQ(StatOf(path).st_uid, user);
            EXPECT_EQ(Entries(folder), std::vector<std::string>{"update.cfg"});
        } else {
            EXPECT_TRUE(Entries(folder).empty());
        }
    }
    // Its own folder is root's to write, as before.
    FakeFrontEnd ownUi;
    CUpdaterDlg own{ownUi, &port};
    own.OnInitDialog(dir.Path() + "no-such-folder/");
    EXPECT_FALSE(ownUi.fieldStatus.starts_with("Settings are not saved")) << ownUi.fieldStatus;
    own.DestroyWindow();
    EXPECT_EQ(userHome.Read("config/firmware-updater/update.cfg"), "\r\nPort=0\r\n");
}

} // namespace

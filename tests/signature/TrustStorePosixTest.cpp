// Where the key folders are on Linux, and a folder that cannot be read.

#include "signature/TrustStore.h"

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Ends in a slash, so a fixture's name is appended directly, as in kFixtures + "release.pub".
const std::string kFixtures = std::string(UPDATER_FIXTURES_DIR) + "/signature/";

// Returns the whole file byte for byte. A file that does not open gives an empty string rather
// than an error.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// HOME stays fixed while XDG_CONFIG_HOME goes through three states. The system folder has to come
// first each time; an unset or relative value falls back to .config under HOME.
TEST(TrustStorePosix, TheSystemFolderThenTheUsersAsXdgSays)
{
    TempDir home;
    // The test never creates this folder, so the expected list names folders whether or not they
    // exist.
    ScopedEnv homeVar("HOME", home.Path() + "user");
    struct Case {
        const char* name;
        // nullopt means the variable is unset, which differs from set but empty.
        std::optional<std::string> xdg;
        std::string user;
    };
    const Case cases[] = {
        {"Unset", std::nullopt, home.Path() + "user/.config/firmware-updater/trusted-keys/"},
        {"Absolute", "/srv/config", "/srv/config/firmware-updater/trusted-keys/"},
        {"RelativeIsIgnored", "relative/config", home.Path() + "user/.config/firmware-updater/trusted-keys/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Lives for one iteration, so a value set for one case ends before the next begins.
        std::optional<ScopedEnv> xdg;
        // The environment the tests run in may already have the variable, so the unset case has to
        // remove it.
        if (c.xdg)
            xdg.emplace("XDG_CONFIG_HOME", *c.xdg);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(TrustedKeyFolders(), (std::vector<std::string>{"/etc/firmware-updater/trusted-keys/", c.user}));
    }
}

TEST(TrustStorePosix, LoadsTheUsersFolderAndTheNamedFiles)
{
    TempDir config;
    // Points the user's folder into the temporary directory, away from the real one of whoever
    // runs the test.
    ScopedEnv xdg("XDG_CONFIG_HOME", config.Path() + "cfg");
    std::filesystem::create_directories(config.Path() + "cfg/firmware-updater/trusted-keys");
    config.Write("cfg/firmware-updater/trusted-keys/release.pub", Slurp(kFixtures + "release.pub"));
    // missing.pub is never written. It must give the one problem below without keeping the
    // folder's key from loading.
    const TrustStore store = LoadTrustStore({config.Path() + "missing.pub"});
    ASSERT_EQ(store.Keys().size(), 1u);
    EXPECT_EQ(store.Keys()[0].file, config.Path() + "cfg/firmware-updater/trusted-keys/release.pub");
    ASSERT_EQ(store.Problems().size(), 1u);
    EXPECT_EQ(store.Problems()[0].kind, SignatureFailure::KeyUnreadable);
    // The user's folder is last because the system folder is listed before it.
    EXPECT_EQ(store.Folders().back(), config.Path() + "cfg/firmware-updater/trusted-keys/");
}

TEST(TrustStorePosix, AFolderThatCannotBeReadIsAProblem)
{
    // Permission bits do not stop root, so mode 0 would leave the folder readable and the test
    // would fail.
    if (::geteuid() == 0)
        GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    const std::string folder = dir.Path() + "keys";
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0);
    TrustStore store;
    // Mode 0 is in force just for this call. It is lifted before the checks because a failing
    // ASSERT returns at once and would leave a folder that cannot be cleaned up.
    store.AddKeyFolder(folder);
    ::chmod(folder.c_str(), 0700);
    ASSERT_EQ(store.Problems().size(), 1u);
    EXPECT_EQ(store.Problems()[0].kind, SignatureFailure::KeyUnreadable);
    EXPECT_NE(store.Problems()[0].message.find("'" + folder + "' cannot be read"), std::string::npos);
}

// Where the key folders are on Windows: %ProgramData% for the machine,
// %APPDATA% for the user.

#include "signature/TrustStore.h"

#include "support/ScopedEnv.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

const std::string kFixtures = std::string(UPDATER_FIXTURES_DIR) + "/signature/";

std::string Slurp(const std::string& path)
{
    // Without binary mode Windows would turn CR LF into LF while reading, and the copied key would
    // differ from the fixture.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

} // namespace

// ProgramData is given without a trailing backslash and APPDATA with one; both must come out with
// a single separator before firmware-updater.
TEST(TrustStoreWin32, ProgramDataThenAppData)
{
    TempDir dir;
    ScopedEnv programData("ProgramData", dir.Path() + "ProgramData");
    ScopedEnv appData("APPDATA", dir.Path() + "Roaming\\");
    EXPECT_EQ(TrustedKeyFolders(), (std::vector<std::string>{dir.Path() + "ProgramData\\firmware-updater\\trusted-keys\\",
                                                            dir.Path() + "Roaming\\firmware-updater\\trusted-keys\\"}));

    // Just the machine's folder is created. The user's stays missing, so the empty problem list
    // below also shows that an absent folder is not reported.
    std::filesystem::create_directories(dir.Path() + "ProgramData\\firmware-updater\\trusted-keys");
    dir.Write("ProgramData\\firmware-updater\\trusted-keys\\release.pub", Slurp(kFixtures + "release.pub"));
    const TrustStore store = LoadTrustStore({});
    // The message is evaluated only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(store.Problems().empty()) << store.Problems().front().message;
    ASSERT_EQ(store.Keys().size(), 1u);
    EXPECT_EQ(store.Keys()[0].file, dir.Path() + "ProgramData\\firmware-updater\\trusted-keys\\release.pub");
}

#pragma once

#include "app/UpdaterDlg.h"

#include "support/FakeFrontEnd.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"
#include "support/UnusedPort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// What the settings tests share: the logic object with its program folder in
// a fresh temporary folder. The portable cases are in SettingsTest.cpp, the
// ones about one platform's files in Settings<Platform>Test.cpp.

inline std::vector<std::string> Entries(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}


class Settings : public ::testing::Test {
protected:
    void SetUp() override { dlg.m_strProgramDir = dir.Path(); }

    TempDir dir;
    // Where the settings go when not beside the program: never the real
    // user's folder.
    TempDir userHome;
    ScopedEnv xdg{"XDG_CONFIG_HOME", userHome.Path() + "config"};
    FakeFrontEnd ui;
    UnusedPort port;
    CUpdaterDlg dlg{ui, &port};
};

#pragma once

#include "app/UpdaterDlg.h"

#include "support/FakeFrontEnd.h"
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

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name)
    {
        if (const char* old = std::getenv(name))
            m_old = old;
        Set(value.c_str());
    }
    ~ScopedEnv() { Set(m_old ? m_old->c_str() : nullptr); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void Set(const char* value)
    {
#ifdef _WIN32
        _putenv_s(m_name, value ? value : ""); // an empty value removes it
#else
        if (value)
            ::setenv(m_name, value, 1);
        else
            ::unsetenv(m_name);
#endif
    }

    const char* m_name;
    std::optional<std::string> m_old;
};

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

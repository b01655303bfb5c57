// The settings file: the input is "update.cfg" in a program directory of our
// own.
//
// Checks: LoadSettings accepts exactly the files whose first line is a file
// name and whose second line holds "Port=" with a number from -1 to 7, and
// takes those values; what it accepted, SaveSettings writes back as two CR LF
// lines that a second LoadSettings reads as the same values; no file is left
// open.

#include "FuzzSupport.h"

#include "app/Settings.h"
#include "app/UpdaterDlg.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace {

constexpr int kUntouched = 100; // a port selection no load can set

struct Expected {
    bool accepted = false;
    std::string fileName;
    int port = kUntouched;
};

// One line without its end (LF, or CR LF); nothing at the end of the input.
std::optional<std::string> NextLine(std::string_view& rest)
{
    if (rest.empty())
        return std::nullopt;
    const size_t lf = rest.find('\n');
    std::string line(rest.substr(0, lf));
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

Expected Predict(std::string_view bytes)
{
    Expected e;
    const auto first = NextLine(bytes);
    const auto second = NextLine(bytes);
    if (!first || !second)
        return e;
    const size_t at = second->find("Port=");
    if (at == std::string::npos)
        return e;
    std::string_view number = std::string_view(*second).substr(at + 5);
    const bool minus = !number.empty() && number[0] == '-';
    if (minus)
        number.remove_prefix(1);
    const size_t digits = std::min(number.size(), number.find_first_not_of("0123456789"));
    if (digits == 0)
        return e;
    number = number.substr(0, digits);
    while (number.size() > 1 && number[0] == '0')
        number.remove_prefix(1);
    if (number.size() > 1)
        return e; // 10 or more
    const int value = (minus ? -1 : 1) * (number[0] - '0');
    if (value < -1 || value > 7)
        return e;
    e.accepted = true;
    e.fileName = *first;
    e.port = value;
    return e;
}

std::string ReadWholeFile(const std::string& path)
{
    std::string out;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            out.append(chunk, n);
        std::fclose(f);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string dir = [] {
        const std::string d = ScratchDir() + "program/";
        ::mkdir(d.c_str(), 0700);
        return d;
    }();
    const std::string path = dir + kSettingsFileName;
    WriteWholeFile(path, data, size);
    const Expected expected = Predict(std::string_view(reinterpret_cast<const char*>(data), size));

    const int freeFd = LowestFreeFd();
    {
        DialogRig& rig = Rig();
        rig.Reset(nullptr);
        SilentFrontEnd& ui = rig.ui;
        CUpdaterDlg& dlg = rig.dlg;
        ui.portSelection = kUntouched;
        dlg.m_strProgramDir = dir;
        FUZZ_CHECK(dlg.SettingsFilePath() == path, "settings file at " + dlg.SettingsFilePath());

        const bool loaded = dlg.LoadSettings();
        FUZZ_CHECK(loaded == expected.accepted, std::string("LoadSettings ") + (loaded ? "accepted" : "rejected"));
        FUZZ_CHECK(ui.portSelection == expected.port, "port selection " + std::to_string(ui.portSelection));
        if (loaded) {
            FUZZ_CHECK(dlg.m_strFileName == expected.fileName, "file name " + dlg.m_strFileName);

            dlg.SaveSettings();
            const std::string written = ReadWholeFile(path);
            const std::string want = expected.fileName + "\r\nPort=" + std::to_string(expected.port) + "\r\n";
            FUZZ_CHECK(written == want, "written: " + written);

            rig.Reset(nullptr);
            ui.portSelection = kUntouched;
            dlg.m_strProgramDir = dir;
            FUZZ_CHECK(dlg.LoadSettings(), "what SaveSettings wrote is rejected");
            FUZZ_CHECK(dlg.m_strFileName == expected.fileName && ui.portSelection == expected.port,
                       "read back: " + dlg.m_strFileName + " / " + std::to_string(ui.portSelection));
        }
        rig.Reset(nullptr);
    }
    FUZZ_CHECK(LowestFreeFd() == freeFd, "a file descriptor was left open");
    return 0;
}

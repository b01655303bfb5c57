#include "app/Settings.h"
#include "app/UpdaterDlg.h"
#include "updatefile/FileAccess.h"

#include <cstdio>
#include <optional>

namespace {

// One line without its line end (LF, or CR LF); false at the end of the file.
bool ReadSettingsLine(std::FILE* file, std::string& line)
{
    line.clear();
    int c = 0;
    bool any = false;
    while ((c = std::fgetc(file)) != EOF) {
        any = true;
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (c == '\n' && !line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

// "Port=" and its value: an optional minus and decimal digits, -1 to 7.
std::optional<int> ParsePort(const std::string& line)
{
    const size_t at = line.find("Port=");
    if (at == std::string::npos)
        return std::nullopt;
    size_t i = at + 5;
    const bool negative = i < line.size() && line[i] == '-';
    if (negative)
        ++i;
    long value = 0;
    bool digits = false;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        digits = true;
        if (value < 1000) // enough to know it is out of range, without overflow
            value = value * 10 + (line[i] - '0');
    }
    if (!digits)
        return std::nullopt;
    if (negative)
        value = -value;
    if (value < -1 || value > 7)
        return std::nullopt;
    return static_cast<int>(value);
}
} // namespace

std::string& GetDirectoryPart(const std::string& path, std::string& dir)
{
    // A separator in the first character does not count.
    if (path.find(kSeparator, 1) == std::string::npos) {
        dir.clear();
        return dir;
    }
    const size_t last = path.rfind(kSeparator);
    dir = path.substr(0, last + 1); // a temporary, so path may be dir itself
    return dir;
}

std::string CUpdaterDlg::SettingsFilePath() const
{
    return SettingsDirectory(m_strProgramDir) + kSettingsFileName;
}

bool CUpdaterDlg::LoadSettings()
{
    const std::string path = SettingsFilePath();
    // A FIFO or a device in the file's place would otherwise hold up the
    // start for good.
    std::FILE* file = OpenRegularFile(path);
    // The user's folder takes over from a file beside the program that cannot
    // be written: that one is read until the first save has made our own.
    const std::string beside = m_strProgramDir + kSettingsFileName;
    if (!file && path != beside)
        file = OpenRegularFile(beside);
    if (!file)
        return false;
    std::string fileName;
    std::string portLine;
    bool ok = ReadSettingsLine(file, fileName);
    if (ok)
        m_strFileName = fileName;
    ok = ok && ReadSettingsLine(file, portLine);
    std::fclose(file);
    if (!ok)
        return false;
    const std::optional<int> port = ParsePort(portLine);
    if (!port)
        return false;
    m_ui.SetPortSelection(*port);
    return true;
}

void CUpdaterDlg::SaveSettings()
{
    ReplaceSettingsFile(SettingsFilePath(),
                        m_strFileName + "\r\nPort=" + std::to_string(m_ui.GetPortSelection()) + "\r\n");
}

// "update.cfg" of the page: kept in the browser's localStorage, put into the
// in-memory file system at start (LoadWebSettings) so the core reads it as
// it reads the file on a desktop.

#include "app/Settings.h"
#include "web/core/WebSettings.h"

#include <cstdio>
#include <emscripten.h>
#include <sys/stat.h>

// clang-format off
EM_JS(void, web_store_settings, (const char* content), {
    try {
        localStorage.setItem("firmware-updater/update.cfg", UTF8ToString(content));
    } catch (e) {
        // Storage switched off or full: the page works on, without memory.
    }
});
EM_JS(int, web_stored_settings, (char* buffer, int size), {
    let text = null;
    try {
        text = localStorage.getItem("firmware-updater/update.cfg");
    } catch (e) {
    }
    if (text === null || lengthBytesUTF8(text) >= size)
        return -1;
    stringToUTF8(text, buffer, size);
    return lengthBytesUTF8(text);
});
// clang-format on

namespace {
constexpr const char* kSettingsDir = "/settings/";
}

std::string ProgramDirectory()
{
    return kSettingsDir;
}

std::string SettingsDirectory(const std::string& programDir)
{
    return programDir;
}

// A page cannot open a file again by its name, so the first line (the file's
// name) is kept empty; the port is remembered.
bool ReplaceSettingsFile(const std::string& /*path*/, const std::string& content)
{
    const size_t lineEnd = content.find('\n');
    const std::string kept = "\r\n" + (lineEnd == std::string::npos ? std::string() : content.substr(lineEnd + 1));
    web_store_settings(kept.c_str());
    return true;
}

void LoadWebSettings()
{
    ::mkdir(kSettingsDir, 0777);
    char text[256] = {};
    const int n = web_stored_settings(text, sizeof text);
    if (n < 0)
        return;
    const std::string path = std::string(kSettingsDir) + kSettingsFileName;
    if (std::FILE* file = std::fopen(path.c_str(), "wb")) {
        std::fwrite(text, 1, static_cast<size_t>(n), file);
        std::fclose(file);
    }
}

std::string SettingsNotSavedReason(const std::string& /*path*/)
{
    return {}; // the browser's storage belongs to the page
}

#pragma once

#include <string>

// Where the program keeps "update.cfg", and the path helpers it needs.

// Sets `dir` to the part of `path` up to and including its last directory
// separator at index 1 or later, or empty; returns `dir`. On POSIX the
// separator is '/', on Windows '\\'.
std::string& GetDirectoryPart(const std::string& path, std::string& dir);

// The directory that holds the running program, ending with a separator;
// taken from the executable's real location, not the command line.
std::string ProgramDirectory();

// The directory "update.cfg" is written to, ending with a separator: the
// program's directory, or else a folder of our own in the user's configuration
// directory, created on demand. When that is the user's folder and holds no
// file yet, LoadSettings reads the one beside the program, if any.
// POSIX: the user's folder ($XDG_CONFIG_HOME or ~/.config) for an installed
// program (under /usr/ or in the install prefix's bin), and for one whose
// folder is not writable or holds a regular file that cannot be replaced;
// anything else in the file's place is left alone, as the settings file.
// Windows: the program's directory when it is writable or already holds the
// file, otherwise %APPDATA%.
std::string SettingsDirectory(const std::string& programDir);

inline constexpr const char* kSettingsFileName = "update.cfg";

// The user's configuration folder, ending with a separator; empty when it
// cannot be known. POSIX: $XDG_CONFIG_HOME when absolute, otherwise
// ~/.config/; Windows: %APPDATA%\. Our own files go in "firmware-updater"
// within it.
std::string UserConfigDirectory();

// The platform's directory separator.
#ifdef _WIN32
inline constexpr char kSeparator = '\\';
#else
inline constexpr char kSeparator = '/';
#endif

// Puts `content` in place of the settings file at `path`, whole or not at all
// (written beside it, then moved over it; the old file's permissions kept).
// An existing file that cannot be written, is not a regular file, or belongs
// to another user (root run with a user's HOME must not leave that user a
// file of root's) is left as it is; so, on POSIX, is a folder of another
// user that root would have to create the file or its folder in. False when
// nothing was written; nothing is reported.
bool ReplaceSettingsFile(const std::string& path, const std::string& content);

// Why the settings file at `path` will not be saved, for the status line:
// it, or the folder it goes in, belongs to another user. Empty when it can
// be saved, or when the user has pinned or switched it off (a read-only
// file, something other than a regular file in its place).
std::string SettingsNotSavedReason(const std::string& path);

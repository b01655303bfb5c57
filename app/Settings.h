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

// The directory "update.cfg" lives in, ending with a separator: the program's
// directory when it is writable or already holds the file, otherwise a folder
// of our own in the user's configuration directory ($XDG_CONFIG_HOME or
// ~/.config), created on demand.
std::string SettingsDirectory(const std::string& programDir);

inline constexpr const char* kSettingsFileName = "update.cfg";

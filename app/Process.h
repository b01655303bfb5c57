#pragma once

#include <string>
#include <vector>

// Start-up duties every program of ours has, before it opens anything; one
// implementation per platform (ProcessPosix.cpp, ProcessWin32.cpp).

// Makes sure descriptors 0, 1 and 2 are open (to the null device when they
// were not). A program started with one of them closed would hand that number
// to the first file or port it opens, and its own output would go there: into
// the update file, or onto the serial line.
void EnsureStandardDescriptors();

// A reader that went away (`| head`) must not end the program: a write to it
// fails instead, and the program goes on.
void IgnoreBrokenPipes();

// The command line's arguments after the program's name, in UTF-8 whatever
// the system's code page.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// This machine's name, for records of what was done where; empty when unknown.
std::string HostName();

#pragma once

#include "runner/ExitStatus.h"

#include <string>
#include <vector>

// The commands of updater-cli. Each takes the arguments after its name and
// returns the program's exit status.
int RunFlash(const std::vector<std::string>& args);
int RunCheck(const std::vector<std::string>& args);
int RunVerify(const std::vector<std::string>& args);
int RunPack(const std::vector<std::string>& args);
int RunPorts(const std::vector<std::string>& args);
int RunDoctor(const std::vector<std::string>& args);
int RunStation(const std::vector<std::string>& args);
int RunLog(const std::vector<std::string>& args);

// Help texts (standard output) and usage errors (standard error, status 2).
extern const char* const kMainHelp;
extern const char* const kFlashHelp;
extern const char* const kCheckHelp;
extern const char* const kVerifyHelp;
extern const char* const kPackHelp;
extern const char* const kPortsHelp;
extern const char* const kDoctorHelp;
extern const char* const kStationHelp;
extern const char* const kLogHelp;
int UsageError(const std::string& command, const std::string& text);
void PrintHelp(const char* text);
// A line on standard output, bytes as they are.
void PrintOut(const std::string& line);

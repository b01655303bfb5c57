#pragma once

#include <string>

// Why a port could not be opened and what to do about it, in one line:
// the platform's reason first, then the advice. `port` is what the user
// gave (COMn or a device path), `lastError` the port's LastError().
std::string PortOpenAdvice(const std::string& port, const std::string& lastError);

#pragma once

#include "app/FrontEnd.h"

#include <string>

// The dialogs' PortAdvice: the doctor's first finding for `port` (the name
// the transfer opened) as one sentence, "COM1 (/dev/ttyUSB0): ...". Asked
// where the port could not be opened (then what only an open tells comes
// first, since the open has just failed anyway, and the latency timer is not
// told) or the device did not answer; empty for other endings and when the
// doctor finds nothing.
std::string DoctorAdvice(TransferEnding ending, const std::string& port);

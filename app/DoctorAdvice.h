#pragma once

#include "app/FrontEnd.h"
#include "serial/SerialPort.h"

#include <string>

// The dialogs' PortAdvice: the doctor's first finding for `port` (the name
// the transfer opened) as one sentence, "COM1 (/dev/ttyUSB0): ...". Asked
// where the port could not be opened (then, where that open was refused
// (`openError` InUse), what only an open tells comes first, and the latency
// timer is not told) or the device did not answer; empty for other endings
// and when the doctor finds nothing.
std::string DoctorAdvice(TransferEnding ending, const std::string& port, SerialError openError);

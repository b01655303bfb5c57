#include "serial/PortDoctor.h"

// Not written for Windows yet: updater-cli doctor says so.

bool DoctorAvailable() { return false; }

std::vector<std::string> DoctorPorts() { return {}; }

DoctorReport ExaminePort(const std::string& port, const DoctorPlaces& /*places*/) { return {port, "", {}}; }

std::vector<DoctorFinding> ExamineMachine() { return {}; }

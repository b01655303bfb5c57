#include "sim/Simulator.h"

namespace sim {
std::optional<Fault> ParseFault(std::string_view, std::string*) { return std::nullopt; }
std::string FormatFault(const Fault&) { return {}; }
} // namespace sim

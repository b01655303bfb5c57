#include "sim/Simulator.h"

namespace sim {
struct PtySimulator::Shared {};
PtySimulator::PtySimulator(PtyOptions options) : m_options(std::move(options)) {}
PtySimulator::~PtySimulator() { Stop(); }
bool PtySimulator::Start(std::string*) { return false; }
void PtySimulator::Stop() {}
bool PtySimulator::WaitUntilDone(std::chrono::milliseconds) { return true; }
PtySimulator::End PtySimulator::Ended() const { return End::Error; }
std::string PtySimulator::EndText() const { return {}; }
Session PtySimulator::Results() const { return {}; }
void PtySimulator::Run() {}
} // namespace sim

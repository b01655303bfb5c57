#include "app/DoctorAdvice.h"

#include "serial/PortDoctor.h"

std::string DoctorAdvice(TransferEnding ending, const std::string& port, SerialError openError)
{
    if (!TakesPortAdvice(ending))
        return {};
    DoctorReport report = ExaminePort(port);
    if (ending == TransferEnding::PortOpenFailed) {
        // Why the open failed comes first; how long the adapter holds its
        // replies (an FTDI timer at its 16 ms default) has no bearing on it.
        // Only a refused open is worth another: one that failed otherwise
        // tells nothing more, and may have taken seconds (a Bluetooth port
        // whose device is off) that the box would wait again.
        std::vector<DoctorFinding> found;
        if (openError == SerialError::InUse)
            found = ExamineByOpening(port);
        for (auto& f : report.findings)
            if (f.code != "latency_timer")
                found.push_back(std::move(f));
        report.findings = std::move(found);
    }
    if (report.findings.empty())
        return {};
    // Windows' own name for COMn says nothing more than COMn.
    const bool sameDevice = report.device.empty() || report.device == port || report.device == "\\\\.\\" + port;
    std::string sentence = port + (sameDevice ? "" : " (" + report.device + ")") + ": ";
    // The finding's words may hold the system's strings: one line in the box.
    for (char c : report.findings.front().text)
        sentence += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c;
    if (sentence.back() != '.')
        sentence += '.';
    return sentence;
}

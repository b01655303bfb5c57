#pragma once

#include "serial/SerialPort.h"

#include <chrono>
#include <string>

// Another program reading the line takes some of the device's replies: our
// probes would go unanswered and a READY would be lost. ModemManager does
// that to a USB serial port for some 20 s after the port appears (it takes
// no lock, and root passes our exclusive mode). These are the probing's
// rules about it, apart from any port or clock: the probing looks at the
// line (ISerialPort::LookAtLine) before its first probe and every
// kLookInterval after, tells Looked(), and sends nothing while it says Wait.
//
//   the look shows                               verdict
//   a holder, the port appeared < kFreshPort ago  Wait until it lets go, at
//                                                 most kHolderWaitLimit from
//                                                 the first wait (a holder
//                                                 that comes back included);
//                                                 then Go for the rest of the
//                                                 transfer
//   a holder of a port that was there before      Go (a warning names it)
//   no holder, a prober that may still come, the
//     port appeared < kProberWindow ago           Wait until the port is that
//     old
//   nothing                                       Go
//
// Held() tells whoever counts answers that replies may have gone elsewhere.
class LineSharing {
public:
    using Clock = std::chrono::steady_clock;
    enum class Verdict { Go, Wait };

    Verdict Looked(const LineUse& use, Clock::time_point now);
    // While Wait: what the status line says, "held by ModemManager (pid 812),
    // waiting".
    const std::string& Status() const { return m_status; }
    // The last look saw another program with the line open.
    bool Held() const { return !m_heldBy.empty(); }
    // Who, as the look named them; empty when none.
    const std::string& HeldBy() const { return m_heldBy; }
    // The wait ran out with a holder still there: the probing went on.
    bool WaitRanOut() const { return m_ranOut; }
    // No later look can say Wait (the port is no longer new, or the wait ran
    // out): the probing need not look again. A look reads every process's
    // descriptors, which a silent line probed for hours would pay for.
    bool Settled() const { return m_settled; }

private:
    Verdict Decide(const LineUse& use, bool known, Clock::time_point now);

    std::string m_status;
    std::string m_heldBy;
    bool m_waiting = false; // for a holder
    bool m_waitedBefore = false; // m_waitStart is when the first wait began
    bool m_ranOut = false;
    bool m_settled = false;
    Clock::time_point m_waitStart;
};

namespace line_sharing {
// ModemManager opens a new port 1.5-2.3 s after it appears (more on a busy
// machine), then probes it for about 18 s.
inline constexpr double kFreshPortSeconds = 10;
inline constexpr double kProberWindowSeconds = 5;
static_assert(kProberWindowSeconds <= kFreshPortSeconds, "Settled() takes a port that is no longer new past both");
inline constexpr auto kHolderWaitLimit = std::chrono::seconds(30);
// A look reads every process's descriptors: not at every probe.
inline constexpr auto kLookInterval = std::chrono::milliseconds(250);
// How long the probing pauses between two looks while it waits.
inline constexpr auto kWaitStep = std::chrono::milliseconds(100);
} // namespace line_sharing

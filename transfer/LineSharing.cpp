#include "transfer/LineSharing.h"

#include "serial/Words.h"

using namespace line_sharing;

LineSharing::Verdict LineSharing::Looked(const LineUse& use, Clock::time_point now)
{
    m_heldBy = Joined(use.holders);
    const bool known = use.ageSeconds >= 0;
    const Verdict verdict = Decide(use, known, now);
    // The port only grows older, and a wait that ran out is not taken again.
    m_settled = verdict == Verdict::Go && (m_ranOut || !known || use.ageSeconds >= kFreshPortSeconds);
    return verdict;
}

LineSharing::Verdict LineSharing::Decide(const LineUse& use, bool known, Clock::time_point now)
{
    if (!use.holders.empty()) {
        // A program that had the port open long before us is someone's
        // terminal: it will not let go because we wait.
        const bool fresh = known && use.ageSeconds < kFreshPortSeconds;
        if (m_ranOut || (!m_waiting && !fresh))
            return Verdict::Go;
        if (!m_waiting) {
            m_waiting = true;
            // A holder that comes back (ModemManager opens the port anew for each
            // probe) gets what is left of the first wait, not a new one.
            if (!m_waitedBefore)
                m_waitStart = now;
            m_waitedBefore = true;
        }
        if (now - m_waitStart >= kHolderWaitLimit) {
            // Waiting longer would not help: go on, its reads may take replies.
            m_ranOut = true;
            m_waiting = false;
            return Verdict::Go;
        }
        m_status = "held by " + m_heldBy + ", waiting";
        return Verdict::Wait;
    }
    m_waiting = false;
    // A prober comes a moment after the port appears: nothing goes out before.
    if (!use.prober.empty() && !m_ranOut && known && use.ageSeconds < kProberWindowSeconds) {
        m_status = "waiting for " + use.prober + " to look at the new port";
        return Verdict::Wait;
    }
    return Verdict::Go;
}

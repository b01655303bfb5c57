#include "runner/Trace.h"

#include "BuildInfo.h"
#include "record/TransferRecord.h"
#include "runner/PortTransfer.h"
#include "terminal/Text.h"
#include "transfer/Messages.h"
#include "transfer/Protocol.h"

#include <cerrno>
#include <cstring>

namespace {

// Unanswered probes shown one by one before they are only counted, and how
// often (seconds) the count is told while they go on.
constexpr unsigned kQuietProbesShown = 3;
constexpr double kQuietProbesTellEvery = 10;
// Bytes on an event's own line; the rest follow below it.
constexpr uint32_t kBytesOnFirstLine = 8;
constexpr uint32_t kBytesPerLine = 16;
constexpr size_t kHexColumn = 3 * kBytesOnFirstLine;
const char* const kGonePhase = "gone?";

// Two capital digits a byte, a space between bytes and none at the ends: 0x0A, 0xFF gives "0A FF".
// Zero bytes give an empty string.
std::string Hex(const uint8_t* bytes, uint32_t n)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (uint32_t i = 0; i < n; ++i) {
        if (i)
            text += ' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// Only the low eight bits are shown: 0x1A5 gives "0xA5".
std::string HexByte(int value)
{
    const uint8_t byte = static_cast<uint8_t>(value);
    return "0x" + Hex(&byte, 1);
}

// Text already at or over the width is returned whole, never cut, so a long entry pushes the next
// column right instead of losing characters.
std::string Padded(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

std::string Milliseconds(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
    return text;
}

} // namespace

// --- TraceLog ----------------------------------------------------------------

std::unique_ptr<TraceLog> TraceLog::Open(const std::string& path, std::string& error)
{
    // On either failure `error` is filled and null returned; on success `error` is left alone.
    if (path.empty()) {
        error = "--trace needs a file name, or - for standard error";
        return nullptr;
    }
    std::unique_ptr<TraceLog> trace;
    if (path == "-") {
        trace.reset(new TraceLog(stderr, false));
    } else {
        // An existing file is emptied, and binary mode keeps the line ends the same on Windows.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) {
            error = "cannot write the trace '" + path + "': " + std::strerror(errno);
            return nullptr;
        }
        trace.reset(new TraceLog(file, true));
    }
    const std::string head = std::string("# updater-cli ") + kUpdaterVersion + " trace, started "
                             + UtcTime(std::chrono::system_clock::now())
                             + "; seconds since then, port, phase, W bytes written or R bytes read (hex), meaning\n";
    std::fputs(head.c_str(), trace->m_file);
    std::fflush(trace->m_file);
    return trace;
}

TraceLog::TraceLog(std::FILE* file, bool own) : m_file(file), m_own(own) {}

// Standard error is only borrowed, so it must stay open for the rest of the program.
TraceLog::~TraceLog()
{
    if (m_own)
        std::fclose(m_file);
}

// The steady clock keeps stamps from jumping when the system time is changed; the wall-clock time
// stands once, in the head line.
double TraceLog::SecondsSinceStart() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_start).count();
}

void TraceLog::Event(const std::string& port, const std::string& phase, const std::string& text)
{
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%11.6f", SecondsSinceStart());
    // Names from outside (a port's, another program's) may hold control
    // characters, and the trace may be a terminal.
    const std::string line
        = std::string(stamp) + "  " + TerminalSafe(port) + "  " + Padded(phase, 11) + "  " + TerminalSafe(text) + "\n";
    std::lock_guard lock(m_lock);
    // A trace that cannot be written must not change the transfer.
    if (std::fwrite(line.data(), 1, line.size(), m_file) != line.size() || std::fflush(m_file) != 0)
        std::clearerr(m_file);
}

// --- TracedPort --------------------------------------------------------------

TracedPort::~TracedPort() { FlushQuietProbes(); }

// The log is not owned. It must outlive this object, because the destructor may still write a last
// count of probes through it.
void TracedPort::SetTrace(TraceLog* trace, std::string port)
{
    m_trace = trace;
    m_name = std::move(port);
}

void TracedPort::Event(const std::string& text)
{
    if (m_trace)
        m_trace->Event(m_name, m_phase, text);
}

void TracedPort::Note(const std::string& text)
{
    FlushQuietProbes();
    Event(text);
}

void TracedPort::SetPhase(TransferPhase phase, int /*row*/, int targetId)
{
    // This must come before m_phase changes, or the held-back probes would be told under the next
    // phase's name.
    FlushQuietProbes();
    // The loader reads the file before the port is opened: nothing on the line.
    if (phase == TransferPhase::Load)
        return;
    // From here bytes are interpreted by m_phaseKind. Open switches that off again through
    // m_transferPhase, so that a kind left from an earlier transfer gives no meanings.
    m_phaseKind = phase;
    m_transferPhase = true;
    m_targetId = targetId;
    switch (phase) {
    case TransferPhase::Load:
        break;
    case TransferPhase::Drain:
        m_phase = "drain";
        break;
    case TransferPhase::Sync:
        m_phase = "sync";
        m_ackRun = 0;
        break;
    case TransferPhase::Start:
        m_phase = "start";
        break;
    case TransferPhase::Select:
        m_phase = "select " + HexByte(targetId);
        break;
    case TransferPhase::Records:
        m_phase = "block " + HexByte(targetId);
        break;
    case TransferPhase::Finish:
        m_phase = "finish";
        break;
    }
}

// Tells the held-back probes as one line and starts a new count. With nothing held back it does
// nothing, so callers can use it freely before any event that must come after those probes.
void TracedPort::FlushQuietProbes()
{
    if (!m_trace || m_untold == 0)
        return;
    char text[160];
    std::snprintf(text, sizeof text, "... %u more CMD_SYNC probes, none answered, over %.3f s", m_untold,
                  m_trace->SecondsSinceStart() - m_untoldSince);
    Event(text);
    m_untold = 0;
    m_untoldSince = m_trace->SecondsSinceStart();
}

bool TracedPort::Open(const std::string& name, uint32_t baud, uint32_t timeoutMs)
{
    m_phase = m_goneProbe ? kGonePhase : "open";
    m_transferPhase = false;
    m_noReplies = 0;
    m_badReplies = 0;
    m_quietProbes = 0;
    m_untold = 0;
    m_probePending = false;
    m_timeoutMs = timeoutMs;
    const bool opened = m_port.Open(name, baud, timeoutMs);
    Event(name + " at " + std::to_string(baud) + " baud, read time-out " + std::to_string(timeoutMs) + " ms: "
          + (opened ? "opened " + m_port.DevicePath() : "failed: " + m_port.LastError()));
    if (opened && m_opened)
        m_opened(m_port.DevicePath());
    return opened;
}

bool TracedPort::SetTimeout(uint32_t timeoutMs)
{
    const bool set = m_port.SetTimeout(timeoutMs);
    // Setting the value already in force is passed on to the port but not told, which keeps
    // repeated calls out of the trace.
    if (m_trace && timeoutMs != m_timeoutMs) {
        FlushQuietProbes();
        Event("read time-out " + std::to_string(timeoutMs) + " ms: a reply byte is waited for up to "
              + std::to_string(2 * timeoutMs) + " ms" + (set ? "" : " (failed: " + m_port.LastError() + ")"));
    }
    m_timeoutMs = timeoutMs;
    return set;
}

bool TracedPort::Write(const uint8_t* bytes, uint32_t n)
{
    if (!m_trace)
        return m_port.Write(bytes, n);
    const bool probe = m_transferPhase && m_phaseKind == TransferPhase::Sync && n == 1 && bytes[0] == CMD_SYNC;
    if (!probe) {
        FlushQuietProbes();
        m_quietProbes = 0;
    }
    const bool written = m_port.Write(bytes, n);

    std::string meaning;
    if (n == 1 && bytes[0] == CMD_SYNC)
        meaning = "CMD_SYNC: is a device there?";
    else if (n == 1 && bytes[0] == CMD_START)
        meaning = "CMD_START";
    else if (n == 1 && bytes[0] == CMD_SELECT && m_phaseKind == TransferPhase::Select)
        meaning = "CMD_SELECT";
    else if (n == 2 && m_phaseKind == TransferPhase::Select)
        meaning = "id frame of target " + HexByte(m_targetId);
    else if (n == 1 && bytes[0] == CMD_FINISH)
        meaning = "CMD_FINISH: the update is complete";
    else if (m_phaseKind == TransferPhase::Records && n >= 2)
        meaning = "record, " + std::to_string(n - 2) + (n == 3 ? " data byte" : " data bytes");
    if (!m_transferPhase)
        meaning.clear();
    if (m_goneProbe && n == 1 && bytes[0] == CMD_SYNC) {
        meaning = "CMD_SYNC: is the flashed device still there?";
        m_goneAnswered = false;
    }
    if (!written)
        meaning += (meaning.empty() ? "" : "; ") + std::string("write failed: ") + m_port.LastError();

    // The first few unanswered probes are shown; the rest only counted.
    if (probe && written && m_quietProbes >= kQuietProbesShown) {
        m_probePending = true;
        return written;
    }
    m_probePending = false;
    const uint32_t first = std::min(n, kBytesOnFirstLine);
    Event(Padded("W " + Hex(bytes, first), kHexColumn + 2) + "  " + meaning
          + (n > first ? " (" + std::to_string(n) + " bytes in all)" : ""));
    for (uint32_t at = first; at < n; at += kBytesPerLine)
        Event("  " + Hex(bytes + at, std::min(kBytesPerLine, n - at)));
    return written;
}

bool TracedPort::Read(uint8_t* buffer, uint32_t n)
{
    if (!m_trace)
        return m_port.Read(buffer, n);
    const bool read = m_port.Read(buffer, n);
    // From when the read's time-outs began: on a pseudo-terminal the read
    // also waits out the line time of the write before it.
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - m_port.LastReadBegan()).count();
    const std::string error = read ? "" : m_port.LastError();
    const bool timedOut = !read && m_port.LastErrorKind() == SerialError::TimedOut;
    const bool probing = m_transferPhase && m_phaseKind == TransferPhase::Sync && n == 1;

    if (probing && timedOut) {
        ++m_quietProbes;
        if (m_probePending) {
            // One more probe without an answer: counted, and told now and then.
            if (m_untold++ == 0)
                m_untoldSince = m_trace->SecondsSinceStart();
            if (m_trace->SecondsSinceStart() - m_untoldSince >= kQuietProbesTellEvery)
                FlushQuietProbes();
            return read;
        }
    } else {
        FlushQuietProbes();
        m_quietProbes = 0;
    }
    if (m_probePending)
        Event(Padded("W A4", kHexColumn + 2) + "  CMD_SYNC: is a device there?");
    m_probePending = false;

    if (read && n == 1) {
        Event(Padded("R " + Hex(buffer, 1), kHexColumn + 2) + "  " + ReadMeaning(buffer[0]) + " (after "
              + Milliseconds(took) + ")");
    } else if (read) {
        Event(Padded("R " + Hex(buffer, std::min(n, kBytesOnFirstLine)), kHexColumn + 2));
        for (uint32_t at = kBytesOnFirstLine; at < n; at += kBytesPerLine)
            Event("  " + Hex(buffer + at, std::min(kBytesPerLine, n - at)));
    } else {
        const std::string what = timedOut ? "nothing within " + Milliseconds(took) : "read failed: " + error;
        Event(Padded("R " + what, kHexColumn + 2) + (n == 1 && timedOut ? "  " + NoReadMeaning() : ""));
    }
    return read;
}

bool TracedPort::Close()
{
    // Asked before closing, because afterwards the answer is lost; closing a port that is not open
    // adds no line.
    const bool wasOpen = m_port.IsOpen();
    FlushQuietProbes();
    const bool closed = m_port.Close();
    if (wasOpen) {
        m_phase = "close";
        Event("port closed");
    }
    return closed;
}

// What a reply byte meant to the transfer in the phase it came in; the
// counters follow ReadReply's.
std::string TracedPort::ReadMeaning(uint8_t byte)
{
    if (m_goneProbe) {
        if (byte != REPLY_ACK)
            return "not REPLY_ACK: passed over";
        m_goneAnswered = true;
        return "REPLY_ACK: the device is still there";
    }
    if (!m_transferPhase)
        return "";
    switch (m_phaseKind) {
    case TransferPhase::Load:
        return "";
    case TransferPhase::Drain:
        return "stale input, thrown away";
    case TransferPhase::Sync:
        if (byte != REPLY_ACK) {
            m_ackRun = 0;
            return "not REPLY_ACK: the run of acknowledgements starts again";
        }
        ++m_ackRun;
        return "REPLY_ACK (" + std::to_string(m_ackRun) + " of " + std::to_string(SYNC_ACK_COUNT) + " in a row)";
    case TransferPhase::Start:
        if (byte == REPLY_READY)
            return "REPLY_READY: the device is ready";
        return byte == REPLY_ACK ? "a late REPLY_ACK to a probe: skipped" : "not REPLY_READY: skipped";
    case TransferPhase::Select:
    case TransferPhase::Records:
        break;
    case TransferPhase::Finish:
        return "";
    }
    const char* what = m_phaseKind == TransferPhase::Select ? "the id frame" : "the record";
    m_noReplies = 0;
    switch (byte) {
    case REPLY_ACK:
        m_badReplies = 0;
        return "REPLY_ACK: accepted";
    case REPLY_WAIT:
        return "REPLY_WAIT: the device is busy; the reply is read again";
    case REPLY_CANCELLED:
        m_badReplies = 0;
        return "REPLY_CANCELLED: the device declines the target";
    default:
        ++m_badReplies;
        if (m_badReplies < BAD_REPLY_LIMIT)
            return "not a reply byte (" + std::to_string(m_badReplies) + " of " + std::to_string(BAD_REPLY_LIMIT)
                   + "): " + what + " is written again";
        return "not a reply byte (" + std::to_string(m_badReplies) + " of " + std::to_string(BAD_REPLY_LIMIT)
               + "): the transfer gives up: " + kBadReplies;
    }
}

std::string TracedPort::NoReadMeaning()
{
    if (m_goneProbe)
        return m_goneAnswered ? "the line is quiet again" : "no answer to the probe";
    if (!m_transferPhase)
        return "";
    switch (m_phaseKind) {
    case TransferPhase::Load:
        return "";
    case TransferPhase::Drain:
        return "the line is quiet";
    case TransferPhase::Sync:
        return "no answer to the probe";
    case TransferPhase::Start:
        return std::string("no answer: the transfer gives up: ") + kStartFailed;
    case TransferPhase::Select:
    case TransferPhase::Records:
        break;
    case TransferPhase::Finish:
        return "";
    }
    ++m_noReplies;
    if (m_noReplies < NO_REPLY_LIMIT)
        return "no reply (" + std::to_string(m_noReplies) + " of " + std::to_string(NO_REPLY_LIMIT)
               + " in a row): read again";
    return "no reply (" + std::to_string(m_noReplies) + " of " + std::to_string(NO_REPLY_LIMIT)
           + " in a row): the transfer gives up: " + kNoReply;
}

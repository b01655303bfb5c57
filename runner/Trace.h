#pragma once

#include "app/FrontEnd.h"
#include "serial/SerialPort.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

// --trace: what went over the line, so that a device that never answers can
// be told from one that answers garbage or answers too late. One line per
// event: seconds since the start, the port, the phase, the bytes written
// ("W") or read ("R") in hex, and what they meant to the transfer:
//
//     0.412203  COM1  sync    W A4                 CMD_SYNC: is a device there?
//     0.414391  COM1  sync    R 11                 REPLY_ACK (1 of 5 in a row)
//
// Several transfers (ports, threads) may share one trace; each line is
// written whole and flushed, so a trace cut short by a crash ends at the
// last event.
class TraceLog {
public:
    // "-" is standard error. Nothing, with `error` set, when the file
    // cannot be written.
    static std::unique_ptr<TraceLog> Open(const std::string& path, std::string& error);
    ~TraceLog();
    TraceLog(const TraceLog&) = delete;
    TraceLog& operator=(const TraceLog&) = delete;

    // One event of `port`: "  12.345678  COM1  sync    " then `text`.
    void Event(const std::string& port, const std::string& phase, const std::string& text);
    double SecondsSinceStart() const;

private:
    TraceLog(std::FILE* file, bool own);

    std::FILE* m_file;
    bool m_own;
    std::mutex m_lock;
    const std::chrono::steady_clock::time_point m_start = std::chrono::steady_clock::now();
};

// The serial port of one transfer, as the logic sees it: every call goes to
// the platform's port; with a trace, each is written to it first. Also
// tells its owner when the port was opened (to look for other programs
// reading the same device).
class TracedPort final : public ISerialPort {
public:
    explicit TracedPort(CSerialPort& port) : m_port(port) {}
    ~TracedPort() override;

    // `port` names the port in the trace's lines; null: no trace.
    void SetTrace(TraceLog* trace, std::string port);
    // Called with the device path after every successful Open.
    void OnOpened(std::function<void(const std::string& device)> opened) { m_opened = std::move(opened); }
    // From the front end: what the transfer does now.
    void SetPhase(TransferPhase phase, int row, int targetId);
    // Every call from now on is a station's probe of a device it flashed
    // (GoneProbe), shown in phase "gone?" with what the answers mean there.
    void SetGoneProbe() { m_goneProbe = true; }
    // A line of ours in the trace, in the current phase (the probing waits
    // for another program on the line).
    void Note(const std::string& text);

    bool Open(const std::string& name, uint32_t baud, uint32_t timeoutMs) override;
    bool SetTimeout(uint32_t timeoutMs) override;
    bool Read(uint8_t* buffer, uint32_t n) override;
    bool Write(const uint8_t* bytes, uint32_t n) override;
    bool Close() override;
    bool IsOpen() const override { return m_port.IsOpen(); }
    std::string LastError() const override { return m_port.LastError(); }
    std::string OpenFailureAdvice(const std::string& name) const override { return m_port.OpenFailureAdvice(name); }
    LineUse LookAtLine() const override { return m_port.LookAtLine(); }

private:
    void Event(const std::string& text);
    std::string ReadMeaning(uint8_t byte);
    std::string NoReadMeaning();
    void FlushQuietProbes();

    CSerialPort& m_port;
    TraceLog* m_trace = nullptr;
    std::string m_name;
    std::function<void(const std::string&)> m_opened;

    std::string m_phase = "open";
    TransferPhase m_phaseKind = TransferPhase::Drain;
    bool m_transferPhase = false; // a phase has been set since the open
    int m_targetId = 0;
    uint32_t m_timeoutMs = 0;
    // What ReadReply counts, mirrored to say how close a give-up is.
    unsigned m_noReplies = 0;
    int m_badReplies = 0;
    int m_ackRun = 0; // the sync phase's run of REPLY_ACK
    // Probes the device did not answer, told as one line rather than one
    // pair each (they come every few ms until the device is switched on).
    unsigned m_quietProbes = 0; // in a row
    unsigned m_untold = 0;      // of those, counted but not shown yet
    double m_untoldSince = 0;
    bool m_probePending = false; // the last probe's line waits for its answer
    bool m_goneProbe = false;
    bool m_goneAnswered = false; // since the last gone probe was written
};

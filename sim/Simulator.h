#pragma once

// The device simulator: the device side of the wire protocol (transfer/Protocol.h).
//
//   Device            the protocol state machine. No port, no clock: it is fed the
//                     bytes the host wrote and queues what it answers.
//   MemorySerialPort  an ISerialPort wired straight to a Device in the same process;
//                     no time passes (an empty read fails at once). For unit tests
//                     and fuzzers of the transfer driver.
//   PtySimulator      runs a Device on the master side of a pseudo-terminal in a
//                     background thread; the host opens SlavePath() like a serial
//                     device. For end-to-end tests, benchmarks and updater-sim. Or on
//                     a serial device of this machine (a USB gadget's ttyGS0, an
//                     adapter cabled to the host's), for tests with real drivers.
//
// Framing. In the records phase the device cannot tell from the bytes alone where a
// block ends: after a record may come CMD_SELECT or CMD_FINISH, or the high length
// byte of the next record (0xA0, 0xA2 and 0xA4 are also lengths >= 0xA000). The rule:
//   - when DeviceOptions::blockSizes knows the block, the device counts the block's
//     accepted bytes and knows exactly whether a record or a command comes next;
//   - otherwise a first byte other than CMD_SELECT, CMD_FINISH and CMD_SYNC always
//     starts a record, so records below 0xA000 bytes are never mistaken. One of those
//     three is held until the host pauses (LineIdle(): the host has stopped writing and
//     waits for an answer). CMD_SELECT with exactly two more bytes, CMD_FINISH or
//     CMD_SYNC alone at the pause are commands; any further byte before the pause makes
//     them the start of a record. The host writes a whole record with one write and
//     reads its answer only after a complete frame, so this never misjudges our host.
//
// Faults. A Fault names a point (a sync probe, the start, the id frame of block k,
// record r of block k) and what the device does there instead of its normal answer.
// Blocks are counted from 0 in the order they are selected (the update file's order);
// records from 0 within their block, a resend keeping the record's number.

#include "serial/SerialPort.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace sim {

// What the device sends for a frame it cannot take (a bad id frame): any byte other
// than the four replies is unrecognised; this one reads as "resend" in traces.
inline constexpr uint8_t kDefaultUnrecognised = 0x22;

// --- faults --------------------------------------------------------------------

enum class FaultPoint {
    Sync,    // index: the sync probe, counted from 0 among the probes the device answers
    Start,   // CMD_START
    IdFrame, // block: the block whose id frame (resends included)
    Record,  // block and index: record `index` of block `block`
};

inline constexpr int kEvery = -1;      // block or index: every one
inline constexpr int kLastRecord = -2; // index of Record: the block's last record
                                       // (needs DeviceOptions::blockSizes for the block)

enum class FaultAction {
    Wait,     // `count` REPLY_WAIT, then the normal answer
    Cancel,   // REPLY_CANCELLED instead of the answer: the target (id frame) or the rest
              // of it (record) is declined; at a sync probe or the start just that byte
    Garbage,  // the unrecognised `byte` instead of the answer. Id frame and record: the
              // first `count` arrivals (the host sends the frame again after each);
              // sync and start: the byte `count` times, no answer
    Silent,   // the device takes the frame but its answer is lost: `count` empty reads
              // of the host, then the answer; with `neverAnswers`, no answer at all
    HangUp,   // the device hangs up instead of answering: the link is dead from then on
    Bytes,    // the `bytes` before the normal answer (late 0x11s before REPLY_READY)
};

struct Fault {
    FaultPoint point = FaultPoint::Record;
    int block = 0;         // IdFrame, Record: a block number or kEvery
    int index = 0;         // Sync: probe number or kEvery; Record: record number,
                           // kLastRecord or kEvery
    FaultAction action = FaultAction::Wait;
    unsigned count = 1;
    bool neverAnswers = false; // Silent only
    uint8_t byte = kDefaultUnrecognised; // Garbage only
    std::vector<uint8_t> bytes;          // Bytes only
};

// Parses the command-line form "POINT=ACTION":
//   POINT   sync[:N|:*]  start  id:K|id:*  record:K:R  with K a block number or *, and
//           R a record number, "last" or *
//   ACTION  wait[*N]  cancel  garbage[:BYTE][*N]  silent[*N]  hangup  bytes:B1,B2,...
// Numbers are decimal or 0x hex. "silent" alone is silent forever. Examples:
//   record:1:3=wait*2   id:0=cancel   record:0:last=garbage:0x22*4   start=bytes:0x11,0x11
// Nothing on a syntax error, with the reason in *error.
std::optional<Fault> ParseFault(std::string_view text, std::string* error = nullptr);
// The same form back (for summaries and messages).
std::string FormatFault(const Fault& fault);

// --- the device ------------------------------------------------------------------

struct DeviceOptions {
    // Silent until SwitchOn() is called (the pty runner's switch-on delay).
    bool startsOff = false;
    // Once on, this many CMD_SYNC probes are still dropped unanswered: a deterministic
    // switch-on for in-memory use.
    unsigned ignoreSyncProbes = 0;
    // Data block sizes in select order, when known (from the update file): exact framing
    // and the "last record" fault point. Blocks beyond the list use the pause rule.
    std::vector<size_t> blockSizes;
    // Sent for a bad id frame (second byte not the complement of the first).
    uint8_t unrecognisedReply = kDefaultUnrecognised;
    std::vector<Fault> faults;
};

// One record frame as it arrived, and what the device did with it.
struct RecordFrame {
    std::vector<uint8_t> bytes; // length bytes included
    std::vector<uint8_t> reply; // the bytes answered (empty reads not shown)
    bool accepted = false;      // the device took it (final answer REPLY_ACK, or lost)
};

// One CMD_SELECT and everything that followed it until the next command.
struct Target {
    uint8_t id = 0;                               // first byte of the last id frame
    std::vector<std::vector<uint8_t>> idFrames;   // every id frame, resends included
    bool selected = false;      // an id frame was taken (answered REPLY_ACK, or lost)
    bool cancelled = false;     // the device declined the target or the rest of it
    std::vector<RecordFrame> frames;              // every record frame, resends included
    std::vector<std::vector<uint8_t>> records;    // the accepted records, in order

    // The accepted records back to back, length bytes included: equal to the data block
    // of the update file when the whole block arrived.
    std::vector<uint8_t> AcceptedBytes() const;
};

// Everything the device saw and did. A copy of it is what PtySimulator hands out.
struct Session {
    std::vector<uint8_t> received;  // every byte the host wrote, in order
    std::vector<uint8_t> sent;      // every byte the device answered, in order
    size_t droppedBytes = 0;        // received while off, ignoring probes, or after the end
    size_t unexpectedBytes = 0;     // dropped because nothing could be made of them
    unsigned syncProbes = 0;        // CMD_SYNC probes answered (or faulted)
    unsigned starts = 0;            // CMD_START received while on
    bool switchedOn = false;
    bool finished = false;          // CMD_FINISH came
    bool hungUp = false;            // a HangUp fault fired
    std::vector<Target> targets;    // one per CMD_SELECT, in select order

    // Writes one file per target into `dir` (created if missing):
    //   blockKK-idXX.bin  the target's accepted records, length bytes included
    //                     (KK: block number, 2 decimal digits; XX: id, 2 hex digits)
    //   received.bin      every byte the host wrote
    // False with the reason in *error when a file cannot be written.
    bool WriteTo(const std::filesystem::path& dir, std::string* error = nullptr) const;
    // A few lines for people: targets, ids, records and bytes accepted, FINISH or not.
    std::string Summary() const;
};

// The device side of the protocol. Not thread-safe; PtySimulator serialises access.
class Device {
public:
    // One thing the device puts on the line, in order.
    struct Emission {
        enum class Kind { Byte, Silence, HangUp };
        Kind kind = Kind::Byte;
        uint8_t byte = 0;
        bool operator==(const Emission&) const = default;
    };

    explicit Device(DeviceOptions options = {});

    void SwitchOn();
    bool IsOn() const;

    // Bytes the host wrote, in any chunking.
    void Feed(const uint8_t* bytes, size_t n);
    void Feed(const std::vector<uint8_t>& bytes) { Feed(bytes.data(), bytes.size()); }
    // The host has stopped writing and waits: decides held command bytes (see the
    // framing rule above). Cheap; call it whenever the line is quiet.
    void LineIdle();
    // Whether bytes are held that the next LineIdle() may decide.
    bool HasHeldBytes() const;

    // Takes what the device has queued since the last call.
    std::vector<Emission> TakeOutput();
    bool HasOutput() const;

    bool Finished() const { return m_session.finished; }
    bool HungUp() const { return m_session.hungUp; }
    const Session& session() const { return m_session; }
    const DeviceOptions& options() const { return m_options; }

private:
    enum class Phase { Idle, Select, Records };
    enum class Outcome { Accepted, Rejected, Cancelled, HungUp };

    void Process(bool idle);
    bool ProcessIdle();
    bool ProcessSelect(bool idle);
    bool ProcessRecords(bool idle);
    void Consume(size_t n);
    void HandleSync();
    void HandleStart();
    void HandleFinish();
    void HandleSelect(uint8_t id, uint8_t check, bool withCommand);
    void HandleRecord(size_t frameLength);
    bool BlockKnown() const;
    size_t BlockRemaining() const;
    const Fault* FindFault(FaultPoint point, int block, int index, bool last);
    Outcome Answer(uint8_t normal, FaultPoint point, const Fault* fault,
                   std::vector<uint8_t>* replyLog);
    void Emit(uint8_t byte, std::vector<uint8_t>* replyLog);

    DeviceOptions m_options;
    Session m_session;
    std::vector<uint8_t> m_held;   // bytes of the frame being received
    std::vector<Emission> m_out;
    Phase m_phase = Phase::Idle;
    bool m_on = false;
    unsigned m_probesToIgnore = 0;
    bool m_bareIdAllowed = false;  // the last id frame was answered cancel or unrecognised
    bool m_recordInProgress = false; // the held bytes are a record, decided
    size_t m_recordIndex = 0;      // record number within the current block
    size_t m_blockAccepted = 0;    // bytes of the current block accepted
    std::map<std::tuple<size_t, int, int>, unsigned> m_faultUses;
};

// --- in-memory link --------------------------------------------------------------

// ISerialPort wired straight to a Device. Write feeds the device; Read hands out the
// device's queued bytes and fails at once when none are queued (a time-out that takes
// no time; a Silence emission costs one failed read). When the device hangs up the
// line is dead at once: unread answers are lost, reads and writes fail, Open fails.
// Every call is logged.
class MemorySerialPort final : public ISerialPort {
public:
    struct Event {
        enum class Kind { Open, SetTimeout, Write, Read, Close };
        Kind kind;
        std::vector<uint8_t> bytes; // Write: the frame; Read: the bytes that came
        uint32_t value = 0;         // Open: baud; SetTimeout: t; Read: n requested
        bool ok = false;            // the call's result
        uint32_t timeout = 0;       // Open: the time-out setting
    };

    explicit MemorySerialPort(Device& device); // the device must outlive the port

    // Open fails (the port stays closed) while either is set.
    void SetMissing(bool missing) { m_missing = missing; }
    void SetInUse(bool inUse) { m_inUse = inUse; }

    bool Open(const std::string& name, uint32_t baud, uint32_t timeoutMs) override;
    bool SetTimeout(uint32_t timeoutMs) override;
    bool Read(uint8_t* buffer, uint32_t n) override;
    bool Write(const uint8_t* bytes, uint32_t n) override;
    bool Close() override;
    bool IsOpen() const override { return m_open; }
    std::string LastError() const override { return m_lastError; }

    bool HungUp() const { return m_hungUp; }
    std::string OpenedName() const { return m_name; }
    uint32_t TimeoutSetting() const { return m_timeout; }

    const std::vector<Event>& Log() const { return m_log; }
    void ClearLog() { m_log.clear(); }
    // Just the frames written, one per Write call.
    std::vector<std::vector<uint8_t>> Writes() const;
    // The log as short lines, for comparing with a table in a test:
    //   "open COM1 57600 2000"  "timeout 100"  "w A4"  "w 05 FA"  "r 11"  "r -"
    //   (a read that failed; bytes that did come are shown before the "-": "r 11 -")
    //   "close"  and a "!" after a write that failed: "w A4 !"
    std::vector<std::string> Trace() const;

private:
    void Pump(); // moves the device's output into m_queue

    Device& m_device;
    std::vector<Device::Emission> m_queue;
    size_t m_queueHead = 0;
    std::vector<Event> m_log;
    std::string m_name;
    std::string m_lastError;
    uint32_t m_timeout = 0;
    bool m_open = false;
    bool m_missing = false;
    bool m_inUse = false;
    bool m_hungUp = false;
};

// Formats bytes as "A4 05 FA" (tests and traces).
std::string HexBytes(const std::vector<uint8_t>& bytes);

// --- update files ------------------------------------------------------------------

// One data block of an update file: what the device should receive for that target.
struct FileBlock {
    uint8_t id = 0;
    std::vector<uint8_t> data; // the records, length bytes included
};

// The data blocks of an update file in file order, up to the end marker (the header is
// checked only as far as needed to find them). For DeviceOptions::blockSizes and for
// comparing what arrived. Nothing, with the reason in *error, for an unreadable file.
std::optional<std::vector<FileBlock>> ReadFileBlocks(const std::string& path,
                                                     std::string* error = nullptr);

// --- pseudo-terminal runner ------------------------------------------------------

// What a USB adapter's chip sends to the host at most in one packet (an FT232's 64
// bytes less its two status bytes).
inline constexpr size_t kAdapterPacketBytes = 62;

struct PtyOptions {
    DeviceOptions device;       // startsOff is set by the runner when onAfterMs > 0
    unsigned onAfterMs = 0;     // switch-on delay from Start(); silent before
    unsigned baud = 0;          // pace both directions like a line of this rate
                                // (10 bits a byte); 0: no pacing
    unsigned silenceMs = 250;   // one Silence emission: more than one reply read of the
                                // host gives up after (2 * REPLY_TIMEOUT)
    unsigned latencyMs = 0;     // hold the answers as a USB adapter does (an FT232's
                                // latency timer): bytes reach the host when
                                // kAdapterPacketBytes are waiting, or this long after
                                // the first of them came; 0: no adapter
    unsigned timeLimitMs = 600000;
    // Plays on this serial device instead of a new pseudo-terminal: opened raw
    // at UPDATE_BAUD_RATE and exclusive (flock and TIOCEXCL). A HangUp fault
    // closes it, so the host's line just falls silent; the device going away
    // (its driver hangs it up) ends the run as HungUp. Empty: a pseudo-terminal.
    std::string serialDevice;
};

// Runs a Device on the master side of a pseudo-terminal in a background thread until
// CMD_FINISH, Stop(), a HangUp fault or the time limit. The slave is set raw and held
// open by the runner, so the host may open and close it any number of times. A hang-up
// closes the master (the host's reads and writes then fail); otherwise the pty stays
// until the object is destroyed, silent after the end.
class PtySimulator {
public:
    enum class End { Running, Finished, Stopped, HungUp, TimeLimit, Error };

    explicit PtySimulator(PtyOptions options = {});
    ~PtySimulator(); // Stop()
    PtySimulator(const PtySimulator&) = delete;
    PtySimulator& operator=(const PtySimulator&) = delete;

    // Makes the pty (or opens the serial device) and starts the thread. False
    // with the reason in *error.
    bool Start(std::string* error = nullptr);
    // The pty's slave, which the host opens; with serialDevice, that device
    // (the host opens the other end of its cable).
    const std::string& SlavePath() const { return m_slavePath; }

    // Ends the thread (if still running) and waits for it. Safe to call repeatedly.
    void Stop();
    // Waits up to `timeout` for the thread to end by itself; true when it has.
    bool WaitUntilDone(std::chrono::milliseconds timeout);
    End Ended() const;
    std::string EndText() const; // "finished", "stopped", "hung up", "time limit", error

    // A copy of what the device has seen so far; safe at any time, from any thread.
    Session Results() const;

private:
    struct Shared;
    class Line;
    void Run();

    PtyOptions m_options;
    std::string m_slavePath;
    std::shared_ptr<Shared> m_shared;
};

} // namespace sim

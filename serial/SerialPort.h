#pragma once

#include "serial/PortNames.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Who else is on a line besides us, as the transfer's probing asks before it
// talks to the device (transfer/LineSharing.h decides on it).
struct LineUse {
    std::vector<std::string> holders; // "ModemManager (pid 812)": have it open and took no lock
    double ageSeconds = -1;           // since the device node appeared; -1: not known
    std::string prober;               // a program that probes new ports (ModemManager) and was not
                                      // told to leave this one alone, as "ModemManager (pid 812)"
};

// What kind of failure LastError() describes, so that callers decide on it
// rather than on the words (which are the system's, in its language).
enum class SerialError {
    None,         // no failure since the last successful Open
    NotOpen,      // a call on a closed port (or one the break handler closed)
    AlreadyOpen,  // Open on a port that is open
    Unsupported,  // a setting the driver does not take (a baud rate), or a name it cannot take
    NoSuchPort,   // nothing stands behind the name
    InUse,        // another program holds the port
    Denied,       // the system refused access to it
    NotSerial,    // the name leads to something that is not a serial port
    Disconnected, // the device went away (adapter pulled, line hung up)
    TimedOut,     // a read or write did not complete within its time
    Other,        // anything else; LastError() says what
};

// What the transfer needs of a serial line. CSerialPort is the platform's
// device; tests and fuzzers put an in-memory link to the simulator behind the
// same calls. Results are exact: Read and Write succeed only when all n bytes
// went through.
class ISerialPort {
public:
    virtual ~ISerialPort() = default;

    // Opens the port raw 8N1 at `baud` with read time-out setting `timeoutMs`.
    // Fails on a port that is open already (leaving it untouched) and leaves the
    // port closed on every other failure.
    virtual bool Open(const std::string& name, uint32_t baud, uint32_t timeoutMs) = 0;
    // Read time-out rule under setting t: a read of n bytes ends at n bytes, at
    // a gap of more than t ms once the first byte has come, or at t*n + t ms.
    virtual bool SetTimeout(uint32_t timeoutMs) = 0;
    virtual bool Read(uint8_t* buffer, uint32_t n) = 0;
    virtual bool Write(const uint8_t* bytes, uint32_t n) = 0;
    // Always true; the port is closed afterwards.
    virtual bool Close() = 0;
    virtual bool IsOpen() const = 0;

    // The platform's words for the last failure ("permission denied"), for
    // front ends that show detail; empty when there is none.
    virtual std::string LastError() const = 0;
    // After a failed Open of `name`: one line with the platform's reason and
    // what to do about it; empty when there is nothing to add.
    virtual std::string OpenFailureAdvice(const std::string& /*name*/) const { return {}; }
    // The kind of that failure; Other where a port does not tell.
    virtual SerialError LastErrorKind() const { return SerialError::Other; }
    // While open: the other programs on the line, as far as the system lets
    // us see them. Lines no one else can open (Windows, the page, a
    // simulator) say none.
    virtual LineUse LookAtLine() const { return {}; }
};

// The platform's serial device. The backend file is chosen by the build; this
// header carries no platform types.
class CSerialPort final : public ISerialPort {
public:
    CSerialPort();
    ~CSerialPort() override;
    CSerialPort(const CSerialPort&) = delete;
    CSerialPort& operator=(const CSerialPort&) = delete;

    // `name` is "COMn" (resolved by ResolvePortName) or a device path.
    bool Open(const std::string& name, uint32_t baud, uint32_t timeoutMs) override;
    bool SetTimeout(uint32_t timeoutMs) override;
    bool Read(uint8_t* buffer, uint32_t n) override;
    bool Write(const uint8_t* bytes, uint32_t n) override;
    bool Close() override;
    bool IsOpen() const override;
    std::string LastError() const override;
    // The kind of the failure LastError() describes.
    SerialError LastErrorKind() const override;
    std::string OpenFailureAdvice(const std::string& name) const override;
    LineUse LookAtLine() const override;
    // The device path the last Open resolved its name to (kept after Close);
    // empty before an Open or when the name stood for no device.
    std::string DevicePath() const;
    // True when the open line's device went away (adapter pulled: its
    // driver hangs the line up; a pseudo-terminal's other side closed): such
    // a line will never answer. Told by the open descriptor (a hang-up, a
    // read or write that failed so), cheap enough to ask at every probe.
    // Windows names a port, not a file, so there it is always false.
    bool NodeGone() const;
    // When the last Read's time-outs began: at its call, or on a
    // pseudo-terminal once the bytes written before it had left the line (a
    // write leaves that wait to the read after it; on a CDC-ACM port, once
    // their USB transfer was done), or when an answer came first. A trace
    // tells how long a reply took from there.
    std::chrono::steady_clock::time_point LastReadBegan() const;
    // What the system knew of the device when the last Open succeeded: its
    // node and, for a USB adapter, its serial number and the rest. Taken
    // then, because a pulled adapter is gone from the system's lists by the
    // time the transfer ends; kept after Close. Nothing before a successful
    // Open, or when the system does not list the device (a pseudo-terminal).
    const std::optional<SerialDeviceInfo>& OpenedDevice() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// For a program that must end at once, from a signal handler: gives every
// open CSerialPort's line the settings it had before and releases the port,
// so the next user finds it free. Async-signal-safe; the ports are unusable
// afterwards. On Windows the caller is a console control handler on another
// thread: pending reads and writes are cancelled where the driver allows it,
// unsent output is dropped and the handles are closed; the owner's later
// calls fail and its Close does nothing more.
void RestoreOpenPortsAtExit();

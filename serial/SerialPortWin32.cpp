#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "serial/SerialPort.h"
#include "serial/PortNames.h"

#include <algorithm>
#include <atomic>
#include <chrono>

// Win32 backend: the port opened unshared, a DCB for the line and
// COMMTIMEOUTS for the read rule, so every Read and Write is one synchronous
// ReadFile or WriteFile.

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kQueueSize = 1024;
// A write may take as long as the bytes need on the line, plus this margin.
constexpr uint64_t kWriteMarginMs = 2000;
// Close waits at most this long, beyond the line time, for queued output.
constexpr uint64_t kCloseDrainMarginMs = 500;

const char* const kNotOpen = "port is not open";
const char* const kClosedAtExit = "port was closed by the break handler";

// Time needed to send `n` bytes of 10 bits at `baud`, in ms, rounded up.
uint64_t LineTimeMs(uint64_t n, uint32_t baud)
{
    return baud == 0 ? 0 : (n * 10 * 1000 + baud - 1) / baud;
}

std::wstring Utf8ToWide(const std::string& text, bool& ok)
{
    ok = true;
    if (text.empty())
        return {};
    const int len = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (len <= 0) {
        ok = false;
        return {};
    }
    std::wstring wide(static_cast<size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), wide.data(), len);
    return wide;
}

std::string WideToUtf8(const wchar_t* text, int len)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, len, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, len, utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// One place that turns a Win32 error into the words LastError() shows: the
// system's own text, in the user's language.
std::string SystemText(DWORD err)
{
    wchar_t buffer[512];
    DWORD len = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, err, 0, buffer,
                               static_cast<DWORD>(std::size(buffer)), nullptr);
    while (len > 0 && (buffer[len - 1] == L'\r' || buffer[len - 1] == L'\n' || buffer[len - 1] == L' '))
        --len;
    std::string text = WideToUtf8(buffer, static_cast<int>(len));
    return text.empty() ? "Windows error " + std::to_string(err) : text;
}

// CreateFileW's common failures get a plain word first; the system's text follows.
std::string OpenErrorText(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return "no such port (" + SystemText(err) + ")";
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return "in use by another program (" + SystemText(err) + ")";
    default:
        return SystemText(err);
    }
}

// Windows never shares a port: a refused open means another program has it.
SerialError OpenErrorKind(DWORD err)
{
    switch (err) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return SerialError::NoSuchPort;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return SerialError::InUse;
    default:
        return SerialError::Other;
    }
}

// A failing comm call right after a good open: a path that is no serial port,
// or a port whose device has gone (seen as "invalid function").
std::string SetupErrorText(DWORD err, const char* call)
{
    const std::string detail = std::string(call) + ": " + SystemText(err);
    switch (err) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
        return "not a usable serial port (" + detail + ")";
    default:
        return detail;
    }
}

SerialError SetupErrorKind(DWORD err)
{
    switch (err) {
    case ERROR_INVALID_FUNCTION:
    case ERROR_INVALID_HANDLE:
    case ERROR_NOT_SUPPORTED:
        return SerialError::NotSerial;
    case ERROR_ACCESS_DENIED:
        return SerialError::Denied;
    default:
        return SerialError::Other;
    }
}

// The open ports, for RestoreOpenPortsAtExit, which a console control handler
// calls on another thread. A free slot holds null (never a port handle);
// whoever takes a handle out of its slot closes it.
constexpr size_t kOpenPortSlots = 64;
std::atomic<HANDLE> g_openPorts[kOpenPortSlots];

std::atomic<HANDLE>* Publish(HANDLE handle)
{
    for (auto& slot : g_openPorts) {
        HANDLE expected = nullptr;
        if (slot.compare_exchange_strong(expected, handle))
            return &slot;
    }
    return nullptr; // more ports than slots: those are closed by Close only
}

} // namespace

void RestoreOpenPortsAtExit()
{
    for (auto& slot : g_openPorts) {
        const HANDLE handle = slot.exchange(nullptr);
        if (handle == nullptr)
            continue;
        // The main thread may be inside a ReadFile or WriteFile on it: end that
        // first, and drop unsent output so that closing cannot wait on the line.
        CancelIoEx(handle, nullptr);
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
        CloseHandle(handle);
    }
}

struct CSerialPort::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    uint32_t baud = 0;
    COMMTIMEOUTS timeouts{};
    std::atomic<HANDLE>* slot = nullptr;
    std::string devicePath;
    std::optional<SerialDeviceInfo> openedDevice;
    std::string lastError;
    SerialError lastErrorKind = SerialError::None;
    std::chrono::steady_clock::time_point readBegan{};

    bool Fail(SerialError kind, const std::string& what)
    {
        lastErrorKind = kind;
        lastError = what;
        return false;
    }
    bool FailSystem(DWORD err) { return Fail(SerialError::Other, SystemText(err)); }
    // A failure after the handle was obtained: release it, stay closed.
    bool FailOpen(HANDLE h, const std::string& path, const char* call)
    {
        const DWORD err = GetLastError();
        CloseHandle(h);
        return Fail(SetupErrorKind(err), path + ": " + SetupErrorText(err, call));
    }
    // False when the break handler has closed the handle under us.
    bool Usable()
    {
        if (handle == INVALID_HANDLE_VALUE)
            return Fail(SerialError::NotOpen, kNotOpen);
        if (slot && slot->load() != handle)
            return Fail(SerialError::NotOpen, kClosedAtExit);
        return true;
    }
};

namespace {

// The read rule in COMMTIMEOUTS terms: ReadFile ends at n bytes, at a gap of
// more than t ms after a byte, or after t*n + t ms.
void SetReadTimeouts(COMMTIMEOUTS& timeouts, uint32_t t)
{
    if (t == 0) {
        // All zeros would mean "wait for n bytes forever"; the rule with t = 0
        // means "take what is there", which is MAXDWORD, 0, 0.
        timeouts.ReadIntervalTimeout = MAXDWORD;
        timeouts.ReadTotalTimeoutMultiplier = 0;
        timeouts.ReadTotalTimeoutConstant = 0;
        return;
    }
    timeouts.ReadIntervalTimeout = t;
    timeouts.ReadTotalTimeoutMultiplier = t;
    timeouts.ReadTotalTimeoutConstant = t;
}

// Output still in the driver's queue (a USB adapter's, say) may leave at the
// line's speed before the handle goes. Bounded, and what the line will not
// take is dropped, so that neither this nor CloseHandle can hang.
void WaitForOutput(HANDLE handle, uint32_t baud)
{
    DWORD errors = 0;
    COMSTAT stat{};
    if (!ClearCommError(handle, &errors, &stat) || stat.cbOutQue == 0)
        return;
    const auto end = Clock::now() + std::chrono::milliseconds(LineTimeMs(stat.cbOutQue, baud) + kCloseDrainMarginMs);
    while (Clock::now() < end) {
        Sleep(1);
        if (!ClearCommError(handle, &errors, &stat) || stat.cbOutQue == 0)
            return;
    }
    PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
}

} // namespace

CSerialPort::CSerialPort() : m_impl(std::make_unique<Impl>()) {}

CSerialPort::~CSerialPort() { Close(); }

bool CSerialPort::Open(const std::string& name, uint32_t baud, uint32_t timeoutMs)
{
    Impl& p = *m_impl;
    if (p.handle != INVALID_HANDLE_VALUE)
        return p.Fail(SerialError::AlreadyOpen, "port is already open");

    // The driver decides which rates it supports; 0 is none.
    if (baud == 0)
        return p.Fail(SerialError::Unsupported, "unsupported baud rate 0");

    const std::string path = ResolvePortName(name);
    p.devicePath = path;
    p.openedDevice.reset();
    if (path.empty())
        return p.Fail(SerialError::NoSuchPort, name + ": no such port");
    bool utf8 = false;
    const std::wstring widePath = Utf8ToWide(path, utf8);
    if (!utf8)
        return p.Fail(SerialError::Unsupported, "port name is not valid UTF-8");

    // Never shared; synchronous I/O, so each Read and Write is one call.
    HANDLE h = CreateFileW(widePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        return p.Fail(OpenErrorKind(err), path + ": " + OpenErrorText(err));
    }

    // A port whose device has gone, or a path that is no port, opens fine and
    // fails only here, so every call is checked.
    if (!SetupComm(h, kQueueSize, kQueueSize))
        return p.FailOpen(h, path, "SetupComm");

    // Filled from zero, the port's earlier settings are never read: no flow
    // control of any kind, no character replacement, DTR and RTS off.
    DCB dcb{};
    dcb.DCBlength = sizeof(dcb);
    dcb.BaudRate = baud;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.fOutxCtsFlow = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fDsrSensitivity = FALSE;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.fAbortOnError = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    if (!SetCommState(h, &dcb))
        return p.FailOpen(h, path, "SetCommState");

    COMMTIMEOUTS timeouts{};
    SetReadTimeouts(timeouts, timeoutMs);
    if (!SetCommTimeouts(h, &timeouts))
        return p.FailOpen(h, path, "SetCommTimeouts");

    p.handle = h;
    p.baud = baud;
    p.timeouts = timeouts;
    p.slot = Publish(h);
    p.lastError.clear();
    p.lastErrorKind = SerialError::None;
    p.openedDevice = FindSerialDevice(path);
    return true;
}

bool CSerialPort::SetTimeout(uint32_t timeoutMs)
{
    Impl& p = *m_impl;
    if (!p.Usable())
        return false;
    COMMTIMEOUTS timeouts = p.timeouts;
    SetReadTimeouts(timeouts, timeoutMs);
    if (!SetCommTimeouts(p.handle, &timeouts))
        return p.FailSystem(GetLastError());
    p.timeouts = timeouts;
    return true;
}

bool CSerialPort::Read(uint8_t* buffer, uint32_t n)
{
    Impl& p = *m_impl;
    p.readBegan = std::chrono::steady_clock::now();
    if (!p.Usable())
        return false;
    if (n == 0)
        return true;
    DWORD got = 0;
    if (!ReadFile(p.handle, buffer, n, &got, nullptr))
        return p.FailSystem(GetLastError());
    if (got < n)
        return p.Fail(SerialError::TimedOut, "read timed out after " + std::to_string(got) + " of " + std::to_string(n) + " bytes");
    return true;
}

bool CSerialPort::Write(const uint8_t* bytes, uint32_t n)
{
    Impl& p = *m_impl;
    if (!p.Usable())
        return false;
    if (n == 0)
        return true;

    // The write limit is the line time of these n bytes plus a margin. The
    // per-byte multiplier counts whole ms (too coarse above 10000 baud), so the
    // limit goes into the constant, set again only when it changes.
    const uint64_t limitMs = std::min<uint64_t>(LineTimeMs(n, p.baud) + kWriteMarginMs, MAXDWORD - 1);
    if (p.timeouts.WriteTotalTimeoutConstant != limitMs || p.timeouts.WriteTotalTimeoutMultiplier != 0) {
        COMMTIMEOUTS timeouts = p.timeouts;
        timeouts.WriteTotalTimeoutMultiplier = 0;
        timeouts.WriteTotalTimeoutConstant = static_cast<DWORD>(limitMs);
        if (!SetCommTimeouts(p.handle, &timeouts))
            return p.FailSystem(GetLastError());
        p.timeouts = timeouts;
    }

    // Synchronous: returns once the driver has sent the bytes (or the limit
    // passed). Under Wine it returns as soon as the mapped tty took them.
    DWORD written = 0;
    if (!WriteFile(p.handle, bytes, n, &written, nullptr))
        return p.FailSystem(GetLastError());
    if (written < n)
        return p.Fail(SerialError::TimedOut, "write timed out after " + std::to_string(written) + " of " + std::to_string(n) + " bytes");
    return true;
}

bool CSerialPort::Close()
{
    Impl& p = *m_impl;
    if (p.handle == INVALID_HANDLE_VALUE)
        return true;
    const HANDLE handle = p.handle;
    std::atomic<HANDLE>* slot = p.slot;
    p.handle = INVALID_HANDLE_VALUE;
    p.slot = nullptr;
    HANDLE expected = handle;
    if (slot && !slot->compare_exchange_strong(expected, nullptr))
        return true; // the break handler has closed it already
    WaitForOutput(handle, p.baud);
    CloseHandle(handle);
    return true;
}

bool CSerialPort::IsOpen() const { return m_impl->handle != INVALID_HANDLE_VALUE; }

std::string CSerialPort::LastError() const { return m_impl->lastError; }

SerialError CSerialPort::LastErrorKind() const { return m_impl->lastErrorKind; }

std::string CSerialPort::DevicePath() const { return m_impl->devicePath; }

bool CSerialPort::NodeGone() const { return false; }

std::chrono::steady_clock::time_point CSerialPort::LastReadBegan() const { return m_impl->readBegan; }

const std::optional<SerialDeviceInfo>& CSerialPort::OpenedDevice() const { return m_impl->openedDevice; }

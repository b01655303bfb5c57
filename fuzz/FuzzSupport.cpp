/*
 * Lets many fuzz runs share one dialog and stops the process at the first broken expectation.
 * Rig() holds the dialog, wired to a recording front end and a port that forwards to whatever
 * target the current run supplies. DialogRig::Reset goes before a run with its port and after it
 * with null, which clears the state and frees the run's memory. A failed check ends in FuzzFail,
 * which does not return.
 */
#include "FuzzSupport.h"

#include "app/UpdaterDlg.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

void FuzzFail(const char* file, int line, const char* condition, const std::string& detail)
{
    std::fprintf(stderr, "\n%s:%d: check failed: %s\n%s\n", file, line, condition, detail.c_str());
    // abort() need not flush streams, so the message is pushed out first.
    std::fflush(stderr);
    std::abort();
}

void SilentFrontEnd::WriteTexts(const std::string& fileName, const std::string& status)
{
    fieldFileName = fileName;
    fieldStatus = status;
}

void SilentFrontEnd::ReadTexts(std::string& fileName, std::string& status)
{
    fileName = fieldFileName;
    status = fieldStatus;
}

void SilentFrontEnd::CreateTargetRows(const std::vector<std::string>& descriptions)
{
    // A flag and not rows.empty(), so that a second build is caught even when the first had no
    // rows.
    FUZZ_CHECK(!rowsBuilt, "rows built while the previous ones still exist");
    rows.clear();
    for (const auto& d : descriptions)
        rows.push_back(Row{d, 0, "0%"});
    rowsBuilt = true;
    ++rowsBuiltCount;
}

void SilentFrontEnd::DestroyTargetRows()
{
    rows.clear();
    rowsBuilt = false;
}

void SilentFrontEnd::SetRowProgress(int row, int percent)
{
    FUZZ_CHECK(row >= 0 && static_cast<size_t>(row) < rows.size(),
               "progress of row " + std::to_string(row) + " of " + std::to_string(rows.size()));
    FUZZ_CHECK(percent >= 0 && percent <= 100, "progress " + std::to_string(percent));
    rows[row].progress = percent;
}

void SilentFrontEnd::SetRowText(int row, const std::string& text)
{
    FUZZ_CHECK(row >= 0 && static_cast<size_t>(row) < rows.size(),
               "text of row " + std::to_string(row) + " of " + std::to_string(rows.size()));
    rows[row].text = text;
}

void SilentFrontEnd::PumpMessages()
{
    ++pumps;
    // Calling an empty std::function would throw, and a run need not set one.
    if (onPump)
        onPump();
}

namespace {

struct Scratch {
    std::string path;
    Scratch()
    {
        // The smoke script names a folder it removes itself, so a run that
        // crashed leaves nothing behind.
        const char* chosen = std::getenv("UPDATER_FUZZ_SCRATCH");
        std::string base = chosen && chosen[0] ? chosen : "/dev/shm";
        // Applies to a folder named in the environment too: if it is missing or not writable, the
        // temporary folder is used.
        if (::access(base.c_str(), W_OK) != 0)
            base = std::filesystem::temp_directory_path().string();
        std::string pattern = base + "/updater-fuzz-XXXXXX";
        // mkdtemp replaces the X characters in place, so `pattern` holds the real name only after
        // this call.
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path = pattern + "/";
    }
    ~Scratch()
    {
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

const std::string& ScratchDir()
{
    // Created on the first call and removed at normal exit; an abort skips the destructor.
    static Scratch scratch;
    return scratch.path;
}

void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot create " + path);
    FUZZ_CHECK(size == 0 || std::fwrite(data, 1, size, f) == size, "cannot write " + path);
    // Closing flushes the buffered bytes, so a full disk may show up only here.
    FUZZ_CHECK(std::fclose(f) == 0, "cannot close " + path);
}

int LowestFreeFd()
{
    // POSIX open() returns the lowest free number: with 0, 1, 2 and 5 in use it gives 3. Closing
    // it at once leaves the table as it was.
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    FUZZ_CHECK(fd >= 0, "cannot open /dev/null");
    ::close(fd);
    return fd;
}

// Two uppercase digits a byte with single spaces between: 0A and FF give "0A FF", no bytes an
// empty string.
std::string Hex(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char text[4];
    for (uint8_t b : bytes) {
        std::snprintf(text, sizeof text, "%02X", b);
        if (!out.empty())
            out += ' ';
        out += text;
    }
    return out;
}

bool ForwardingPort::Open(const std::string& name, uint32_t baud, uint32_t timeoutMs)
{
    FUZZ_CHECK(target != nullptr, "Open outside a run");
    return target->Open(name, baud, timeoutMs);
}

bool ForwardingPort::SetTimeout(uint32_t timeoutMs)
{
    FUZZ_CHECK(target != nullptr, "SetTimeout outside a run");
    return target->SetTimeout(timeoutMs);
}

bool ForwardingPort::Read(uint8_t* buffer, uint32_t n)
{
    FUZZ_CHECK(target != nullptr, "Read outside a run");
    return target->Read(buffer, n);
}

bool ForwardingPort::Write(const uint8_t* bytes, uint32_t n)
{
    FUZZ_CHECK(target != nullptr, "Write outside a run");
    return target->Write(bytes, n);
}

bool ForwardingPort::Close()
{
    // The dialog's destructor closes the port when the process ends.
    return target ? target->Close() : true;
}

bool ForwardingPort::IsOpen() const
{
    return target && target->IsOpen();
}

std::string ForwardingPort::LastError() const
{
    return target ? target->LastError() : std::string();
}

// Swapping with a new value frees what the run allocated, so a run ends with
// as many frees as allocations and libFuzzer sees no reason to hunt a leak.
template <typename T>
void Renew(T& value)
{
    // clear() could keep the capacity; here the old contents die with the temporary at the end of
    // the statement.
    T().swap(value);
}

void ResetDialog(CUpdaterDlg& dlg)
{
    Renew(dlg.m_strPortOverride);
    Renew(dlg.m_strFileName);
    Renew(dlg.m_strStatus);
    dlg.m_bCancel = false;
    dlg.m_bBusy = false;
    dlg.m_nTargets = 0;
    dlg.m_nTargetsUpdated = 0;
    dlg.m_nNoReplyCount = 0;
    dlg.m_nBadReplyCount = 0;
    Renew(dlg.m_strProgramDir);
    for (auto& text : dlg.m_strTargetText)
        Renew(text);
    dlg.m_pFile.reset();
    Renew(dlg.m_strPortName);
    // Only the size is checked, since the buffer is kept from run to run.
    FUZZ_CHECK(dlg.m_buffer.size() == DATA_BUFFER_SIZE, "data buffer resized");
}

void DialogRig::Reset(ISerialPort* target)
{
    // Detached first, so nothing done during the reset can reach the previous run's port.
    port.target = nullptr;
    ResetDialog(dlg);
    SilentFrontEnd fresh;
    // Swaps the contents and not the object, because the dialog was constructed with this very
    // `ui`. The old messages, rows and onPump callback are freed with `fresh` on return.
    std::swap(ui, fresh);
    port.target = target;
}

DialogRig& Rig()
{
    // Members are destroyed in reverse order, so the dialog goes first, while its port and front
    // end still exist.
    static DialogRig rig;
    return rig;
}

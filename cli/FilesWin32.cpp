/*
 * Reads, replaces and appends to files with Win32 calls, turning failures into error text for the
 * caller. Whole files are replaced by filling a temporary file and moving it over the target. Log
 * appends open the log, take a lock, find the end and write there, cutting the file back when the
 * write fails. A file is recognised by its volume and index, not its name, which is how a renamed
 * log is found again. Handle and LogLock release what they hold on every return path.
 */
#include "cli/Files.h"
#include "updatefile/WideWin32.h"

#include <algorithm>
#include <optional>

// Windows keeps no FIFOs or device nodes in folders, but a name may still be
// a folder, a device ("NUL", "COM1") or a link; only plain files are read and
// replaced.

namespace {

// INVALID_HANDLE_VALUE stands for no handle: CreateFileW returns it on failure, not null, so its
// result goes straight in and Get() is compared afterwards.
class Handle {
public:
    explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : m_h(h) {}
    ~Handle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE Get() const { return m_h; }
    void Reset(HANDLE h)
    {
        if (m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
        m_h = h;
    }
    // Unlike the destructor, this tells whether closing worked. The handle is forgotten either
    // way, so the destructor does not close it twice.
    bool Close()
    {
        const bool ok = CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE m_h;
};

// Later system calls overwrite the thread's last error, so call this straight after the one that
// failed.
std::string Reason() { return SystemErrorText(GetLastError()); }

// Whether `path` names a file on a disk (not a console, pipe or port).
bool IsDiskFile(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

} // namespace

bool WriteFileAtomically(const std::string& path, std::string_view content, LinkAtPath, std::string& error)
{
    const std::wstring wide = Widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        error = "'" + path + "' is a folder, not a regular file; give the path of a file to write";
        return false;
    }
    if (exists) {
        // No access is asked for, so a file that others hold open can still be probed. A failed
        // probe is no error here; the write goes on and reports its own trouble.
        Handle probe(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (probe.Get() != INVALID_HANDLE_VALUE && !IsDiskFile(probe.Get())) {
            error = "'" + path + "' is a device, not a regular file; give the path of a file to write";
            return false;
        }
    }

    // In the target's own folder, because MoveFileExW without MOVEFILE_COPY_ALLOWED cannot cross
    // volumes. Process 1234 writing out.upd uses out.upd.tmp1234.
    const std::wstring temp = wide + L".tmp" + std::to_wstring(GetCurrentProcessId());
    // CREATE_NEW fails when the name is taken, and the return below comes before any delete, so a
    // file already there stays as it is.
    Handle h(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Get() == INVALID_HANDLE_VALUE) {
        error = "cannot write in the folder of '" + path + "': " + Reason();
        return false;
    }
    bool ok = true;
    // At most 1 MiB a call: 2.5 MiB goes out as 1, 1 and 0.5. A call that writes nothing counts as
    // a failure, or the loop would not end. Empty content skips the loop and gives an empty file.
    for (size_t done = 0; ok && done < content.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
        DWORD written = 0;
        ok = WriteFile(h.Get(), content.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(h.Get());
    std::string reason = ok ? std::string() : Reason();
    // Close() stands first so that it runs after a failed write too: the handle shares nothing,
    // and while it is open neither the move nor the delete below could succeed.
    ok = h.Close() && ok;
    if (ok && !MoveFileExW(temp.c_str(), wide.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ok = false;
        reason = Reason();
    }
    if (!ok) {
        DeleteFileW(temp.c_str());
        error = "cannot write '" + path + "': " + (reason.empty() ? Reason() : reason);
        return false;
    }
    return true;
}

FileRead ReadRegularFile(const std::string& path, size_t limit)
{
    FileRead r;
    Handle h(CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Get() == INVALID_HANDLE_VALUE) {
        r.error = Reason();
        return r;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!IsDiskFile(h.Get()) || !GetFileInformationByHandle(h.Get(), &info)
        || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        r.error = "it is not a regular file";
        return r;
    }
    const uint64_t size = (uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    std::string data;
    char buf[65536];
    // One byte past the limit tells a longer file from one that just fits. With limit 100 and a
    // file of 250 bytes, 101 are read, the content is cut to 100 and the size given is 250.
    while (data.size() <= limit) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<size_t>(sizeof buf, limit + 1 - data.size()));
        if (!ReadFile(h.Get(), buf, want, &got, nullptr)) {
            r.error = Reason();
            return r;
        }
        if (got == 0)
            break;
        data.append(buf, got);
    }
    if (data.size() > limit) {
        r.size = std::max<uint64_t>(size, data.size());
        data.resize(limit);
    } else {
        r.size = data.size();
    }
    r.content = std::move(data);
    return r;
}

namespace {

// The byte far past any end of file that stands for the log's lock: locking
// it keeps the other writers out while readers still read the whole file.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// Without LOCKFILE_FAIL_IMMEDIATELY the constructor waits until another holder lets go. The handle
// is borrowed, so this object must be gone before it is closed.
class LogLock {
public:
    explicit LogLock(HANDLE h) : m_h(h)
    {
        m_over.OffsetHigh = kLockOffsetHigh;
        m_locked = LockFileEx(m_h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &m_over);
    }
    ~LogLock()
    {
        if (m_locked)
            UnlockFileEx(m_h, 0, 1, 0, &m_over);
    }
    LogLock(const LogLock&) = delete;
    LogLock& operator=(const LogLock&) = delete;

private:
    HANDLE m_h;
    OVERLAPPED m_over{};
    BOOL m_locked = FALSE;
};

bool OpenLog(const std::string& path, Handle& h, std::string& error)
{
    // Read and write: a record cut short is taken out again.
    HANDLE opened = CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        error = "cannot write the log '" + path + "': " + Reason();
        return false;
    }
    h.Reset(opened);
    if (!IsDiskFile(h.Get())) {
        error = "the log '" + path + "' is not a regular file";
        return false;
    }
    return true;
}

// The two halves of the index make one 64-bit number; with the volume's serial number it matches
// for two different names of one file.
std::optional<FileIdentity> IdentityOf(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileIdentity> IdentityOf(const std::string& path)
{
    // No access asked for: the attributes alone, whoever holds the file.
    Handle h(CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Get() == INVALID_HANDLE_VALUE || !IsDiskFile(h.Get()))
        return std::nullopt;
    return IdentityOf(h.Get());
}

bool IsDiskFull(DWORD code) { return code == ERROR_DISK_FULL || code == ERROR_HANDLE_DISK_FULL; }

} // namespace

// The line is written as given, with no newline added, so the caller's text has to end in one.
bool AppendLine(const std::string& path, std::string_view line, std::string& error, FileIdentity* writtenTo)
{
    Handle h;
    if (!OpenLog(path, h, error))
        return false;
    // Set before anything is written, so the caller learns which file was opened even when the
    // record then fails.
    if (writtenTo)
        *writtenTo = IdentityOf(h.Get()).value_or(FileIdentity{});
    // An empty line just opens the log, creating it when missing, and reports its identity.
    if (line.empty())
        return true;
    // Taken before the size is read: two writers that saw the same end would write over each
    // other. Declared after h, so it unlocks before the handle closes.
    LogLock lock(h.Get());
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.Get(), &size)) {
        error = "cannot write the log '" + path + "': " + Reason();
        return false;
    }
    std::string text;
    // A line left unfinished is ended, so this record is not glued to it.
    if (size.QuadPart > 0) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(size.QuadPart - 1);
        at.OffsetHigh = static_cast<DWORD>((size.QuadPart - 1) >> 32);
        // Starts as a newline, so a read that fails adds nothing. In a log of 10 bytes the byte
        // looked at is at offset 9.
        char last = '\n';
        DWORD got = 0;
        if (ReadFile(h.Get(), &last, 1, &got, &at) && got == 1 && last != '\n')
            text = "\n";
    }
    text.append(line);
    OVERLAPPED end{};
    // The 64-bit end is split in two: 0x100000005 gives Offset 5 and OffsetHigh 1.
    end.Offset = static_cast<DWORD>(size.QuadPart);
    end.OffsetHigh = static_cast<DWORD>(size.QuadPart >> 32);
    DWORD written = 0;
    if (WriteFile(h.Get(), text.data(), static_cast<DWORD>(text.size()), &written, &end) && written == text.size())
        return true;
    error = "cannot write the log '" + path + "': " + Reason();
    // Whatever part went in comes out again.
    if (SetFilePointerEx(h.Get(), size, nullptr, FILE_BEGIN) && SetEndOfFile(h.Get()))
        error += "; the record was not written";
    else
        error += "; part of the record stays in the log, unfinished";
    return false;
}

bool CheckLogRoom(const std::string& path, std::string& error)
{
    Handle h;
    if (!OpenLog(path, h, error))
        return false;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h.Get(), &size)) {
        error = "cannot write the log '" + path + "': " + Reason();
        return false;
    }
    // Room for the next record taken past the end, the file's length kept:
    // a full disk says so here as the record's write would.
    FILE_ALLOCATION_INFO room{};
    room.AllocationSize.QuadPart = size.QuadPart + static_cast<LONGLONG>(kLogRecordRoom);
    // A full disk is the one failure that counts. Others, such as a file system that does not know
    // the request, pass, and the append then speaks for itself.
    if (!SetFileInformationByHandle(h.Get(), FileAllocationInfo, &room, sizeof room) && IsDiskFull(GetLastError())) {
        error = "cannot write the log '" + path + "': " + Reason();
        return false;
    }
    return true;
}

// Looks at the name again after a failed read. An empty path counts as missing; a name that exists
// and is no folder is unreadable for some other reason, such as access rights.
FileTrouble WhyUnreadable(const std::string& path)
{
    const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(Widen(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD err = path.empty() ? ERROR_FILE_NOT_FOUND : GetLastError();
        return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME
                   ? FileTrouble::Missing
                   : FileTrouble::Unreadable;
    }
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? FileTrouble::Folder : FileTrouble::Unreadable;
}

std::string CurrentNameOf(const std::string& path, const FileIdentity& id)
{
    if (IdentityOf(path) == id)
        return path;
    const size_t slash = path.find_last_of("/\\");
    // The separator is kept, so "logs\a.log" searches "logs\*", and a bare name searches "*" in
    // the current folder. Subfolders are not entered.
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    WIN32_FIND_DATAW entry{};
    HANDLE find = FindFirstFileW(Widen(folder + "*").c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE)
        return {};
    std::string found;
    do {
        if (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            continue;
        const std::string name = folder + Narrow(entry.cFileName);
        if (IdentityOf(name) == id) {
            found = name;
            break;
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return found;
}

std::string AbsolutePath(const std::string& path)
{
    // Windows itself takes ".." by the name's text, links or not, so the
    // system's own full name is the file the name opens (drive-relative
    // names such as "D:fw.upd" included).
    if (path.empty())
        return path;
    const std::wstring wide = Widen(path);
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    // A buffer too small gives back the length needed with the terminator, a success the length
    // without it. A full name of 300 characters first returns 301, then 300 in a buffer of 301.
    if (n >= full.size()) {
        full.assign(n, L'\0');
        n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size())
        return path;
    full.resize(n);
    return Narrow(full);
}

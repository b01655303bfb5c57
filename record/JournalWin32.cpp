#include "record/Journal.h"
#include "app/FilesWin32.h"

#include <optional>

namespace {

// The byte far past any end of file that stands for the log's lock: locking
// it keeps the other writers out while readers still read the whole file.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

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

std::optional<FileIdentity> IdentityOf(HANDLE h)
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow,
                        (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow};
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

bool AppendLine(const std::string& path, std::string_view line, std::string& error, FileIdentity* writtenTo)
{
    Handle h;
    if (!OpenLog(path, h, error))
        return false;
    if (writtenTo)
        *writtenTo = IdentityOf(h.Get()).value_or(FileIdentity{});
    if (line.empty())
        return true;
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
        char last = '\n';
        DWORD got = 0;
        if (ReadFile(h.Get(), &last, 1, &got, &at) && got == 1 && last != '\n')
            text = "\n";
    }
    text.append(line);
    OVERLAPPED end{};
    end.Offset = static_cast<DWORD>(size.QuadPart);
    end.OffsetHigh = static_cast<DWORD>(size.QuadPart >> 32);
    DWORD written = 0;
    if (WriteFile(h.Get(), text.data(), static_cast<DWORD>(text.size()), &written, &end) && written == text.size()) {
        if (writtenTo)
            writtenTo->end = static_cast<uint64_t>(size.QuadPart) + text.size();
        return true;
    }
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
    if (!SetFileInformationByHandle(h.Get(), FileAllocationInfo, &room, sizeof room) && IsDiskFull(GetLastError())) {
        error = "cannot write the log '" + path + "': " + Reason();
        return false;
    }
    return true;
}

std::string CurrentNameOf(const std::string& path, const FileIdentity& id)
{
    // The same file, still holding what was written to it.
    const auto holds = [&](const std::optional<FileIdentity>& now) { return now && now->SameFile(id) && now->end >= id.end; };
    if (holds(IdentityOf(path)))
        return path;
    const size_t slash = path.find_last_of("/\\");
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
        if (holds(IdentityOf(name))) {
            found = name;
            break;
        }
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return found;
}

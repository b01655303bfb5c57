#include "cli/Files.h"
#include "updatefile/WideWin32.h"

#include <algorithm>

// Windows keeps no FIFOs or device nodes in folders, but a name may still be
// a folder, a device ("NUL", "COM1") or a link; only plain files are read and
// replaced.

namespace {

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
    bool Close()
    {
        const bool ok = CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE m_h;
};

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
        Handle probe(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (probe.Get() != INVALID_HANDLE_VALUE && !IsDiskFile(probe.Get())) {
            error = "'" + path + "' is a device, not a regular file; give the path of a file to write";
            return false;
        }
    }

    const std::wstring temp = wide + L".tmp" + std::to_wstring(GetCurrentProcessId());
    Handle h(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Get() == INVALID_HANDLE_VALUE) {
        error = "cannot write in the folder of '" + path + "': " + Reason();
        return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
        DWORD written = 0;
        ok = WriteFile(h.Get(), content.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(h.Get());
    std::string reason = ok ? std::string() : Reason();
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

bool AppendLine(const std::string& path, std::string_view line, std::string& error)
{
    // FILE_APPEND_DATA alone: every write goes to the end, as one piece.
    Handle h(CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Get() == INVALID_HANDLE_VALUE) {
        error = "cannot write the log '" + path + "': " + Reason();
        return false;
    }
    if (!IsDiskFile(h.Get())) {
        error = "the log '" + path + "' is not a regular file";
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(h.Get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr) || written != line.size()) {
        error = "cannot write the log '" + path + "': " + Reason();
        return false;
    }
    return true;
}

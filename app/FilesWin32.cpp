/*
 * Reads, replaces and names files through Win32 calls, turning UTF-8 paths wide on the way in and
 * back on the way out. Writing goes to a temporary file beside the target, then flush, close and
 * move, in that order; reading opens first and judges the file by its handle. Failures of the
 * system's calls are put into words from the last error, so Reason has to run before another call
 * can change it.
 */
#include "app/Files.h"
#include "app/FilesWin32.h"

#include <algorithm>
#include <optional>

// Windows keeps no FIFOs or device nodes in folders, but a name may still be
// a folder, a device ("NUL", "COM1") or a link; only plain files are read and
// replaced.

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
        // Access 0 only asks about the name, and sharing everything keeps the probe from clashing
        // with programs that have the file open. If the probe itself cannot open, the steps below
        // decide.
        Handle probe(CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (probe.Get() != INVALID_HANDLE_VALUE && !IsDiskFile(probe.Get())) {
            error = "'" + path + "' is a device, not a regular file; give the path of a file to write";
            return false;
        }
    }

    // In process 1234, "fw.upd" is written as "fw.upd.tmp1234". The same folder means the same
    // volume, so the move is a rename and not a copy. CREATE_NEW fails if that name is already
    // taken.
    const std::wstring temp = wide + L".tmp" + std::to_wstring(GetCurrentProcessId());
    Handle h(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (h.Get() == INVALID_HANDLE_VALUE) {
        error = "cannot write in the folder of '" + path + "': " + Reason();
        return false;
    }
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        // WriteFile counts in a DWORD, so a size_t length goes out in pieces of at most 1 MiB:
        // 2,500,000 bytes make 1,048,576 twice and then 402,848. Empty content skips the loop and
        // gives an empty file.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1 << 20));
        DWORD written = 0;
        ok = WriteFile(h.Get(), content.data() + done, chunk, &written, nullptr) && written > 0;
        done += written;
    }
    ok = ok && FlushFileBuffers(h.Get());
    // Taken before the close, which may overwrite the last error.
    std::string reason = ok ? std::string() : Reason();
    // The close comes first in the expression so that it happens even after a failed write. The
    // handle shares nothing, so while it is open the file could be neither moved nor deleted.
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
    // Asks for one byte beyond the limit to tell a full file from one too large. With a limit of
    // 10, an 11-byte file yields 11 bytes, so size is 11 and content is cut to 10; a 10-byte file
    // ends the loop on the empty read.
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
    // On success the result is the length without the terminator; when the buffer is too small it
    // is the size needed with it. A 300-character name first returns 301, and the second call then
    // returns 300.
    if (n >= full.size()) {
        full.assign(n, L'\0');
        n = GetFullPathNameW(wide.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    }
    if (n == 0 || n >= full.size())
        return path;
    full.resize(n);
    return Narrow(full);
}

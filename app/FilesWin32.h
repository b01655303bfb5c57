#pragma once

#include "updatefile/WideWin32.h"

#include <string>

// What the Windows files of the core and of the journal share: a handle that
// closes itself, the system's reason for the last failure, and whether a
// handle is a file on a disk.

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
    bool Close()
    {
        const bool ok = CloseHandle(m_h);
        m_h = INVALID_HANDLE_VALUE;
        return ok;
    }

private:
    HANDLE m_h;
};

inline std::string Reason() { return SystemErrorText(GetLastError()); }

// Whether `path` names a file on a disk (not a console, pipe or port).
inline bool IsDiskFile(HANDLE h) { return GetFileType(h) == FILE_TYPE_DISK; }

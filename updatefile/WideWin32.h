/*
 * Converts strings between UTF-8 and UTF-16 in two passes, the first asking Windows for the length
 * and the second filling a buffer of that size; error messages are fetched as UTF-16 and returned
 * through Narrow.
 */
#pragma once

// UTF-8 inside the program, UTF-16 at every Windows call. Only Win32 files
// include this.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <string>

inline std::wstring Widen(const std::string& utf8)
{
    // MultiByteToWideChar fails on a length of 0, so empty text returns early.
    if (utf8.empty())
        return {};
    // With the length passed explicitly, n counts no terminator and embedded NULs are converted
    // too.
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), n);
    return wide;
}

inline std::string Narrow(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    // n counts bytes, not characters: the single unit U+00E9 gives 2.
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), n, nullptr, nullptr);
    return utf8;
}

// The system's words for an error code, without the trailing line end.
inline std::string SystemErrorText(DWORD code)
{
    wchar_t* text = nullptr;
    // ALLOCATE_BUFFER makes Windows store a new buffer's address in `text`, hence the cast;
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are given.
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM
                                       | FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message = n && text ? std::wstring(text, n) : std::wstring();
    if (text)
        LocalFree(text);
    // Full stops and blanks go too: "Access is denied.\r\n" becomes "Access is denied".
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '
                                || message.back() == L'.'))
        message.pop_back();
    // A code without a system message gives its number, such as "error 12345".
    return message.empty() ? "error " + std::to_string(code) : Narrow(message);
}

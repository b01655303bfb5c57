#pragma once

#include <string>
#include <vector>

// Small helpers for the words the serial code shows and compares.

// "a, b, c": names listed in one line of a message.
inline std::string Joined(const std::vector<std::string>& items, const std::string& between = ", ")
{
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : between) + item;
    return text;
}

// ASCII letters in upper case: Windows' device and port names are compared
// without case.
inline std::string Upper(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

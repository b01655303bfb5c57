/*
 * Makes byte strings fit to show: quoted for JSON, escaped for a terminal, or padded and cut to a
 * column width. The functions walk their input with Utf8SequenceLength, whose 0 for a malformed
 * byte tells the caller to advance by one byte and escape it or count it as one. For the terminal,
 * escape first and fit afterwards, because FitColumns copies what it keeps unchanged and counts
 * each code point as one column.
 */
#include "cli/Text.h"

#include <cstdint>
#include <cstdio>

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendHexEscape(std::string& out, const char* prefix, unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
    out += buf;
}

size_t CodePoints(std::string_view text)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size(); ++n) {
        const size_t len = Utf8SequenceLength(text, i);
        i += len ? len : 1;
    }
    return n;
}

} // namespace

// Gives 1 to 4 for a well-formed sequence and 0 for a stray, truncated or invalid one. `pos` must
// be inside `text`, since the first byte is read without a check.
size_t Utf8SequenceLength(std::string_view text, size_t pos)
{
    const auto at = [&](size_t i) -> unsigned char { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = at(pos);
    if (c < 0x80)
        return 1;
    size_t len = 0;
    // Narrowing the second byte rejects overlong forms and values past U+10FFFF: E0 80 80 fails
    // because 80 is below A0, and F4 90 80 80 because 90 is above 8F.
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // Must come before the reads below, which would otherwise run past the end on a cut-off
    // sequence.
    if (pos + len > text.size())
        return 0;
    if (at(pos + 1) < lo || at(pos + 1) > hi)
        return 0;
    for (size_t i = 2; i < len; ++i)
        if (!IsContinuation(at(pos + i)))
            return 0;
    return len;
}

std::string JsonQuote(std::string_view bytes)
{
    std::string out = "\"";
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t len = Utf8SequenceLength(bytes, i);
        if (len == 0) {
            AppendHexEscape(out, "\\u", c, 4);
            ++i;
            continue;
        }
        if (len > 1) {
            out.append(bytes.substr(i, len));
            i += len;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20)
                AppendHexEscape(out, "\\u", c, 4);
            else
                out += static_cast<char>(c);
        }
        ++i;
    }
    out += '"';
    return out;
}

std::string TerminalSafe(std::string_view bytes)
{
    // Line ends at the very end are dropped, while those inside are escaped: "a\nb\r\n" gives
    // "a\x0Ab".
    while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r'))
        bytes.remove_suffix(1);
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const size_t len = Utf8SequenceLength(bytes, i);
        // C1 controls (U+0080 to U+009F) are C2 80 to C2 9F in UTF-8.
        const bool c1 = len == 2 && c == 0xC2 && static_cast<unsigned char>(bytes[i + 1]) < 0xA0;
        if (len == 0 || (len == 1 && (c < 0x20 || c == 0x7F))) {
            AppendHexEscape(out, "\\x", c, 2);
            ++i;
        } else if (c1) {
            AppendHexEscape(out, "\\x", c, 2);
            AppendHexEscape(out, "\\x", static_cast<unsigned char>(bytes[i + 1]), 2);
            i += 2;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string TerminalSafeLines(std::string_view text)
{
    // Splitting at '\n' before escaping keeps the line breaks; the '\r' of a "\r\n" pair goes with
    // the trailing trim in TerminalSafe.
    std::string out;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        out += TerminalSafe(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

std::string FitColumns(std::string_view safe, size_t columns)
{
    const size_t have = CodePoints(safe);
    if (have <= columns)
        return std::string(safe) + std::string(columns - have, ' ');
    const std::string_view mark = "...";
    // Also keeps the subtraction below from wrapping around. With 10 columns and 12 code points, 7
    // are kept and "..." fills the rest.
    if (columns <= mark.size())
        return std::string(mark.substr(0, columns));
    std::string out;
    size_t taken = 0;
    for (size_t i = 0; i < safe.size() && taken < columns - mark.size(); ++taken) {
        const size_t len = Utf8SequenceLength(safe, i);
        const size_t step = len ? len : 1;
        out.append(safe.substr(i, step));
        i += step;
    }
    out += mark;
    return out;
}

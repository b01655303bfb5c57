#include "terminal/Text.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendHexEscape(std::string& out, const char* prefix, unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%s%0*X", prefix, digits, value);
    out += buf;
}

// `len` must be the non-zero result of Utf8SequenceLength for the same `pos`; nothing is checked
// again here. Each continuation byte adds six bits: E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC.
uint32_t DecodeAt(std::string_view text, size_t pos, size_t len)
{
    const auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(text[pos + i])); };
    switch (len) {
    case 1: return at(0);
    case 2: return (at(0) & 0x1F) << 6 | (at(1) & 0x3F);
    case 3: return (at(0) & 0x0F) << 12 | (at(1) & 0x3F) << 6 | (at(2) & 0x3F);
    default: return (at(0) & 0x07) << 18 | (at(1) & 0x3F) << 12 | (at(2) & 0x3F) << 6 | (at(3) & 0x3F);
    }
}

struct Range {
    uint32_t first, last;
};

// Both ends of a range belong to it. The scan is linear, so the tables need not be sorted.
bool InRanges(uint32_t c, const Range* ranges, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (c >= ranges[i].first && c <= ranges[i].last)
            return true;
    return false;
}

// Marks drawn onto the character before them, and invisible format characters.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302F},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};
// East Asian wide and full-width characters, and the emoji a terminal draws wide.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F}, {0x231A, 0x231B}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF}, {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF},
    {0xFE10, 0xFE19}, {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

} // namespace

size_t CharacterColumns(uint32_t c)
{
    // Below the first range of either table: most text, and every frame's.
    if (c < kZeroWidth[0].first)
        return 1;
    if (InRanges(c, kZeroWidth, std::size(kZeroWidth)))
        return 0;
    return InRanges(c, kDoubleWidth, std::size(kDoubleWidth)) ? 2 : 1;
}

size_t Columns(std::string_view safe)
{
    size_t n = 0;
    for (size_t i = 0; i < safe.size();) {
        const size_t len = Utf8SequenceLength(safe, i);
        n += len ? CharacterColumns(DecodeAt(safe, i, len)) : 1;
        i += len ? len : 1;
    }
    return n;
}

// `pos` must be inside `text`. Besides the lead byte, the second byte is held to a narrower range
// for some leads, which rejects overlong forms, surrogates and values above U+10FFFF.
size_t Utf8SequenceLength(std::string_view text, size_t pos)
{
    const auto at = [&](size_t i) -> unsigned char { return static_cast<unsigned char>(text[i]); };
    const unsigned char c = at(pos);
    if (c < 0x80)
        return 1;
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF; // allowed range of the second byte
    // C0 and C1 are left out: they could only start overlong forms of ASCII characters.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        // After E0, a second byte below A0 would encode a value under 0x800, which fits in two
        // bytes.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        // The same for values under 0x10000 after F0; the limit after F4 stops at U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text counts as malformed. This has to come before the
    // reads of the following bytes.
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

std::string JsonOrNull(std::string_view text)
{
    return text.empty() ? "null" : JsonQuote(text);
}

std::string WithoutLineEnd(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return std::string(text);
}

// Only line ends at the very end are dropped; one in the middle is escaped, so "a\nb" becomes
// a\x0Ab and stays on one line.
std::string TerminalSafe(std::string_view bytes)
{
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
            // Both bytes are shown, so U+009B reads \xC2\x9B.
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
    std::string out;
    for (size_t start = 0;;) {
        const size_t end = text.find('\n', start);
        // TerminalSafe also strips the CR of a CR LF pair, so the result has plain LF breaks. A
        // final line break survives, as the empty piece after it ends the loop.
        out += TerminalSafe(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            return out;
        out += '\n';
        start = end + 1;
    }
}

// With 6 columns, "abcdefgh" leaves room for 3 beside the mark and gives "abc...". At 3 columns or
// fewer a cut text is dots alone.
std::string FitColumns(std::string_view safe, size_t columns)
{
    const size_t have = Columns(safe);
    if (have <= columns)
        return std::string(safe) + std::string(columns - have, ' ');
    const std::string_view mark = "...";
    if (columns <= mark.size())
        return std::string(mark.substr(0, columns));
    // Whole characters (with the marks that sit on them) while they fit; a
    // wide character that would straddle the edge gives way to a blank.
    std::string out;
    size_t taken = 0;
    const size_t room = columns - mark.size();
    for (size_t i = 0; i < safe.size();) {
        const size_t len = Utf8SequenceLength(safe, i);
        const size_t step = len ? len : 1;
        const size_t width = len ? CharacterColumns(DecodeAt(safe, i, len)) : 1;
        // A combining mark has width 0, so it is still taken when the room is exactly used up.
        if (taken + width > room)
            break;
        out.append(safe.substr(i, step));
        taken += width;
        i += step;
    }
    return out + std::string(room - taken, ' ') + std::string(mark);
}

std::string FormatRate(double bytesPerSecond)
{
    char buf[32];
    if (bytesPerSecond >= 1e6)
        std::snprintf(buf, sizeof buf, "%.1f MB/s", bytesPerSecond / 1e6);
    else if (bytesPerSecond >= 1e3)
        std::snprintf(buf, sizeof buf, "%.1f kB/s", bytesPerSecond / 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.0f B/s", bytesPerSecond);
    return buf;
}

std::string FormatDuration(double seconds)
{
    // Rounded before it is split, so 59.6 seconds shows as 1:00 and not 0:60.
    const long s = static_cast<long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%ld:%02ld", s / 60, s % 60);
    return buf;
}

std::string TrimRight(std::string text)
{
    // For an empty or all-blank text the search gives npos; adding 1 wraps to 0 and everything is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The glyphs are views into `safe`, so its buffer must outlive them.
std::vector<Glyph> Glyphs(std::string_view safe)
{
    std::vector<Glyph> glyphs;
    for (size_t i = 0; i < safe.size();) {
        const size_t len = Utf8SequenceLength(safe, i);
        const size_t step = len ? len : 1;
        const size_t width = len ? CharacterColumns(DecodeAt(safe, i, len)) : 1;
        // A mark with nothing before it becomes a glyph of its own with 0 columns.
        if (width == 0 && !glyphs.empty()) {
            const Glyph& last = glyphs.back();
            // The view can simply grow by `step`, as the mark's bytes directly follow the last
            // glyph's.
            glyphs.back().bytes = safe.substr(static_cast<size_t>(last.bytes.data() - safe.data()), last.bytes.size() + step);
        } else {
            glyphs.push_back({safe.substr(i, step), width});
        }
        i += step;
    }
    return glyphs;
}

std::vector<std::string> WrapColumns(std::string_view safe, size_t columns)
{
    columns = std::max<size_t>(columns, 1);
    std::vector<std::string> lines;
    std::string line, word;
    size_t lineColumns = 0, wordColumns = 0;
    // Moves the pending word to the line, starting a new line if the word and its joining blank do
    // not fit. An empty word does nothing, so runs of blanks shrink to one and leading blanks
    // vanish.
    const auto endWord = [&] {
        if (word.empty())
            return;
        if (lineColumns > 0 && lineColumns + 1 + wordColumns > columns) {
            lines.push_back(line);
            line.clear();
            lineColumns = 0;
        }
        if (lineColumns > 0) {
            line += ' ';
            ++lineColumns;
        }
        line += word;
        lineColumns += wordColumns;
        word.clear();
        wordColumns = 0;
    };
    for (const Glyph& g : Glyphs(safe)) {
        if (g.bytes == " ") {
            endWord();
            continue;
        }
        // A word as long as a whole line is broken where the line ends.
        if (wordColumns + g.columns > columns) {
            // With 4 columns, "abcdef" reaches this at "e": "abcd" is pushed as a line and "ef"
            // goes on as a new word.
            endWord();
            if (!line.empty())
                lines.push_back(line);
            line.clear();
            lineColumns = 0;
        }
        word += g.bytes;
        wordColumns += g.columns;
    }
    // The last word has no blank after it to end it.
    endWord();
    if (!line.empty() || lines.empty())
        lines.push_back(line);
    return lines;
}

/*
 * Turns fault descriptions such as record:2:last=garbage:0x15*3 into Fault values and back into
 * text. ParseFault cuts the text at the first equals sign, then ParsePoint and ParseAction each
 * fill their part of one Fault. The first problem stops the parse and leaves its message in the
 * caller's error string, if there is one. FormatFault writes the same grammar with defaults
 * spelled out.
 */
#include "sim/Simulator.h"

#include <charconv>
#include <cstdio>

namespace sim {

namespace {

// Empty pieces are kept: "a::b" gives three parts and an empty text gives one, so parts[0] exists
// for every input. The parts are views and must not outlive the text.
std::vector<std::string_view> Split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos
                                                                         : at - start));
        if (at == std::string_view::npos)
            return parts;
        start = at + 1;
    }
}

// Accepts decimal or 0x hex, and only if the whole text is a number. "0x1F" gives 31; "12a", a
// sign, an empty text and a value too large for unsigned are refused.
std::optional<unsigned> Number(std::string_view text)
{
    int base = 10;
    // A bare "0x" has size 2 and stays decimal; parsing then stops at the x and the whole-text
    // check refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<uint8_t> Byte(std::string_view text)
{
    const auto value = Number(text);
    if (!value || *value > 0xFF)
        return std::nullopt;
    return static_cast<uint8_t>(*value);
}

// A block or probe number, or "*".
std::optional<int> Place(std::string_view text)
{
    if (text == "*")
        return kEvery;
    const auto value = Number(text);
    // The cap keeps the cast to int exact.
    if (!value || *value > 1000000)
        return std::nullopt;
    return static_cast<int>(*value);
}

// Returns false in every case, so a parser can store its message and return in one statement.
bool Fail(std::string* error, std::string text)
{
    if (error)
        *error = std::move(text);
    return false;
}

// The part count belongs to each match, so a known word with the wrong number of parts, such as
// "start:1", ends in the unknown point message. Fields that a point does not use keep their
// defaults.
bool ParsePoint(std::string_view text, Fault& f, std::string* error)
{
    const auto parts = Split(text, ':');
    const std::string_view kind = parts[0];
    if (kind == "sync" && parts.size() <= 2) {
        f.point = FaultPoint::Sync;
        // Plain sync means the first probe that the device does not ignore.
        f.index = 0;
        if (parts.size() == 2) {
            const auto place = Place(parts[1]);
            if (!place)
                return Fail(error, "bad probe number \"" + std::string(parts[1]) + "\"");
            f.index = *place;
        }
        return true;
    }
    if (kind == "start" && parts.size() == 1) {
        f.point = FaultPoint::Start;
        return true;
    }
    if (kind == "id" && parts.size() == 2) {
        f.point = FaultPoint::IdFrame;
        const auto place = Place(parts[1]);
        if (!place)
            return Fail(error, "bad block number \"" + std::string(parts[1]) + "\"");
        f.block = *place;
        return true;
    }
    if (kind == "record" && parts.size() == 3) {
        f.point = FaultPoint::Record;
        const auto block = Place(parts[1]);
        if (!block)
            return Fail(error, "bad block number \"" + std::string(parts[1]) + "\"");
        f.block = *block;
        // Takes effect only where the device has a size for the block, as otherwise it cannot tell
        // which record ends it.
        if (parts[2] == "last") {
            f.index = kLastRecord;
        } else {
            const auto index = Place(parts[2]);
            if (!index)
                return Fail(error, "bad record number \"" + std::string(parts[2]) + "\"");
            f.index = *index;
        }
        return true;
    }
    return Fail(error, "unknown point \"" + std::string(text) +
                           "\" (sync[:N|:*], start, id:K, record:K:R)");
}

bool ParseAction(std::string_view text, Fault& f, std::string* error)
{
    // An optional "*N" repeat count at the end (not for bytes:).
    std::optional<unsigned> count;
    // garbage:0x15*3 is cut into count 3 and garbage:0x15. With bytes: a star stays in the list,
    // where Byte refuses it.
    const size_t star = text.rfind('*');
    if (star != std::string_view::npos && !text.starts_with("bytes:")) {
        count = Number(text.substr(star + 1));
        if (!count || *count == 0 || *count > 100000)
            return Fail(error, "bad count \"" + std::string(text.substr(star + 1)) + "\"");
        text = text.substr(0, star);
    }
    const auto parts = Split(text, ':');
    const std::string_view name = parts[0];
    // The optional stays empty when no star was given. The branches below need that: cancel and
    // hangup take no repeat, and silent uses it to choose between never answering and answering
    // late.
    f.count = count.value_or(1);
    if (name == "wait" && parts.size() == 1) {
        f.action = FaultAction::Wait;
    } else if (name == "cancel" && parts.size() == 1 && !count) {
        f.action = FaultAction::Cancel;
    } else if (name == "hangup" && parts.size() == 1 && !count) {
        f.action = FaultAction::HangUp;
    } else if (name == "silent" && parts.size() == 1) {
        f.action = FaultAction::Silent;
        f.neverAnswers = !count;
    } else if (name == "garbage" && parts.size() <= 2) {
        f.action = FaultAction::Garbage;
        if (parts.size() == 2) {
            const auto byte = Byte(parts[1]);
            if (!byte)
                return Fail(error, "bad byte \"" + std::string(parts[1]) + "\"");
            f.byte = *byte;
        }
    } else if (name == "bytes" && parts.size() == 2) {
        f.action = FaultAction::Bytes;
        // "bytes:" with nothing after it yields one empty item and fails as a bad byte, so a
        // parsed list has at least one entry.
        for (std::string_view item : Split(parts[1], ',')) {
            const auto byte = Byte(item);
            if (!byte)
                return Fail(error, "bad byte \"" + std::string(item) + "\"");
            f.bytes.push_back(*byte);
        }
    } else {
        return Fail(error, "unknown action \"" + std::string(text) +
                               "\" (wait[*N], cancel, garbage[:BYTE][*N], silent[*N], hangup, "
                               "bytes:B,B...)");
    }
    return true;
}

std::string PlaceText(int place)
{
    if (place == kEvery)
        return "*";
    if (place == kLastRecord)
        return "last";
    return std::to_string(place);
}

std::string HexByte(uint8_t b)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", b);
    return text;
}

} // namespace

std::optional<Fault> ParseFault(std::string_view text, std::string* error)
{
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
        Fail(error, "expected POINT=ACTION, got \"" + std::string(text) + "\"");
        return std::nullopt;
    }
    Fault f;
    if (!ParsePoint(text.substr(0, eq), f, error) || !ParseAction(text.substr(eq + 1), f, error))
        return std::nullopt;
    return f;
}

// Text made from a parsed fault can be parsed again, though it may be longer than what was typed:
// sync comes back as sync:0.
std::string FormatFault(const Fault& f)
{
    std::string out;
    switch (f.point) {
    case FaultPoint::Sync: out = "sync:" + PlaceText(f.index); break;
    case FaultPoint::Start: out = "start"; break;
    case FaultPoint::IdFrame: out = "id:" + PlaceText(f.block); break;
    case FaultPoint::Record: out = "record:" + PlaceText(f.block) + ":" + PlaceText(f.index); break;
    }
    out += '=';
    const std::string times = f.count == 1 ? "" : "*" + std::to_string(f.count);
    switch (f.action) {
    case FaultAction::Wait: out += "wait" + times; break;
    case FaultAction::Cancel: out += "cancel"; break;
    case FaultAction::Garbage: out += "garbage:" + HexByte(f.byte) + times; break;
    // silent*1 keeps its count, because plain silent would read back as never answering.
    case FaultAction::Silent: out += f.neverAnswers ? "silent" : "silent*" + std::to_string(f.count); break;
    case FaultAction::HangUp: out += "hangup"; break;
    case FaultAction::Bytes:
        out += "bytes:";
        for (size_t i = 0; i < f.bytes.size(); ++i)
            out += (i ? "," : "") + HexByte(f.bytes[i]);
        break;
    }
    return out;
}

} // namespace sim

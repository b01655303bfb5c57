#include "cli/Args.h"
#include "cli/Commands.h"
#include "app/Files.h"
#include "updatefile/UpdateFile.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace {

constexpr std::array kPackOptions{
    OptionDef{"output", 'o', true},
    OptionDef{"record-size", 'r', true},
    OptionDef{"help", 'h', false},
};

constexpr size_t kDefaultRecordSize = 256;
constexpr size_t kMaxRecordSize = 65535;
constexpr size_t kRecordLengthBytes = 2;
// The loader reads a name with the rest of its target line, at most 79
// bytes: the blank before it, the name, and the LF.
constexpr size_t kMaxNameBytes = LINE_BUFFER_SIZE - 1 - 2;
constexpr size_t kBytesPerLine = 32;

struct Target {
    int id = 0;
    std::string name;
    std::string imagePath;
    std::string image;
};

std::optional<int> ParseId(const std::string& text)
{
    int base = 10;
    std::string_view digits = text;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
    }
    int value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

std::optional<size_t> ParseRecordSize(const std::string& text)
{
    size_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1 || value > kMaxRecordSize)
        return std::nullopt;
    return value;
}

// ID:NAME:IMAGE; the name runs to the last colon, so it may hold colons.
std::optional<Target> ParseTarget(const std::string& text, std::string& error)
{
    const size_t first = text.find(':');
    const size_t last = text.rfind(':');
    if (first == std::string::npos || first == last) {
        error = "'" + text + "' is not ID:NAME:IMAGE";
        return std::nullopt;
    }
    Target t;
    const auto id = ParseId(text.substr(0, first));
    if (!id || *id < 1 || *id > 255) {
        error = "'" + text.substr(0, first) + "' is not a target id: give 1 to 255, in decimal or as 0x01 to 0xFF";
        return std::nullopt;
    }
    t.id = *id;
    t.name = text.substr(first + 1, last - first - 1);
    t.imagePath = text.substr(last + 1);
    for (unsigned char c : t.name) {
        if (c < 0x20 || c == 0x7F) {
            error = "the name of target " + std::to_string(t.id) + " holds a control character (a line break?); names are one line of printable text";
            return std::nullopt;
        }
    }
    if (t.name.size() > kMaxNameBytes) {
        error = "the name of target " + std::to_string(t.id) + " has " + std::to_string(t.name.size())
                + " bytes; the loader reads at most " + std::to_string(kMaxNameBytes);
        return std::nullopt;
    }
    if (t.imagePath.empty()) {
        error = "'" + text + "' names no image file after the last colon";
        return std::nullopt;
    }
    return t;
}

uint64_t BlockSize(uint64_t imageSize, size_t recordSize)
{
    const uint64_t records = (imageSize + recordSize - 1) / recordSize;
    return imageSize + records * kRecordLengthBytes;
}

// The most image bytes whose block still fits the loader's buffer: whole
// records first, then what is left after one more record's length bytes.
size_t MaxImageSize(size_t recordSize)
{
    const size_t fullRecords = DATA_BUFFER_SIZE / (recordSize + kRecordLengthBytes);
    const size_t left = DATA_BUFFER_SIZE - fullRecords * (recordSize + kRecordLengthBytes);
    return fullRecords * recordSize + (left > kRecordLengthBytes ? left - kRecordLengthBytes : 0);
}

void AppendHex(std::string& out, unsigned value, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, value);
    out += buf;
}

std::string Render(const std::vector<Target>& targets, size_t recordSize)
{
    std::string out(kFormatTag);
    out += kFormatVersion;
    out += "\n";
    AppendHex(out, static_cast<unsigned>(targets.size()), 2);
    out += "\n";
    for (const auto& t : targets) {
        AppendHex(out, static_cast<unsigned>(t.id), 2);
        out += " " + t.name + "\n";
    }
    for (const auto& t : targets) {
        AppendHex(out, static_cast<unsigned>(t.id), 2);
        out += "\n";
        AppendHex(out, static_cast<unsigned>(BlockSize(t.image.size(), recordSize)), 8);
        out += "\n";
        // Records as the transfer walks them: two length bytes, then the data.
        std::string block;
        for (size_t pos = 0; pos < t.image.size(); pos += recordSize) {
            const size_t len = std::min(recordSize, t.image.size() - pos);
            block += static_cast<char>(len >> 8);
            block += static_cast<char>(len & 0xFF);
            block.append(t.image, pos, len);
        }
        for (size_t i = 0; i < block.size(); ++i) {
            AppendHex(out, static_cast<unsigned char>(block[i]), 2);
            out += (i + 1) % kBytesPerLine == 0 || i + 1 == block.size() ? "\n" : " ";
        }
    }
    out += "00\n";
    return out;
}

} // namespace

int RunPack(const std::vector<std::string>& args)
{
    ParsedArgs opts;
    if (auto error = ParseArgs(args, kPackOptions, opts))
        return UsageError("pack", *error);
    if (opts.Has("help")) {
        PrintHelp(kPackHelp);
        return kExitOk;
    }
    const auto out = opts.Get("output");
    if (!out || out->empty())
        return UsageError("pack", "no output file given: add -o OUT");
    size_t recordSize = kDefaultRecordSize;
    if (auto r = opts.Get("record-size")) {
        const auto parsed = ParseRecordSize(*r);
        if (!parsed)
            return UsageError("pack", "--record-size needs a number from 1 to 65535, not '" + *r + "'");
        recordSize = *parsed;
    }
    if (opts.positionals.empty())
        return UsageError("pack", "no target given: add one ID:NAME:IMAGE per target");
    if (opts.positionals.size() > MAX_TARGETS)
        return UsageError("pack", std::to_string(opts.positionals.size()) + " targets given; an update file holds at most "
                                      + std::to_string(MAX_TARGETS));

    std::vector<Target> targets;
    for (const auto& text : opts.positionals) {
        std::string error;
        auto t = ParseTarget(text, error);
        if (!t)
            return UsageError("pack", error);
        targets.push_back(std::move(*t));
    }

    const auto fail = [](const std::string& text) {
        std::fprintf(stderr, "updater-cli pack: %s\n", text.c_str());
        return kExitFailure;
    };
    for (auto& t : targets) {
        // Read no further than a block holds, so an endless or huge file ends here too.
        FileRead image = ReadRegularFile(t.imagePath, MaxImageSize(recordSize));
        if (!image.error.empty())
            return fail("cannot read the image '" + t.imagePath + "': " + image.error);
        if (image.size == 0)
            return fail("the image '" + t.imagePath + "' is empty; a data block needs at least one byte");
        const uint64_t block = BlockSize(image.size, recordSize);
        if (block > DATA_BUFFER_SIZE)
            return fail("the image '" + t.imagePath + "' (" + std::to_string(image.size) + " bytes) makes a data block of "
                        + std::to_string(block) + " bytes with records of " + std::to_string(recordSize)
                        + " data bytes; a block holds at most " + std::to_string(DATA_BUFFER_SIZE)
                        + " bytes: split the image over two targets or use larger records");
        t.image = std::move(image.content);
    }

    std::string error;
    if (!WriteFileAtomically(*out, Render(targets, recordSize), LinkAtPath::WriteThrough, error))
        return fail(error);
    return kExitOk;
}

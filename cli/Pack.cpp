/*
 * Turns ID:NAME:IMAGE arguments into one update file. RunPack first settles the options and parses
 * each target's text, then loads and measures the images one after another, and last renders and
 * writes the output, so a mistake found before that leaves an existing output file as it was. Bad
 * arguments end in UsageError; an image that cannot be used or a failed write ends in fail and
 * kExitFailure.
 */
#include "app/Files.h"
#include "cli/Args.h"
#include "cli/Commands.h"
#include "updatefile/UpdateFileWriter.h"

#include <array>
#include <charconv>
#include <cstdio>

namespace {

constexpr std::array kPackOptions{
    OptionDef{"output", 'o', true},
    OptionDef{"record-size", 'r', true},
    OptionDef{"help", 'h', false},
};

struct Target {
    UpdateFileTarget target;
    std::string imagePath;
};

// The whole text has to be a number: "12a" and "" give nothing. A leading 0 does not mean octal,
// so "010" is 10, and a bare "0x" fails because its x is left over. The range is not checked here:
// "-5" comes back as -5 and ParseTarget turns it down.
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

// Decimal only: "0x10" stops at the x and is refused. For an unsigned type from_chars takes no
// minus sign, so "-1" fails instead of wrapping round to a huge size.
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
    // Equal positions mean a single colon. With two or more, "3:Main: v2:app.bin" gives id 3, name
    // "Main: v2" and image "app.bin"; an image path therefore cannot hold a colon itself.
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
    t.target.id = *id;
    t.target.name = text.substr(first + 1, last - first - 1);
    t.imagePath = text.substr(last + 1);
    // Unsigned, because where char is signed the bytes of UTF-8 letters are negative and would
    // count as below 0x20.
    for (unsigned char c : t.target.name) {
        if (c < 0x20 || c == 0x7F) {
            error = "the name of target " + std::to_string(t.target.id) + " holds a control character (a line break?); names are one line of printable text";
            return std::nullopt;
        }
    }
    if (t.target.name.size() > kMaxTargetNameBytes) {
        error = "the name of target " + std::to_string(t.target.id) + " has " + std::to_string(t.target.name.size())
                + " bytes; the loader reads at most " + std::to_string(kMaxTargetNameBytes);
        return std::nullopt;
    }
    if (t.imagePath.empty()) {
        error = "'" + text + "' names no image file after the last colon";
        return std::nullopt;
    }
    return t;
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
    // Settled before the images are read: both the read limit and the block size depend on it.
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
        t.target.image = std::move(image.content);
    }

    std::vector<UpdateFileTarget> blocks;
    for (auto& t : targets)
        blocks.push_back(std::move(t.target));
    std::string error;
    // The arguments are evaluated first, so the whole file exists in memory before the output path
    // is touched.
    if (!WriteFileAtomically(*out, RenderUpdateFile(blocks, recordSize), LinkAtPath::WriteThrough, error))
        return fail(error);
    return kExitOk;
}

/*
 * Reads the data blocks out of an update file: it checks the identification line, steps over the
 * target list, then collects blocks until a zero id ends them. An unreadable field fails the whole
 * read, so the caller gets a complete list or none.
 */
#include "sim/Simulator.h"

#include "updatefile/UpdateFile.h"

namespace sim {

std::optional<std::vector<FileBlock>> ReadFileBlocks(const std::string& path, std::string* error)
{
    auto fail = [&](const std::string& why) -> std::optional<std::vector<FileBlock>> {
        if (error)
            *error = path + ": " + why;
        return std::nullopt;
    };
    auto stream = UpdateFileStream::OpenFile(path);
    if (!stream)
        return fail("cannot open");
    std::string line;
    if (!stream->ReadLine(line) || !TestIdentificationLine(line).Passes())
        return fail("not an update file (identification line)");
    const auto count = stream->ReadHexField(2);
    if (!count || *count < 0)
        return fail("target count unreadable");
    // Target lines are read only to get past them to the first block.
    for (int32_t i = 0; i < *count; ++i) {
        if (!stream->ReadHexField(2) || !stream->ReadLine(line))
            return fail("target line " + std::to_string(i + 1) + " unreadable");
    }
    std::vector<FileBlock> blocks;
    for (;;) {
        const auto id = stream->ReadHexField(2);
        if (!id)
            return fail("block id unreadable");
        // Id 0 is the normal way out; if it comes first, the result is an empty list and not a
        // failure.
        if (*id == 0)
            return blocks;
        const auto length = stream->ReadHexField(8);
        // Checked before the reserve, so a negative or oversized length never becomes an
        // allocation.
        if (!length || *length <= 0 || static_cast<size_t>(*length) > DATA_BUFFER_SIZE)
            return fail("block length unreadable or out of range");
        FileBlock block;
        block.id = static_cast<uint8_t>(*id);
        block.data.reserve(static_cast<size_t>(*length));
        for (int32_t i = 0; i < *length; ++i) {
            const auto byte = stream->ReadHexField(2);
            if (!byte)
                return fail("data byte unreadable");
            block.data.push_back(static_cast<uint8_t>(*byte));
        }
        blocks.push_back(std::move(block));
    }
}

} // namespace sim

/*
 * Walks the written frames once with the index i, in step with the blocks of the section, and
 * stops at the first frame that does not fit. The result describes that mismatch, or is empty.
 * Writes may break off early without complaint, but not straight after CMD_SELECT, which needs its
 * id frame.
 */
#include "WireCheck.h"

#include "FuzzSupport.h"
#include "transfer/Protocol.h"

#include <set>

namespace {

using Frame = std::vector<uint8_t>;

// Records from SplitRecords hold at least their two length bytes, so none passes for a one-byte
// command.
bool Is(const Frame& w, uint8_t command)
{
    return w.size() == 1 && w[0] == command;
}

std::string At(size_t i, const Frame& w, const std::string& what)
{
    return "write " + std::to_string(i) + " [" + Hex(w) + "]: " + what;
}

} // namespace

std::string CheckWrites(const std::vector<Frame>& writes, const oracle::DataSection& section)
{
    size_t i = 0;
    const size_t end = writes.size();
    while (i < end && Is(writes[i], CMD_SYNC))
        ++i;
    if (i == end)
        return {};
    if (!Is(writes[i], CMD_START))
        return At(i, writes[i], "expected CMD_START after the probes");
    ++i;

    for (size_t k = 0;; ++k) {
        if (i == end)
            return {};
        if (Is(writes[i], CMD_FINISH)) {
            if (!section.endMarker)
                return At(i, writes[i], "CMD_FINISH for a data section without a well-formed end");
            if (k != section.blocks.size())
                return At(i, writes[i], "CMD_FINISH after " + std::to_string(k) + " of " +
                                            std::to_string(section.blocks.size()) + " blocks");
            if (i + 1 != end)
                return At(i + 1, writes[i + 1], "a write after CMD_FINISH");
            return {};
        }
        // The faulty block takes the place right after the well-formed ones.
        const bool faulty = k == section.blocks.size() && section.faultyBlockId;
        if (k >= section.blocks.size() && !faulty)
            return At(i, writes[i], "a block beyond the well-formed ones");
        if (!Is(writes[i], CMD_SELECT))
            return At(i, writes[i], "expected CMD_SELECT for block " + std::to_string(k));
        ++i;

        const uint8_t id = static_cast<uint8_t>(faulty ? *section.faultyBlockId : section.blocks[k].id);
        const Frame frame{id, IdFrameCheck(id)};
        if (i == end || writes[i] != frame)
            return i == end ? "CMD_SELECT without its id frame" : At(i, writes[i], "expected the id frame " + Hex(frame));
        // Skipping repeats cannot swallow a record: the ids ReadDataSection stores have a nonzero
        // low byte, while a two-byte record is 00 00.
        while (i < end && writes[i] == frame)
            ++i;
        if (faulty)
            return i == end ? std::string() : At(i, writes[i], "a write for a malformed block");

        // Indices of the record last written, as far as the writes tell
        // (equal neighbouring records leave more than one reading).
        const auto& records = section.blocks[k].records;
        constexpr size_t kNone = SIZE_MAX;
        std::set<size_t> last{kNone};
        while (i < end && !Is(writes[i], CMD_SELECT) && !Is(writes[i], CMD_FINISH)) {
            std::set<size_t> next;
            // Each candidate may stay (a resend) or move on by one. For records A, A, B and writes
            // A, A, B the set goes {0}, {0, 1}, {2}; keeping only the resend reading after the
            // second A would wrongly refuse B.
            for (size_t s : last) {
                const size_t resend = s, following = s == kNone ? 0 : s + 1;
                if (s != kNone && records[resend] == writes[i])
                    next.insert(resend);
                if (following < records.size() && records[following] == writes[i])
                    next.insert(following);
            }
            if (next.empty())
                return At(i, writes[i], "not the next record of block " + std::to_string(k) + " nor a resend");
            last = std::move(next);
            ++i;
        }
    }
}

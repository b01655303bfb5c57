// The device's replies: the input is what a device answers, byte by byte, to
// the transfer of one of a few fixed update files.
//
// Input: the first byte picks the file; every later byte is the answer to one
// one-byte read, kNoByte standing for a read in which nothing came. A first
// byte of kOwnFile is followed by a count byte n, n replies and then the
// update file itself, so odd files meet odd devices too. Once the
// input is used up every read comes back empty and the next pump presses
// "Cancel Update", so even the unbounded sync phase ends.
//
// Checks: the transfer does exactly what a small model of the protocol's
// rules predicts for the same replies (frames written, replies read, rows,
// counters, ending); it ends, with at most NO_REPLY_LIMIT reads after the
// input ran out; every frame written is a command, an id frame or a record of
// the file in the order the file holds them (WireCheck); CMD_FINISH only after
// the last block, and then with the success message; the final status is one
// of the known texts and the message box shows it (none for a user break);
// the rows show percentages or "cancelled"; port and file are closed.

#include "FuzzSupport.h"
#include "UpdateFileOracle.h"
#include "WireCheck.h"

#include "app/UpdaterDlg.h"
#include "transfer/Protocol.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr uint8_t kNoByte = 0x00;
constexpr uint8_t kOwnFile = 0xFF;

// The files, small enough that most inputs reach their last block.
constexpr std::array<std::string_view, 4> kFiles = {
    // the worked example
    "Firmwareupdate-Fileformat-V1.00\n02\n01 Controller firmware\n02 Display firmware\n"
    "01\n0000000A\n00 08 10 20 30 40 50 60 70 80\n02\n00000007\n00 01 AA 00 02 BB CC\n00\n",
    // three targets: an empty record, equal neighbouring records, a one-record block
    "Firmwareupdate-Fileformat-V1.00\r\n03\r\n05 Boot\r\n06 Main\r\n07 Radio\r\n"
    "05 00000006 0000 0001A4 0000\r\n06 00000008 0001A2 0001A2 0000\r\n"
    "FF 00000004 00 02 A0 A3\r\n00\r\n",
    // the second block's records run past its end
    "Firmwareupdate-Fileformat-V1.00\n03\n01 One\n02 Two\n03 Three\n"
    "01 00000003 00 01 11\n02 00000004 00 05 33 44\n03 00000002 00 00\n00\n",
    // no end marker after the last block
    "Firmwareupdate-Fileformat-V1.00\n02\n0A First\n0B Second\n"
    "0A 00000005 00 03 01 02 03\n0B 00000002 00 00\n",
};

// Answers one-byte reads from the input and keeps every frame written.
class ReplyScript final : public ISerialPort {
public:
    ReplyScript(const uint8_t* replies, size_t count) : m_replies(replies), m_count(count) {}

    bool Open(const std::string&, uint32_t, uint32_t) override
    {
        Step();
        ++opens;
        if (m_open)
            return false;
        m_open = true;
        return true;
    }
    bool SetTimeout(uint32_t) override
    {
        Step();
        return m_open;
    }
    bool Read(uint8_t* buffer, uint32_t n) override
    {
        Step();
        FUZZ_CHECK(n == 1, "a read of " + std::to_string(n) + " bytes");
        if (!m_open)
            return false;
        if (Exhausted()) {
            ++readsAfterEnd;
            return false;
        }
        const uint8_t b = m_replies[m_next++];
        if (b == kNoByte)
            return false;
        buffer[0] = b;
        return true;
    }
    bool Write(const uint8_t* bytes, uint32_t n) override
    {
        Step();
        FUZZ_CHECK(m_open, "a write to a closed port");
        writes.emplace_back(bytes, bytes + n);
        return true;
    }
    bool Close() override
    {
        m_open = false;
        return true;
    }
    bool IsOpen() const override { return m_open; }
    std::string LastError() const override { return {}; }

    bool Exhausted() const { return m_next >= m_count; }
    size_t Consumed() const { return m_next; }

    std::vector<std::vector<uint8_t>> writes;
    int opens = 0;
    long readsAfterEnd = 0;

private:
    void Step()
    {
        // Each reply byte allows a handful of calls; far more means a loop
        // that no longer consumes replies.
        FUZZ_CHECK(++m_calls <= 8 * static_cast<long>(m_count) + 200, "the transfer does not end");
    }

    const uint8_t* m_replies;
    size_t m_count;
    size_t m_next = 0;
    long m_calls = 0;
    bool m_open = false;
};

struct FixedFile {
    std::string path;
    oracle::Header header;
    oracle::DataSection section;
};

const FixedFile& File(size_t index)
{
    static const std::vector<FixedFile> files = [] {
        std::vector<FixedFile> out;
        for (size_t i = 0; i < kFiles.size(); ++i) {
            FixedFile f;
            f.path = ScratchDir() + "replies" + std::to_string(i) + ".upd";
            WriteWholeFile(f.path, reinterpret_cast<const uint8_t*>(kFiles[i].data()), kFiles[i].size());
            f.header = oracle::ReadHeader(kFiles[i], f.path);
            FUZZ_CHECK(f.header.accepted && f.header.messages.empty(), "fixed file " + std::to_string(i));
            f.section = oracle::ReadDataSection(kFiles[i], f.header.dataStart, f.header.targets);
            out.push_back(std::move(f));
        }
        return out;
    }();
    return files[index];
}

// What the transfer must do with the same replies, written from the protocol's
// rules: the frames written, the rows, the counters and the ending. The pump
// presses "Cancel Update" once the replies have run out, so every
// CheckUserBreak after that point ends the transfer.
struct Prediction {
    std::vector<std::vector<uint8_t>> writes;
    std::vector<SilentFrontEnd::Row> rows;
    std::string status;
    int updated = 0;
    unsigned noReply = 0;
    int badReply = 0;
    size_t consumed = 0; // replies read
};

class Model {
public:
    Model(const FixedFile& file, const uint8_t* replies, size_t count)
        : m_file(file), m_replies(replies), m_count(count)
    {
        p.rows.resize(file.header.targets);
    }

    Prediction Run()
    {
        Transfer();
        p.consumed = m_next;
        return p;
    }

private:
    std::optional<uint8_t> Read()
    {
        if (m_next >= m_count)
            return std::nullopt;
        const uint8_t b = m_replies[m_next++];
        if (b == kNoByte)
            return std::nullopt;
        return b;
    }
    bool Break() const { return m_next >= m_count; }
    void Write(std::vector<uint8_t> frame) { p.writes.push_back(std::move(frame)); }
    void End(const std::string& text) { p.status = text; }
    void UserBreak()
    {
        p.status = "Update Cancelled - User Break";
    }

    int Reply()
    {
        const auto b = Read();
        if (!b) {
            if (++p.noReply >= NO_REPLY_LIMIT) {
                m_reason = "Failed: Target is not responding";
                return RESULT_FAIL;
            }
            return REPLY_WAIT;
        }
        p.noReply = 0;
        if (*b == REPLY_ACK || *b == REPLY_CANCELLED) {
            p.badReply = 0;
            return *b;
        }
        if (*b == REPLY_WAIT)
            return REPLY_WAIT;
        if (++p.badReply < BAD_REPLY_LIMIT)
            return RESULT_RESEND;
        m_reason = "CRC error. File damaged.";
        return RESULT_FAIL;
    }

    void Transfer()
    {
        // The drain gives up after DRAIN_LIMIT bytes of a line that never goes quiet.
        for (unsigned drained = 0; drained < DRAIN_LIMIT && Read(); ++drained) {
        }
        int run = 0;
        do {
            Write({CMD_SYNC});
            if (const auto b = Read())
                run = *b == REPLY_ACK ? run + 1 : 0;
            if (Break())
                return UserBreak();
        } while (run < SYNC_ACK_COUNT);

        Write({CMD_START});
        auto b = Read();
        for (;;) {
            if (!b)
                return End("Failed: Target is not responding.");
            if (Break())
                return UserBreak();
            if (*b == REPLY_READY)
                break;
            b = Read();
        }

        p.noReply = 0;
        const oracle::DataSection& section = m_file.section;
        const std::string badFormat = "Update Cancelled - wrong fileformat in " + m_file.path + ".";
        const size_t selected = section.blocks.size() + (section.faultyBlockId ? 1 : 0);
        for (size_t k = 0; k < selected; ++k) {
            const bool faulty = k == section.blocks.size();
            const uint8_t id = static_cast<uint8_t>(faulty ? *section.faultyBlockId : section.blocks[k].id);
            Write({CMD_SELECT});
            int r = 0;
            do {
                Write({id, IdFrameCheck(id)});
                if (Break())
                    return UserBreak();
                r = Reply();
            } while (r == RESULT_RESEND);
            if (r == RESULT_FAIL)
                return End(m_reason);

            // One pump after every data byte read.
            const size_t bytesRead = faulty ? section.dataBytesBeforeFault : section.blocks[k].data.size();
            if (bytesRead > 0 && Break())
                return UserBreak();
            if (faulty)
                return End(badFormat);

            const auto& data = section.blocks[k].data;
            size_t acked = 0, pos = 0;
            bool cancelled = false;
            while (pos < data.size()) {
                if (Break())
                    return UserBreak();
                if (r == REPLY_CANCELLED) {
                    p.rows[k].text = "cancelled";
                    cancelled = true;
                    break;
                }
                const size_t size = data[pos] * 256u + data[pos + 1] + 2u;
                const int percent = static_cast<int>(acked * 100 / data.size());
                p.rows[k].progress = percent;
                p.rows[k].text = std::to_string(percent) + "%";
                Write(std::vector<uint8_t>(data.begin() + static_cast<std::ptrdiff_t>(pos),
                                           data.begin() + static_cast<std::ptrdiff_t>(pos + size)));
                r = Reply();
                while (r == REPLY_WAIT) {
                    if (Break())
                        return UserBreak();
                    r = Reply();
                }
                if (r == RESULT_FAIL)
                    return End(m_reason);
                if (r == REPLY_ACK)
                    acked += size;
                if (r != RESULT_RESEND)
                    pos += size;
            }
            if (!cancelled) {
                p.rows[k].progress = 100; // a finished row's bar is full
                p.rows[k].text = "100%";
                ++p.updated;
            }
        }
        if (!section.endMarker)
            return End(badFormat);
        Write({CMD_FINISH});
        End(std::to_string(p.updated) + " of " + std::to_string(m_file.header.targets) +
            " Targets updated successfully.");
    }

    const FixedFile& m_file;
    const uint8_t* m_replies;
    size_t m_count;
    size_t m_next = 0;
    std::string m_reason;
    Prediction p;
};

bool IsPercent(const std::string& text)
{
    if (text.size() < 2 || text.size() > 4 || text.back() != '%')
        return false;
    const std::string digits = text.substr(0, text.size() - 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0'))
        return false;
    return std::stoi(digits) <= 100;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t* replies = data + 1;
    size_t replyCount = size - 1;
    FixedFile own;
    if (data[0] == kOwnFile) {
        if (size < 2 || size - 2 < data[1])
            return 0;
        replies = data + 2;
        replyCount = data[1];
        const std::string_view content(reinterpret_cast<const char*>(replies + replyCount), size - 2 - replyCount);
        own.path = ScratchDir() + "replies-own.upd";
        WriteWholeFile(own.path, reinterpret_cast<const uint8_t*>(content.data()), content.size());
        own.header = oracle::ReadHeader(content, own.path);
        if (!own.header.accepted)
            return 0; // no transfer starts; fuzz_update_file covers the header
        own.section = oracle::ReadDataSection(content, own.header.dataStart, own.header.targets);
    }
    const FixedFile& file = data[0] == kOwnFile ? own : File(data[0] % kFiles.size());
    const std::string success = " of " + std::to_string(file.header.targets) + " Targets updated successfully.";
    const std::string userBreak = "Update Cancelled - User Break";

    const int freeFd = LowestFreeFd();
    {
        ReplyScript port(replies, replyCount);
        DialogRig& rig = Rig();
        rig.Reset(&port);
        SilentFrontEnd& ui = rig.ui;
        CUpdaterDlg& dlg = rig.dlg;
        ui.fieldFileName = file.path;
        ui.onPump = [&] {
            FUZZ_CHECK(dlg.m_bBusy, "events pumped outside a transfer");
            if (port.Exhausted())
                dlg.OnUpdate(); // "Cancel Update"
        };

        dlg.OnUpdate();

        FUZZ_CHECK(!dlg.m_bBusy && ui.idle, "still busy after the transfer");
        FUZZ_CHECK(!port.IsOpen() && port.opens == 1, "port left open, or opened more than once");
        FUZZ_CHECK(dlg.m_pFile == nullptr, "update file left open");
        FUZZ_CHECK(port.readsAfterEnd <= static_cast<long>(NO_REPLY_LIMIT),
                   std::to_string(port.readsAfterEnd) + " reads after the replies ran out");

        const std::string wire = CheckWrites(port.writes, file.section);
        FUZZ_CHECK(wire.empty(), wire);

        const std::string& status = dlg.m_strStatus;
        const bool finished = !port.writes.empty() && port.writes.back() == std::vector<uint8_t>{CMD_FINISH};
        const bool succeeded = status.size() > success.size() &&
                               status.compare(status.size() - success.size(), success.size(), success) == 0;
        if (succeeded) {
            const std::string count = status.substr(0, status.size() - success.size());
            FUZZ_CHECK(count.find_first_not_of("0123456789") == std::string::npos &&
                           std::stoul(count) <= file.section.blocks.size() &&
                           std::stoi(count) == dlg.m_nTargetsUpdated,
                       "status: " + status);
        }
        FUZZ_CHECK(succeeded == finished, "CMD_FINISH " + std::string(finished ? "sent" : "not sent") +
                                              " with the status: " + status);
        FUZZ_CHECK(succeeded || status == userBreak || status == "Failed: Target is not responding." ||
                       status == "Failed: Target is not responding" || status == "CRC error. File damaged." ||
                       status == "Update Cancelled - wrong fileformat in " + file.path + ".",
                   "unknown status: " + status);
        FUZZ_CHECK(ui.fieldStatus == status, "status line: " + ui.fieldStatus);
        // The header's own complaints (a target line that cannot be read)
        // come first; then the ending's box, none for a user break.
        std::vector<std::string> messages = file.header.messages;
        if (status != userBreak)
            messages.push_back(status);
        FUZZ_CHECK(ui.messages == messages, std::to_string(ui.messages.size()) + " message boxes, expected " +
                                                std::to_string(messages.size()));

        FUZZ_CHECK(ui.rows.size() == file.header.targets, "rows: " + std::to_string(ui.rows.size()));
        int complete = 0;
        for (const auto& row : ui.rows) {
            FUZZ_CHECK(IsPercent(row.text) || row.text == "cancelled", "row text: " + row.text);
            complete += row.text == "100%";
        }
        FUZZ_CHECK(complete == dlg.m_nTargetsUpdated, std::to_string(complete) + " rows at 100%, " +
                                                          std::to_string(dlg.m_nTargetsUpdated) + " targets updated");

        const Prediction want = Model(file, replies, replyCount).Run();
        FUZZ_CHECK(port.writes == want.writes, std::to_string(port.writes.size()) + " writes, expected " +
                                                   std::to_string(want.writes.size()));
        FUZZ_CHECK(status == want.status, "status: " + status + ", expected: " + want.status);
        FUZZ_CHECK(port.Consumed() == want.consumed, std::to_string(port.Consumed()) + " replies read, expected " +
                                                         std::to_string(want.consumed));
        FUZZ_CHECK(dlg.m_nTargetsUpdated == want.updated && dlg.m_nNoReplyCount == want.noReply &&
                       dlg.m_nBadReplyCount == want.badReply,
                   "counters: updated " + std::to_string(dlg.m_nTargetsUpdated) + ", no reply " +
                       std::to_string(dlg.m_nNoReplyCount) + ", bad reply " + std::to_string(dlg.m_nBadReplyCount));
        for (size_t k = 0; k < ui.rows.size(); ++k)
            FUZZ_CHECK(ui.rows[k].text == want.rows[k].text && ui.rows[k].progress == want.rows[k].progress,
                       "row " + std::to_string(k) + ": " + ui.rows[k].text + " at " +
                           std::to_string(ui.rows[k].progress) + ", expected " + want.rows[k].text + " at " +
                           std::to_string(want.rows[k].progress));
        rig.Reset(nullptr);
    }
    FUZZ_CHECK(LowestFreeFd() == freeFd, "a file descriptor was left open");
    return 0;
}

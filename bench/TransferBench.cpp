// Whole transfers against the simulated device on a pseudo-terminal, through
// the real serial port: (a) records per second with a device that answers at
// once, (b) with the line paced at 57600 baud, the record bytes per second as
// a share of the line's 5760 bytes per second. Stop-and-wait with one reply
// byte per 258-byte record cannot pass 258/259 of that; what the host adds
// beyond it is its own overhead.
//
//   transfer_bench [--blocks N] [--block-kib K] [--record L] [--repeat R]
//                  [--paced-blocks N] [--paced-kib K] [--baud B] [--no-paced]

#include "app/UpdaterDlg.h"
#include "sim/Simulator.h"
#include "transfer/Protocol.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Counts what a terminal would show, nothing more: the host's own cost stays
// that of the transfer.
class QuietFrontEnd : public FrontEnd {
public:
    // Set before OnUpdate runs; ReadTexts hands it to the dialog as the file to transfer.
    std::string fileName;
    // Kept in order, because RunOnce accepts a run only if exactly one message was shown and it
    // reports full success.
    std::vector<std::string> messages;
    size_t records = 0;
    // Empty until the first progress call, which starts the clock for recordSeconds.
    std::optional<Clock::time_point> firstRecord;
    Clock::time_point lastAck;

    void MessageBox(const std::string& text) override { messages.push_back(text); }
    void WriteTexts(const std::string&, const std::string&) override {}
    void ReadTexts(std::string& name, std::string&) override { name = fileName; }
    int GetPortSelection() override { return 0; }
    void SetPortSelection(int) override {}
    void SetIdleMode(bool) override {}
    void CreateTargetRows(const std::vector<std::string>&) override {}
    void DestroyTargetRows() override {}
    // Only the first call takes the time; later progress on this or another row must not move the
    // start of the measurement.
    void SetRowProgress(int, int) override
    {
        if (!firstRecord)
            firstRecord = Clock::now();
    }
    void SetRowText(int, const std::string&) override {}
    void FocusDialog() override {}
    std::optional<std::string> ChooseUpdateFile() override { return std::nullopt; }
    void PumpMessages() override {}
    // lastAck is overwritten on each call, so after the transfer it holds the time of the final
    // acknowledgement.
    void RecordAcknowledged(int, size_t, size_t) override
    {
        ++records;
        lastAck = Clock::now();
    }
};

// The real port, timed: how long the host takes from a reply in hand to the
// next frame handed to the kernel, plus the writes themselves. On a paced line
// everything else is the line's (or the simulated device's) time.
class TimedPort final : public ISerialPort {
public:
    // Accumulates over the port's whole life; RunOnce creates a new port for each run, so runs
    // don't mix.
    double hostSeconds = 0;

    bool Open(const std::string& name, uint32_t baud, uint32_t t) override { return m_port.Open(name, baud, t); }
    bool SetTimeout(uint32_t t) override { return m_port.SetTimeout(t); }
    // The time is taken after each read, successful or not. If several reads precede a write, the
    // gap therefore counts from the return of the last one.
    bool Read(uint8_t* buffer, uint32_t n) override
    {
        const bool ok = m_port.Read(buffer, n);
        m_replyAt = Clock::now();
        return ok;
    }
    // Adds the gap since the last read and the duration of the write itself. If a read returned at
    // 10.0 ms and the write runs from 10.2 to 10.5 ms, 0.5 ms is added.
    bool Write(const uint8_t* bytes, uint32_t n) override
    {
        const auto start = Clock::now();
        if (m_replyAt)
            hostSeconds += std::chrono::duration<double>(start - *m_replyAt).count();
        // Cleared so that a second write without a read in between adds only its own duration and
        // doesn't count the same gap twice.
        m_replyAt.reset();
        const bool ok = m_port.Write(bytes, n);
        hostSeconds += std::chrono::duration<double>(Clock::now() - start).count();
        return ok;
    }
    bool Close() override { return m_port.Close(); }
    bool IsOpen() const override { return m_port.IsOpen(); }
    std::string LastError() const override { return m_port.LastError(); }

private:
    CSerialPort m_port;
    std::optional<Clock::time_point> m_replyAt;
};

// Record sizes count data bytes without the two-byte length header. The defaults give 1017 records
// per 256 KiB block: 1016 of 258 bytes make 262128, and the remaining 16 bytes hold a record of 14
// data bytes.
struct Options {
    unsigned blocks = 4;
    unsigned blockKiB = 256;
    unsigned record = 256;
    unsigned repeat = 3;
    unsigned pacedBlocks = 2;
    unsigned pacedKiB = 64;
    unsigned baud = UPDATE_BAUD_RATE;
    bool paced = true;
};

// Blocks of `size` bytes made of records of `record` data bytes; the last
// record takes what is left (never a single byte).
std::vector<std::vector<uint8_t>> MakeBlocks(unsigned count, size_t size, size_t record)
{
    std::vector<std::vector<uint8_t>> blocks;
    // A fixed start value makes the blocks the same in each run of the program, so results can be
    // compared.
    uint32_t seed = 7;
    for (unsigned b = 0; b < count; ++b) {
        std::vector<uint8_t> data;
        while (data.size() < size) {
            const size_t room = size - data.size();
            size_t length = room - 2 < record ? room - 2 : record;
            // A single leftover byte could not hold a length header. For size 259 and record 256,
            // a full record would leave 1 byte, so it shrinks to 255 data bytes and the last 2
            // bytes become the header of an empty record.
            if (room - (length + 2) == 1)
                --length;
            // High byte first. Two bytes are enough because Parse limits a record to 65535 data
            // bytes.
            data.push_back(static_cast<uint8_t>(length >> 8));
            data.push_back(static_cast<uint8_t>(length));
            for (size_t i = 0; i < length; ++i)
                data.push_back(static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16));
        }
        blocks.push_back(std::move(data));
    }
    return blocks;
}

// Writes the blocks as an update file and returns its path; the caller has to delete it. Target
// ids start at 1, since 00 marks the end of the block list.
std::string WriteUpdateFile(const std::vector<std::vector<uint8_t>>& blocks)
{
    std::string text = "Firmwareupdate-Fileformat-V1.00\n";
    char field[64];
    std::snprintf(field, sizeof field, "%02zX\n", blocks.size());
    text += field;
    for (size_t t = 0; t < blocks.size(); ++t) {
        std::snprintf(field, sizeof field, "%02zX Target %zu\n", t + 1, t + 1);
        text += field;
    }
    for (size_t t = 0; t < blocks.size(); ++t) {
        std::snprintf(field, sizeof field, "%02zX\n%08zX", t + 1, blocks[t].size());
        text += field;
        for (size_t i = 0; i < blocks[t].size(); ++i) {
            std::snprintf(field, sizeof field, "%s%02X", i % 32 == 0 ? "\n" : " ", blocks[t][i]);
            text += field;
        }
        text += "\n";
    }
    text += "00\n";
    char name[] = "/tmp/transfer-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0)
        throw std::runtime_error("mkstemp failed");
    ::close(fd);
    // The temporary stream is flushed and closed at the end of this statement, so the text has
    // left the stream's buffer before the path is returned.
    std::ofstream(name, std::ios::binary) << text;
    return name;
}

struct Result {
    // Acknowledgements counted by the front end, not records counted in the blocks.
    size_t records = 0;
    // Sum of the block sizes, so the two-byte record headers are included.
    size_t recordBytes = 0;
    double wholeSeconds = 0;  // OnUpdate from the press to its end
    double recordSeconds = 0; // from the first record's progress to the last ACK
    double hostSeconds = 0;   // the host's own part of the whole transfer
};

// Runs one complete transfer and throws unless both the dialog's message and the device's received
// bytes confirm it, so no figures come from a failed run. A baud of 0 selects the device that
// answers at once.
Result RunOnce(const std::vector<std::vector<uint8_t>>& blocks, unsigned baud)
{
    const std::string path = WriteUpdateFile(blocks);
    sim::PtyOptions options;
    options.baud = baud;
    // The device is told the size of each block in advance, in the order in which they are sent.
    for (const auto& b : blocks)
        options.device.blockSizes.push_back(b.size());
    sim::PtySimulator device(options);
    std::string error;
    if (!device.Start(&error))
        throw std::runtime_error("simulator: " + error);

    QuietFrontEnd ui;
    ui.fileName = path;
    // Declared before the dialog, which is given a pointer to it, so the port is destroyed after
    // the dialog.
    TimedPort port;
    CUpdaterDlg dlg(ui, &port);
    dlg.m_strPortOverride = device.SlavePath();
    const auto start = Clock::now();
    dlg.OnUpdate();
    const auto end = Clock::now();
    // Comes after the end time was taken, so waiting for the simulator to finish is not charged to
    // the transfer.
    device.WaitUntilDone(std::chrono::seconds(5));
    const sim::Session session = device.Results();
    // Removed before the checks below, so a failed check doesn't leave the file behind.
    std::filesystem::remove(path);

    // For four blocks this is "4 of 4 Targets updated successfully."
    const std::string expected = std::to_string(blocks.size()) + " of " + std::to_string(blocks.size()) +
                                 " Targets updated successfully.";
    if (ui.messages.size() != 1 || ui.messages[0] != expected)
        throw std::runtime_error("transfer did not succeed: " + (ui.messages.empty() ? "" : ui.messages[0]));
    if (session.targets.size() != blocks.size())
        throw std::runtime_error("device saw a different number of targets");
    Result r;
    for (size_t t = 0; t < blocks.size(); ++t) {
        if (session.targets[t].AcceptedBytes() != blocks[t])
            throw std::runtime_error("device received different bytes for block " + std::to_string(t));
        r.recordBytes += blocks[t].size();
    }
    r.records = ui.records;
    r.hostSeconds = port.hostSeconds;
    r.wholeSeconds = std::chrono::duration<double>(end - start).count();
    // Leaves out what happens before the first progress call, which wholeSeconds includes.
    r.recordSeconds = std::chrono::duration<double>(ui.lastAck - *ui.firstRecord).count();
    return r;
}

unsigned Number(const char* text, const char* option)
{
    char* endp = nullptr;
    const unsigned long v = std::strtoul(text ? text : "", &endp, 10);
    // A null text means the option was the last argument. Text such as "12x" stops at the x, and
    // both "0" and an empty string yield 0, so all of these are rejected.
    if (!text || *endp || v == 0)
        throw std::invalid_argument(std::string(option) + " needs a positive number");
    return static_cast<unsigned>(v);
}

Options Parse(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Looked up before the branches below advance i, so it still points to the argument after
        // the option.
        const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
        // i++ passes the option's name for the error text and then steps onto the value, which the
        // loop's own increment skips. With "--blocks 8", Number gets "8" and "--blocks".
        if (a == "--blocks") o.blocks = Number(v, argv[i++]);
        else if (a == "--block-kib") o.blockKiB = Number(v, argv[i++]);
        else if (a == "--record") o.record = Number(v, argv[i++]);
        else if (a == "--repeat") o.repeat = Number(v, argv[i++]);
        else if (a == "--paced-blocks") o.pacedBlocks = Number(v, argv[i++]);
        else if (a == "--paced-kib") o.pacedKiB = Number(v, argv[i++]);
        else if (a == "--baud") o.baud = Number(v, argv[i++]);
        else if (a == "--no-paced") o.paced = false;
        else throw std::invalid_argument("unknown option " + a);
    }
    if (o.blocks > MAX_TARGETS || o.pacedBlocks > MAX_TARGETS)
        throw std::invalid_argument("at most " + std::to_string(MAX_TARGETS) + " blocks");
    // The ull suffix makes the product 64 bits wide. In 32 bits, 4194304 KiB would wrap to 0 and
    // pass the check.
    if (o.blockKiB * 1024ull > DATA_BUFFER_SIZE || o.pacedKiB * 1024ull > DATA_BUFFER_SIZE)
        throw std::invalid_argument("a block holds at most " + std::to_string(DATA_BUFFER_SIZE / 1024) + " KiB");
    if (o.record > 0xFFFF)
        throw std::invalid_argument("a record holds at most 65535 data bytes");
    return o;
}

} // namespace

int main(int argc, char** argv)
{
    try {
        // Parsed inside the try block, so a bad option ends in a message on stderr and exit code
        // 1, like a failed transfer.
        const Options o = Parse(argc, argv);

        // Built once, outside the loop, so each repetition sends the same bytes.
        const auto blocks = MakeBlocks(o.blocks, o.blockKiB * 1024u, o.record);
        std::printf("instant device: %u blocks of %u KiB, records of %u data bytes\n", o.blocks, o.blockKiB,
                    o.record);
        double best = 0;
        for (unsigned i = 0; i < o.repeat; ++i) {
            const Result r = RunOnce(blocks, 0);
            const double rate = static_cast<double>(r.records) / r.recordSeconds;
            // The highest rate is kept because other load on the machine mostly slows a run down.
            best = rate > best ? rate : best;
            std::printf("  run %u: %zu records in %.3f s (whole transfer %.3f s, host's own part %.3f s): "
                        "%.0f records/s, %.2f MB/s\n",
                        i + 1, r.records, r.recordSeconds, r.wholeSeconds, r.hostSeconds, rate,
                        static_cast<double>(r.recordBytes) / r.recordSeconds / 1e6);
        }
        std::printf("  best: %.0f records/s\n", best);

        if (o.paced) {
            const auto pacedBlocks = MakeBlocks(o.pacedBlocks, o.pacedKiB * 1024u, o.record);
            const double line = o.baud / 10.0; // 8N1: ten bits a byte
            const double frame = o.record + 2.0;
            // Each frame costs one extra byte time for its reply. Small records lower the limit:
            // with 14 data bytes the frame is 16 bytes and the ceiling 16/17, about 94.1%.
            const double ceiling = frame / (frame + 1.0);
            // The estimate divides the bytes by the line rate and stretches the result by the
            // reply bytes. By default, 131072 bytes at 5760 bytes/s take 22.8 s, shown as 23.
            std::printf("paced device at %u baud: %u blocks of %u KiB (about %.0f s)\n", o.baud, o.pacedBlocks,
                        o.pacedKiB, o.pacedBlocks * o.pacedKiB * 1024.0 / line * (1 / ceiling));
            const Result r = RunOnce(pacedBlocks, o.baud);
            const double rate = static_cast<double>(r.recordBytes) / r.recordSeconds;
            // Divides by the whole transfer time, so sync, start and file reading lower this
            // figure but not the rate above.
            const double whole = static_cast<double>(r.recordBytes) / r.wholeSeconds;
            // The last figure is a difference in percentage points: a rate of 98.00% under a
            // ceiling of 99.61% prints 1.61.
            std::printf("  %zu record bytes in %.3f s: %.1f bytes/s = %.2f%% of %.0f bytes/s "
                        "(stop-and-wait ceiling %.2f%%, %.2f%% below it)\n",
                        r.recordBytes, r.recordSeconds, rate, 100 * rate / line, line, 100 * ceiling,
                        100 * (ceiling - rate / line));
            std::printf("  host's own time (reply in hand to next frame written, writes included): "
                        "%.3f s = %.2f%% of the transfer; the rest of the gap is the simulated device's\n",
                        r.hostSeconds, 100 * r.hostSeconds / r.wholeSeconds);
            std::printf("  whole transfer (sync, start, file reading included) %.3f s: %.2f%% of the line\n",
                        r.wholeSeconds, 100 * whole / line);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "transfer_bench: %s\n", e.what());
        return 1;
    }
}

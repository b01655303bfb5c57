// Reading a large update file: ten blocks of DATA_BUFFER_SIZE bytes (about
// 8 MB of text), records of 256 data bytes. Generated once per run into a
// temporary file.

#include "updatefile/UpdateFile.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Times parsing of a generated update file, once for the header alone and once for the whole file.
// MakeUpdateFile builds the text, LargeFile puts it on disk, and File shares that one copy between
// both benchmarks. Each iteration opens a fresh stream, and ReadHeader has to run first because it
// leaves the stream at the first block id. The constant below sets how many blocks are written and
// how many the whole-file benchmark insists on finding.
constexpr int kTargets = 10;

std::string MakeUpdateFile()
{
    std::string text = "Firmwareupdate-Fileformat-V1.00\r\n0A\r\n";
    char field[32];
    for (int t = 1; t <= kTargets; ++t) {
        std::snprintf(field, sizeof field, "%02X", t);
        text += std::string(field) + " Application number " + std::to_string(t) + "\r\n";
    }
    // The fixed start value gives identical data on each run, and because the sequence carries on
    // from block to block, the blocks differ from one another.
    uint32_t seed = 1;
    for (int t = 1; t <= kTargets; ++t) {
        std::vector<uint8_t> block;
        while (block.size() < DATA_BUFFER_SIZE) {
            // Two bytes are set aside for the record's length header, so the last record ends
            // exactly at the block's end. With 16 bytes left, room is 14 and the record is 00 0E
            // plus 14 data bytes.
            const size_t room = DATA_BUFFER_SIZE - block.size() - 2;
            const size_t length = room < 256 ? room : 256;
            block.push_back(static_cast<uint8_t>(length >> 8));
            block.push_back(static_cast<uint8_t>(length));
            for (size_t i = 0; i < length; ++i)
                block.push_back(static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16));
        }
        std::snprintf(field, sizeof field, "%02X\r\n%08zX", t, block.size());
        text += field;
        for (size_t i = 0; i < block.size(); ++i) {
            // The separator goes before the byte, so byte 0 starts a new line after the length
            // field and each line holds 32 bytes.
            std::snprintf(field, sizeof field, "%s%02X", i % 32 == 0 ? "\r\n" : " ", block[i]);
            text += field;
        }
        text += "\r\n";
    }
    text += "00\r\n";
    return text;
}

// The file lives as long as the benchmark program.
class LargeFile {
public:
    LargeFile()
    {
        // mkstemp replaces the X characters in place, so this has to be a writable array.
        char name[] = "/tmp/reader-bench-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0)
            throw std::runtime_error("mkstemp failed");
        m_path = name;
        const std::string text = MakeUpdateFile();
        m_size = text.size();
        if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            throw std::runtime_error("write failed");
        ::close(fd);
    }
    ~LargeFile() { ::unlink(m_path.c_str()); }
    const std::string& Path() const { return m_path; }
    size_t Size() const { return m_size; }

private:
    std::string m_path;
    size_t m_size = 0;
};

const LargeFile& File()
{
    // Built on the first call and removed by its destructor at normal program exit.
    static const LargeFile file;
    return file;
}

unsigned ReadHeader(UpdateFileStream& s)
{
    std::string line;
    if (!s.ReadLine(line) || !TestIdentificationLine(line).Passes())
        throw std::runtime_error("bad identification line");
    const auto count = s.ReadHexField(2);
    if (!count)
        throw std::runtime_error("bad count");
    for (int i = 0; i < *count; ++i) {
        // The target's name is free text, so ReadLine consumes the rest of the line before the
        // next id is read as hex.
        if (!s.ReadHexField(2) || !s.ReadLine(line))
            throw std::runtime_error("bad target line");
    }
    return static_cast<unsigned>(*count);
}

void BM_ReadHeader(benchmark::State& state)
{
    for (auto _ : state) {
        auto s = UpdateFileStream::OpenFile(File().Path());
        benchmark::DoNotOptimize(ReadHeader(*s));
    }
}
BENCHMARK(BM_ReadHeader)->Unit(benchmark::kMicrosecond);

// Header, then every block the way the transfer reads it, with its records checked.
void BM_ReadWholeFile(benchmark::State& state)
{
    std::vector<uint8_t> buffer(DATA_BUFFER_SIZE);
    for (auto _ : state) {
        auto s = UpdateFileStream::OpenFile(File().Path());
        ReadHeader(*s);
        size_t blocks = 0;
        for (;;) {
            // An empty result is a failed read, while a value of 0 is the regular end mark, so the
            // two are tested separately.
            const auto id = s->ReadHexField(2);
            if (!id)
                throw std::runtime_error("bad block id");
            if (*id == 0)
                break;
            const auto length = s->ReadHexField(8);
            // This has to come before the byte loop, since the length read from the file decides
            // how far buffer is written.
            if (!length || *length <= 0 || static_cast<size_t>(*length) > DATA_BUFFER_SIZE)
                throw std::runtime_error("bad block length");
            for (int32_t i = 0; i < *length; ++i) {
                const auto byte = s->ReadHexField(2);
                if (!byte)
                    throw std::runtime_error("bad data byte");
                buffer[static_cast<size_t>(i)] = static_cast<uint8_t>(*byte);
            }
            if (!CheckRecords(buffer.data(), static_cast<size_t>(*length)).exact)
                throw std::runtime_error("records do not cover the block");
            ++blocks;
        }
        if (blocks != kTargets)
            throw std::runtime_error("wrong number of blocks");
        benchmark::DoNotOptimize(buffer.data());
    }
    // The rate is based on the size of the text file, not on the smaller number of decoded bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * File().Size()));
}
BENCHMARK(BM_ReadWholeFile)->Unit(benchmark::kMillisecond);

} // namespace

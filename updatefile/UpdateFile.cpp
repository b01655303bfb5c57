#include "updatefile/UpdateFile.h"

#include "updatefile/FileAccess.h"

namespace {

// Large reads keep the per-field cost to a few comparisons; the buffer is
// compacted once this much has been consumed, so memory stays bounded.
constexpr size_t kChunkSize = 64 * 1024;

// A line buffer's text ends at its first NUL, as it would in a C string.
std::string_view TextOf(std::string_view bytes)
{
    const size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

} // namespace

std::string TooLargeReason()
{
    return "it is larger than an update file can be (at most " + std::to_string(kLargestUpdateFile) + " bytes: " +
           std::to_string(MAX_TARGETS) + " targets of at most " + std::to_string(DATA_BUFFER_SIZE) +
           " bytes each)";
}

UpdateFileStream::UpdateFileStream() = default;

UpdateFileStream::~UpdateFileStream()
{
    if (m_file)
        std::fclose(m_file);
}

std::unique_ptr<UpdateFileStream> UpdateFileStream::OpenFile(const std::string& path)
{
    // Only a regular file can be read as an update file: a folder fails later
    // with no better message, a FIFO or a device would block or never end.
    std::FILE* file = OpenRegularFile(path);
    if (!file)
        return nullptr;
    std::unique_ptr<UpdateFileStream> stream(new UpdateFileStream());
    stream->m_file = file;
    return stream;
}

std::unique_ptr<UpdateFileStream> UpdateFileStream::FromBytes(std::string bytes)
{
    std::unique_ptr<UpdateFileStream> stream(new UpdateFileStream());
    stream->m_buffer = std::move(bytes);
    stream->m_eof = true;
    return stream;
}

std::unique_ptr<UpdateFileStream> UpdateFileStream::FromShared(std::shared_ptr<const std::string> bytes)
{
    std::unique_ptr<UpdateFileStream> stream(new UpdateFileStream());
    stream->m_shared = bytes ? std::move(bytes) : std::make_shared<const std::string>();
    stream->m_bytes = stream->m_shared.get();
    stream->m_eof = true;
    return stream;
}

bool UpdateFileStream::Fill(size_t need)
{
    while (m_bytes->size() - m_pos < need && !m_eof) {
        if (m_pos >= kChunkSize) {
            m_buffer.erase(0, m_pos);
            m_consumedBefore += m_pos;
            m_pos = 0;
        }
        const size_t old = m_buffer.size();
        m_buffer.resize(old + kChunkSize);
        const size_t got = std::fread(m_buffer.data() + old, 1, kChunkSize, m_file);
        m_buffer.resize(old + got);
        // A read error ends the stream like the end of the file: the next
        // field fails and the caller reports the wrong format.
        if (got == 0)
            m_eof = true;
    }
    return m_bytes->size() - m_pos >= need;
}

bool UpdateFileStream::ReadLine(std::string& line)
{
    if (Peek(0) < 0)
        return false;
    std::string text;
    while (text.size() < LINE_BUFFER_SIZE - 1) {
        const int c = Peek(0);
        if (c < 0)
            break;
        Skip(1);
        text.push_back(static_cast<char>(c));
        if (c == '\n')
            break;
    }
    line = std::move(text);
    return true;
}

const std::array<signed char, 256> UpdateFileStream::kHexValues = [] {
    std::array<signed char, 256> values{};
    for (int c = 0; c < 256; ++c)
        values[static_cast<size_t>(c)] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                                         : -1);
    return values;
}();

// The field by the whole rule (ReadHexField reads the common one itself).
std::optional<int32_t> UpdateFileStream::ReadAnyHexField(int width)
{
    if (width < 1)
        return std::nullopt;
    while (IsFieldSpace(Peek(0)))
        Skip(1);

    // Look ahead first and consume only once a digit is certain, so that a
    // failed field leaves everything after the white space in the stream.
    size_t ahead = 0;
    int left = width;
    bool negative = false;
    const int first = Peek(0);
    if (first == '+' || first == '-') {
        negative = first == '-';
        ++ahead;
        --left;
    }
    if (left == 0)
        return std::nullopt;
    // "0x" counts as a prefix only when a hex digit follows it; otherwise the
    // 0 is the field's digit and the x stops it.
    if (Peek(ahead) == '0' && (Peek(ahead + 1) == 'x' || Peek(ahead + 1) == 'X') && HexValue(Peek(ahead + 2)) >= 0)
        ahead += 2;

    uint32_t value = 0;
    int digits = 0;
    while (digits < left) {
        const int v = HexValue(Peek(ahead));
        if (v < 0)
            break;
        value = (value << 4) | static_cast<uint32_t>(v);
        ++ahead;
        ++digits;
    }
    if (digits == 0)
        return std::nullopt;
    Skip(ahead);
    if (negative)
        value = 0u - value;
    return static_cast<int32_t>(value);
}

uint64_t UpdateFileStream::Offset() const
{
    return m_consumedBefore + m_pos;
}

bool UpdateFileStream::AtEnd()
{
    return Peek(0) < 0;
}

std::optional<std::string> ReadToken(std::string_view text, size_t start)
{
    text = TextOf(text);
    if (start >= text.size())
        return std::nullopt;
    size_t begin = start;
    while (begin < text.size() && IsFieldSpace(static_cast<unsigned char>(text[begin])))
        ++begin;
    size_t end = begin;
    while (end < text.size() && !IsFieldSpace(static_cast<unsigned char>(text[end])))
        ++end;
    if (end == begin)
        return std::nullopt;
    return std::string(text.substr(begin, end - begin));
}

IdentificationResult TestIdentificationLine(std::string_view line)
{
    IdentificationResult result;
    line = TextOf(line);
    const size_t at = line.find(kFormatTag);
    if (at == std::string_view::npos)
        return result;
    result.tagFound = true;
    result.token = ReadToken(line, at + kFormatTag.size());
    return result;
}

RecordCheck CheckRecords(const uint8_t* data, size_t n)
{
    RecordCheck check;
    size_t offset = 0;
    while (offset < n) {
        // A lone trailing byte cannot hold a record length.
        if (n - offset < 2) {
            check.badOffset = offset;
            return check;
        }
        const size_t size = (static_cast<size_t>(data[offset]) << 8 | data[offset + 1]) + 2;
        if (size > n - offset) {
            check.badOffset = offset;
            return check;
        }
        offset += size;
        ++check.records;
    }
    check.exact = true;
    return check;
}

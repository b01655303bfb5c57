/*
 * Decodes an update file's text into a header and a list of blocks, reporting faults as message
 * text or in the returned values. ReadHeader checks tag, version and target count through a Cursor
 * and hands on the position after the target lines as dataStart. ReadDataSection starts there,
 * decodes hex fields into blocks and has SplitRecords cut them into records. FileOfInput runs
 * ReadHeader first to learn where its blanks go.
 */
#include "UpdateFileOracle.h"

namespace oracle {

namespace {

constexpr std::string_view kTag = "Firmwareupdate-Fileformat-";
constexpr std::string_view kVersion = "V1.00";
constexpr unsigned kMaxTargets = 10;
constexpr int64_t kMaxBlock = 262144;

bool Blank(char c)
{
    return std::string_view(" \t\n\v\f\r").find(c) != std::string_view::npos;
}

int Digit(char c)
{
    const std::string_view digits = "0123456789abcdef";
    const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    const size_t at = digits.find(lower);
    return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A C string's view of a line buffer: the text ends at the first NUL.
std::string_view CText(std::string_view s)
{
    return s.substr(0, s.find('\0'));
}

} // namespace

std::optional<std::string> Cursor::Line()
{
    if (m_pos >= m_bytes.size())
        return std::nullopt;
    // A longer line comes back in pieces: 100 bytes up to the LF give 79, then 21 on the next
    // call.
    const std::string_view window = m_bytes.substr(m_pos, 79);
    const size_t lf = window.find('\n');
    const size_t length = lf == std::string_view::npos ? window.size() : lf + 1;
    std::string line(window.substr(0, length));
    m_pos += length;
    return line;
}

// A sign uses up one character of the width, a 0x prefix none. Hex(2) turns "0A1B" into 0A and
// then 1B with no blank needed between them, and "-1A" into -1 with the A left unread.
std::optional<int32_t> Cursor::Hex(int width)
{
    while (m_pos < m_bytes.size() && Blank(m_bytes[m_pos]))
        ++m_pos;
    const std::string_view rest = m_bytes.substr(m_pos);
    size_t i = 0;
    int budget = width;
    bool minus = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        minus = rest[0] == '-';
        i = 1;
        --budget;
    }
    if (rest.size() >= i + 3 && rest[i] == '0' && (rest[i + 1] == 'x' || rest[i + 1] == 'X') && Digit(rest[i + 2]) >= 0)
        i += 2;
    uint64_t value = 0;
    int taken = 0;
    while (taken < budget && i < rest.size() && Digit(rest[i]) >= 0) {
        value = value * 16 + static_cast<uint64_t>(Digit(rest[i]));
        ++i;
        ++taken;
    }
    // The blanks stay consumed, but a sign or the offending character does not, so another call
    // fails at the same spot.
    if (taken == 0)
        return std::nullopt;
    m_pos += i;
    // Eight digits fill all 32 bits, so FFFFFFFF becomes -1, which ReadDataSection rejects as a
    // length.
    uint32_t bits = static_cast<uint32_t>(value);
    if (minus)
        bits = ~bits + 1;
    return static_cast<int32_t>(bits);
}

std::optional<std::string> Token(std::string_view text, size_t start)
{
    text = CText(text);
    size_t b = start;
    while (b < text.size() && Blank(text[b]))
        ++b;
    size_t e = b;
    while (e < text.size() && !Blank(text[e]))
        ++e;
    if (e == b)
        return std::nullopt;
    return std::string(text.substr(b, e - b));
}

Header ReadHeader(std::string_view file, const std::string& path)
{
    Header h;
    const std::string wrongFormat = "Error: wrong Fileformat in " + path + ".\n";
    Cursor in(file);

    std::string buffer;
    // An empty file earns the message twice: here, and again below because the empty buffer holds
    // no tag.
    if (auto line = in.Line())
        buffer = *line;
    else
        h.messages.push_back(wrongFormat);

    const std::string_view text = CText(buffer);
    const size_t tag = text.find(kTag);
    if (tag == std::string_view::npos) {
        h.messages.push_back(wrongFormat);
        return h;
    }
    const std::string token = Token(text, tag + kTag.size()).value_or("");
    if (token != kVersion) {
        h.messages.push_back("Error: " + token + " is wrong Version of Updatefile\n" + path + ".\nExpected " +
                             std::string(kVersion) + " !");
        return h;
    }

    const auto count = in.Hex(2);
    if (!count || *count < 0 || *count > static_cast<int32_t>(kMaxTargets)) {
        h.messages.push_back(wrongFormat);
        return h;
    }
    h.targets = static_cast<unsigned>(*count);
    int32_t id = 0; // the program's choice for a first id that cannot be read
    // A field that cannot be read adds a message but does not reject the file: id keeps its
    // previous value and buffer the last line read, which for the first target is the file's first
    // line.
    for (unsigned i = 0; i < h.targets; ++i) {
        if (auto field = in.Hex(2))
            id = *field;
        else
            h.messages.push_back(wrongFormat);
        if (auto line = in.Line())
            buffer = *line;
        else
            h.messages.push_back(wrongFormat);
        h.descriptions.push_back("Appl " + std::to_string(i + 1) + ": ID=" + std::to_string(id) + " " +
                                 std::string(CText(buffer)));
    }
    h.accepted = true;
    h.dataStart = in.Pos();
    return h;
}

std::optional<std::vector<std::vector<uint8_t>>> SplitRecords(const std::vector<uint8_t>& data)
{
    std::vector<std::vector<uint8_t>> records;
    size_t at = 0;
    // The position moves on by at least 2 per record and cannot pass the size, so the loop ends.
    // No data gives an empty list.
    while (at != data.size()) {
        if (at + 2 > data.size())
            return std::nullopt;
        // The length is big-endian and leaves out its own two bytes: 00 08 at offset 0 gives end
        // 10.
        const size_t end = at + 2 + (size_t{data[at]} << 8) + data[at + 1];
        if (end > data.size())
            return std::nullopt;
        records.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                             data.begin() + static_cast<std::ptrdiff_t>(end));
        at = end;
    }
    return records;
}

DataSection ReadDataSection(std::string_view file, size_t start, unsigned blockLimit)
{
    DataSection section;
    Cursor in(file, start);
    for (;;) {
        const auto id = in.Hex(2);
        if (!id)
            return section;
        // Tested before the block limit, so a file with exactly blockLimit blocks can still reach
        // its end marker.
        if (*id == 0) {
            section.endMarker = true;
            return section;
        }
        if (section.blocks.size() >= blockLimit)
            return section;
        // Set before the length is read and cleared once the block is stored, so the returns in
        // between report this id.
        section.faultyBlockId = *id;
        const auto length = in.Hex(8);
        if (!length || *length <= 0 || *length > kMaxBlock)
            return section;
        Block block;
        block.id = *id;
        for (int32_t i = 0; i < *length; ++i) {
            const auto byte = in.Hex(2);
            if (!byte) {
                section.dataBytesBeforeFault = block.data.size();
                return section;
            }
            block.data.push_back(static_cast<uint8_t>(*byte & 0xFF));
        }
        auto records = SplitRecords(block.data);
        if (!records) {
            section.dataBytesBeforeFault = block.data.size();
            return section;
        }
        block.records = std::move(*records);
        section.blocks.push_back(std::move(block));
        section.faultyBlockId.reset();
    }
}

std::string FileOfInput(const uint8_t* data, size_t size)
{
    std::string file(reinterpret_cast<const char*>(data), size);
    if (size < 2 || data[0] != 0xFF)
        return file;
    constexpr size_t kSeam = 64 * 1024;
    const size_t before = data[1];
    file.erase(0, 2);
    const Header header = ReadHeader(file, "");
    const size_t at = header.accepted ? header.dataStart : file.size();
    // With the data section at 60 and d = 10, 65466 blanks move it to 65526, 10 bytes before the
    // mark. The test also keeps the unsigned subtraction from wrapping when the header is already
    // that long.
    if (at + before < kSeam)
        file.insert(at, kSeam - at - before, ' ');
    return file;
}

} // namespace oracle

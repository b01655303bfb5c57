#include "updatefile/UpdateFile.h"

// Placeholder until the reader lands.
UpdateFileStream::UpdateFileStream() = default;
UpdateFileStream::~UpdateFileStream() = default;
std::unique_ptr<UpdateFileStream> UpdateFileStream::OpenFile(const std::string&) { return nullptr; }
std::unique_ptr<UpdateFileStream> UpdateFileStream::FromBytes(std::string) { return nullptr; }
bool UpdateFileStream::ReadLine(std::string&) { return false; }
std::optional<int32_t> UpdateFileStream::ReadHexField(int) { return std::nullopt; }
uint64_t UpdateFileStream::Offset() const { return 0; }
bool UpdateFileStream::AtEnd() { return true; }
std::optional<std::string> ReadToken(std::string_view, size_t) { return std::nullopt; }
IdentificationResult TestIdentificationLine(std::string_view) { return {}; }
RecordCheck CheckRecords(const uint8_t*, size_t) { return {}; }

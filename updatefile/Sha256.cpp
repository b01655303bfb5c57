#include "updatefile/Sha256.h"
#include "updatefile/FileAccess.h"

#include <cstdio>

namespace {

std::string ToHex(const std::array<uint8_t, 32>& digest)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (uint8_t b : digest) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    return hex;
}

} // namespace

// None of libsodium's hash functions needs sodium_init.
Sha256::Sha256()
{
    crypto_hash_sha256_init(&m_state);
}

void Sha256::Update(const void* data, size_t n)
{
    crypto_hash_sha256_update(&m_state, static_cast<const unsigned char*>(data), n);
    m_length += n;
}

std::array<uint8_t, 32> Sha256::Final()
{
    std::array<uint8_t, 32> digest{};
    crypto_hash_sha256_final(&m_state, digest.data());
    return digest;
}

std::string Sha256::Hex(std::string_view bytes)
{
    Sha256 sha;
    sha.Update(bytes.data(), bytes.size());
    return ToHex(sha.Final());
}

std::optional<std::string> StreamSha256(std::FILE* file, uint64_t* size)
{
    Sha256 sha;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, file)) > 0)
        sha.Update(buf, n);
    if (std::ferror(file) != 0)
        return std::nullopt;
    if (size)
        *size = sha.Length();
    return ToHex(sha.Final());
}

std::optional<std::string> FileSha256(const std::string& path, uint64_t* size)
{
    std::FILE* file = OpenRegularFile(path);
    if (!file)
        return std::nullopt;
    auto digest = StreamSha256(file, size);
    std::fclose(file);
    return digest;
}

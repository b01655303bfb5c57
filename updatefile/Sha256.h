#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sodium/crypto_hash_sha256.h>
#include <string>
#include <string_view>

// SHA-256 (FIPS 180-4), so reports and logs can name exactly which file was
// sent. libsodium's, as every build links it for the signatures.
class Sha256 {
public:
    Sha256();
    void Update(const void* data, size_t n);
    // Once, after the last Update.
    std::array<uint8_t, 32> Final();
    uint64_t Length() const { return m_length; } // bytes fed so far

    // Lower-case hex of the digest of `bytes`.
    static std::string Hex(std::string_view bytes);

private:
    crypto_hash_sha256_state m_state;
    uint64_t m_length = 0;
};

// Lower-case hex of a file's digest, read as it is on disk; nothing when it
// cannot be read as a regular file.
// `size`, when given, receives the number of bytes read.
std::optional<std::string> FileSha256(const std::string& path, uint64_t* size = nullptr);
// The same for a file already open for reading as raw bytes, read from where
// it stands to its end.
std::optional<std::string> StreamSha256(std::FILE* file, uint64_t* size = nullptr);

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// minisign's two file formats, read strictly, and the check of one detached
// signature against one public key, with libsodium (Ed25519, BLAKE2b-512).
// Pure functions over bytes in memory: no file, no policy. Release.h builds
// the policy on them; front ends never call these directly.
//
// Public key file, one or more keys one after another, each two lines:
//   untrusted comment: <any text>
//   base64("Ed" + key id (8 bytes) + Ed25519 public key (32 bytes))
// Signature file, four lines:
//   untrusted comment: <any text>
//   base64(algorithm "ED" or "Ed" + key id (8) + signature (64))
//   trusted comment: <text>
//   base64(global signature (64): over the signature's 64 bytes + the text)
// "ED" signs BLAKE2b-512 of the file, the legacy "Ed" the file itself. Lines
// end with LF or CR LF (the last one may end the file instead); nothing may
// follow; no NUL anywhere; base64 is canonical with its padding.

// Larger files are refused unread: minisign's own largest signature file
// (a trusted comment of 8 KiB) is about 9.3 KiB.
inline constexpr size_t kSignatureFileLimit = 16 * 1024;
inline constexpr size_t kKeyFileLimit = 64 * 1024;
// Where a release's signature is: beside the update file.
inline constexpr std::string_view kSignatureSuffix = ".minisig";

using KeyId = std::array<uint8_t, 8>;
// As minisign prints it: upper-case hex of the little-endian number, no
// leading zeros ("DEB7391264243AC").
std::string KeyIdText(const KeyId& id);

struct PublicKey {
    KeyId id{};
    std::array<uint8_t, 32> key{};
};

enum class SignatureAlgorithm {
    Prehashed, // "ED": over BLAKE2b-512 of the file (minisign's default)
    Legacy,    // "Ed": over the file's bytes
};

struct Signature {
    SignatureAlgorithm algorithm = SignatureAlgorithm::Prehashed;
    KeyId keyId{};
    std::array<uint8_t, 64> signature{};
    std::string trustedComment; // exactly as signed (without "trusted comment: "); see SafeComment
    std::array<uint8_t, 64> globalSignature{};
};

// A parse's result: the value, or what is wrong with the text (words to
// follow the file's name, e.g. "line 2 is not base64 of 74 bytes").
template <typename T>
struct Parsed {
    std::optional<T> value;
    std::string fault;
};

// Keys of a public key file (at least one). A file larger than kKeyFileLimit
// is refused.
Parsed<std::vector<PublicKey>> ParsePublicKeys(std::string_view text);
// A signature file. A file larger than kSignatureFileLimit is refused.
Parsed<Signature> ParseSignature(std::string_view text);

// What VerifySignature found.
enum class SignatureMatch {
    Good,           // the file and the trusted comment are as the key's owner signed them
    OtherKey,       // the signature names another key id than `key`'s
    FileChanged,    // the file's bytes are not the ones signed (changed, or another file)
    CommentChanged, // the file is as signed, the trusted comment is not
};
SignatureMatch VerifySignature(std::string_view file, const Signature& signature, const PublicKey& key);

// The trusted comment made safe to show anywhere as plain text (terminal,
// dialog, log, JSON, a DOM text node): well-formed UTF-8 is kept, except
// control characters (C0, DEL, C1), bidirectional and other invisible format
// characters (U+200B-U+200F, U+202A-U+202E, U+2060-U+206F, U+FEFF, ...)
// and line or paragraph separators, which are shown as \uXXXX; a TAB (which
// minisign's default comment holds) becomes a blank; bytes that are not
// UTF-8 are shown as \xNN. HTML still needs escaping where it is written as
// markup.
std::string SafeComment(std::string_view comment);

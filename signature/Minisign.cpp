/*
 * Reads minisign public key and signature texts and checks a file's bytes against them. Both
 * parsers split the text with Lines, decode the payload lines with Base64 and cut fixed slices out
 * of the result; they return either a value or a fault that tells what is wrong. VerifySignature
 * takes the parsed pair and checks the key id, then the file, then the trusted comment, stopping
 * at the first mismatch. A parsed trusted comment is unproven until that returns Good, and
 * SafeComment makes it fit to display.
 */
#include "signature/Minisign.h"
#include "signature/Words.h"

#include <sodium.h>

#include <cstring>

namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kKeyAlgorithm = "Ed";
constexpr std::string_view kPrehashedAlgorithm = "ED";
constexpr std::string_view kLegacyAlgorithm = "Ed";
// Both payloads begin with 2 algorithm bytes and an 8-byte key id, so the key or signature itself
// starts at offset 10. That makes 2 + 8 + 32 = 42 bytes for a key and 2 + 8 + 64 = 74 for a
// signature.
constexpr size_t kKeyBytes = 2 + 8 + crypto_sign_PUBLICKEYBYTES;
constexpr size_t kSignatureBytes = 2 + 8 + crypto_sign_BYTES;

// sodium_init picks the fastest BLAKE2b for this CPU. Until it has run, and
// should it ever fail, the portable implementations stay in place: the
// results are the same, so its outcome does not matter here.
void StartSodium()
{
    // A function-local static is initialised once, even with several threads calling, so later
    // calls cost only a check.
    static const int started = sodium_init();
    (void)started;
}

std::string Ordinal(size_t index)
{
    return Words({"line ", std::to_string(index + 1)});
}

std::string LineCount(size_t n)
{
    return Words({std::to_string(n), n == 1 ? " line" : " lines"});
}

// Splits `text` into lines ending with LF or CR LF; the last may end the
// text instead. Nothing when a line holds a NUL or a lone CR.
std::optional<std::vector<std::string_view>> Lines(std::string_view text, std::string& fault)
{
    // The views point into `text`, which must outlive them. Empty text gives no lines, and a final
    // LF adds none: "a\r\nb\n" gives "a" and "b".
    std::vector<std::string_view> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // Taken before `end` may step back over a CR, so that the next line starts after the LF in
        // both cases.
        const size_t next = end == std::string_view::npos ? text.size() : end + 1;
        // Without an LF a trailing CR is not stripped, so a text ending in "a\r" is refused by the
        // CR check below. The `end > at` test keeps an empty line from looking at the byte before
        // its own start.
        if (end == std::string_view::npos)
            end = text.size();
        else if (end > at && text[end - 1] == '\r')
            --end;
        const std::string_view line = text.substr(at, end - at);
        if (line.find('\0') != std::string_view::npos) {
            fault = Words({Ordinal(lines.size()), " holds a NUL byte"});
            return std::nullopt;
        }
        if (line.find('\r') != std::string_view::npos) {
            fault = Words({Ordinal(lines.size()), " holds a CR that ends no line"});
            return std::nullopt;
        }
        lines.push_back(line);
        at = next;
    }
    return lines;
}

// Decodes canonical base64 (the original alphabet, padded) of exactly
// `size` bytes; nothing for anything else.
std::optional<std::vector<uint8_t>> Base64(std::string_view line, size_t size)
{
    // sodium's length counts a terminating NUL, hence the - 1: 42 bytes must be exactly 56
    // characters.
    if (line.size() != sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL) - 1)
        return std::nullopt;
    std::vector<uint8_t> bytes(size);
    size_t got = 0;
    const char* end = nullptr;
    // Given an `end` pointer, sodium reports success even when it stopped early at a foreign
    // character, so both the byte count and the stopping place are checked too.
    if (sodium_base642bin(bytes.data(), bytes.size(), line.data(), line.size(), nullptr, &got, &end,
                          sodium_base64_VARIANT_ORIGINAL)
            != 0
        || got != size || end != line.data() + line.size())
        return std::nullopt;
    return bytes;
}

// N comes from the target array. Nothing here checks that `at` + N fits in `from`; callers rely on
// Base64 having returned exactly the size they asked for.
template <size_t N>
void Copy(std::array<uint8_t, N>& to, const std::vector<uint8_t>& from, size_t at)
{
    std::memcpy(to.data(), from.data() + at, N);
}

// The length of the well-formed UTF-8 sequence at `pos` and its code point;
// 0 when the byte there starts none (overlong forms and surrogates included).
size_t DecodeUtf8(std::string_view s, size_t pos, uint32_t& cp)
{
    const auto at = [&](size_t i) { return static_cast<uint8_t>(s[pos + i]); };
    const uint8_t c = at(0);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so neither
    // range is accepted as a lead byte.
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, because `at` reads without a bounds check.
    if (pos + len > s.size())
        return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((at(i) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 2, then 0x82, then 0x20AC.
        cp = cp << 6 | (at(i) & 0x3F);
    }
    // Catches what the lead byte cannot show: E0 80 80 decodes to 0, below its minimum of 0x800,
    // and ED A0 80 gives the surrogate D800.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}

// Upper-case hex of `n`, at least `digits` digits. By hand: the page has no
// printf otherwise, and it would cost it 11 KB.
std::string Hex(uint64_t n, size_t digits)
{
    std::string text;
    // The body runs at least once, so 0 still gives a digit; Hex(9, 2) gives "09".
    do {
        text.insert(text.begin(), "0123456789ABCDEF"[n & 15]);
        n >>= 4;
    } while (n != 0 || text.size() < digits);
    return text;
}

// Characters that move, hide or reorder what is around them.
bool Unsafe(uint32_t cp)
{
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x180E
           || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F)
           || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp >= 0xE0000 && cp <= 0xE007F);
}

} // namespace

std::string Words(std::initializer_list<std::string_view> pieces)
{
    // Sizes are summed first so that the text is allocated at most once.
    size_t size = 0;
    for (std::string_view piece : pieces)
        size += piece.size();
    std::string text;
    text.reserve(size);
    for (std::string_view piece : pieces)
        text.append(piece);
    return text;
}

std::string KeyIdText(const KeyId& id)
{
    // The id is read as a little-endian number, so the last byte is taken first and ends up
    // highest. Bytes 01 02 followed by zeros give "201", without leading zeros.
    uint64_t n = 0;
    for (size_t i = id.size(); i-- > 0;)
        n = n << 8 | id[i];
    return Hex(n, 1);
}

Parsed<std::vector<PublicKey>> ParsePublicKeys(std::string_view text)
{
    Parsed<std::vector<PublicKey>> parsed;
    if (text.size() > kKeyFileLimit) {
        parsed.fault = Words({"it is larger than a public key file can be (over ", std::to_string(kKeyFileLimit), " bytes)"});
        return parsed;
    }
    const auto lines = Lines(text, parsed.fault);
    if (!lines)
        return parsed;
    if (lines->empty()) {
        parsed.fault = "it is empty";
        return parsed;
    }
    // Lines come in pairs, one pair per key, so several keys may follow each other. A blank line
    // at the end counts as a line and makes the number odd.
    if (lines->size() % 2 != 0) {
        parsed.fault =
            Words({"it has ", LineCount(lines->size()), "; a minisign public key is two: an untrusted comment and the key"});
        return parsed;
    }
    std::vector<PublicKey> keys;
    for (size_t i = 0; i < lines->size(); i += 2) {
        if (!(*lines)[i].starts_with(kUntrustedPrefix)) {
            parsed.fault = Words({Ordinal(i), " does not begin with \"untrusted comment: \""});
            return parsed;
        }
        const auto bytes = Base64((*lines)[i + 1], kKeyBytes);
        if (!bytes) {
            parsed.fault =
                Words({Ordinal(i + 1), " is not a minisign public key (base64 of ", std::to_string(kKeyBytes), " bytes)"});
            return parsed;
        }
        if (std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != kKeyAlgorithm) {
            parsed.fault = Words({Ordinal(i + 1), " is not an Ed25519 key (its algorithm is not \"Ed\")"});
            return parsed;
        }
        PublicKey key;
        Copy(key.id, *bytes, 2);
        Copy(key.key, *bytes, 10);
        keys.push_back(key);
    }
    // Set only after every pair has passed: one bad key refuses the whole text, and no partial
    // list gets out.
    parsed.value = std::move(keys);
    return parsed;
}

Parsed<Signature> ParseSignature(std::string_view text)
{
    Parsed<Signature> parsed;
    if (text.size() > kSignatureFileLimit) {
        parsed.fault =
            Words({"it is larger than a signature file can be (over ", std::to_string(kSignatureFileLimit), " bytes)"});
        return parsed;
    }
    const auto lines = Lines(text, parsed.fault);
    if (!lines)
        return parsed;
    if (lines->size() != 4) {
        parsed.fault = Words({"it has ", LineCount(lines->size()),
                              "; a minisign signature is four: an untrusted comment, the signature, the trusted "
                              "comment and its signature"});
        return parsed;
    }
    const auto& l = *lines;
    if (!l[0].starts_with(kUntrustedPrefix)) {
        parsed.fault = "line 1 does not begin with \"untrusted comment: \"";
        return parsed;
    }
    const auto bytes = Base64(l[1], kSignatureBytes);
    if (!bytes) {
        parsed.fault =
            Words({"line 2 is not a minisign signature (base64 of ", std::to_string(kSignatureBytes), " bytes)"});
        return parsed;
    }
    Signature signature;
    // The two signature algorithms differ only in the case of the second letter, so this
    // comparison must stay case-sensitive.
    const std::string_view algorithm(reinterpret_cast<const char*>(bytes->data()), 2);
    if (algorithm == kPrehashedAlgorithm) {
        signature.algorithm = SignatureAlgorithm::Prehashed;
    } else if (algorithm == kLegacyAlgorithm) {
        signature.algorithm = SignatureAlgorithm::Legacy;
    } else {
        parsed.fault = "line 2 names an unknown algorithm (neither \"ED\" nor \"Ed\")";
        return parsed;
    }
    Copy(signature.keyId, *bytes, 2);
    Copy(signature.signature, *bytes, 10);
    if (!l[2].starts_with(kTrustedPrefix)) {
        parsed.fault = "line 3 does not begin with \"trusted comment: \"";
        return parsed;
    }
    // Kept byte for byte, without its prefix, because these exact bytes are signed. Escaping or
    // trimming it here would make VerifySignature return CommentChanged.
    signature.trustedComment = std::string(l[2].substr(kTrustedPrefix.size()));
    // This line holds a bare 64-byte signature with no algorithm or key id before it, hence the
    // copy from offset 0.
    const auto global = Base64(l[3], crypto_sign_BYTES);
    if (!global) {
        parsed.fault = Words(
            {"line 4 is not the trusted comment's signature (base64 of ", std::to_string(crypto_sign_BYTES), " bytes)"});
        return parsed;
    }
    Copy(signature.globalSignature, *global, 0);
    parsed.value = std::move(signature);
    return parsed;
}

SignatureMatch VerifySignature(std::string_view file, const Signature& signature, const PublicKey& key)
{
    // The id only tells whether this key is the one to try; it proves nothing about the file.
    if (signature.keyId != key.id)
        return SignatureMatch::OtherKey;
    StartSodium();
    const auto* bytes = reinterpret_cast<const unsigned char*>(file.data());
    int fileCheck = -1;
    if (signature.algorithm == SignatureAlgorithm::Prehashed) {
        // A prehashed signature signs the unkeyed 64-byte BLAKE2b hash instead of the file. The
        // length is part of the scheme: a shorter hash would match no signature.
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash, bytes, file.size(), nullptr, 0);
        fileCheck = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
    } else {
        fileCheck = crypto_sign_verify_detached(signature.signature.data(), bytes, file.size(), key.key.data());
    }
    if (fileCheck != 0)
        return SignatureMatch::FileChanged;
    // The global signature covers the file's signature and the comment.
    std::string signedComment(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    // The raw 64 signature bytes come first, then the comment without its prefix: the comment "ok"
    // makes a 66-byte message. This ties the comment to this one file signature, so it cannot be
    // moved to another.
    signedComment += signature.trustedComment;
    if (crypto_sign_verify_detached(signature.globalSignature.data(),
                                    reinterpret_cast<const unsigned char*>(signedComment.data()), signedComment.size(),
                                    key.key.data())
        != 0)
        return SignatureMatch::CommentChanged;
    return SignatureMatch::Good;
}

std::string SafeComment(std::string_view comment)
{
    std::string safe;
    for (size_t i = 0; i < comment.size();) {
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(comment, i, cp);
        // A byte that starts no valid sequence is shown as \xHH and only that byte is skipped, so
        // decoding picks up again at the very next one.
        if (len == 0) {
            safe += Words({"\\x", Hex(static_cast<uint8_t>(comment[i]), 2)});
            ++i;
            continue;
        }
        // Tab is below 0x20 and Unsafe would have it escaped, so it is turned into a space first.
        if (cp == '\t') {
            safe += ' ';
        } else if (Unsafe(cp)) {
            safe += Words({"\\u", Hex(cp, 4)});
        } else {
            safe.append(comment.substr(i, len));
        }
        i += len;
    }
    return safe;
}

// What every platform checks the same way, without minisign at hand (the
// Windows tests run these under Wine): signatures minisign made once of
// examples/example.upd (tests/fixtures/signature), the formats' strictness,
// the trusted comment made safe, the trust store and the policy.
// MinisignTest.cpp signs anew with Debian's minisign on Linux.

#include "signature/Release.h"
#include "updatefile/UpdateFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Ends in a slash, as file names are appended directly.
const std::string kFixtures = std::string(UPDATER_FIXTURES_DIR) + "/signature/";
const std::string kExampleFile = std::string(UPDATER_EXAMPLES_DIR) + "/example.upd";
// What minisign printed for the fixtures' key and comments.
constexpr const char* kFixtureKeyId = "6B65ACFA90BDA6B0";
constexpr const char* kFixtureComment = "Example firmware 1.0, approved QA 2026-12-10";

// Binary matters on Windows, where text mode would turn CR LF into LF and the signed bytes would
// no longer match. A missing file reads as an empty string.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Splits at line feeds only, so a CR stays in its line. A final line feed adds no empty line, but
// blank lines between are kept: "a\n\nb\n" gives "a", "" and "b", and an empty text gives no
// lines.
std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        // Without a further line feed, end is npos and the length is far too large; substr cuts it
        // down to the rest of the text.
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Ends every line with a line feed, the last one too. It gives back what SplitLines was given only
// if that text ended in one.
std::string JoinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& l : lines)
        text += l + "\n";
    return text;
}

std::string ToBase64(const std::vector<uint8_t>& bytes)
{
    // The length libsodium reports includes the closing NUL: 74 bytes need 100 digits, so 101.
    // That NUL is removed again by pop_back.
    std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    text.pop_back();
    return text;
}

// Expects a well-formed line, such as those in the fixtures. The buffer is as long as the text,
// more than enough as four digits make three bytes, and is cut to the decoded length afterwards.
std::vector<uint8_t> FromBase64(const std::string& text)
{
    std::vector<uint8_t> bytes(text.size());
    size_t n = 0;
    sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &n, nullptr,
                      sodium_base64_VARIANT_ORIGINAL);
    bytes.resize(n);
    return bytes;
}

// A new store holding just the fixtures' key. Loading problems aren't looked at here; the first
// test below asserts that there are none.
TrustStore FixtureStore()
{
    TrustStore store;
    store.AddKeyFile(kFixtures + "release.pub");
    return store;
}

// Checks bytes in memory under fixed names, so the tests look for 'example.upd' and
// 'example.upd.minisig' in messages. The signature is always present here; tests of an absent one
// call CheckSignature with nullopt.
SignatureVerdict Check(const std::string& file, const std::string& signatureText, const TrustStore& store,
                       bool require = false)
{
    return CheckSignature(file, "example.upd", SignatureFromBytes("example.upd.minisig", signatureText), store,
                          require);
}

// Makes a readable label of a text that may hold control characters or broken UTF-8, with one '_'
// for each byte that isn't a letter or digit: "a\x7F" "b" becomes "a_b".
std::string Named(const std::string& name)
{
    std::string out;
    // The cast is needed because isalnum is undefined for negative values, and char may be signed.
    for (char c : name)
        out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return out;
}

} // namespace

// --- signatures minisign made, checked here ------------------------------------

TEST(MinisignFixtures, PrehashedAndLegacySignaturesOfTheExampleVerify)
{
    const TrustStore store = FixtureStore();
    // What follows << is evaluated only when the assertion fails, so front() is called only if
    // there is a problem to show.
    ASSERT_TRUE(store.Problems().empty()) << store.Problems().front().message;
    // An ASSERT, because the next line takes the first key.
    ASSERT_EQ(store.Keys().size(), 1u);
    EXPECT_EQ(KeyIdText(store.Keys()[0].key.id), kFixtureKeyId);

    const std::string file = Slurp(kExampleFile);
    const SignatureVerdict ed = Check(file, Slurp(kFixtures + "example.upd.minisig"), store);
    EXPECT_EQ(ed.status, SignatureVerdict::Status::Signed) << ed.message;
    EXPECT_EQ(ed.keyId, kFixtureKeyId);
    EXPECT_EQ(ed.comment, kFixtureComment);
    // The verdict names the key file by the very path given to AddKeyFile.
    EXPECT_EQ(ed.keyFile, kFixtures + "release.pub");
    EXPECT_EQ(SignerLine(ed), std::string("Signed by ") + kFixtureKeyId + ": " + kFixtureComment);
    // Without a comment, the line has to end after the key id, with no colon left over.
    SignatureVerdict bare = ed;
    bare.comment.clear();
    EXPECT_EQ(SignerLine(bare), std::string("Signed by ") + kFixtureKeyId);

    // The same key and the same store accept the older algorithm too; nothing has to be switched
    // on for it.
    const SignatureVerdict legacy = Check(file, Slurp(kFixtures + "example.upd.legacy.minisig"), store);
    EXPECT_EQ(legacy.status, SignatureVerdict::Status::Signed) << legacy.message;
    EXPECT_EQ(legacy.comment, "Example firmware 1.0, legacy signature");
}

// Every byte of the file counts, in both algorithms; the comment is signed too.
TEST(MinisignFixtures, ChangesAfterSigningAreRefused)
{
    const TrustStore store = FixtureStore();
    const std::string file = Slurp(kExampleFile);
    for (const char* sigName : {"example.upd.minisig", "example.upd.legacy.minisig"}) {
        SCOPED_TRACE(sigName);
        const std::string sig = Slurp(kFixtures + sigName);
        // First, middle and last byte. This needs a file that isn't empty, as size() - 1 would
        // wrap around at 0.
        for (size_t at : {size_t{0}, file.size() / 2, file.size() - 1}) {
            std::string changed = file;
            // Flipping a bit gives a different byte whatever the value was, and the length stays
            // the same.
            changed[at] ^= 0x01;
            const SignatureVerdict v = Check(changed, sig, store);
            EXPECT_EQ(v.failure, SignatureFailure::SignatureInvalid) << "byte " << at;
        }
        // One byte more at the end must be noticed as well, though all the signed bytes are still
        // there in their order.
        EXPECT_EQ(Check(file + "\n", sig, store).failure, SignatureFailure::SignatureInvalid);

        std::vector<std::string> lines = SplitLines(sig);
        // Index 2 is the trusted comment. The signature on the line after it covers this text,
        // while the one over the file still holds, so the refusal is of the comment's own kind.
        lines[2] += "!";
        const SignatureVerdict comment = Check(file, JoinLines(lines), store);
        EXPECT_EQ(comment.failure, SignatureFailure::SignatureCommentInvalid);
        EXPECT_NE(comment.message.find("trusted comment"), std::string::npos) << comment.message;
    }
}

// --- the signature file's format ----------------------------------------------------

struct FormatCase {
    // Becomes part of the test's name, so only letters, digits and underscores.
    std::string name;
    std::function<std::string(const std::vector<std::string>& lines)> make; // from the good file's lines
    bool accepted;
    std::string fault; // part of what ParseSignature says, when refused
};

// A failing case is named, not dumped as bytes.
void PrintTo(const FormatCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignatureFormat : public ::testing::TestWithParam<FormatCase> {};

// Each text goes through ParseSignature alone, for the exact fault, and then through the whole
// check, which has to turn any fault into SignatureMalformed.
TEST_P(SignatureFormat, StrictAboutEveryLine)
{
    const FormatCase& c = GetParam();
    // Each case starts from a signature that verifies and makes its one change to the lines.
    const std::string text = c.make(SplitLines(Slurp(kFixtures + "example.upd.minisig")));
    const Parsed<Signature> parsed = ParseSignature(text);
    EXPECT_EQ(parsed.value.has_value(), c.accepted) << parsed.fault;
    if (!c.accepted) {
        EXPECT_NE(parsed.fault.find(c.fault), std::string::npos) << parsed.fault;
    }
    // A refused file is refused by the policy with its kind, naming the file.
    const SignatureVerdict v = Check(Slurp(kExampleFile), text, FixtureStore());
    if (c.accepted) {
        // Parsing isn't enough: an accepted variant must still verify, so its altered line ends
        // must not get into the signed comment.
        EXPECT_EQ(v.status, SignatureVerdict::Status::Signed) << v.message;
    } else {
        EXPECT_EQ(v.failure, SignatureFailure::SignatureMalformed);
        EXPECT_NE(v.message.find("'example.upd.minisig'"), std::string::npos) << v.message;
    }
}

// The first two decoded bytes name the algorithm; key id and signature after them stay as they
// were. algorithm needs at least two characters.
std::string WithAlgorithm(const std::string& line, const char* algorithm)
{
    std::vector<uint8_t> bytes = FromBase64(line);
    bytes[0] = static_cast<uint8_t>(algorithm[0]);
    bytes[1] = static_cast<uint8_t>(algorithm[1]);
    return ToBase64(bytes);
}

using Lines = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Cases, SignatureFormat,
    ::testing::Values(
        FormatCase{"AsMinisignWroteIt", [](Lines l) { return JoinLines(l); }, true, ""},
        FormatCase{"CrLfLineEnds",
                   [](Lines l) {
                       std::string t;
                       for (auto& x : l)
                           t += x + "\r\n";
                       return t;
                   },
                   true, ""},
        FormatCase{"NoLineEndAtTheEnd",
                   [](Lines l) {
                       std::string t = JoinLines(l);
                       t.pop_back();
                       return t;
                   },
                   true, ""},
        FormatCase{"Empty", [](Lines) { return std::string(); }, false, "has 0 lines"},
        FormatCase{"ABlankLineAfter", [](Lines l) { return JoinLines(l) + "\n"; }, false, "has 5 lines"},
        FormatCase{"TextAfter", [](Lines l) { return JoinLines(l) + "more\n"; }, false, "has 5 lines"},
        FormatCase{"ThreeLines",
                   [](Lines l) {
                       // Drops the last line altogether; GlobalSignatureMissing below keeps it,
                       // but empty.
                       l.pop_back();
                       return JoinLines(l);
                   },
                   false, "has 3 lines"},
        FormatCase{"NoUntrustedCommentPrefix",
                   [](Lines l) {
                       l[0] = "comment: signature";
                       return JoinLines(l);
                   },
                   false, "line 1"},
        FormatCase{"NoTrustedCommentPrefix",
                   [](Lines l) {
                       // Takes off the 8 characters of "trusted ", so the line still starts with
                       // "comment: ".
                       l[2] = l[2].substr(std::string("trusted ").size());
                       return JoinLines(l);
                   },
                   false, "line 3"},
        FormatCase{"SignatureLineShort",
                   [](Lines l) {
                       // Removes one whole group of four digits, so the rest is still well-formed
                       // base64: 100 digits become 96, which are 72 bytes and not 74. The decoded
                       // length has to be checked, not just the digits.
                       l[1] = l[1].substr(0, l[1].size() - 4);
                       return JoinLines(l);
                   },
                   false, "line 2"},
        FormatCase{"SignatureLineWithABlank",
                   [](Lines l) {
                       // Puts a blank in place of the first digit, so the length is unchanged and
                       // only the character is wrong.
                       l[1] = " " + l[1].substr(1);
                       return JoinLines(l);
                   },
                   false, "line 2"},
        // 74 bytes end with 2 bits of padding: a last digit that sets them is not canonical.
        FormatCase{"SignatureLineNotCanonical",
                   [](Lines l) {
                       std::string& s = l[1];
                       const size_t last = s.find('=') - 1;
                       const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
                       // In a canonical line the last digit's index is a multiple of 4, so setting
                       // the lowest bit always changes it: 'E' (4) becomes 'F' (5). A lenient
                       // decoder would drop that bit and get the same 74 bytes.
                       s[last] = digits[(std::string(digits).find(s[last]) | 1)];
                       return JoinLines(l);
                   },
                   false, "line 2"},
        FormatCase{"UnknownAlgorithm",
                   [](Lines l) {
                       // Only the second letter differs from a known algorithm, and the line keeps
                       // its length, so the algorithm is the one thing to complain about.
                       l[1] = WithAlgorithm(l[1], "EX");
                       return JoinLines(l);
                   },
                   false, "unknown algorithm"},
        FormatCase{"GlobalSignatureMissing",
                   [](Lines l) {
                       l[3] = "";
                       return JoinLines(l);
                   },
                   false, "line 4"},
        FormatCase{"NulInTheComment",
                   [](Lines l) {
                       // The NUL is built as a string of its own, because a literal "\0tail" would
                       // be taken as a C string and append nothing.
                       l[2] += std::string(1, '\0') + "tail";
                       return JoinLines(l);
                   },
                   false, "NUL"},
        FormatCase{"LoneCarriageReturn",
                   [](Lines l) {
                       // On a terminal a CR goes back to the start of the line, so the text after
                       // it could cover the genuine comment. Only a CR that belongs to a line end
                       // is accepted.
                       l[2] += "\rtrusted comment: other";
                       return JoinLines(l);
                   },
                   false, "CR"},
        FormatCase{"Garbage", [](Lines) { return std::string("\x7f" "ELF\x02\x01\x01 not a signature\n"); }, false,
                   "has 1 line;"}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(SignatureFormat, LargerThanTheLimitIsRefusedUnparsed)
{
    // One byte over the limit is the smallest text to be refused for its size. It isn't a
    // signature either, so the kind SignatureTooLarge shows that the size is judged before the
    // format.
    const std::string huge(kSignatureFileLimit + 1, 'A');
    EXPECT_NE(ParseSignature(huge).fault.find("larger than"), std::string::npos);
    const SignatureVerdict v = Check(Slurp(kExampleFile), huge, FixtureStore());
    EXPECT_EQ(v.failure, SignatureFailure::SignatureTooLarge);
    EXPECT_NE(v.message.find("'example.upd.minisig'"), std::string::npos) << v.message;
}

// --- public key files -------------------------------------------------------------

TEST(PublicKeyFormat, OneOrMoreKeysEachOfTwoLines)
{
    const std::string good = Slurp(kFixtures + "release.pub");
    const std::vector<std::string> lines = SplitLines(good);
    struct Case {
        std::string name;
        std::string text;
        // The number of keys the text must yield.
        size_t keys; // 0: refused
        std::string fault;
    };
    std::vector<uint8_t> otherKey = FromBase64(lines[1]);
    // Bytes 0 and 1 name the algorithm and the key id starts at byte 2, so the joined file holds
    // two keys with different ids.
    otherKey[2] ^= 0xFF; // another key id
    const std::string other = "untrusted comment: another\n" + ToBase64(otherKey) + "\n";
    std::vector<uint8_t> curve = FromBase64(lines[1]);
    // Changes the algorithm's second letter and leaves the length alone, so the line decodes well
    // and the fault must name the algorithm.
    curve[1] = 'X';
    // Keys come as pairs of lines without gaps, so a blank line between two keys makes 2 + 1 + 2 =
    // 5 lines. The cut key line keeps 40 digits, which decode cleanly to 30 bytes and so are
    // refused for length alone. TooLarge starts with a good key and passes the limit by that key's
    // own length.
    const Case cases[] = {
        {"AsMinisignWroteIt", good, 1, ""},
        {"TwoKeysJoined", good + other, 2, ""},
        {"Empty", "", 0, "empty"},
        {"OnlyTheKeyLine", lines[1] + "\n", 0, "has 1 line;"},
        {"BlankLineBetweenKeys", good + "\n" + other, 0, "has 5 lines"},
        {"NoCommentPrefix", "minisign public key\n" + lines[1] + "\n", 0, "line 1"},
        {"KeyLineCut", lines[0] + "\n" + lines[1].substr(0, 40) + "\n", 0, "line 2"},
        {"NotAnEd25519Key", lines[0] + "\n" + ToBase64(curve) + "\n", 0, "algorithm"},
        {"ASecretKey", "untrusted comment: minisign encrypted secret key\nRWRTY0Iy" + std::string(150, 'A') + "\n", 0,
         "line 2"},
        {"TooLarge", good + std::string(kKeyFileLimit, '#'), 0, "larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Parsed<std::vector<PublicKey>> parsed = ParsePublicKeys(c.text);
        if (c.keys == 0) {
            // One fault refuses the whole text: a good key before it isn't returned on its own.
            EXPECT_FALSE(parsed.value);
            EXPECT_NE(parsed.fault.find(c.fault), std::string::npos) << parsed.fault;
        } else {
            // An ASSERT, because the value is dereferenced next.
            ASSERT_TRUE(parsed.value) << parsed.fault;
            EXPECT_EQ(parsed.value->size(), c.keys);
        }
    }
}

// --- the trusted comment as it is shown ------------------------------------------

TEST(SafeComment, NothingThatMovesHidesOrReordersTextGetsThrough)
{
    // in is what the signer wrote, shown what a user gets to see.
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"Sensor firmware 2.1, approved QA 2026-12-10", "Sensor firmware 2.1, approved QA 2026-12-10"},
        {"timestamp:1798997171\tfile:example.upd\thashed", "timestamp:1798997171 file:example.upd hashed"},
        {"Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x94\xA5",
         "Gr\xC3\xB6\xC3\x9F" "e \xE2\x80\x94 \xE6\xB8\xA9\xE5\xBA\xA6 \xF0\x9F\x94\xA5"},
        {"\x1B[2J\x1B]0;title\x07ok", "\\u001B[2J\\u001B]0;title\\u0007ok"},
        {"a\x7F" "b", "a\\u007Fb"},
        {"\xC2\x9B" "31m", "\\u009B31m"},                          // C1 CSI
        {"QA \xE2\x80\xAE" "devorppa", "QA \\u202Edevorppa"},      // right-to-left override
        {"\xE2\x81\xA6" "x\xE2\x81\xA9", "\\u2066x\\u2069"},       // isolates
        {"a\xE2\x80\x8B" "b\xEF\xBB\xBF", "a\\u200Bb\\uFEFF"},     // zero width space, BOM
        {"line\xE2\x80\xA8" "break", "line\\u2028break"},          // line separator
        {"\xF3\xA0\x81\x81", "\\uE0041"},                          // a tag character
        {"\xFF\xC3(\xE2\x82", "\\xFF\\xC3(\\xE2\\x82"},            // not UTF-8
        {"\xC0\xAF\xED\xA0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},     // overlong, surrogate
        {"C:\\fw\\2.1", "C:\\fw\\2.1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SafeComment(c.in), c.shown) << Named(c.in);
}

// --- the trust store ------------------------------------------------------------------

TEST(TrustStore, KeysFromFoldersAndFilesWithEveryProblemNamed)
{
    TempDir dir;
    const std::string good = Slurp(kFixtures + "release.pub");
    std::vector<std::string> lines = SplitLines(good);
    std::vector<uint8_t> sameId = FromBase64(lines[1]);
    // Byte 20 lies in the key itself, which starts at byte 10 after two algorithm bytes and eight
    // id bytes. So the id stays and the key differs.
    sameId[20] ^= 0xFF; // another key under the same id
    const std::string impostor = lines[0] + "\n" + ToBase64(sameId) + "\n";

    namespace fs = std::filesystem;
    const std::string folder = dir.Path() + "keys";
    fs::create_directory(folder);
    dir.Write("keys/release.pub", good);
    dir.Write("keys/copy.pub", good);            // the same key again: harmless
    dir.Write("keys/.release.pub.swp", "junk");  // hidden: an editor's file
    {
        // This store is filled while the folder holds nothing wrong; the broken entries are added
        // only after this block.
        TrustStore store;
        store.AddKeyFolder(folder);
        store.AddKeyFolder(dir.Path() + "no-such-folder"); // not there: nothing to add
        EXPECT_TRUE(store.Problems().empty()) << store.Problems().front().message;
        // release.pub and copy.pub hold the same key, which is kept once.
        EXPECT_EQ(store.Keys().size(), 1u);
        // The folder that doesn't exist is listed as well.
        EXPECT_EQ(store.Folders().size(), 2u);
    }

    dir.Write("keys/broken.pub", "untrusted comment: cut short\nRWSwpr2Q\n");
    // A folder among the keys is reported as unreadable and not passed over.
    fs::create_directory(folder + "/sub");
    dir.Write("impostor.pub", impostor);
    TrustStore store;
    store.AddKeyFolder(folder);
    store.AddKeyFile(dir.Path() + "impostor.pub");
    store.AddKeyFile(dir.Path() + "missing.pub");
    // The order is fixed: first the folder's entries by name, broken.pub before sub, then the two
    // files in the order they were added. The checks below rely on it, and the ASSERT keeps their
    // indexes in range.
    ASSERT_EQ(store.Problems().size(), 4u);
    const auto problem = [&](size_t k) { return store.Problems()[k]; };
    EXPECT_EQ(problem(0).kind, SignatureFailure::KeyMalformed);
    EXPECT_NE(problem(0).message.find("broken.pub' is not a minisign public key: line 2"), std::string::npos)
        << problem(0).message;
    EXPECT_EQ(problem(1).kind, SignatureFailure::KeyUnreadable);
    EXPECT_NE(problem(1).message.find("sub'"), std::string::npos) << problem(1).message;
    // Two different keys under one id are a conflict, where the identical copy above was no
    // problem. The message has to name the id and the file that brought the second key.
    EXPECT_EQ(problem(2).kind, SignatureFailure::KeyConflict);
    EXPECT_NE(problem(2).message.find(kFixtureKeyId), std::string::npos) << problem(2).message;
    EXPECT_NE(problem(2).message.find("impostor.pub"), std::string::npos) << problem(2).message;
    EXPECT_EQ(problem(3).kind, SignatureFailure::KeyUnreadable);
    EXPECT_NE(problem(3).message.find("missing.pub' does not exist"), std::string::npos) << problem(3).message;

    // Broken keys refuse every file, a signed one too: the policy stays on.
    const SignatureVerdict v = Check(Slurp(kExampleFile), Slurp(kFixtures + "example.upd.minisig"), store);
    // The verdict takes its kind from the first problem; the other 4 - 1 = 3 are only counted in
    // the message.
    EXPECT_EQ(v.failure, SignatureFailure::KeyMalformed);
    EXPECT_NE(v.message.find("broken.pub"), std::string::npos) << v.message;
    EXPECT_NE(v.message.find("and 3 more"), std::string::npos) << v.message;
}

// --- the policy -------------------------------------------------------------------------

TEST(SignaturePolicy, WithoutKeysUnsignedFilesPassUnlessASignatureIsRequired)
{
    const std::string file = Slurp(kExampleFile);
    const TrustStore empty;
    struct Case {
        std::string name;
        // nullopt means there is no signature file, which is not the same as one with bad
        // contents.
        std::optional<std::string> signature;
        bool require;
        SignatureVerdict::Status status;
        SignatureFailure failure;
    };
    const Case cases[] = {
        {"UnsignedAsToday", std::nullopt, false, SignatureVerdict::Status::NotSigned, SignatureFailure::None},
        // Nothing to check it against: not even looked at.
        {"GarbageSignatureNotLookedAt", "garbage", false, SignatureVerdict::Status::NotSigned,
         SignatureFailure::None},
        {"RequiredUnsigned", std::nullopt, true, SignatureVerdict::Status::Refused, SignatureFailure::NoTrustedKey},
        {"RequiredSignedButNoKey", Slurp(kFixtures + "example.upd.minisig"), true, SignatureVerdict::Status::Refused,
         SignatureFailure::NoTrustedKey},
    };
    // With no key in the store, the signature makes no difference: the result depends on require
    // alone, and a required one fails as NoTrustedKey whether or not the file is signed.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SignatureVerdict v =
            CheckSignature(file, "example.upd", SignatureFromBytes("example.upd.minisig", c.signature), empty, c.require);
        EXPECT_EQ(v.status, c.status);
        EXPECT_EQ(v.failure, c.failure);
        // NotSigned is allowed just as Signed is; only Refused stops a file.
        EXPECT_EQ(v.Allowed(), c.status != SignatureVerdict::Status::Refused);
        if (c.status == SignatureVerdict::Status::NotSigned)
            EXPECT_EQ(SignerLine(v), "Not signed");
        else
            EXPECT_NE(v.message.find("'example.upd'"), std::string::npos) << v.message;
    }
}

TEST(SignaturePolicy, WithAKeyEveryFileNeedsItsSignature)
{
    // No call here requires a signature: a single key in the store is enough to make one
    // necessary.
    const TrustStore store = FixtureStore();
    const std::string file = Slurp(kExampleFile);
    const SignatureVerdict missing =
        CheckSignature(file, "example.upd", SignatureFromBytes("example.upd.minisig", std::nullopt), store, false);
    EXPECT_EQ(missing.failure, SignatureFailure::SignatureMissing);
    EXPECT_NE(missing.message.find("'example.upd' is not signed"), std::string::npos) << missing.message;
    // The message also names the signature file that was expected, so the user knows what to
    // supply.
    EXPECT_NE(missing.message.find("'example.upd.minisig'"), std::string::npos) << missing.message;

    // Signed with a key the store does not hold.
    std::vector<std::string> lines = SplitLines(Slurp(kFixtures + "example.upd.minisig"));
    std::vector<uint8_t> bytes = FromBase64(lines[1]);
    // Byte 2 is the first byte of the key id. The id is shown with its last byte first, so this
    // byte is the final pair: B0 becomes B1, which gives the id expected below. With no key of
    // that id in the store, the failure is SignatureUntrusted and not SignatureInvalid.
    bytes[2] ^= 0x01;
    lines[1] = ToBase64(bytes);
    const SignatureVerdict other = Check(file, JoinLines(lines), store);
    EXPECT_EQ(other.failure, SignatureFailure::SignatureUntrusted);
    EXPECT_NE(other.message.find("6B65ACFA90BDA6B1"), std::string::npos) << other.message;
}

// --- reading a release from disk ----------------------------------------------------

TEST(ReadRelease, TheFileAndItsSignatureAreReadOnceAndChecked)
{
    TempDir dir;
    const std::string path = dir.Write("example.upd", Slurp(kExampleFile));
    const TrustStore store = FixtureStore();
    {
        // Nothing lies beside the file yet. The file is read all the same, and only the verdict
        // refuses it.
        const Release r = ReadRelease(path, store, false);
        EXPECT_EQ(r.file.result, BoundedRead::Result::Read);
        EXPECT_EQ(r.verdict.failure, SignatureFailure::SignatureMissing);
    }
    // ReadRelease finds the signature by name: the file's path with ".minisig" added.
    dir.Write("example.upd.minisig", Slurp(kFixtures + "example.upd.minisig"));
    Release r = ReadRelease(path, store, false);
    ASSERT_EQ(r.file.result, BoundedRead::Result::Read);
    EXPECT_EQ(r.verdict.status, SignatureVerdict::Status::Signed) << r.verdict.message;
    // What is sent is what was checked, whatever happens to the file after.
    dir.Write("example.upd", "Firmwareupdate-Fileformat-V1.00\n00\n");
    // The file on disk is different by now, so the release must hold its own copy of the bytes
    // that were checked.
    EXPECT_EQ(r.file.bytes, Slurp(kExampleFile));

    // A folder where the signature should be: something is there but can't be read, which must not
    // be reported as a missing signature.
    std::filesystem::create_directory(dir.Path() + "folder.upd.minisig");
    dir.Write("folder.upd", Slurp(kExampleFile));
    EXPECT_EQ(ReadRelease(dir.Path() + "folder.upd", store, false).verdict.failure,
              SignatureFailure::SignatureUnreadable);

    dir.Write("huge.upd", Slurp(kExampleFile));
    // Grows the file to 10 MiB (10485760 bytes) with zeros. Its copy then serves as the signature
    // and is far over the limit for one.
    std::filesystem::resize_file(dir.Path() + "huge.upd", 10 * 1024 * 1024);
    std::filesystem::copy_file(dir.Path() + "huge.upd", dir.Path() + "huge.upd.minisig");
    EXPECT_EQ(ReadRelease(dir.Path() + "huge.upd", store, false).verdict.failure,
              SignatureFailure::SignatureTooLarge);

    // A path with nothing there and a path that is a folder are told apart: Missing and
    // Unreadable.
    EXPECT_EQ(ReadRelease(dir.Path() + "missing.upd", store, false).file.result, BoundedRead::Result::Missing);
    EXPECT_EQ(ReadRelease(dir.Path(), store, false).file.result, BoundedRead::Result::Unreadable);
}

TEST(ReadRelease, TheLargestUpdateFileIsHeldAndOneByteMoreIsNot)
{
    TempDir dir;
    const std::string path = dir.Write("padded.upd", Slurp(kExampleFile));
    // Pads the example with zeros to exactly the limit, which is still accepted. The store is
    // empty, so no signature is asked for and only the size matters.
    std::filesystem::resize_file(path, kLargestUpdateFile);
    const Release fits = ReadRelease(path, TrustStore(), false);
    EXPECT_EQ(fits.file.result, BoundedRead::Result::Read);
    EXPECT_EQ(fits.file.bytes.size(), kLargestUpdateFile);
    EXPECT_EQ(fits.verdict.status, SignatureVerdict::Status::NotSigned);

    // One byte past the limit.
    std::filesystem::resize_file(path, kLargestUpdateFile + 1);
    const Release over = ReadRelease(path, TrustStore(), false);
    EXPECT_EQ(over.file.result, BoundedRead::Result::TooLarge);
    // A file that is too large leaves no bytes at all, so a cut-off part can't be taken for the
    // whole.
    EXPECT_TRUE(over.file.bytes.empty());
}

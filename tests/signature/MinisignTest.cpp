// Releases signed in the test by Debian's minisign, checked by ReadRelease
// against a key folder, one named case per way a release can be or fail;
// minisign -V says the same of the signatures both can judge.

#include "signature/Release.h"

#include "cli/ChildProcess.h"
#include "support/MinisignKeys.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Scene copies this file into its own folder, so a case can change its copy freely. The
// OneByteChanged cases write at offset 100000, so the example has to stay longer than that.
const std::string kLargeFile = std::string(UPDATER_EXAMPLES_DIR) + "/large.upd";
constexpr const char* kComment = "Sensor firmware 2.1, approved QA 2026-12-10";

// Read as binary, since the signatures cover the exact bytes. A file that can't be opened gives an
// empty string and no error, so a wrong path shows up only in a later comparison.
std::string Slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

using Keys = MinisignKeys;

Keys& SharedKeys()
{
    return MinisignKeys::Shared();
}

// One case's files: the update file, its signature, the key folder.
struct Scene {
    // Members are initialised in the order they are declared: dir has to come first, because file
    // is written into it, and signature is built from file.
    TempDir dir;
    std::string file = dir.Write("sensor.upd", Slurp(kLargeFile));
    std::string signature = file + ".minisig";
    // The name is appended without a separator, so Path() has to end in one. BrokenKeyInTheFolder
    // reaches the same folder through dir.Write.
    std::string folder = dir.Path() + "trusted-keys";
    // Handed to ReadRelease by the test; arrange turns it on where a case needs it.
    bool requireSignature = false;

    // The folder exists from the start, so a case that trusts nothing tests an empty folder and
    // not an absent one.
    Scene() { std::filesystem::create_directory(folder); }

    // Signs the file as it is now, so changes meant to break the signature come after this call. A
    // given what is signed in place of the update file, but the signature still lands beside
    // sensor.upd. ASSERT_EQ needs a void function and leaves only Sign: after a failure the
    // calling case runs on.
    void Sign(const std::string& key = "release", const std::string& comment = kComment, bool legacy = false,
              const std::string& what = "")
    {
        std::vector<std::string> args{"-S", "-s", SharedKeys().Secret(key), "-m", what.empty() ? file : what,
                                      "-x", signature, "-t", comment};
        if (legacy)
            args.push_back("-l");
        const RunResult r = Minisign(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Puts the public key into the folder as key.pub. copy_file throws if the target exists, so a
    // case can trust each name only once.
    void Trust(const std::string& key = "release")
    {
        std::filesystem::copy_file(SharedKeys().Pub(key), folder + "/" + key + ".pub");
    }
    // Changes one byte and keeps the length. '0' becomes '1' and anything else becomes '0', so the
    // new byte differs whatever was there. The offset isn't checked against the file's size.
    void ChangeByte(size_t at)
    {
        std::string bytes = Slurp(file);
        bytes[at] = bytes[at] == '0' ? '1' : '0';
        dir.Write("sensor.upd", bytes);
    }
};

// One row of the table: arrange prepares the disk, the other fields say what the verdict must be.
// A Signed row needs a signer, as its id is looked up by that name.
struct ReleaseCase {
    std::string name;
    std::function<void(Scene&)> arrange;
    SignatureVerdict::Status status;
    // None for Signed and for NotSigned alike; only a Refused verdict carries a kind.
    SignatureFailure failure;
    std::vector<std::string> says; // the message names these ("FILE" and "SIG": the scene's)
    std::string signer = {};       // Signed: the key whose id it shows
};

// A failing case is named, not dumped as bytes.
void PrintTo(const ReleaseCase& c, std::ostream* os)
{
    *os << c.name;
}

class MinisignRelease : public ::testing::TestWithParam<ReleaseCase> {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no case gets as far as calling
        // Minisign.
        if (std::string(MINISIGN_PATH).empty())
            GTEST_SKIP() << "no minisign (package minisign: scripts/install-deps.sh test)";
    }
};

// arrange has to finish before the store and ReadRelease are used, as both work from the files it
// leaves behind.
TEST_P(MinisignRelease, CheckedAsTheCaseSays)
{
    const ReleaseCase& c = GetParam();
    Scene scene;
    c.arrange(scene);
    TrustStore store;
    store.AddKeyFolder(scene.folder);
    const Release release = ReadRelease(scene.file, store, scene.requireSignature);
    // The file itself is read in every case, refused ones included; the refusal is in the verdict
    // alone.
    ASSERT_EQ(release.file.result, BoundedRead::Result::Read);
    const SignatureVerdict& v = release.verdict;
    EXPECT_EQ(v.status, c.status) << v.message;
    EXPECT_EQ(v.failure, c.failure) << SignatureFailureCode(v.failure) << ": " << v.message;
    // Compared with the disk after arrange, so a changed byte has to appear in the bytes too.
    EXPECT_EQ(release.file.bytes, Slurp(scene.file));
    // Paths and key ids are known only once the scene and the keys exist, while the table is built
    // earlier. So it holds placeholders, replaced here in a copy of each word; OTHER stands for
    // the id of the key "other".
    for (std::string word : c.says) {
        if (word == "FILE")
            word = "'" + scene.file + "'";
        else if (word == "SIG")
            word = "'" + scene.signature + "'";
        else if (word == "OTHER")
            word = SharedKeys().Id("other");
        EXPECT_NE(v.message.find(word), std::string::npos) << "no " << word << " in: " << v.message;
    }
    if (c.status == SignatureVerdict::Status::Signed) {
        EXPECT_EQ(v.keyId, SharedKeys().Id(c.signer));
        EXPECT_TRUE(v.message.empty());
    } else if (c.status == SignatureVerdict::Status::Refused) {
        // A refused release must not show a signer or a comment, even where the signature file
        // names them.
        EXPECT_TRUE(v.keyId.empty() && v.comment.empty());
    }
}

using Status = SignatureVerdict::Status;
// The last argument makes each row's name part of the test's name, so names must be unique and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinisignRelease,
    ::testing::Values(
        ReleaseCase{"GoodPrehashed",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign();
                    },
                    Status::Signed, SignatureFailure::None, {}, "release"},
        ReleaseCase{"GoodLegacy",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign("release", kComment, true);
                    },
                    Status::Signed, SignatureFailure::None, {}, "release"},
        ReleaseCase{"SignedByTheSecondOfTwoTrustedKeys",
                    [](Scene& s) {
                        // Both keys are trusted, and the verdict has to carry the id of the one
                        // that signed, not just of some trusted key.
                        s.Trust();
                        s.Trust("other");
                        s.Sign("other");
                    },
                    Status::Signed, SignatureFailure::None, {}, "other"},
        ReleaseCase{"OneByteChanged",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign();
                        s.ChangeByte(100000);
                    },
                    Status::Refused, SignatureFailure::SignatureInvalid, {"FILE", "SIG", "changed after"}},
        ReleaseCase{"OneByteChangedLegacy",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign("release", kComment, true);
                        s.ChangeByte(100000);
                    },
                    Status::Refused, SignatureFailure::SignatureInvalid, {"FILE", "SIG"}},
        ReleaseCase{"SignatureOfAnotherFile",
                    [](Scene& s) {
                        s.Trust();
                        // Key, format and trusted comment are all good here; only the signed
                        // contents belong to another file.
                        s.Sign("release", kComment, false, s.dir.Write("other.upd", "other"));
                    },
                    Status::Refused, SignatureFailure::SignatureInvalid, {"FILE", "SIG"}},
        ReleaseCase{"TrustedCommentChanged",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign();
                        std::string text = Slurp(s.signature);
                        const size_t at = text.find("2026-12-10");
                        // Same length, one digit changed. The signature over the file still holds,
                        // so the failure must be the comment's own kind and not SignatureInvalid.
                        text.replace(at, 10, "2026-12-11");
                        s.dir.Write("sensor.upd.minisig", text);
                    },
                    Status::Refused, SignatureFailure::SignatureCommentInvalid, {"SIG", "trusted comment"}},
        ReleaseCase{"SignedByAnotherKey",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign("other");
                    },
                    Status::Refused, SignatureFailure::SignatureUntrusted, {"FILE", "OTHER", "not a trusted key"}},
        ReleaseCase{"BrokenKeyInTheFolder",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign();
                        std::string key = Slurp(SharedKeys().Pub("other"));
                        key.erase(key.size() - 10);
                        s.dir.Write("trusted-keys/broken.pub", key);
                    },
                    Status::Refused, SignatureFailure::KeyMalformed, {"broken.pub", "line 2"}},
        ReleaseCase{"SignatureMissing", [](Scene& s) { s.Trust(); }, Status::Refused,
                    SignatureFailure::SignatureMissing, {"FILE", "SIG", "not signed"}},
        ReleaseCase{"GarbageSignature",
                    [](Scene& s) {
                        s.Trust();
                        std::string garbage;
                        // Repeatable junk: i = 0, 1, 2 give 0, 138, 25. As 251 is prime, the first
                        // 251 steps pass through each value from 0 to 250 once, NUL and line feed
                        // included.
                        for (int i = 0; i < 300; ++i)
                            garbage += static_cast<char>((i * 7919) % 251);
                        s.dir.Write("sensor.upd.minisig", garbage);
                    },
                    Status::Refused, SignatureFailure::SignatureMalformed, {"SIG", "not a minisign signature"}},
        ReleaseCase{"HugeSignature",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign();
                        // A good signature followed by 8 MiB (8388608 bytes) of 'A', so the size
                        // is what it must be refused for.
                        s.dir.Write("sensor.upd.minisig", Slurp(s.signature) + std::string(8 << 20, 'A'));
                    },
                    Status::Refused, SignatureFailure::SignatureTooLarge, {"SIG", "larger than"}},
        ReleaseCase{"NoKeysAndUnsignedAsToday", [](Scene&) {}, Status::NotSigned, SignatureFailure::None, {}},
        ReleaseCase{"NoKeysAndSignedIsNotSignedEither", [](Scene& s) { s.Sign(); }, Status::NotSigned,
                    SignatureFailure::None, {}},
        ReleaseCase{"SignatureRequiredAndTheFolderEmpty",
                    [](Scene& s) {
                        s.Sign();
                        // Without this flag the same scene is NotSigned, as the case before shows;
                        // requiring a signature turns it into a refusal.
                        s.requireSignature = true;
                    },
                    Status::Refused, SignatureFailure::NoTrustedKey, {"FILE", "trusted-keys"}},
        ReleaseCase{"SignatureRequiredAndSigned",
                    [](Scene& s) {
                        s.Trust();
                        s.Sign();
                        s.requireSignature = true;
                    },
                    Status::Signed, SignatureFailure::None, {}, "release"}),
    [](const ::testing::TestParamInfo<ReleaseCase>& info) { return info.param.name; });

TEST(MinisignRelease, TheCommentIsShownSafeWhateverTheSignerWrote)
{
    // A plain TEST doesn't go through the fixture's SetUp, so it has to skip by itself.
    if (std::string(MINISIGN_PATH).empty())
        GTEST_SKIP() << "no minisign (package minisign: scripts/install-deps.sh test)";
    Scene scene;
    scene.Trust();
    // Terminal colour codes, a right-to-left override (U+202E) that would make "devorppa" read as
    // "approved", and a bell. The literal is split after \xAE because a hex escape would take the
    // following "de" as more digits.
    scene.Sign("release", "\x1B[31mQA\x1B[0m \xE2\x80\xAE" "devorppa\x07");
    TrustStore store;
    store.AddKeyFolder(scene.folder);
    const SignatureVerdict v = ReadRelease(scene.file, store, false).verdict;
    ASSERT_EQ(v.status, Status::Signed) << v.message;
    EXPECT_EQ(v.comment, "\\u001B[31mQA\\u001B[0m \\u202Edevorppa\\u0007");
}

// Both readers judge the same signatures alike: what we take minisign
// takes, and what it refuses we refuse.
TEST(MinisignRelease, MinisignAgrees)
{
    if (std::string(MINISIGN_PATH).empty())
        GTEST_SKIP() << "no minisign (package minisign: scripts/install-deps.sh test)";
    struct Case {
        std::string name;
        std::function<void(Scene&)> arrange;
        // What both readers must say.
        bool good;
    };
    const Case cases[] = {
        {"Prehashed", [](Scene& s) { s.Sign(); }, true},
        {"Legacy", [](Scene& s) { s.Sign("release", "legacy", true); }, true},
        {"EmptyComment", [](Scene& s) { s.Sign("release", ""); }, true},
        {"ByteChanged",
         [](Scene& s) {
             s.Sign();
             s.ChangeByte(5);
         },
         false},
        {"CommentChanged",
         [](Scene& s) {
             s.Sign();
             std::string text = Slurp(s.signature);
             text.replace(text.find("QA"), 2, "qa");
             s.dir.Write("sensor.upd.minisig", text);
         },
         false},
        {"OtherKey", [](Scene& s) { s.Sign("other"); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new scene for each case, so a changed file or signature doesn't reach the next one.
        Scene scene;
        scene.Trust();
        c.arrange(scene);
        TrustStore store;
        store.AddKeyFolder(scene.folder);
        const bool ours = ReadRelease(scene.file, store, false).verdict.status == Status::Signed;
        // minisign gets the one key that is in the folder, so both readers judge with the same
        // trust. Exit status 0 means it accepted the signature.
        const RunResult theirs =
            Minisign({"-V", "-q", "-p", SharedKeys().Pub("release"), "-m", scene.file, "-x", scene.signature});
        // Each reader is held to the expected answer and not just to the other, so both being
        // wrong together fails as well.
        EXPECT_EQ(ours, c.good);
        EXPECT_EQ(theirs.status == 0, c.good) << theirs.err;
    }
}

} // namespace

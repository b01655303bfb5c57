// Signed releases through updater-cli: flash, station, check and verify
// against updater-sim, with keys and signatures Debian's minisign makes in
// the test. Every run has a HOME and XDG_CONFIG_HOME of its own, so only the
// key folder a case lays out is read.

#include "CliTest.h"
#include "support/MinisignKeys.h"
#include "updatefile/Sha256.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sys/inotify.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// Signs scratch copies of an update file with test keys, spoils or withholds one part of what a
// signature check needs, and runs updater-cli to see which files it accepts. A Scene holds the
// files of one case: an arrange function prepares it, then the command runs with the Scene's
// environment. Two tables cover flash and the reports of check and verify; two single tests
// replace the file while several ports or a station are waiting. The blocks a simulator stored, or
// its count of received bytes, show what really reached the device.
constexpr const char* kComment = "Sensor firmware 2.1, approved QA 2026-12-10";
// The length is passed because the data begins with a zero byte: read as a C string it would be
// empty.
const std::string kExampleBlock0("\x00\x08\x10\x20\x30\x40\x50\x60\x70\x80", 10);
const std::string kExampleBlock1("\x00\x01\xAA\x00\x02\xBB\xCC", 7);
// The leading space matters: without it, "10 byte(s) received" would match too.
constexpr const char* kNothingReceived = " 0 byte(s) received";

using Keys = MinisignKeys;

Keys& SharedKeys()
{
    return MinisignKeys::Shared();
}

// One case's files: the update file (example.upd), its signature, the
// user's key folder, the log, and options for the command line.
struct Scene {
    // The members are initialized in this order, and the later ones use the earlier: dir comes
    // first, file before signature, config before folder.
    TempDir dir;
    std::string file = dir.Write("sensor.upd", ReadWholeFile(kExampleFile));
    std::string signature = file + ".minisig";
    std::string config = dir.Path() + "config";
    std::string folder = config + "/firmware-updater/trusted-keys/";
    std::string log = dir.Path() + "updates.log";
    std::vector<std::string> options;

    Scene()
    {
        std::filesystem::create_directories(folder);
        std::filesystem::create_directory(dir.Path() + "home");
    }
    ChildProcess::Env Env() const { return {{"HOME", dir.Path() + "home"}, {"XDG_CONFIG_HOME", config}}; }

    // Signs the file as it is at this moment, so a case that wants a mismatch must change the file
    // afterwards. A failed ASSERT here leaves only this function; the caller goes on.
    void Sign(const std::string& key = "release", const std::string& comment = kComment, bool legacy = false)
    {
        std::vector<std::string> args{"-S", "-s", SharedKeys().Secret(key), "-m", file, "-x", signature, "-t", comment};
        // Without -l the signature is made over a hash of the file; the legacy form signs the
        // content itself. Both kinds have to be accepted.
        if (legacy)
            args.push_back("-l");
        const RunResult r = Minisign(args);
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // copy_file throws if the target exists, so a key can be trusted only once per scene.
    void Trust(const std::string& key = "release")
    {
        std::filesystem::copy_file(SharedKeys().Pub(key), folder + key + ".pub");
    }
    // A letter of a description: the file still loads, it is just not the one signed.
    void ChangeByte()
    {
        std::string bytes = ReadWholeFile(file);
        // The example must contain this word, because its position is used as the index. C becomes
        // K and the length stays the same.
        bytes[bytes.find("Controller")] = 'K';
        dir.Write("sensor.upd", bytes);
    }
    // "FILE", "SIG" and "OTHER" stand for this scene's names and the other key's id.
    std::string Expand(const std::string& word) const
    {
        // Only a whole entry is replaced, and the quotes belong to the value because messages show
        // paths in single quotes. Other entries, such as "gone.pub", come back as they are.
        if (word == "FILE")
            return "'" + file + "'";
        if (word == "SIG")
            return "'" + signature + "'";
        if (word == "OTHER")
            return SharedKeys().Id("other");
        return word;
    }
};

std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more)
{
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

// --- flash: a table of releases ------------------------------------------------

struct FlashCase {
    std::string name;
    std::function<void(Scene&)> arrange;
    int status;
    std::string error;             // empty: null, and the device is updated
    std::vector<std::string> says; // the message names these (Scene::Expand)
    bool signedByRelease = false;  // "signature" names the release key and kComment
};

// googletest finds this function by argument-dependent lookup and prints the name; otherwise it
// would print the bytes of the struct.
void PrintTo(const FlashCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignedFlash : public ::testing::TestWithParam<FlashCase> {
protected:
    void SetUp() override
    {
        if (!HaveMinisign())
            GTEST_SKIP() << "no minisign (package minisign: scripts/install-deps.sh test)";
    }
};

// What the user reads, what --json and the log say, and what the device got.
TEST_P(SignedFlash, RefusedBeforeTheDeviceGetsAByteOrSentAsSigned)
{
    const FlashCase& c = GetParam();
    Scene scene;
    c.arrange(scene);
    // Read after arrange, so the expected sha256 is that of the file as the case left it, and it
    // must be reported for refused files too.
    const std::string sent = ReadWholeFile(scene.file);
    SimChild sim;
    const std::vector<std::string> flash = With({"flash", scene.file, "--port", sim.Path(), "-q"}, scene.options);

    const RunResult r = Cli(With(flash, {"--json", "--log", scene.log}), scene.Env());
    ASSERT_TRUE(r.status) << "updater-cli did not end";
    EXPECT_EQ(*r.status, c.status) << r.out << r.err;
    const auto json = nlohmann::json::parse(r.out);
    const auto lines = LogLines(scene.log);
    ASSERT_EQ(lines.size(), 1u) << ReadWholeFile(scene.log);
    const auto& record = lines[0];
    // A refusal must not name a signer, even when the signature carries the id of a known key:
    // signature is null in each row that expects an error.
    const nlohmann::json signer =
        c.signedByRelease ? nlohmann::json{{"key_id", SharedKeys().Id("release")}, {"comment", kComment}}
                          : nlohmann::json(nullptr);
    const nlohmann::json error = c.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.error);
    for (const auto* doc : {&json, &record}) {
        EXPECT_EQ((*doc)["error"], error) << *doc;
        EXPECT_EQ((*doc)["signature"], signer) << *doc;
        EXPECT_EQ((*doc)["sha256"], Sha256::Hex(sent));
        EXPECT_EQ((*doc)["exit_status"], c.status);
    }
    const std::string message = json["message"];
    EXPECT_EQ(record["message"], message);
    for (const auto& word : c.says)
        EXPECT_TRUE(Contains(message, scene.Expand(word))) << "no " << scene.Expand(word) << " in: " << message;

    if (c.error.empty()) {
        EXPECT_EQ(message, "2 of 2 Targets updated successfully.");
        ASSERT_EQ(sim.Wait(), 0) << sim.Summary();
        EXPECT_EQ(sim.Stored("block00-id01.bin"), kExampleBlock0);
        EXPECT_EQ(sim.Stored("block01-id02.bin"), kExampleBlock1);
        return;
    }
    // Without --json the refusal is the one message on standard output.
    const RunResult plain = Cli(flash, scene.Env());
    // The second run uses the same simulator, which is still waiting because the first sent it
    // nothing; the count at the end therefore covers both runs.
    EXPECT_EQ(plain.status, c.status);
    EXPECT_EQ(plain.out, message + "\n");
    EXPECT_EQ(json["outcome"], "failed");
    for (const auto& target : record["targets"])
        EXPECT_EQ(target["outcome"], "not started");
    sim.Stop();
    EXPECT_TRUE(Contains(sim.Summary(), kNothingReceived)) << sim.Summary();
}

// A row ends either with status 0 and stored blocks, or with 2, a code and words its message must
// contain. The good rows vary the kind of signature and where the key comes from; each refused row
// spoils one thing, so its code points to one cause. NoKeysAndUnsignedAsBefore shows that without
// keys and without --require-signature an unsigned file is sent.
INSTANTIATE_TEST_SUITE_P(
    Releases, SignedFlash,
    ::testing::Values(
        FlashCase{"GoodPrehashed",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign();
                  },
                  0, "", {}, true},
        FlashCase{"GoodLegacy",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign("release", kComment, true);
                  },
                  0, "", {}, true},
        FlashCase{"KeyGivenByTrustedKey",
                  [](Scene& s) {
                      s.Sign();
                      s.options = {"--trusted-key", SharedKeys().Pub("release")};
                  },
                  0, "", {}, true},
        FlashCase{"OneByteChanged",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign();
                      // This has to follow the signing: the other way round, the signature would
                      // match the changed file.
                      s.ChangeByte();
                  },
                  2, "signature_invalid", {"FILE", "SIG", "changed after it was signed"}},
        FlashCase{"TrustedCommentChanged",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign();
                      std::string text = ReadWholeFile(s.signature);
                      // minisign puts a second signature over the trusted comment. The date
                      // changes by one digit while the file's own signature still holds, so the
                      // code is signature_comment_invalid and not signature_invalid.
                      text.replace(text.find("2026-12-10"), 10, "2026-12-11");
                      s.dir.Write("sensor.upd.minisig", text);
                  },
                  2, "signature_comment_invalid", {"SIG", "trusted comment"}},
        FlashCase{"SignedByAnotherKey",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign("other");
                  },
                  2, "signature_untrusted", {"FILE", "OTHER", "not a trusted key"}},
        FlashCase{"BrokenKeyInTheFolder",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign();
                      std::string key = ReadWholeFile(SharedKeys().Pub("other"));
                      // The cut leaves the key text incomplete. The matching release key in the
                      // same folder does not help: one broken key file there stops the update.
                      key.erase(key.size() - 10);
                      s.dir.Write("config/firmware-updater/trusted-keys/broken.pub", key);
                  },
                  2, "key_malformed", {"broken.pub", "no update file is accepted"}},
        FlashCase{"TrustedKeyFileMissing",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign();
                      s.options = {"--trusted-key", s.dir.Path() + "gone.pub"};
                  },
                  2, "key_unreadable", {"gone.pub", "does not exist"}},
        FlashCase{"GarbageSignature",
                  [](Scene& s) {
                      s.Trust();
                      std::string garbage;
                      // Computed bytes, so each run sees the same garbage: 7919 leaves 138 when
                      // divided by 251, so i = 0, 1, 2 give 0, 138 and 25.
                      for (int i = 0; i < 300; ++i)
                          garbage += static_cast<char>((i * 7919) % 251);
                      s.dir.Write("sensor.upd.minisig", garbage);
                  },
                  2, "signature_malformed", {"SIG", "not a minisign signature"}},
        FlashCase{"HugeSignature",
                  [](Scene& s) {
                      s.Trust();
                      s.Sign();
                      // 8 << 20 is 8388608 bytes. They follow a genuine signature, so the refusal
                      // has to come from the size.
                      s.dir.Write("sensor.upd.minisig", ReadWholeFile(s.signature) + std::string(8 << 20, 'A'));
                  },
                  2, "signature_too_large", {"SIG", "larger than"}},
        FlashCase{"NotSigned", [](Scene& s) { s.Trust(); }, 2, "signature_missing", {"FILE", "SIG", "not signed"}},
        FlashCase{"NoKeysAndUnsignedAsBefore", [](Scene&) {}, 0, "", {}},
        FlashCase{"SignatureRequiredAndNoKey",
                  [](Scene& s) {
                      s.Sign();
                      // The file is signed, but no key is there to check it with; the option turns
                      // that lack into an error.
                      s.options = {"--require-signature"};
                  },
                  2, "no_trusted_key", {"FILE", "trusted-keys"}}),
    [](const ::testing::TestParamInfo<FlashCase>& info) { return info.param.name; });

// --- several ports, the station ------------------------------------------------

// Opens of each watched file, as the kernel reports them (inotify): who
// read the update file and its signature, and how often.
class OpenCounter {
public:
    // Non-blocking, so that Take can drain the queue and stop when read fails on an empty one;
    // close-on-exec, so that the child processes do not inherit the descriptor.
    OpenCounter() : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
    ~OpenCounter() { close(m_fd); }
    // The watch belongs to the file that has this name now, not to the name: after a rename over
    // it, opens of the new file are not counted. Opens by the test itself do count, so the test
    // must not read the file between Watch and Take.
    void Watch(const std::string& path) { m_names[inotify_add_watch(m_fd, path.c_str(), IN_OPEN)] = path; }
    // Opens since the last call, by path.
    std::map<std::string, int> Take()
    {
        std::map<std::string, int> opens;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char* at = buffer; at < buffer + n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                // The kernel may add events that were not asked for, such as IN_IGNORED when a
                // watched file is gone; those are no opens.
                if (event->mask & IN_OPEN)
                    ++opens[m_names[event->wd]];
                // Events vary in size: len counts the name bytes after the header and is 0 when a
                // file itself is watched.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return opens;
    }

private:
    int m_fd;
    std::map<int, std::string> m_names;
};

// The file is read and checked once for all ports, and only those bytes go
// out: a new signed version put in place while they wait for their devices
// reaches none of them.
TEST(SignedRelease, SeveralPortsSendTheBytesCheckedOnceAtTheStart)
{
    if (!HaveMinisign())
        GTEST_SKIP() << "no minisign (package minisign: scripts/install-deps.sh test)";
    Scene scene;
    scene.Trust();
    scene.Sign("release", "v1");
    const std::string v1 = ReadWholeFile(scene.file);
    std::vector<std::unique_ptr<SimChild>> sims;
    for (int k = 0; k < 3; ++k) {
        sims.push_back(std::make_unique<SimChild>());
        // A stopped process keeps its terminal but answers nothing, so each port stays in its wait
        // until SIGCONT.
        sims.back()->Signal(SIGSTOP); // switched off: the ports wait
    }
    OpenCounter opens;
    opens.Watch(scene.file);
    opens.Watch(scene.signature);
    std::vector<std::string> args{kCli, "flash", scene.file, "--json", "--log", scene.log};
    for (const auto& sim : sims)
        args.insert(args.end(), {"--port", sim->Path()});
    ChildProcess cli(args, scene.Env());
    for (const auto& sim : sims)
        ASSERT_TRUE(cli.WaitForStderr(sim->Path() + ": waiting for the device", 20s)) << cli.Err();
    // Every port has loaded its file by now: that took one read of each.
    EXPECT_EQ(opens.Take(), (std::map<std::string, int>{{scene.file, 1}, {scene.signature, 1}}));

    // Version 2, signed too, written beside and renamed over as build tools do.
    Scene next;
    next.dir.Write("sensor.upd", ReadWholeFile(kLargeFile));
    next.Sign("release", "v2");
    // The renames happen while the command waits with its loaded bytes. The new pair is validly
    // signed, so sending it would raise no error; only the sha256, the comment v1 and the stored
    // blocks can show which bytes went out.
    std::filesystem::rename(next.signature, scene.signature);
    std::filesystem::rename(next.file, scene.file);

    for (const auto& sim : sims)
        sim->Signal(SIGCONT);
    ASSERT_EQ(cli.Wait(60s), 0) << cli.Out() << cli.Err();
    const auto json = nlohmann::json::parse(cli.Out());
    const nlohmann::json signer{{"key_id", SharedKeys().Id("release")}, {"comment", "v1"}};
    EXPECT_EQ(json["sha256"], Sha256::Hex(v1));
    EXPECT_EQ(json["signature"], signer);
    for (size_t k = 0; k < sims.size(); ++k) {
        SCOPED_TRACE(sims[k]->Path());
        ASSERT_EQ(sims[k]->Wait(), 0) << sims[k]->Summary();
        EXPECT_EQ(sims[k]->Stored("block00-id01.bin"), kExampleBlock0);
        EXPECT_EQ(sims[k]->Stored("block01-id02.bin"), kExampleBlock1);
        EXPECT_EQ(json["ports"][k]["sha256"], Sha256::Hex(v1));
        EXPECT_EQ(json["ports"][k]["signature"], signer);
    }
    for (const auto& record : LogLines(scene.log)) {
        EXPECT_EQ(record["sha256"], Sha256::Hex(v1));
        EXPECT_EQ(record["signature"], signer);
    }
}

// The station checks the file anew for each device: one replaced after the
// first device without a signature to match reaches no other.
TEST(SignedRelease, StationRefusesAFileSwappedBetweenDevices)
{
    if (!HaveMinisign())
        GTEST_SKIP() << "no minisign (package minisign: scripts/install-deps.sh test)";
    Scene scene;
    scene.Trust();
    scene.Sign();
    // Nothing has this name until a simulator is started with --link; the station takes that for
    // an adapter being plugged in.
    const std::string port = scene.dir.Path() + "ttyStation";
    ChildProcess station({kCli, "station", scene.file, "--port", port, "--log", scene.log, "--gone-after", "1"},
                         scene.Env());
    // The count runs over all of standard error so far, so the second wait has to ask for 2;
    // asking for 1 again would return at once.
    const auto waitingCount = [&](size_t n) {
        return station.WaitUntil([&] { return Count(station.Err(), port + ": waiting for an adapter\n") >= n; }, 30s);
    };
    ASSERT_TRUE(waitingCount(1)) << station.Err();
    {
        // The braces drop the first simulator, so the station finds its adapter gone and returns
        // to waiting.
        SimChild first({"--link", port});
        ASSERT_EQ(first.Wait(20s), 0) << first.Summary();
    }
    ASSERT_TRUE(waitingCount(2)) << station.Err();

    // Written under another name and then renamed, so the station can never read half a file. The
    // old signature stays in place and no longer matches.
    std::filesystem::rename(scene.dir.Write("sensor.upd.new", ReadWholeFile(kLargeFile)), scene.file);
    SimChild second({"--link", port});
    ASSERT_TRUE(station.WaitForStderr(port + ": cannot use the update file: '" + scene.file
                                          + "' does not match its signature",
                                      20s))
        << station.Err();
    station.Signal(SIGINT);
    EXPECT_EQ(station.Wait(10s), 0); // one device, updated; the second was never touched
    second.Stop();
    EXPECT_TRUE(Contains(second.Summary(), kNothingReceived)) << second.Summary();

    const auto lines = LogLines(scene.log);
    ASSERT_EQ(lines.size(), 1u) << ReadWholeFile(scene.log);
    EXPECT_EQ(lines[0]["outcome"], "updated");
    EXPECT_EQ(lines[0]["signature"], (nlohmann::json{{"key_id", SharedKeys().Id("release")}, {"comment", kComment}}));

    // A file refused at the start ends the station before any port is looked at.
    const RunResult r = Cli({"station", scene.file, "--port", port}, scene.Env(), 20s);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(Contains(r.err, "updater-cli station: '" + scene.file + "' does not match its signature")) << r.err;
    EXPECT_EQ(r.out, "");
}

// --- check and verify ----------------------------------------------------------

struct ReportCase {
    std::string name;
    std::function<void(Scene&)> arrange;
    std::vector<std::string> command; // "FILE": the scene's update file
    int status;
    std::string line;  // a line of standard output (standard error for a usage error): "ID" the
                       // release key's id, "PATH" the file unquoted, "FOLDER" the user's key
                       // folder, Scene::Expand's words
    std::string error; // --json's error; empty: null
    bool signedByRelease = false;
};

void PrintTo(const ReportCase& c, std::ostream* os)
{
    *os << c.name;
}

class SignatureReport : public ::testing::TestWithParam<ReportCase> {
protected:
    void SetUp() override
    {
        if (!HaveMinisign())
            GTEST_SKIP() << "no minisign (package minisign: scripts/install-deps.sh test)";
    }
};

// Runs the command twice, plain for the line a user reads and with --json for the fields, and
// expects the same status from both.
TEST_P(SignatureReport, SaysWhoSignedOrWhyNot)
{
    const ReportCase& c = GetParam();
    Scene scene;
    c.arrange(scene);
    std::vector<std::string> args;
    for (const auto& a : c.command)
        args.push_back(a == "FILE" ? scene.file : a);
    args = With(args, scene.options);

    const RunResult plain = Cli(args, scene.Env());
    EXPECT_EQ(plain.status, c.status) << plain.out << plain.err;
    std::string line = c.line;
    // The capital words stand for values that are known only at run time. Matching is
    // case-sensitive, so SIG does not touch the word Signed.
    for (const std::string word : {"PATH", "FILE", "SIG", "FOLDER", "OTHER", "ID"}) {
        const std::string value = word == "ID"       ? SharedKeys().Id("release")
                                  : word == "PATH"   ? scene.file
                                  : word == "FOLDER" ? scene.folder
                                                     : scene.Expand(word);
        // The search goes on behind the inserted value, so a value that contains the word itself
        // cannot keep the loop going forever.
        for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + value.size()))
            line.replace(at, word.size(), value);
    }
    // A refusal by verify, status 1, is a result and goes to standard output; status 2 means that
    // it could not judge the file, and that goes to standard error. check reports on standard
    // output even with status 2.
    const std::string& where = c.status == 2 && c.command[0] == "verify" ? plain.err : plain.out;
    // The line breaks around both texts make this a match of a whole line, the first one included.
    EXPECT_TRUE(Contains("\n" + where, "\n" + line + "\n")) << "no line '" << line << "' in:\n" << where;

    const RunResult j = Cli(With(args, {"--json"}), scene.Env());
    EXPECT_EQ(j.status, c.status);
    const auto json = nlohmann::json::parse(j.out);
    EXPECT_EQ(json["format"], 1);
    EXPECT_EQ(json["file"], scene.file);
    EXPECT_EQ(json["error"], c.error.empty() ? nlohmann::json(nullptr) : nlohmann::json(c.error)) << json;
    EXPECT_EQ(json["ok"], c.status == 0);
    const nlohmann::json signer =
        c.signedByRelease ? nlohmann::json{{"key_id", SharedKeys().Id("release")}, {"comment", kComment}}
                          : nlohmann::json(nullptr);
    EXPECT_EQ(json["signature"], signer);
    if (!c.error.empty()) {
        EXPECT_TRUE(Contains(json["message"].get<std::string>(), scene.Expand("FILE"))) << json;
    }
}

const auto kSigned = [](Scene& s) {
    s.Trust();
    s.Sign();
};

// check and verify differ when there are no keys: an unsigned file passes check with 0 and "Not
// signed", but verify refuses it with 1, since it approves nothing without a trusted signature. A
// refused signature gives 2 from check and 1 from verify.
INSTANTIATE_TEST_SUITE_P(
    Commands, SignatureReport,
    ::testing::Values(
        ReportCase{"CheckSigned", kSigned, {"check", "FILE"}, 0, "Signed by ID: " + std::string(kComment), "", true},
        ReportCase{"CheckNotSignedWithoutKeys", [](Scene&) {}, {"check", "FILE"}, 0, "Not signed", ""},
        ReportCase{"CheckChangedFile",
                   [](Scene& s) {
                       kSigned(s);
                       s.ChangeByte();
                   },
                   {"check", "FILE"},
                   2,
                   "FILE does not match its signature SIG: the file was changed after it was signed, or the signature "
                   "is another file's",
                   "signature_invalid"},
        ReportCase{"CheckRequiredWithoutKeys", [](Scene&) {}, {"check", "FILE", "--require-signature"}, 2,
                   "Error: the signature is refused (see above): a transfer sends nothing of this file",
                   "no_trusted_key"},
        ReportCase{"VerifySigned", kSigned, {"verify", "FILE"}, 0, "PATH: Signed by ID: " + std::string(kComment), "",
                   true},
        ReportCase{"VerifyByTrustedKeyOption",
                   [](Scene& s) {
                       s.Sign();
                       s.options = {"-k", SharedKeys().Pub("release")};
                   },
                   {"verify", "FILE"}, 0, "PATH: Signed by ID: " + std::string(kComment), "", true},
        ReportCase{"VerifyNotSignedWithoutKeysIsNoApproval", [](Scene&) {}, {"verify", "FILE"}, 1,
                   "Refused: a signature by a trusted key is required, but there is no trusted key to check FILE with "
                   "(a signer's public key goes in '/etc/firmware-updater/trusted-keys/' or 'FOLDER')",
                   "no_trusted_key"},
        ReportCase{"VerifyNotSigned", [](Scene& s) { s.Trust(); }, {"verify", "FILE"}, 1,
                   "Refused: FILE is not signed: there is no SIG, and a signature by a trusted key is required",
                   "signature_missing"},
        ReportCase{"VerifyOtherKey",
                   [](Scene& s) {
                       s.Trust();
                       s.Sign("other");
                   },
                   {"verify", "FILE"}, 1, "Refused: FILE is signed with the key OTHER, which is not a trusted key",
                   "signature_untrusted"},
        ReportCase{"VerifyMissingFile",
                   [](Scene& s) {
                       s.Trust();
                       std::filesystem::remove(s.file);
                   },
                   {"verify", "FILE"}, 2, "updater-cli verify: there is no file FILE", "file_missing"}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return info.param.name; });

} // namespace

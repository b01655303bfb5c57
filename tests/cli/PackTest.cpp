// updater-cli pack: what it writes, check accepts and a transfer delivers
// unchanged; what it refuses leaves the output as it was.

#include "CliTest.h"

#include <filesystem>

namespace {

std::string Image(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + seed * 13 + i / 256) & 0xFF);
    return bytes;
}

// The data block a transfer should deliver: records of at most `recordSize`
// data bytes, each after its two length bytes, high byte first.
std::string ExpectedBlock(const std::string& image, size_t recordSize)
{
    std::string block;
    for (size_t pos = 0; pos < image.size(); pos += recordSize) {
        const size_t len = std::min(recordSize, image.size() - pos);
        block += static_cast<char>(len >> 8);
        block += static_cast<char>(len & 0xFF);
        block += image.substr(pos, len);
    }
    return block;
}

std::vector<std::string> FilesIn(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(PackTest, PackedFileChecksAndFlashesByteForByte)
{
    struct Case {
        const char* name;
        std::vector<std::string> recordSizeArgs;
        size_t recordSize;
        std::vector<size_t> imageSizes;
    };
    const Case cases[] = {
        {"default records, a short last one", {}, 256, {700, 256}},
        {"one data byte per record", {"--record-size", "1"}, 1, {5}},
        {"largest records", {"--record-size=65535"}, 65535, {70000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args{"pack", "-o", dir.Path() + "out.upd"};
        args.insert(args.end(), c.recordSizeArgs.begin(), c.recordSizeArgs.end());
        std::vector<std::string> images;
        // Ids 0x1A, 0x1B...: hex and decimal forms, a name with colons.
        for (size_t k = 0; k < c.imageSizes.size(); ++k) {
            images.push_back(Image(c.imageSizes[k], static_cast<unsigned>(k)));
            const std::string id = k == 0 ? "0x1A" : std::to_string(0x1A + k);
            args.push_back(id + ":Main: v" + std::to_string(k) + ":" + dir.Write("img" + std::to_string(k), images[k]));
        }
        const RunResult pack = Cli(args);
        ASSERT_EQ(pack.status, 0) << pack.err;

        const RunResult check = Cli({"check", dir.Path() + "out.upd"});
        ASSERT_EQ(check.status, 0) << check.out;
        for (size_t k = 0; k < images.size(); ++k) {
            const std::string block = ExpectedBlock(images[k], c.recordSize);
            const size_t records = (images[k].size() + c.recordSize - 1) / c.recordSize;
            EXPECT_TRUE(Contains(check.out, "  Appl " + std::to_string(k + 1) + ": ID=" + std::to_string(0x1A + k)
                                                + "  Main: v" + std::to_string(k) + "\n"))
                << check.out;
            EXPECT_TRUE(Contains(check.out, ", length " + std::to_string(block.size()) + ", " + std::to_string(records)
                                                + (records == 1 ? " record\n" : " records\n")))
                << check.out;
        }

        SimChild sim;
        const RunResult flash = Cli({"flash", dir.Path() + "out.upd", "--port", sim.Path()});
        ASSERT_EQ(flash.status, 0) << flash.out << flash.err;
        ASSERT_EQ(sim.Wait(), 0) << sim.Summary();
        for (size_t k = 0; k < images.size(); ++k) {
            char name[64];
            std::snprintf(name, sizeof name, "block%02zu-id%02zX.bin", k, 0x1A + k);
            EXPECT_TRUE(sim.Stored(name) == ExpectedBlock(images[k], c.recordSize)) << name << " differs";
        }
    }
}

TEST(PackTest, BlockOfExactlyTheBufferSizeIsTheLargestAccepted)
{
    TempDir dir;
    // 1016 records of 256 data bytes and one of 14: 262144 bytes with the lengths.
    const std::string fits = dir.Write("fits.bin", Image(260110, 1));
    const std::string tooBig = dir.Write("big.bin", Image(260111, 1));

    const RunResult ok = Cli({"pack", "-o", dir.Path() + "ok.upd", "1:Fits:" + fits});
    ASSERT_EQ(ok.status, 0) << ok.err;
    const RunResult check = Cli({"check", dir.Path() + "ok.upd"});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(Contains(check.out, "length 262144, 1017 records")) << check.out;

    const RunResult refused = Cli({"pack", "-o", dir.Path() + "no.upd", "1:Big:" + tooBig});
    EXPECT_EQ(refused.status, 2);
    EXPECT_TRUE(Contains(refused.err, "262145 bytes")) << refused.err;
    EXPECT_TRUE(Contains(refused.err, "at most 262144")) << refused.err;
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "no.upd"));
}

TEST(PackTest, RefusalsLeaveTheOutputAsItWas)
{
    TempDir dir;
    const std::string image = dir.Write("img.bin", "\x01\x02\x03");
    const std::string empty = dir.Write("empty.bin", "");
    const std::string out = dir.Write("out.upd", "the old content\n");
    std::vector<std::string> eleven;
    for (int id = 1; id <= 11; ++id)
        eleven.push_back(std::to_string(id) + ":T:" + image);

    struct Case {
        const char* name;
        std::vector<std::string> targets;
        std::vector<std::string> options;
        std::string error;
    };
    const Case cases[] = {
        {"empty image", {"1:Empty:" + empty}, {}, "is empty"},
        {"missing image", {"1:Gone:" + dir.Path() + "gone.bin"}, {}, "cannot read the image"},
        {"image is a folder", {"1:Dir:" + dir.Path()}, {}, "cannot read the image"},
        {"id 0", {"0:Zero:" + image}, {}, "not a target id"},
        {"id 256", {"256:Big:" + image}, {}, "not a target id"},
        {"id 0x100", {"0x100:Big:" + image}, {}, "not a target id"},
        {"id not a number", {"one:Name:" + image}, {}, "not a target id"},
        {"no name and image", {"1"}, {}, "is not ID:NAME:IMAGE"},
        {"no image", {"1:Name:"}, {}, "names no image file"},
        {"name with a line break", {"1:Two\nlines:" + image}, {}, "control character"},
        {"name too long for the loader", {"1:" + std::string(78, 'n') + ":" + image}, {}, "at most 77"},
        {"eleven targets", eleven, {}, "at most 10"},
        {"record size 0", {"1:T:" + image}, {"--record-size", "0"}, "--record-size needs a number from 1 to 65535"},
        {"record size 65536", {"1:T:" + image}, {"--record-size", "65536"}, "--record-size needs a number from 1 to 65535"},
        {"no targets", {}, {}, "no target given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"pack", "-o", out};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), c.targets.begin(), c.targets.end());
        const RunResult r = Cli(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(Contains(r.err, c.error)) << r.err;
        EXPECT_EQ(dir.Read("out.upd"), "the old content\n");
    }
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"empty.bin", "img.bin", "out.upd"}))
        << "a temporary file was left behind";

    const RunResult noOutput = Cli({"pack", "1:T:" + image});
    EXPECT_EQ(noOutput.status, 2);
    EXPECT_TRUE(Contains(noOutput.err, "no output file given")) << noOutput.err;
}

TEST(PackTest, ReplacesAnExistingOutputWhole)
{
    TempDir dir;
    const std::string image = dir.Write("img.bin", "\x10\x20");
    const std::string out = dir.Write("out.upd", std::string(100000, 'x'));
    ASSERT_EQ(Cli({"pack", "-o", out, "7:Seven:" + image}).status, 0);
    EXPECT_EQ(dir.Read("out.upd"),
              "Firmwareupdate-Fileformat-V1.00\n01\n07 Seven\n07\n00000004\n00 02 10 20\n00\n");
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"img.bin", "out.upd"}));
}

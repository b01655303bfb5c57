// updater-cli pack: what it writes, check accepts and a transfer delivers
// unchanged; what it refuses leaves the output as it was.

#include "CliTest.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// Runs updater-cli pack on small made-up images and looks at the file it writes, the error it
// gives and what else is left in the folder. Image makes the input, ExpectedBlock works out
// separately what a device should store, and FilesIn shows stray temporary files. Good files go on
// to check and, in one test, to a simulated device; the refusals must give status 2 and leave the
// output path as it was. In Image, the term i / 256 matters: i * 7 alone repeats every 256 bytes,
// so swapped or repeated records of 256 would look alike.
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
        // The last record takes what is left. For 700 bytes in records of 256 the lengths are 256,
        // 256 and 188, written as 01 00, 01 00 and 00 BC, which makes a block of 706 bytes. An
        // empty image would give an empty block.
        const size_t len = std::min(recordSize, image.size() - pos);
        block += static_cast<char>(len >> 8);
        block += static_cast<char>(len & 0xFF);
        block += image.substr(pos, len);
    }
    return block;
}

// Sorted, because a directory is listed in no fixed order and the tests compare whole lists.
// Subfolders are named but not entered.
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
    // recordSize repeats in numbers what recordSizeArgs tells pack; the first case passes no
    // option and so pins the default of 256. Each entry of imageSizes becomes one target.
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
            // The first argument reads 0x1A:Main: v0: and then the path. The check output below
            // must show the name as Main: v0, so the colon inside it must not end it.
            args.push_back(id + ":Main: v" + std::to_string(k) + ":" + dir.Write("img" + std::to_string(k), images[k]));
        }
        const RunResult pack = Cli(args);
        ASSERT_EQ(pack.status, 0) << pack.err;

        // The file must pass check before it is sent, so a bad file shows up here and not as a
        // failed transfer.
        const RunResult check = Cli({"check", dir.Path() + "out.upd"});
        ASSERT_EQ(check.status, 0) << check.out;
        for (size_t k = 0; k < images.size(); ++k) {
            const std::string block = ExpectedBlock(images[k], c.recordSize);
            // Rounds up: 700 bytes in records of 256 give 955 / 256 = 3, while 256 bytes give 511
            // / 256 = 1 and so the singular word below.
            const size_t records = (images[k].size() + c.recordSize - 1) / c.recordSize;
            // check counts targets from 1 and prints ids in decimal, so the 0x1A given for the
            // first target comes back as ID=26.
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
            // Stored names count blocks from 0 and write the id as two hex digits: the first is
            // block00-id1A.bin.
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
    // One more image byte makes the last record 15 bytes long and the block 262145, a single byte
    // over the limit.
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
    // Eleven different ids with a valid image, so only the number of targets is at fault and not a
    // repeated id.
    std::vector<std::string> eleven;
    for (int id = 1; id <= 11; ++id)
        eleven.push_back(std::to_string(id) + ":T:" + image);

    // Options go in front of the targets on the command line. The error is just the telling part
    // of the message, found anywhere in stderr.
    struct Case {
        const char* name;
        std::vector<std::string> targets;
        std::vector<std::string> options;
        std::string error;
    };
    // Limits are tried one step outside: ids 0 and 256, the latter in hex too, a name of 78
    // characters against 77, eleven targets against ten, and record sizes 0 and 65536.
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
        // All cases share this output, so it is compared after each one; a case that changed it
        // would spoil those that follow.
        EXPECT_EQ(dir.Read("out.upd"), "the old content\n");
    }
    // One look after the loop covers every case, since none of them may add a file.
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
    // The old content is far longer than the new, so overwriting in place without cutting the file
    // would leave a tail of x.
    const std::string out = dir.Write("out.upd", std::string(100000, 'x'));
    ASSERT_EQ(Cli({"pack", "-o", out, "7:Seven:" + image}).status, 0);
    // The two image bytes appear as 00 02 10 20, their record length ahead of them, which makes
    // the block length 4.
    EXPECT_EQ(dir.Read("out.upd"),
              "Firmwareupdate-Fileformat-V1.00\n01\n07 Seven\n07\n00000004\n00 02 10 20\n00\n");
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"img.bin", "out.upd"}));
}

// What is at OUT and is not a regular file stays what it was: a FIFO is not
// opened (that would block), a device is not replaced by a file, a link to
// nothing is not followed.
TEST(PackTest, RefusesAnOutputThatIsNotARegularFile)
{
    TempDir dir;
    const std::string image = dir.Write("img.bin", "\x01\x02");
    ASSERT_EQ(mkfifo((dir.Path() + "fifo").c_str(), 0644), 0);
    std::filesystem::create_directory(dir.Path() + "folder");
    // Link targets are relative and so resolve inside the temporary folder, where the link stands.
    std::filesystem::create_symlink("fifo", dir.Path() + "to-fifo");
    std::filesystem::create_symlink("folder", dir.Path() + "to-folder");
    std::filesystem::create_symlink("gone.upd", dir.Path() + "dangling");
    // A device node like /dev/null, where this may make one (root).
    const bool device = mknod((dir.Path() + "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;

    struct Case {
        const char* name;
        std::string error;
    };
    std::vector<Case> cases = {
        {"fifo", "is a FIFO (named pipe), not a regular file"},
        {"folder", "is a folder, not a regular file"},
        {"to-fifo", "is a symbolic link to a FIFO (named pipe), not a regular file"},
        {"to-folder", "is a symbolic link to a folder, not a regular file"},
        {"dangling", "is a symbolic link to 'gone.upd', which does not exist"},
    };
    if (device)
        cases.push_back({"null", "is a character device, not a regular file"});
    // Taken once everything is set up, as the list depends on whether the device node could be
    // made.
    const auto before = FilesIn(dir.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string out = dir.Path() + c.name;
        // symlink_status does not follow links, so a link replaced by a regular file shows as a
        // changed type.
        const auto type = std::filesystem::symlink_status(out).type();
        const RunResult r = Cli({"pack", "-o", out, "1:T:" + image});
        // A run stuck on opening the FIFO has no exit status to compare.
        ASSERT_TRUE(r.status) << "pack hangs";
        EXPECT_EQ(*r.status, 2);
        EXPECT_TRUE(Contains(r.err, "'" + out + "' " + c.error)) << r.err;
        EXPECT_EQ(std::filesystem::symlink_status(out).type(), type);
    }
    EXPECT_EQ(FilesIn(dir.Path()), before) << "a file was made or left behind";
    // The type alone would not show a link that now points elsewhere, so its target is compared
    // too.
    EXPECT_EQ(std::filesystem::read_symlink(dir.Path() + "to-fifo"), "fifo");
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "gone.upd"));
}

// Replacing OUT keeps what the user set on it; a link to a file stays a link,
// and the file it names gets the new content, in its own folder.
TEST(PackTest, ReplacedOutputKeepsItsModeOwnerAndLink)
{
    TempDir dir;
    const std::string image = dir.Write("img.bin", "\x10\x20");
    const std::string expected = "Firmwareupdate-Fileformat-V1.00\n01\n07 Seven\n07\n00000004\n00 02 10 20\n00\n";
    std::filesystem::create_directory(dir.Path() + "real");
    std::filesystem::create_directory(dir.Path() + "links");
    // The link is made before its target exists; dir.Write creates real/linked.upd in the second
    // case. Its path counts from the links folder, so pack must not resolve it against its own
    // working directory.
    std::filesystem::create_symlink("../real/linked.upd", dir.Path() + "links/out.upd");

    struct Case {
        const char* name;
        std::string out;  // what pack is given
        std::string file; // the regular file behind it
    };
    const Case cases[] = {
        {"the file itself", dir.Path() + "real/plain.upd", "real/plain.upd"},
        {"a link to the file", dir.Path() + "links/out.upd", "real/linked.upd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = dir.Write(c.file, "the old content\n");
        ASSERT_EQ(chmod(file.c_str(), 0600), 0);
        // Another owner, where this may give the file away (root).
        const bool chowned = chown(file.c_str(), 4321, 4322) == 0;

        const RunResult r = Cli({"pack", "-o", c.out, "7:Seven:" + image});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(dir.Read(c.file), expected);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        // The mask drops the file type bits and keeps the permissions along with the setuid,
        // setgid and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // Checked only where the chown worked; an ordinary user cannot give files away, and then
        // the mode alone is tested.
        if (chowned) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4322u);
        }
    }
    // The link must still be a link with the same text. The two lists that follow show that no
    // temporary file stayed beside it or beside the real file.
    EXPECT_EQ(std::filesystem::read_symlink(dir.Path() + "links/out.upd"), "../real/linked.upd");
    EXPECT_EQ(FilesIn(dir.Path() + "links"), (std::vector<std::string>{"out.upd"}));
    EXPECT_EQ(FilesIn(dir.Path() + "real"), (std::vector<std::string>{"linked.upd", "plain.upd"}));
}

// An image is read only when it is a regular file, and no further than a
// block holds: a FIFO would wait for a writer, a device might never end.
TEST(PackTest, RefusesAnImageThatIsNotARegularFile)
{
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.Path() + "fifo").c_str(), 0644), 0);
    std::filesystem::create_symlink("fifo", dir.Path() + "to-fifo");
    struct Case {
        const char* name;
        std::string image;
        std::string error;
    };
    // A link to a FIFO gets the same words as the FIFO itself, because an image is judged by what
    // its path leads to, while for an output the message names the link.
    const Case cases[] = {
        {"fifo", dir.Path() + "fifo", "it is a FIFO (named pipe), not a regular file"},
        {"link to a fifo", dir.Path() + "to-fifo", "it is a FIFO (named pipe), not a regular file"},
        {"device", "/dev/null", "it is a character device, not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time limit turns a read that waits for a writer into a run without a status.
        const RunResult r = Cli({"pack", "-o", dir.Path() + "out.upd", "1:T:" + c.image}, {}, std::chrono::seconds(20));
        ASSERT_TRUE(r.status) << "pack hangs";
        EXPECT_EQ(*r.status, 2);
        EXPECT_TRUE(Contains(r.err, "cannot read the image '" + c.image + "': " + c.error)) << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "out.upd"));
}

TEST(PackTest, HugeImageIsRefusedWithItsWholeSize)
{
    TempDir dir;
    // A sparse file: it takes no room, but a reader that does not stop at the
    // block's end would hold all of it in memory.
    const std::string image = dir.Write("huge.bin", "");
    std::filesystem::resize_file(image, 1ull << 30);
    const RunResult r = Cli({"pack", "-o", dir.Path() + "out.upd", "--record-size", "65535", "1:Huge:" + image});
    ASSERT_EQ(r.status, 2);
    // 1073741824 bytes in records of 65535 need 16385 records, the last of 16384 bytes. Two length
    // bytes each add 32770, which gives 1073774594. The message needs the file's full size even
    // though reading stops early.
    EXPECT_TRUE(Contains(r.err, "(1073741824 bytes) makes a data block of 1073774594 bytes")) << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.Path() + "out.upd"));
}

// A write that fails part way (here a file size limit; a full disk fails the
// same way) says why and leaves the old OUT and no temporary file.
TEST(PackTest, FailedWriteSaysWhyAndKeepsTheOldOutput)
{
    TempDir dir;
    // Written out as hex digits, these 50000 bytes take at least 100000 characters, so the output
    // is far larger than the image.
    const std::string image = dir.Write("img.bin", Image(50000, 3));
    const std::string out = dir.Write("out.upd", "the old content\n");
    const RunResult r = CliWithFileSizeLimit(16, {"pack", "-o", out, "1:T:" + image});
    ASSERT_EQ(r.status, 2) << r.err;
    // The reason is the system's own text for EFBIG, taken from strerror so that the test does not
    // fix its wording.
    EXPECT_TRUE(Contains(r.err, "cannot write '" + out + "': " + std::strerror(EFBIG))) << r.err;
    EXPECT_EQ(dir.Read("out.upd"), "the old content\n");
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"img.bin", "out.upd"}));
}

/*
 * Runs the dialog's update-file loading against a fake front end and checks message boxes, target
 * count, rows, status text and the order of calls. The fixture writes a small text file, puts its
 * path in the file-name field and calls LoadUpdateFile, which reads the field back through the
 * front end. LoadUpdateFile itself leaves an opened file open, on success and on a rejected header
 * alike, so tests can read on from the stream position; the handlers OnOpen and OnBrowse close it.
 * Results are read from the fake's records and the dialog's public members, and some tests load
 * twice to show what a second load replaces.
 */
#include "app/UpdaterDlg.h"

#include "support/FakeFrontEnd.h"
#include "support/TempDir.h"
#include "support/UnusedPort.h"
#include "support/WorkedExample.h"

#include <gtest/gtest.h>

namespace {

// Fills each %s of an expected message with the path. The search restarts at the front after each
// replacement, so the path must not itself contain %s or the loop would not end.
std::string Replace(std::string text, const std::string& path)
{
    for (size_t at; (at = text.find("%s")) != std::string::npos;)
        text.replace(at, 2, path);
    return text;
}

// 32 characters with the newline, 31 without; the cases below that cut or shift the tag count on
// these lengths.
const std::string kTag = "Firmwareupdate-Fileformat-V1.00\n";
const std::string kBadFormat = "Error: wrong Fileformat in %s.\n";

class Loader : public ::testing::Test {
protected:
    // Writes `text` as a file, puts its path in the file-name field and loads it.
    bool Load(const std::string& text, const std::string& name = "t.upd")
    {
        // Kept in the fixture so that a test can build its expected messages and events from the
        // same path. Writing the same name again replaces the file's content.
        path = dir.Write(name, text);
        ui.fieldFileName = path;
        return dlg.LoadUpdateFile();
    }
    std::vector<std::string> Descriptions() const
    {
        std::vector<std::string> out;
        for (const auto& row : ui.rows)
            out.push_back(row.description);
        return out;
    }

    TempDir dir;
    std::string path;
    FakeFrontEnd ui;
    UnusedPort port;
    // Declared last because it is built from ui and port; members are destroyed in reverse order,
    // so both still exist while the dialog goes.
    CUpdaterDlg dlg{ui, &port};
};

class LoaderWorkedExample : public Loader, public ::testing::WithParamInterface<worked_example::Variant> {};

TEST_P(LoaderWorkedExample, ListsTwoTargetsAndStopsAtTheDataSection)
{
    // A text other than the default, so that the check on kDefaultStatus below proves the load
    // reset it.
    ui.fieldStatus = "older status";
    ASSERT_TRUE(Load(GetParam().text));
    EXPECT_TRUE(ui.messageBoxes.empty());
    EXPECT_EQ(dlg.m_nTargets, 2u);
    EXPECT_EQ(Descriptions(), (std::vector<std::string>{"Appl 1: ID=1  Controller firmware\n",
                                                         "Appl 2: ID=2  Display firmware\n"}));
    EXPECT_EQ(ui.fieldStatus, kDefaultStatus);
    EXPECT_EQ(dlg.m_strFileName, path);
    ASSERT_TRUE(dlg.m_pFile);
    // Reading moves the stream, so these two reads must stay in this order: two digits for the id,
    // then eight for the next field. They give 1 and 10 only if the load stopped right after the
    // second target line.
    EXPECT_EQ(dlg.m_pFile->ReadHexField(2), 1) << "the first block's target id comes next";
    EXPECT_EQ(dlg.m_pFile->ReadHexField(8), 10);
}

INSTANTIATE_TEST_SUITE_P(Variants, LoaderWorkedExample, ::testing::ValuesIn(worked_example::Variants()),
                         [](const auto& info) { return info.param.name; });

TEST_F(Loader, OrderOfOperations)
{
    ASSERT_TRUE(Load(worked_example::Text()));
    const std::vector<std::string> expected{
        "ReadTexts: " + path + " | ",
        "DestroyTargetRows",
        "WriteTexts: " + path + " | " + kDefaultStatus,
        "CreateTargetRows: 2",
    };
    EXPECT_EQ(ui.events, expected);
    // Told as it begins, and the verdict right before the rows are built.
    EXPECT_EQ(ui.phases, std::vector<TransferPhase>{TransferPhase::Load});
    ASSERT_EQ(ui.loadVerdicts.size(), 1u);
    EXPECT_EQ(ui.loadVerdicts[0].failure, LoadFailure::None);
    // `at` is the index of the event that followed the verdict: three events were already
    // recorded, so the verdict came after WriteTexts and before CreateTargetRows at index 3.
    EXPECT_EQ(ui.loadVerdicts[0].at, 3u);
    EXPECT_EQ(dlg.m_loadFailure, LoadFailure::None);
}

// --- the failure table ---------------------------------------------------------

enum class Name { File, EmptyName, Blanks, Missing, Folder };

struct FailureCase {
    // Becomes the test's name, so it must be unique in the table and hold only letters, digits or
    // underscores.
    const char* what;
    Name name;
    std::string content;
    std::vector<std::string> messages; // %s stands for the path
    // True for the cases that fail before a file is open: the count of 2 from the previous load
    // then survives, although its rows are gone.
    bool targetsUnchanged;             // else 0
    bool fileOpen;
    LoadFailure failure;               // as the front end is told, and m_loadFailure
};

class LoaderFailure : public Loader, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(LoaderFailure, MessageCountFileAndResult)
{
    const FailureCase& c = GetParam();
    // A previous load leaves rows and a count behind; every load removes them.
    ASSERT_TRUE(Load(worked_example::Text(), "previous.upd"));
    // Drops what the first load recorded, so that the counts below belong to the failing load
    // alone. The events are kept, and `at` indexes that whole list.
    ui.messageBoxes.clear();
    ui.loadVerdicts.clear();

    switch (c.name) {
    case Name::File: path = dir.Write("t.upd", c.content); break;
    case Name::EmptyName: path = ""; break;
    case Name::Blanks: path = "   "; break;
    case Name::Missing: path = dir.Path() + "missing.upd"; break;
    // The folder itself as file name; it has to be reported like a missing file.
    case Name::Folder: path = dir.Path(); break;
    }
    ui.fieldFileName = path;
    EXPECT_FALSE(dlg.LoadUpdateFile());

    std::vector<std::string> expected;
    for (const auto& m : c.messages)
        expected.push_back(Replace(m, path));
    EXPECT_EQ(ui.messageBoxes, expected);
    EXPECT_EQ(dlg.m_nTargets, c.targetsUnchanged ? 2u : 0u);
    EXPECT_EQ(dlg.m_pFile != nullptr, c.fileOpen);
    EXPECT_FALSE(ui.rowsBuilt);
    EXPECT_EQ(ui.fieldStatus, kDefaultStatus);
    // One verdict, told right before the box that says why.
    EXPECT_EQ(dlg.m_loadFailure, c.failure);
    ASSERT_EQ(ui.loadVerdicts.size(), 1u);
    EXPECT_EQ(ui.loadVerdicts[0].failure, c.failure);
    ASSERT_LT(ui.loadVerdicts[0].at, ui.events.size());
    // The last box is the one that matters: an empty file raises two boxes, and the verdict falls
    // between them.
    EXPECT_EQ(ui.events[ui.loadVerdicts[0].at], "MessageBox: " + expected.back());
}

// The limits, in numbers. TagBeyondByte79 puts 60 characters before the 31 of the tag, which
// therefore ends at 91, past byte 79. CountGarbageAfterLongLine has the tag first, then 60 blanks,
// so its x comes after 91 characters; the load fails on that x instead of finding the 00 on the
// next line. CountAboveTen is 0B, eleven, one more than the 0A that TargetLineTable loads.
// NoVersion leaves two blanks in its message because the version text between them is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, LoaderFailure,
    ::testing::Values(
        FailureCase{"EmptyFileName", Name::EmptyName, "", {"No file name available, input filename !"}, true, false,
                    LoadFailure::NoFileName},
        FailureCase{"BlankFileName", Name::Blanks, "", {"Error: File '%s' not found.\n"}, true, false,
                    LoadFailure::CannotOpen},
        FailureCase{"MissingFile", Name::Missing, "", {"Error: File '%s' not found.\n"}, true, false,
                    LoadFailure::CannotOpen},
        FailureCase{"Folder", Name::Folder, "", {"Error: File '%s' not found.\n"}, true, false,
                    LoadFailure::CannotOpen},
        FailureCase{"EmptyFile", Name::File, "", {kBadFormat, kBadFormat}, false, true, LoadFailure::NotUpdateFile},
        FailureCase{"NoTag", Name::File, "Firmwareupdate V1.00\n02\n", {kBadFormat}, false, true,
                    LoadFailure::NotUpdateFile},
        FailureCase{"TagInOtherCase", Name::File, "FIRMWAREUPDATE-FILEFORMAT-V1.00\n00\n", {kBadFormat}, false, true,
                    LoadFailure::NotUpdateFile},
        FailureCase{"TagBeyondByte79", Name::File, std::string(60, '#') + kTag + "00\n", {kBadFormat}, false, true,
                    LoadFailure::NotUpdateFile},
        FailureCase{"NoVersion",
                    Name::File,
                    "Firmwareupdate-Fileformat-\n02\n",
                    {"Error:  is wrong Version of Updatefile\n%s.\nExpected V1.00 !"},
                    false,
                    true,
                    LoadFailure::WrongVersion},
        FailureCase{"SmallV",
                    Name::File,
                    "Firmwareupdate-Fileformat-v1.00\n00\n",
                    {"Error: v1.00 is wrong Version of Updatefile\n%s.\nExpected V1.00 !"},
                    false,
                    true,
                    LoadFailure::WrongVersion},
        FailureCase{"VersionTooLong",
                    Name::File,
                    "Firmwareupdate-Fileformat-V1.00a\n00\n",
                    {"Error: V1.00a is wrong Version of Updatefile\n%s.\nExpected V1.00 !"},
                    false,
                    true,
                    LoadFailure::WrongVersion},
        FailureCase{"CountMissing", Name::File, kTag, {kBadFormat}, false, true, LoadFailure::CountUnreadable},
        FailureCase{"CountNotHex", Name::File, kTag + "ZZ\n", {kBadFormat}, false, true, LoadFailure::CountUnreadable},
        FailureCase{"CountAboveTen", Name::File, kTag + "0B\n", {kBadFormat}, false, true, LoadFailure::TooManyTargets},
        FailureCase{"CountNegative", Name::File, kTag + "-1\n", {kBadFormat}, false, true,
                    LoadFailure::CountUnreadable},
        FailureCase{"CountGarbageAfterLongLine", Name::File, kTag.substr(0, 31) + std::string(60, ' ') + "x\n00\n",
                    {kBadFormat}, false, true, LoadFailure::CountUnreadable}),
    [](const auto& info) { return std::string(info.param.what); });

// --- target lines ----------------------------------------------------------------

TEST_F(Loader, CountThreeWithTwoLinesRepeatsTheSecondTarget)
{
    // The third target finds the file at its end: one box for the id, one for the name. Neither
    // failure stops the load, and the third row shows the id and name still held from the second.
    ASSERT_TRUE(Load(kTag + "03\n01 Controller firmware\n02 Display firmware\n"));
    EXPECT_EQ(ui.messageBoxes, (std::vector<std::string>{Replace(kBadFormat, path), Replace(kBadFormat, path)}));
    EXPECT_EQ(dlg.m_nTargets, 3u);
    EXPECT_EQ(Descriptions(), (std::vector<std::string>{"Appl 1: ID=1  Controller firmware\n",
                                                         "Appl 2: ID=2  Display firmware\n",
                                                         "Appl 3: ID=2  Display firmware\n"}));
}

// A field that cannot be read keeps its former value, and the load still succeeds. For "Z Bad
// line" the id stays 1 and the Z is not consumed, so it opens the name. An id takes at most two
// hex digits: 1A gives 26, "1 Name" ends at the blank, and 07Name leaves "Name". The blank after
// an id belongs to the name, hence two blanks in most rows. The NUL case passes its length, 29,
// because a plain literal would end at the NUL.
TEST_F(Loader, TargetLineTable)
{
    const struct {
        const char* what;
        std::string header; // after the identification line
        size_t messages;
        std::vector<std::string> descriptions;
    } cases[] = {
        {"letter beyond F", "02\n01 Controller firmware\nZ Bad line\n", 1,
         {"Appl 1: ID=1  Controller firmware\n", "Appl 2: ID=1 Z Bad line\n"}},
        {"first id unreadable", "01\nZZ name\n", 1, {"Appl 1: ID=0 ZZ name\n"}},
        {"first name unreadable keeps the identification line", "01\n05", 1, {"Appl 1: ID=5 " + kTag}},
        {"id 1A", "01\n1A Name\n", 0, {"Appl 1: ID=26  Name\n"}},
        {"one digit then blank", "01\n1 Name\n", 0, {"Appl 1: ID=1  Name\n"}},
        {"no blank before the name", "01\n07Name\n", 0, {"Appl 1: ID=7 Name\n"}},
        {"CR LF names", "02\r\n01 Controller firmware\r\n02 Display firmware\r\n", 0,
         {"Appl 1: ID=1  Controller firmware\r\n", "Appl 2: ID=2  Display firmware\r\n"}},
        {"NUL ends the name's text", std::string("02\n01 Con\0troller\n02 Display\n", 29), 0,
         {"Appl 1: ID=1  Con", "Appl 2: ID=2  Display\n"}},
        {"count zero", "00\n01\n", 0, {}},
        {"count ten", "0A\n01 a\n02 b\n03 c\n04 d\n05 e\n06 f\n07 g\n08 h\n09 i\n0A j\n", 0,
         {"Appl 1: ID=1  a\n", "Appl 2: ID=2  b\n", "Appl 3: ID=3  c\n", "Appl 4: ID=4  d\n", "Appl 5: ID=5  e\n",
          "Appl 6: ID=6  f\n", "Appl 7: ID=7  g\n", "Appl 8: ID=8  h\n", "Appl 9: ID=9  i\n",
          "Appl 10: ID=10  j\n"}},
    };
    for (const auto& c : cases) {
        ui.messageBoxes.clear();
        EXPECT_TRUE(Load(kTag + c.header)) << c.what;
        EXPECT_EQ(ui.messageBoxes.size(), c.messages) << c.what;
        EXPECT_EQ(dlg.m_nTargets, c.descriptions.size()) << c.what;
        EXPECT_EQ(Descriptions(), c.descriptions) << c.what;
        // A successful load leaves the file open, and the next case writes the same t.upd again.
        dlg.CloseUpdateFile();
    }
}

TEST_F(Loader, CountZeroLeavesTheStreamRightAfterTheCount)
{
    // The second 00 stands where the next field would be: the read below gets it only if no target
    // line was taken after the count. The rows are still built, just with none in them.
    ASSERT_TRUE(Load(kTag + "00 00\n"));
    EXPECT_TRUE(ui.rowsBuilt);
    EXPECT_TRUE(ui.rows.empty());
    ASSERT_TRUE(dlg.m_pFile);
    EXPECT_EQ(dlg.m_pFile->ReadHexField(2), 0);
}

TEST_F(Loader, ExtensionIsNeverTested)
{
    EXPECT_TRUE(Load(worked_example::Text(), "firmware.txt"));
    EXPECT_EQ(dlg.m_nTargets, 2u);
}

TEST_F(Loader, ExampleFileLoads)
{
    // The macro must be a string literal, since it is joined to the file name at compile time. The
    // path goes into the field directly because Load would write a file of its own.
    ui.fieldFileName = UPDATER_EXAMPLES_DIR "/example.upd";
    EXPECT_TRUE(dlg.LoadUpdateFile());
    EXPECT_EQ(dlg.m_nTargets, 2u);
    EXPECT_TRUE(ui.messageBoxes.empty());
}

// --- the two handlers --------------------------------------------------------------

TEST_F(Loader, OnOpenClosesTheFileWhateverTheResult)
{
    path = dir.Write("t.upd", worked_example::Text());
    ui.fieldFileName = path;
    dlg.OnOpen();
    EXPECT_FALSE(dlg.m_pFile);
    EXPECT_EQ(ui.rows.size(), 2u);

    // Same name, so the field still points to it. LoadUpdateFile alone would leave this file open,
    // as the failure table shows for CountNotHex; the handler has to close it.
    dir.Write("t.upd", kTag + "ZZ\n"); // header rejected with the file open
    dlg.OnOpen();
    EXPECT_FALSE(dlg.m_pFile);
    EXPECT_FALSE(ui.rowsBuilt);
    EXPECT_EQ(ui.messageBoxes, std::vector<std::string>{Replace(kBadFormat, path)});

    // Closed, so the file can change on disk and the next load sees the change.
    dir.Write("t.upd", kTag + "01\n09 New firmware\n");
    dlg.OnOpen();
    EXPECT_EQ(Descriptions(), std::vector<std::string>{"Appl 1: ID=9  New firmware\n"});
}

TEST_F(Loader, OnBrowseConfirmedShowsThePathAndLoads)
{
    path = dir.Write("chosen.upd", worked_example::Text());
    ui.chosenFile = path;
    // Must be overwritten by the chosen path before the load reads the field, or the load would
    // look for this name instead.
    ui.fieldFileName = "typed before";
    dlg.OnBrowse();
    EXPECT_EQ(dlg.m_strFileName, path);
    EXPECT_EQ(ui.fieldFileName, path);
    EXPECT_EQ(ui.rows.size(), 2u);
    EXPECT_FALSE(dlg.m_pFile);
    ASSERT_GE(ui.events.size(), 3u);
    EXPECT_EQ(ui.events[0], "ChooseUpdateFile");
    // rfind from position 0 compares the beginning only, so the status part of the event is left
    // open.
    EXPECT_EQ(ui.events[1].rfind("WriteTexts: " + path + " | ", 0), 0u);
    EXPECT_EQ(ui.events[2].rfind("ReadTexts: " + path + " | ", 0), 0u);
}

TEST_F(Loader, OnBrowseCancelledChangesNothing)
{
    ASSERT_TRUE(Load(worked_example::Text()));
    // Closing keeps the rows, the count and the names, so what is checked after the cancelled
    // dialog is the state of the earlier load.
    dlg.CloseUpdateFile();
    ui.fieldStatus = "a status of its own";
    ui.events.clear();
    // No chosen file is how the fake reports a cancelled dialog. With the events cleared just
    // before, the single event expected below shows that neither texts nor rows were touched.
    ui.chosenFile.reset();

    dlg.OnBrowse();
    EXPECT_EQ(ui.events, std::vector<std::string>{"ChooseUpdateFile"});
    EXPECT_EQ(ui.fieldFileName, path);
    EXPECT_EQ(ui.fieldStatus, "a status of its own");
    EXPECT_EQ(ui.rows.size(), 2u);
    EXPECT_EQ(dlg.m_strFileName, path);
}

} // namespace

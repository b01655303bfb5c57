// The Win32 dialog's start, layout, header loads and ends, driven with window
// messages as a user's clicks and keys arrive.
#include "TestWindowWin32.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <dlgs.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace {

std::string ExampleText()
{
    std::ifstream in(UPDATER_EXAMPLES_DIR "/example.upd", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

RECT WindowRectOf(HWND hwnd)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

// A control's rectangle in its parent's client coordinates.
RECT ChildRect(HWND child)
{
    RECT r = WindowRectOf(child);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&r), 2);
    return r;
}

void Click(HWND button)
{
    SendMessageW(button, BM_CLICK, 0, 0);
}

void Command(const TestWindowWin32& w, int id)
{
    SendMessageW(w.Hwnd(), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(w.Item(id)));
}

void SetText(HWND hwnd, const std::wstring& text)
{
    SendMessageW(hwnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

const std::wstring kDefaultStatus =
    L"Connect device, select comport and update file then press update button and switch device on.";

// The rows of a loaded header and the sizes they give, as the dialog shows them.
// `built`: rows were built last (with none, the group box still grew by 5);
// otherwise the last load failed and removed them.
void ExpectRows(const TestWindowWin32& w, const std::vector<std::wstring>& labels, bool built = true)
{
    const int n = static_cast<int>(labels.size());
    ASSERT_EQ(w.RowCount(), n);
    for (int id : {IDC_HDR_APPLICATION, IDC_HDR_PROGRESS, IDC_HDR_STATUS})
        EXPECT_EQ(IsWindowVisible(w.Item(id)) != FALSE, n > 0) << id;
    EXPECT_EQ(Height(WindowRectOf(w.Hwnd())), Height(w.RecordedDialogRect()) + 25 * n);
    const RECT group = WindowRectOf(w.Item(IDC_INFO_GROUP));
    EXPECT_EQ(Height(group), Height(w.RecordedInfoGroupRect()) + (built ? 25 * n + 5 : 0));
    EXPECT_EQ(Width(group), Width(w.RecordedInfoGroupRect()));

    const int y0 = Height(w.RecordedInfoGroupRect());
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        EXPECT_EQ(TestWindowWin32::Text(w.RowLabel(i)), labels[static_cast<size_t>(i)]);
        EXPECT_EQ(TestWindowWin32::Text(w.RowPercent(i)), L"0%");
        EXPECT_EQ(SendMessageW(w.RowProgress(i), PBM_GETPOS, 0, 0), 0);
        EXPECT_EQ(SendMessageW(w.RowProgress(i), PBM_GETRANGE, TRUE, 0), 0);
        EXPECT_EQ(SendMessageW(w.RowProgress(i), PBM_GETRANGE, FALSE, 0), 100);
        EXPECT_EQ(GetDlgCtrlID(w.RowProgress(i)), IDC_FIRST_PROGRESS + i);
        for (HWND control : {w.RowLabel(i), w.RowProgress(i), w.RowPercent(i)}) {
            EXPECT_EQ(GetParent(control), w.Item(IDC_INFO_GROUP));
            const RECT r = ChildRect(control);
            EXPECT_EQ(r.top, y0 + 25 * i);
            EXPECT_EQ(Height(r), 20);
        }
        // Columns under their headers, 10 pixels apart, the last 10 from the edge.
        const RECT label = ChildRect(w.RowLabel(i));
        const RECT bar = ChildRect(w.RowProgress(i));
        const RECT percent = ChildRect(w.RowPercent(i));
        const RECT groupAt = ChildRect(w.Item(IDC_INFO_GROUP));
        EXPECT_EQ(label.left, ChildRect(w.Item(IDC_HDR_APPLICATION)).left - groupAt.left);
        // As wide as the progress column's offset less 10, as the rows have always been.
        EXPECT_EQ(Width(label), ChildRect(w.Item(IDC_HDR_PROGRESS)).left - groupAt.left - 10);
        EXPECT_EQ(bar.left, ChildRect(w.Item(IDC_HDR_PROGRESS)).left - groupAt.left);
        EXPECT_EQ(percent.left, ChildRect(w.Item(IDC_HDR_STATUS)).left - groupAt.left);
        EXPECT_EQ(bar.right + 10, percent.left);
        EXPECT_EQ(percent.right, Width(group) - 10);
        EXPECT_EQ(SendMessageW(w.RowLabel(i), WM_GETFONT, 0, 0), reinterpret_cast<LRESULT>(w.RowFont()));
    }
    if (n > 0) {
        LOGFONTW lf{};
        ASSERT_NE(GetObjectW(w.RowFont(), sizeof(lf), &lf), 0);
        EXPECT_EQ(lf.lfHeight, -MulDiv(85, static_cast<int>(GetDpiForWindow(w.Hwnd())), 720));
    }
}

class DialogWin32Test : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(DialogWin32Test, TemplateControlsAtTheirPlacesInTabOrder)
{
    TestWindowWin32 w;
    ASSERT_TRUE(w.Create(dir.Path()));

    struct Place { int id; RECT units; bool visible; const wchar_t* text; };
    const Place places[] = {
        {IDC_EXIT, {269, 146, 50, 14}, true, L"Exit"},
        {IDC_FILENAME, {13, 71, 306, 12}, true, L""},
        {IDC_SIGNER, {13, 87, 306, 8}, true, L""},
        {IDC_OPEN, {269, 102, 50, 14}, false, L"Open"},
        {IDC_BROWSE, {13, 102, 50, 14}, true, L"Browse..."},
        {IDC_UPDATE, {13, 145, 62, 14}, true, L"Update"},
        {IDC_HDR_APPLICATION, {13, 202, 64, 8}, false, L"Application"},
        {IDC_HDR_PROGRESS, {185, 202, 40, 8}, false, L"progress"},
        {IDC_HDR_STATUS, {260, 202, 33, 8}, false, L"Status"},
        {IDC_STATUS, {13, 182, 306, 12}, true, kDefaultStatus.c_str()},
    };
    for (const Place& p : places) {
        SCOPED_TRACE(p.id);
        // Position and size are each converted from units on their own.
        RECT expected = p.units; // x, y, width, height
        MapDialogRect(w.Hwnd(), &expected);
        const RECT actual = ChildRect(w.Item(p.id));
        EXPECT_EQ(actual.left, expected.left);
        EXPECT_EQ(actual.top, expected.top);
        EXPECT_EQ(Width(actual), expected.right);
        EXPECT_EQ(Height(actual), expected.bottom);
        EXPECT_EQ(IsWindowVisible(w.Item(p.id)) != FALSE, p.visible);
        EXPECT_EQ(w.ItemText(p.id), p.text);
    }
    // The whole dialog: 335 x 232 units of client area.
    RECT units{0, 0, 335, 232};
    MapDialogRect(w.Hwnd(), &units);
    RECT client{};
    GetClientRect(w.Hwnd(), &client);
    EXPECT_EQ(Width(client), units.right);
    EXPECT_EQ(Height(client), units.bottom);

    EXPECT_EQ(LOWORD(SendMessageW(w.Hwnd(), DM_GETDEFID, 0, 0)), IDC_EXIT);
    EXPECT_EQ(GetFocus(), w.Item(IDC_EXIT)); // the first of the tab order
    EXPECT_TRUE(GetWindowLongW(w.Item(IDC_STATUS), GWL_STYLE) & ES_READONLY);
    // The signer line: one line that ends in "..." when too long, '&' shown as it is.
    const LONG signer = GetWindowLongW(w.Item(IDC_SIGNER), GWL_STYLE);
    EXPECT_EQ(signer & SS_TYPEMASK, SS_LEFTNOWORDWRAP);
    EXPECT_TRUE(signer & SS_ENDELLIPSIS);
    EXPECT_TRUE(signer & SS_NOPREFIX);
    EXPECT_TRUE(GetWindowLongW(w.Hwnd(), GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_FALSE(GetWindowLongW(w.Hwnd(), GWL_STYLE) & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX));
    EXPECT_EQ(TestWindowWin32::Text(w.Hwnd()), L"Firmware Updater");

    // Tab order: the template's order, the hidden Open button left out.
    std::vector<int> order;
    HWND at = w.Item(IDC_EXIT);
    for (int i = 0; i < 7; ++i) {
        order.push_back(GetDlgCtrlID(at));
        at = GetNextDlgTabItem(w.Hwnd(), at, FALSE);
    }
    EXPECT_EQ(order, (std::vector<int>{IDC_EXIT, IDC_PORT, IDC_FILENAME, IDC_BROWSE, IDC_UPDATE, IDC_STATUS, IDC_EXIT}));

    // The port list: "COM 1" to "COM 8" in this order.
    HWND port = w.Item(IDC_PORT);
    ASSERT_EQ(SendMessageW(port, CB_GETCOUNT, 0, 0), 8);
    for (int k = 0; k < 8; ++k) {
        wchar_t item[32] = {};
        SendMessageW(port, CB_GETLBTEXT, static_cast<WPARAM>(k), reinterpret_cast<LPARAM>(item));
        EXPECT_EQ(std::wstring(item), L"COM " + std::to_wstring(k + 1));
    }
    EXPECT_TRUE(GetWindowLongW(port, GWL_STYLE) & CBS_SORT);
    EXPECT_EQ(GetWindowLongW(port, GWL_STYLE) & 3, CBS_DROPDOWN);

    // The system menu ends with a separator and the about item.
    HMENU menu = GetSystemMenu(w.Hwnd(), FALSE);
    const int items = GetMenuItemCount(menu);
    ASSERT_GE(items, 2);
    EXPECT_EQ(GetMenuItemID(menu, items - 1), static_cast<UINT>(IDM_ABOUTBOX));
    wchar_t about[64] = {};
    GetMenuStringW(menu, static_cast<UINT>(items - 1), about, 64, MF_BYPOSITION);
    EXPECT_EQ(std::wstring(about), L"Inf&o \u00fcber Firmware Updater...");
    MENUITEMINFOW separator{};
    separator.cbSize = sizeof(separator);
    separator.fMask = MIIM_FTYPE;
    GetMenuItemInfoW(menu, static_cast<UINT>(items - 2), TRUE, &separator);
    EXPECT_TRUE(separator.fType & MFT_SEPARATOR);

    // Both icons are set, from resource 128.
    EXPECT_NE(SendMessageW(w.Hwnd(), WM_GETICON, ICON_BIG, 0), 0);
    EXPECT_NE(SendMessageW(w.Hwnd(), WM_GETICON, ICON_SMALL, 0), 0);
    EXPECT_EQ(SendMessageW(w.Hwnd(), WM_QUERYDRAGICON, 0, 0), SendMessageW(w.Hwnd(), WM_GETICON, ICON_BIG, 0));
}

// What the dialog shows right after its start, for each kind of update.cfg.
struct StartCase {
    const char* name;
    const char* cfg; // nullptr: none; "%s" stands for the example file's path
    bool withExample;
    int port;
    int rows;
    bool fileNameShown;
    const wchar_t* box; // the one message box, or none; "%s": the missing file
};

class StartStateTest : public DialogWin32Test, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartStateTest, ShowsTheRememberedFileAndPort)
{
    const StartCase& c = GetParam();
    const std::string example = dir.Write("example.upd", ExampleText());
    const std::string missing = dir.Path() + "gone.upd";
    std::string fileName;
    if (c.cfg) {
        fileName = c.withExample ? example : missing;
        std::string cfg = c.cfg;
        cfg.replace(cfg.find("%s"), 2, fileName);
        dir.Write("update.cfg", cfg);
    }
    TestWindowWin32 w;
    ASSERT_TRUE(w.Create(dir.Path()));

    EXPECT_EQ(w.ItemText(IDC_FILENAME), c.fileNameShown ? Widen(fileName) : L"");
    EXPECT_EQ(SendMessageW(w.Item(IDC_PORT), CB_GETCURSEL, 0, 0), c.port);
    EXPECT_EQ(w.ItemText(IDC_STATUS), kDefaultStatus);
    EXPECT_EQ(w.ItemText(IDC_UPDATE), L"Update");
    for (int id : {IDC_EXIT, IDC_PORT, IDC_FILENAME, IDC_BROWSE, IDC_OPEN, IDC_UPDATE})
        EXPECT_TRUE(IsWindowEnabled(w.Item(id))) << id;
    if (c.rows)
        ExpectRows(w, {L"Appl 1: ID=1  Controller firmware", L"Appl 2: ID=2  Display firmware"});
    else
        ExpectRows(w, {}, !c.box);
    EXPECT_FALSE(w.Logic().m_pFile);
    if (c.box) {
        std::wstring text = c.box;
        text.replace(text.find(L"%s"), 2, Widen(missing));
        ASSERT_EQ(w.boxes.size(), 1u);
        EXPECT_EQ(w.boxes[0].text, text);
    } else {
        EXPECT_TRUE(w.boxes.empty());
    }
    // The port list's tip names the device behind the selected entry.
    EXPECT_EQ(w.PortToolTip().rfind(L"COM " + std::to_wstring(c.port + 1) + L": ", 0), 0u) << w.PortToolTip();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartStateTest,
    ::testing::Values(StartCase{"NoSettingsFile", nullptr, false, 0, 0, false, nullptr},
                      StartCase{"RememberedExample", "%s\r\nPort=2\r\n", true, 2, 2, true, nullptr},
                      StartCase{"RememberedFileGone", "%s\r\nPort=7\r\n", false, 7, 0, true,
                                L"Error: File '%s' not found.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogWin32Test, LoadsTheExampleThenAFailedLoadRemovesTheRows)
{
    const std::string example = dir.Write("example.upd", ExampleText());
    TestWindowWin32 w;
    ASSERT_TRUE(w.Create(dir.Path()));
    const int startHeight = Height(WindowRectOf(w.Hwnd()));

    // The hidden Open button loads what the field names.
    SetText(w.Item(IDC_FILENAME), Widen(example));
    Command(w, IDC_OPEN);
    EXPECT_TRUE(w.boxes.empty());
    ExpectRows(w, {L"Appl 1: ID=1  Controller firmware", L"Appl 2: ID=2  Display firmware"});
    EXPECT_EQ(Height(WindowRectOf(w.Hwnd())), startHeight + 50);
    EXPECT_FALSE(w.Logic().m_pFile);

    // A file that cannot be loaded: its message, no rows, the dialog as tall as before.
    const std::string bad = dir.Write("bad.upd", "Firmwareupdate-Fileformat-V2.00\n01\n01 x\n");
    SetText(w.Item(IDC_FILENAME), Widen(bad));
    Command(w, IDC_OPEN);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text, L"Error: V2.00 is wrong Version of Updatefile\n" + Widen(bad) + L".\nExpected V1.00 !");
    EXPECT_EQ(w.RowCount(), 0);
    for (int id : {IDC_HDR_APPLICATION, IDC_HDR_PROGRESS, IDC_HDR_STATUS})
        EXPECT_FALSE(IsWindowVisible(w.Item(id)));
    EXPECT_EQ(Height(WindowRectOf(w.Item(IDC_INFO_GROUP))), Height(w.RecordedInfoGroupRect()));
    EXPECT_EQ(Height(WindowRectOf(w.Hwnd())), startHeight + 50);

    // Browse: a cancelled choice changes nothing; a chosen file is loaded.
    Click(w.Item(IDC_BROWSE));
    EXPECT_EQ(w.fileDialogs, 1);
    EXPECT_EQ(w.ItemText(IDC_FILENAME), Widen(bad));
    w.fileToChoose = Widen(example);
    Click(w.Item(IDC_BROWSE));
    EXPECT_EQ(w.ItemText(IDC_FILENAME), Widen(example));
    ExpectRows(w, {L"Appl 1: ID=1  Controller firmware", L"Appl 2: ID=2  Display firmware"});
}

// Ten targets, the most the rows hold: ten rows, 250 pixels more.
TEST_F(DialogWin32Test, TenTargetsTenRows)
{
    std::string text = "Firmwareupdate-Fileformat-V1.00\n0A\n";
    std::vector<std::wstring> labels;
    for (int i = 1; i <= 10; ++i) {
        char line[32];
        snprintf(line, sizeof line, "%02X App&%d\n", i, i);
        text += line;
        labels.push_back(L"Appl " + std::to_wstring(i) + L": ID=" + std::to_wstring(i) + L"  App&" + std::to_wstring(i));
    }
    text += "00\n";
    const std::string file = dir.Write("ten.upd", text);
    TestWindowWin32 w;
    ASSERT_TRUE(w.Create(dir.Path()));
    SetText(w.Item(IDC_FILENAME), Widen(file));
    Command(w, IDC_OPEN);
    EXPECT_TRUE(w.boxes.empty());
    ExpectRows(w, labels);
}

TEST_F(DialogWin32Test, SystemCommandsOpenTheAboutBoxOnlyForItsIds)
{
    TestWindowWin32 w;
    ASSERT_TRUE(w.Create(dir.Path()));
    // Only the bits above the low four are compared.
    const struct { UINT id; int boxes; } cases[] = {{0x0010, 1}, {0x0011, 2}, {0x001F, 3}, {0x0020, 3}, {0x0000, 3}};
    for (const auto& c : cases) {
        SendMessageW(w.Hwnd(), WM_SYSCOMMAND, c.id, 0);
        EXPECT_EQ(w.aboutBoxes, c.boxes) << std::hex << c.id;
    }
}

// How the dialog ends in its own modal run, and what update.cfg then holds.
struct EndCase {
    const char* name;
    int key;      // a key sent to the file-name field, or 0
    UINT message; // or a message to the dialog
    WPARAM wParam;
    int result;
    bool typedNameSaved;
};

class EndTest : public DialogWin32Test, public ::testing::WithParamInterface<EndCase> {};

TestWindowWin32* g_window = nullptr;
const EndCase* g_case = nullptr;

// Runs inside the modal loop, once: types a name, then ends the dialog.
void CALLBACK ActInsideTheModalRun(HWND, UINT, UINT_PTR timer, DWORD)
{
    KillTimer(nullptr, timer);
    HWND edit = g_window->Item(IDC_FILENAME);
    SetText(edit, L"C:\\typed\\after.upd");
    if (g_case->key) {
        SetFocus(edit);
        PostMessageW(edit, WM_KEYDOWN, static_cast<WPARAM>(g_case->key), 1);
        PostMessageW(edit, WM_KEYUP, static_cast<WPARAM>(g_case->key), 0xC0000001);
    } else if (g_case->message == BM_CLICK) {
        PostMessageW(g_window->Item(IDC_EXIT), BM_CLICK, 0, 0);
    } else {
        PostMessageW(g_window->Hwnd(), g_case->message, g_case->wParam, 0);
    }
}

TEST_P(EndTest, EndsTheProgramAndWritesTheSettings)
{
    const EndCase& c = GetParam();
    TestWindowWin32 w;
    g_window = &w;
    g_case = &c;
    SetTimer(nullptr, 0, 1, ActInsideTheModalRun);
    EXPECT_EQ(w.RunModal(dir.Path()), c.result);
    EXPECT_TRUE(w.Ended());
    EXPECT_EQ(w.Hwnd(), nullptr);
    // Written once, as the window went: the name as at the last exchange, CR LF.
    const std::string name = c.typedNameSaved ? "C:\\typed\\after.upd" : "";
    EXPECT_EQ(dir.Read("update.cfg"), name + "\r\nPort=0\r\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EndTest,
    ::testing::Values(EndCase{"ExitButton", 0, BM_CLICK, 0, IDOK, true},
                      EndCase{"EnterInTheFileNameField", VK_RETURN, 0, 0, IDOK, true},
                      EndCase{"Escape", VK_ESCAPE, 0, 0, IDCANCEL, false},
                      EndCase{"CloseBox", 0, WM_SYSCOMMAND, SC_CLOSE, IDCANCEL, false},
                      EndCase{"CloseMessage", 0, WM_CLOSE, 0, IDCANCEL, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBoxCaptionWin32, IsTheProgramFileNameWithoutExtension)
{
    EXPECT_EQ(UpdaterWindowWin32::MessageBoxCaption(), L"ui_win32_tests");
}

} // namespace

namespace {

// The real modal boxes, looked at from a timer that runs inside their own
// modal loops, then closed with OK.
struct SeenBox {
    bool found = false;
    std::wstring caption;
    std::vector<std::wstring> texts; // every child's text, in z-order
    int buttons = 0;
    bool iconShown = false;
    bool ownerDisabled = false;
    LRESULT defaultId = 0;
    std::vector<std::wstring> fileTypes; // an open-file dialog's, which is cancelled
    int fileTypeChosen = -1;
};
SeenBox g_seen;
HWND g_owner = nullptr;

BOOL CALLBACK CollectChild(HWND child, LPARAM)
{
    wchar_t name[64] = {};
    GetClassNameW(child, name, 64);
    g_seen.texts.push_back(TestWindowWin32::Text(child));
    if (_wcsicmp(name, L"Button") == 0)
        ++g_seen.buttons;
    if (_wcsicmp(name, L"Static") == 0 && (GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON)
        g_seen.iconShown = g_seen.iconShown || SendMessageW(child, STM_GETICON, 0, 0) != 0;
    return TRUE;
}

BOOL CALLBACK FindOwnedBox(HWND hwnd, LPARAM found)
{
    if (GetWindow(hwnd, GW_OWNER) == g_owner && IsWindowVisible(hwnd)) {
        *reinterpret_cast<HWND*>(found) = hwnd;
        return FALSE;
    }
    return TRUE;
}

void CALLBACK LookAtTheBoxAndCloseIt(HWND, UINT, UINT_PTR timer, DWORD)
{
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindOwnedBox, reinterpret_cast<LPARAM>(&box));
    if (!box)
        return; // not up yet: look again at the next tick
    KillTimer(nullptr, timer);
    g_seen.found = true;
    g_seen.caption = TestWindowWin32::Text(box);
    g_seen.ownerDisabled = !IsWindowEnabled(g_owner);
    g_seen.defaultId = LOWORD(SendMessageW(box, DM_GETDEFID, 0, 0));
    EnumChildWindows(box, CollectChild, 0);
    // The open-file dialog's list of file types.
    if (HWND types = GetDlgItem(box, cmb1)) {
        const int n = static_cast<int>(SendMessageW(types, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            wchar_t item[128] = {};
            SendMessageW(types, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
            g_seen.fileTypes.push_back(item);
        }
        g_seen.fileTypeChosen = static_cast<int>(SendMessageW(types, CB_GETCURSEL, 0, 0));
        PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
        return;
    }
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
}

bool Contains(const std::vector<std::wstring>& texts, const std::wstring& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

} // namespace

TEST_F(DialogWin32Test, AboutBoxFromTemplate100OverTheDisabledDialog)
{
    TestWindowWin32 w;
    ASSERT_TRUE(w.Create(dir.Path()));
    g_seen = {};
    g_owner = w.Hwnd();
    SetTimer(nullptr, 0, 10, LookAtTheBoxAndCloseIt);
    RunAboutBoxWin32(w.Hwnd()); // returns when OK has ended it
    ASSERT_TRUE(g_seen.found);
    EXPECT_EQ(g_seen.caption, L"Info \u00fcber Firmware Updater");
    EXPECT_TRUE(Contains(g_seen.texts, L"Firmware Updater Version 1.0"));
    EXPECT_TRUE(Contains(g_seen.texts, L"OK"));
    EXPECT_EQ(g_seen.buttons, 1);
    EXPECT_TRUE(g_seen.iconShown);
    EXPECT_TRUE(g_seen.ownerDisabled);
    EXPECT_EQ(g_seen.defaultId, IDOK);
    EXPECT_TRUE(IsWindowEnabled(w.Hwnd()));
}

TEST_F(DialogWin32Test, MessageBoxHasTheProgramNameOkAndItsText)
{
    UpdaterWindowWin32 w; // the real box, not the recording one
    ASSERT_TRUE(w.Create(dir.Path()));
    g_seen = {};
    g_owner = w.Hwnd();
    SetTimer(nullptr, 0, 10, LookAtTheBoxAndCloseIt);
    w.MessageBox("Error: File 'x.upd' not found.\n");
    ASSERT_TRUE(g_seen.found);
    EXPECT_EQ(g_seen.caption, L"ui_win32_tests");
    EXPECT_TRUE(Contains(g_seen.texts, L"Error: File 'x.upd' not found.\n")
                || Contains(g_seen.texts, L"Error: File 'x.upd' not found."));
    EXPECT_EQ(g_seen.buttons, 1);
    EXPECT_TRUE(Contains(g_seen.texts, L"OK"));
    EXPECT_TRUE(g_seen.iconShown);
    EXPECT_TRUE(g_seen.ownerDisabled);
}

TEST_F(DialogWin32Test, BrowseOffersUpdateFilesFirstAndCancelLoadsNothing)
{
    UpdaterWindowWin32 w; // the real file dialog
    ASSERT_TRUE(w.Create(dir.Path()));
    g_seen = {};
    g_owner = w.Hwnd();
    SetTimer(nullptr, 0, 10, LookAtTheBoxAndCloseIt);
    SendMessageW(w.Item(IDC_BROWSE), BM_CLICK, 0, 0); // returns when the dialog is cancelled
    ASSERT_TRUE(g_seen.found);
    EXPECT_EQ(g_seen.fileTypes, (std::vector<std::wstring>{L"Updatefiles (*.upd)", L"All Files (*.*)"}));
    EXPECT_EQ(g_seen.fileTypeChosen, 0);
    EXPECT_TRUE(g_seen.ownerDisabled);
    EXPECT_EQ(TestWindowWin32::Text(w.Item(IDC_FILENAME)), L"");
    EXPECT_EQ(w.RowCount(), 0);
}

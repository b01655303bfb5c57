// Whole transfers from the Win32 dialog against the in-memory device: the
// Update button pressed with BM_CLICK, the transfer running inside that
// message, and what the window showed at every pump.
#include "TestWindowWin32.h"

#include "app/DoctorAdvice.h"
#include "serial/PortDoctor.h"

#include "signature/TrustStore.h"
#include "sim/Simulator.h"
#include "support/Bytes.h"
#include "support/TempDir.h"
#include "transfer/Protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>

namespace {

std::string ExampleText()
{
    std::ifstream in(UPDATER_EXAMPLES_DIR "/example.upd", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the window showed at one pump.
struct Seen {
    std::wstring status;
    std::wstring updateText;
    bool othersEnabled = false; // any of Exit, Browse, Open, port, file field
};

Seen Look(const TestWindowWin32& w)
{
    Seen seen;
    seen.status = w.ItemText(IDC_STATUS);
    seen.updateText = w.ItemText(IDC_UPDATE);
    for (int id : {IDC_EXIT, IDC_BROWSE, IDC_OPEN, IDC_PORT, IDC_FILENAME})
        seen.othersEnabled = seen.othersEnabled || IsWindowEnabled(w.Item(id));
    return seen;
}

// Set UPDATER_SCREENSHOT_DIR to have the window's picture written there as a
// 24-bit BMP (scripts/screen-to-png.py makes a PNG of it).
void Screenshot(HWND hwnd, const char* name)
{
    const char* dir = std::getenv("UPDATER_SCREENSHOT_DIR");
    if (!dir || !*dir)
        return;
    UpdateWindow(hwnd);
    RECT r{};
    GetWindowRect(hwnd, &r);
    const int width = r.right - r.left;
    const int height = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    // What the window shows, frame included, as drawn on the screen.
    HDC window = GetWindowDC(hwnd);
    BitBlt(memory, 0, 0, width, height, window, 0, 0, SRCCOPY);
    ReleaseDC(hwnd, window);
    GdiFlush();
    const DWORD stride = static_cast<DWORD>((width * 3 + 3) & ~3);
    const DWORD size = stride * static_cast<DWORD>(height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof(file) + sizeof(info.bmiHeader);
    file.bfSize = file.bfOffBits + size;
    std::ofstream out(std::string(dir) + "\\" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof(file));
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof(info.bmiHeader));
    out.write(static_cast<const char*>(bits), size);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
}

std::string FixtureText(const std::string& name)
{
    std::ifstream in(std::string(UPDATER_FIXTURES_DIR) + "/signature/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The store of the key that signed the fixtures, so that no test reads the
// key folders of this prefix.
std::shared_ptr<const TrustStore> FixtureKeys()
{
    auto keys = std::make_shared<TrustStore>();
    keys->AddKeys(FixtureText("release.pub"), "release.pub");
    return keys;
}

// The example as a signed release (its signature beside it) where the
// pictures show it: a folder whose name says nothing about the machine they
// were made on; the test's own folder otherwise.
std::string ShownSignedExample(const TempDir& dir)
{
    const char* shots = std::getenv("UPDATER_SCREENSHOT_DIR");
    if (!shots || !*shots) {
        dir.Write("example.upd.minisig", FixtureText("example.upd.minisig"));
        return dir.Write("example.upd", ExampleText());
    }
    CreateDirectoryW(L"C:\\firmware", nullptr);
    const std::string path = "C:\\firmware\\example.upd";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << ExampleText();
    std::ofstream(path + ".minisig", std::ios::binary | std::ios::trunc) << FixtureText("example.upd.minisig");
    return path;
}

class TransferWin32Test : public ::testing::Test {
protected:
    TempDir dir;
};

TEST_F(TransferWin32Test, WholeTransferOfTheExample)
{
    sim::DeviceOptions options;
    options.ignoreSyncProbes = 4; // the user switching the device on
    sim::Device device(options);
    sim::MemorySerialPort port(device);
    const std::string example = ShownSignedExample(dir);

    TestWindowWin32 w(&port);
    w.Logic().m_trustStore = FixtureKeys();
    ASSERT_TRUE(w.Create(dir.Path()));
    SetDlgItemTextW(w.Hwnd(), IDC_FILENAME, Widen(example).c_str());
    SendMessageW(w.Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_OPEN, BN_CLICKED), 0);
    ASSERT_EQ(w.RowCount(), 2);
    EXPECT_EQ(w.ItemText(IDC_SIGNER), L"Signed by 6B65ACFA90BDA6B0: Example firmware 1.0, approved QA 2026-12-10");
    Screenshot(w.Hwnd(), "updater-win32-idle.bmp");

    std::vector<Seen> seen;
    w.beforePump = [&](int pump) {
        seen.push_back(Look(w));
        if (pump == 2) {
            // None of these may end the dialog, move it or open a box while busy.
            HWND focus = GetFocus() ? GetFocus() : w.Hwnd();
            PostMessageW(focus, WM_KEYDOWN, VK_ESCAPE, 1);
            PostMessageW(focus, WM_KEYDOWN, VK_RETURN, 1);
            PostMessageW(focus, WM_KEYDOWN, VK_TAB, 1);
            PostMessageW(w.Hwnd(), WM_SYSKEYDOWN, VK_F4, 0x20000001); // Alt+F4
            PostMessageW(w.Hwnd(), WM_CLOSE, 0, 0);
            PostMessageW(w.Hwnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
            PostMessageW(w.Hwnd(), WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
            PostMessageW(w.Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_EXIT, BN_CLICKED), 0);
            PostMessageW(w.Hwnd(), WM_NCLBUTTONDOWN, HTCLOSE, 0);
            PostMessageW(w.Hwnd(), WM_QUIT, 0, 0);
        }
    };
    SendMessageW(w.Item(IDC_UPDATE), BM_CLICK, 0, 0); // returns when the transfer has ended

    // Busy while it ran: "Cancel Update" and nothing else to press.
    ASSERT_GT(seen.size(), 4u);
    std::set<std::wstring> statuses;
    for (const Seen& s : seen) {
        EXPECT_EQ(s.updateText, L"Cancel Update");
        EXPECT_FALSE(s.othersEnabled);
        statuses.insert(s.status);
    }
    EXPECT_EQ(statuses, (std::set<std::wstring>{L"Connect device, switch device off then on", L"running update"}));
    EXPECT_FALSE(w.Ended());
    EXPECT_TRUE(IsWindowVisible(w.Hwnd()));
    EXPECT_EQ(w.aboutBoxes, 0);

    // The final message, shown while the transfer was still busy.
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text, L"2 of 2 Targets updated successfully.");
    EXPECT_EQ(w.boxes[0].status, L"running update");
    EXPECT_EQ(w.boxes[0].updateText, L"Cancel Update");
    EXPECT_TRUE(w.boxes[0].busy);

    // Idle again, the outcome in the status line and the rows.
    EXPECT_EQ(w.ItemText(IDC_STATUS), L"2 of 2 Targets updated successfully.");
    EXPECT_EQ(w.ItemText(IDC_UPDATE), L"Update");
    EXPECT_FALSE(w.IsBusy());
    for (int id : {IDC_EXIT, IDC_BROWSE, IDC_OPEN, IDC_PORT, IDC_FILENAME})
        EXPECT_TRUE(IsWindowEnabled(w.Item(id))) << id;
    // Block 2 had 3 of its 7 bytes acknowledged before its second record.
    ASSERT_EQ(w.rowTexts.size(), 2u);
    EXPECT_EQ(w.rowTexts[0], (std::vector<std::wstring>{L"0%", L"0%", L"100%"}));
    EXPECT_EQ(w.rowTexts[1], (std::vector<std::wstring>{L"0%", L"0%", L"42%", L"100%"}));
    for (int row : {0, 1}) {
        EXPECT_EQ(TestWindowWin32::Text(w.RowPercent(row)), L"100%");
        EXPECT_EQ(SendMessageW(w.RowProgress(row), PBM_GETPOS, 0, 0), 100); // a finished row's bar is full
    }
    EXPECT_FALSE(w.Logic().Port().IsOpen());
    EXPECT_FALSE(w.Logic().m_pFile);
    Screenshot(w.Hwnd(), "updater-win32-done.bmp");

    // What reached the device.
    const sim::Session& session = device.session();
    EXPECT_TRUE(session.finished);
    ASSERT_EQ(session.targets.size(), 2u);
    EXPECT_EQ(session.targets[0].id, 1);
    EXPECT_EQ(session.targets[0].AcceptedBytes(), Bytes({0x00, 0x08, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80}));
    EXPECT_EQ(session.targets[1].id, 2);
    EXPECT_EQ(session.targets[1].AcceptedBytes(), Bytes({0x00, 0x01, 0xAA, 0x00, 0x02, 0xBB, 0xCC}));

    // Nothing was written while busy; Exit writes the settings, with CR LF.
    EXPECT_EQ(dir.Read("update.cfg"), "");
    SendMessageW(w.Item(IDC_EXIT), BM_CLICK, 0, 0);
    EXPECT_TRUE(w.Ended());
    EXPECT_EQ(w.Hwnd(), nullptr);
    EXPECT_EQ(dir.Read("update.cfg"), example + "\r\nPort=0\r\n");
}

TEST_F(TransferWin32Test, CancelUpdateDuringTheSyncPhase)
{
    sim::DeviceOptions options;
    options.startsOff = true; // never switched on within the test
    sim::Device device(options);
    sim::MemorySerialPort port(device);
    const std::string example = dir.Write("example.upd", ExampleText());

    TestWindowWin32 w(&port);
    ASSERT_TRUE(w.Create(dir.Path()));
    SetDlgItemTextW(w.Hwnd(), IDC_FILENAME, Widen(example).c_str());

    constexpr int kCancelAt = 5;
    std::set<std::wstring> statuses;
    w.beforePump = [&](int pump) {
        statuses.insert(w.ItemText(IDC_STATUS));
        if (pump == kCancelAt)
            PostMessageW(w.Item(IDC_UPDATE), BM_CLICK, 0, 0); // "Cancel Update", queued as a click is
        if (pump == kCancelAt + 200)
            w.Logic().m_bCancel = true; // the click was lost: end the endless sync, and fail below
    };
    SendMessageW(w.Item(IDC_UPDATE), BM_CLICK, 0, 0);

    // The break is taken at the pump that delivered the click.
    EXPECT_EQ(w.pumps, kCancelAt);
    EXPECT_EQ(statuses, std::set<std::wstring>{L"Connect device, switch device off then on"});
    EXPECT_TRUE(w.boxes.empty());
    EXPECT_EQ(w.ItemText(IDC_STATUS), L"Update Cancelled - User Break");
    EXPECT_EQ(w.ItemText(IDC_UPDATE), L"Update");
    EXPECT_FALSE(w.IsBusy());
    EXPECT_TRUE(IsWindowEnabled(w.Item(IDC_BROWSE)));
    EXPECT_TRUE(IsWindowEnabled(w.Item(IDC_PORT)));
    EXPECT_FALSE(w.Logic().Port().IsOpen());
    EXPECT_FALSE(w.Logic().m_pFile);
    EXPECT_EQ(TestWindowWin32::Text(w.RowPercent(0)), L"0%");

    // Only probes went out: no start, no finish.
    const sim::Session& session = device.session();
    EXPECT_FALSE(session.received.empty());
    EXPECT_TRUE(std::all_of(session.received.begin(), session.received.end(),
                            [](uint8_t b) { return b == CMD_SYNC; }));
    EXPECT_FALSE(session.finished);

    // Idle again: the system menu's about item works once more.
    SendMessageW(w.Hwnd(), WM_SYSCOMMAND, IDM_ABOUTBOX, 0);
    EXPECT_EQ(w.aboutBoxes, 1);
}

// A port that cannot be opened: its message, no busy mode, no pump.
TEST_F(TransferWin32Test, PortThatCannotBeOpened)
{
    sim::Device device;
    sim::MemorySerialPort port(device);
    port.SetMissing(true);
    const std::string example = dir.Write("example.upd", ExampleText());
    TestWindowWin32 w(&port);
    ASSERT_TRUE(w.Create(dir.Path()));
    SetDlgItemTextW(w.Hwnd(), IDC_FILENAME, Widen(example).c_str());
    SendMessageW(w.Item(IDC_UPDATE), BM_CLICK, 0, 0);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text, L"Error: COM1 in use or does not exist.\n");
    EXPECT_FALSE(w.boxes[0].busy);
    EXPECT_EQ(w.pumps, 0);
    EXPECT_EQ(w.ItemText(IDC_UPDATE), L"Update");
    EXPECT_EQ(w.RowCount(), 2);
}

// --- signed releases ----------------------------------------------------------------

// The signer line under the file name, from the store the test gives (never
// the folders of this prefix), and what "Update" then does.
struct SignerCase {
    const char* name;
    bool trustedKey;
    bool signature;      // example.upd.minisig beside the file
    bool tampered;       // a byte of the data section changed after signing
    const wchar_t* line; // null: the refusal's message, as the core words it
};

class SignerLineTest : public TransferWin32Test, public ::testing::WithParamInterface<SignerCase> {};

TEST_P(SignerLineTest, ShownUnderTheFileNameAndRefusedBeforeThePortOpens)
{
    const SignerCase& c = GetParam();
    std::string bytes = ExampleText();
    if (c.tampered)
        bytes[bytes.size() - 3] ^= 1;
    const std::string file = dir.Write("example.upd", bytes);
    if (c.signature)
        dir.Write("example.upd.minisig", FixtureText("example.upd.minisig"));
    const auto keys = c.trustedKey ? FixtureKeys() : std::make_shared<const TrustStore>();
    ASSERT_EQ(keys->Keys().size(), c.trustedKey ? 1u : 0u);

    sim::Device device;
    sim::MemorySerialPort port(device);
    TestWindowWin32 w(&port);
    w.Logic().m_trustStore = keys;
    ASSERT_TRUE(w.Create(dir.Path()));
    HWND signer = w.Item(IDC_SIGNER);
    EXPECT_EQ(TestWindowWin32::Text(signer), L"");

    SetDlgItemTextW(w.Hwnd(), IDC_FILENAME, Widen(file).c_str());
    SendMessageW(w.Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_OPEN, BN_CLICKED), 0);
    EXPECT_TRUE(w.boxes.empty());
    EXPECT_EQ(w.RowCount(), 2); // the header is read all the same
    ASSERT_TRUE(w.Logic().m_release);
    const SignatureVerdict& verdict = w.Logic().m_release->verdict;
    const bool refused = !c.line;
    std::wstring line = refused ? Widen(verdict.message) : c.line;
    if (refused) {
        EXPECT_EQ(verdict.failure, SignatureFailure::SignatureInvalid);
        EXPECT_NE(line.find(L"does not match its signature"), std::wstring::npos) << Narrow(line);
    }
    EXPECT_EQ(TestWindowWin32::Text(signer), line);

    // The whole line in its tooltip, and a refusal in its own colour.
    wchar_t tip[1024] = {};
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    ti.hwnd = w.Hwnd();
    ti.uId = reinterpret_cast<UINT_PTR>(signer);
    ti.lpszText = tip;
    SendMessageW(w.ToolTip(), TTM_GETTEXTW, std::size(tip), reinterpret_cast<LPARAM>(&ti));
    EXPECT_EQ(std::wstring(tip), line);
    // The colour the dialog gives the line's text as it is drawn.
    const auto textColour = [&] {
        HDC dc = CreateCompatibleDC(nullptr);
        SendMessageW(w.Hwnd(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(signer));
        const COLORREF colour = GetTextColor(dc);
        DeleteDC(dc);
        return colour;
    };
    EXPECT_EQ(textColour() != GetSysColor(COLOR_WINDOWTEXT), refused);

    SendMessageW(w.Item(IDC_UPDATE), BM_CLICK, 0, 0);
    ASSERT_EQ(w.boxes.size(), 1u);
    if (refused) {
        EXPECT_EQ(w.boxes[0].text, line);
        EXPECT_FALSE(w.boxes[0].busy);
        EXPECT_EQ(w.pumps, 0);
        EXPECT_TRUE(port.Trace().empty()); // not even opened
        EXPECT_TRUE(device.session().received.empty());
    } else {
        EXPECT_EQ(w.boxes[0].text, L"2 of 2 Targets updated successfully.");
        EXPECT_TRUE(device.session().finished);
    }
    EXPECT_EQ(TestWindowWin32::Text(signer), line); // the load at "Update" said the same
    EXPECT_FALSE(w.Logic().Port().IsOpen());
    EXPECT_FALSE(w.Logic().m_pFile);

    // A file that cannot be read has no signer: the line empties.
    w.boxes.clear();
    SetDlgItemTextW(w.Hwnd(), IDC_FILENAME, Widen(dir.Path() + "gone.upd").c_str());
    SendMessageW(w.Hwnd(), WM_COMMAND, MAKEWPARAM(IDC_OPEN, BN_CLICKED), 0);
    EXPECT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(TestWindowWin32::Text(signer), L"");
    EXPECT_EQ(textColour(), GetSysColor(COLOR_WINDOWTEXT));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SignerLineTest,
    ::testing::Values(
        SignerCase{"SignedByATrustedKey", true, true, false,
                   L"Signed by 6B65ACFA90BDA6B0: Example firmware 1.0, approved QA 2026-12-10"},
        SignerCase{"NoKeysNotSigned", false, false, false, L"Not signed"},
        SignerCase{"ChangedAfterSigning", true, true, true, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The same transfer through a real COM port: scripts/test-windows.sh maps
// COMn to updater-sim's pseudo-terminal and sets UPDATER_WIN32_TEST_COM=n.
TEST(ComPortTransferWin32Test, WholeTransferThroughAWineComPort)
{
    const char* com = std::getenv("UPDATER_WIN32_TEST_COM");
    if (!com || !*com)
        GTEST_SKIP() << "UPDATER_WIN32_TEST_COM names no port mapped to updater-sim";
    const int number = std::atoi(com);
    ASSERT_GE(number, 1);
    ASSERT_LE(number, 8);
    TempDir dir;
    const std::string example = dir.Write("example.upd", ExampleText());

    TestWindowWin32 w; // the system's serial port
    ASSERT_TRUE(w.Create(dir.Path()));
    SendMessageW(w.Item(IDC_PORT), CB_SETCURSEL, static_cast<WPARAM>(number - 1), 0);
    SetDlgItemTextW(w.Hwnd(), IDC_FILENAME, Widen(example).c_str());
    bool busyAtEveryPump = true;
    w.beforePump = [&](int) { busyAtEveryPump = busyAtEveryPump && w.ItemText(IDC_UPDATE) == L"Cancel Update"; };
    SendMessageW(w.Item(IDC_UPDATE), BM_CLICK, 0, 0);

    EXPECT_GT(w.pumps, 0);
    EXPECT_TRUE(busyAtEveryPump);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0].text, L"2 of 2 Targets updated successfully.");
    EXPECT_EQ(w.ItemText(IDC_STATUS), L"2 of 2 Targets updated successfully.");
    EXPECT_EQ(w.Logic().m_strPortName, "COM" + std::to_string(number));
    for (int row : {0, 1}) {
        EXPECT_EQ(TestWindowWin32::Text(w.RowPercent(row)), L"100%");
        EXPECT_EQ(SendMessageW(w.RowProgress(row), PBM_GETPOS, 0, 0), 100);
    }
    EXPECT_FALSE(w.Logic().Port().IsOpen());
    EXPECT_FALSE(w.IsBusy());
}

} // namespace

namespace {

// --- the doctor's finding in the box, on real COM ports ------------------------------
// scripts/test-windows.sh maps the ports: UPDATER_WIN32_TEST_BUSY_COM=n to a
// file this test holds open unshared (a COM port's holder, as Wine can make
// one), UPDATER_WIN32_TEST_SILENT_COM=n to updater-sim never answering the
// start.

int MappedPort(const char* variable)
{
    const char* com = std::getenv(variable);
    return com && *com ? std::atoi(com) : 0;
}

// The box of one press of Update with COMn chosen.
std::wstring BoxOfUpdate(int number)
{
    TempDir dir;
    const std::string example = dir.Write("example.upd", ExampleText());
    TestWindowWin32 w; // the system's serial port
    EXPECT_TRUE(w.Create(dir.Path()));
    SendMessageW(w.Item(IDC_PORT), CB_SETCURSEL, static_cast<WPARAM>(number - 1), 0);
    SetDlgItemTextW(w.Hwnd(), IDC_FILENAME, Widen(example).c_str());
    SendMessageW(w.Item(IDC_UPDATE), BM_CLICK, 0, 0);
    EXPECT_FALSE(w.Logic().Port().IsOpen());
    EXPECT_EQ(w.boxes.size(), 1u);
    return w.boxes.empty() ? std::wstring() : w.boxes[0].text;
}

// The FTDI driver's keys for COMn with the given latency timer, and the
// port's entry in SERIALCOMM, while it lives.
struct FtdiPortKeys {
    const std::wstring ftdi = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS\\VID_0403+PID_6001+DOCTOR1A";
    const std::wstring mapped = L"\\Device\\VCP9";

    FtdiPortKeys(const std::wstring& com, DWORD latency)
    {
        HKEY key = nullptr, map = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, (ftdi + L"\\0000\\Device Parameters").c_str(), 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(key, L"PortName", 0, REG_SZ, reinterpret_cast<const BYTE*>(com.c_str()),
                       static_cast<DWORD>((com.size() + 1) * sizeof(wchar_t)));
        RegSetValueExW(key, L"LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&latency), sizeof latency);
        RegCloseKey(key);
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &map, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExW(map, mapped.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(com.c_str()),
                       static_cast<DWORD>((com.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(map);
    }
    ~FtdiPortKeys()
    {
        HKEY map = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_ALL_ACCESS, &map)
            == ERROR_SUCCESS) {
            RegDeleteValueW(map, mapped.c_str());
            RegCloseKey(map);
        }
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, ftdi.c_str());
    }
};

TEST(ComPortDoctorWin32Test, BusyPortNamesTheHolderAfterTheBox)
{
    const int number = MappedPort("UPDATER_WIN32_TEST_BUSY_COM");
    if (number < 1)
        GTEST_SKIP() << "UPDATER_WIN32_TEST_BUSY_COM names no port";
    const std::wstring com = L"COM" + std::to_wstring(number);
    HANDLE holder = CreateFileW((L"\\\\.\\" + com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    const std::wstring text = BoxOfUpdate(number);
    // doctor without --probe does not open a port, so it cannot tell; what
    // an open tells (--probe, or after a failed open) can.
    EXPECT_TRUE(ExaminePort(Narrow(com)).findings.empty());
    const std::vector<DoctorFinding> opened = ExamineByOpening(Narrow(com));
    // Where the transfer's open failed otherwise, the doctor does not open it
    // again (so it cannot see the holder); where it was refused, it does.
    EXPECT_EQ(DoctorAdvice(TransferEnding::PortOpenFailed, Narrow(com), SerialError::Other), "");
    const std::string refused = DoctorAdvice(TransferEnding::PortOpenFailed, Narrow(com), SerialError::InUse);
    CloseHandle(holder);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].code, "port_busy");
    EXPECT_TRUE(ExamineByOpening(Narrow(com)).empty()); // let go: nothing to say

    // The box's own words and the port's reason first, then the finding.
    const std::wstring message = L"Error: " + com + L" in use or does not exist.\n";
    EXPECT_EQ(text.substr(0, message.size()), message) << Narrow(text);
    const size_t last = text.rfind(L'\n');
    ASSERT_NE(last, std::wstring::npos);
    EXPECT_GT(last, message.size()) << Narrow(text);
    const std::wstring finding = text.substr(last + 1);
    EXPECT_EQ(finding.rfind(com + L": another program has it open (", 0), 0u) << Narrow(finding);
    const std::wstring fix = L"): close it (a terminal, another flasher, a serial monitor) and try again.";
    EXPECT_TRUE(finding.size() > fix.size() && finding.compare(finding.size() - fix.size(), fix.size(), fix) == 0)
        << Narrow(finding);
    EXPECT_EQ(Widen(refused), finding);

    // An FTDI adapter keeps a 16 ms timer unless set otherwise: the box still
    // says why the open failed, not how fast replies would come.
    FtdiPortKeys keys(com, 16);
    holder = CreateFileW((L"\\\\.\\" + com).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE) << GetLastError();
    const std::wstring ftdiText = BoxOfUpdate(number);
    CloseHandle(holder);
    EXPECT_EQ(ftdiText.substr(ftdiText.rfind(L'\n') + 1), finding) << Narrow(ftdiText);
}

// Nothing is added when the doctor finds nothing; an FTDI port whose driver
// keeps a 16 ms latency timer (its keys laid out here) gets that sentence.
TEST(ComPortDoctorWin32Test, SilentDeviceGetsThePortsFinding)
{
    const int number = MappedPort("UPDATER_WIN32_TEST_SILENT_COM");
    if (number < 1)
        GTEST_SKIP() << "UPDATER_WIN32_TEST_SILENT_COM names no port";
    const std::wstring com = L"COM" + std::to_wstring(number);
    EXPECT_EQ(BoxOfUpdate(number), L"Failed: Target is not responding.");

    std::wstring text;
    {
        FtdiPortKeys keys(com, 16);
        text = BoxOfUpdate(number);
    }

    EXPECT_EQ(text, L"Failed: Target is not responding.\n" + com
                        + L": the FTDI adapter's latency timer is 16 ms: each reply waits that long, and only its "
                          L"driver's setting changes it on Windows: set 1 in Device Manager, the port's Properties, "
                          L"Port Settings, Advanced, Latency Timer, then plug the adapter in again.");
}

} // namespace

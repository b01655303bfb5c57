#include "ui/win32/UpdaterWindowWin32.h"

#include "app/DoctorAdvice.h"

#include "serial/PortNames.h"
#include "ui/win32/resource.h"

#include <commctrl.h>
#include <commdlg.h>

#include <array>

namespace {

// Row measures in pixels at 96 dots per inch, as the rows have always been
// laid out; scaled with the window's DPI, since the program is DPI-aware.
constexpr int kRowPitch = 25;
constexpr int kRowHeight = 20;
constexpr int kRowGap = 10;    // between a column's end and the next column
constexpr int kGroupExtra = 5; // the group box grows by this even without rows
constexpr int kRowFontTenths = 85; // 8.5 point

// A refused signature's line: dark enough to read on the dialog's face.
constexpr COLORREF kRefusedColor = RGB(0xb0, 0x00, 0x20);

constexpr wchar_t kUpdateText[] = L"Update";
constexpr wchar_t kCancelUpdateText[] = L"Cancel Update";

int Width(const RECT& r) { return r.right - r.left; }
int Height(const RECT& r) { return r.bottom - r.top; }

RECT WindowRect(HWND hwnd)
{
    RECT r{};
    GetWindowRect(hwnd, &r);
    return r;
}

// Texts of the logic are UTF-8; an update file written by a Windows editor
// may hold ANSI names, which would otherwise show as replacement marks.
std::wstring FromStd(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = static_cast<int>(text.size());
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), n, nullptr, 0) > 0)
        return Widen(text);
    const int wide = MultiByteToWideChar(1252, 0, text.data(), n, nullptr, 0);
    std::wstring result(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(1252, 0, text.data(), n, result.data(), wide);
    return result;
}

std::wstring WindowText(HWND hwnd)
{
    std::wstring text(static_cast<size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
    return text;
}

// A description keeps the line end of its line in the file; a one-line label
// shows the line without it.
std::wstring WithoutLineEnd(std::wstring text)
{
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r'))
        text.pop_back();
    return text;
}

// "COM 3: USB Serial Port (COM3)": what the system calls the device behind
// list entry `number`.
std::wstring DescribePortEntry(int number, const std::vector<SerialDeviceInfo>& devices)
{
    const std::wstring entry = L"COM " + std::to_wstring(number) + L": ";
    const PortResolution port = DescribePort(number);
    if (!port.present)
        return entry + L"no such port on this computer";
    for (const SerialDeviceInfo& device : devices) {
        if (device.path == port.path && !device.description.empty())
            return entry + FromStd(device.description);
    }
    return entry + FromStd(port.path);
}

} // namespace

UpdaterWindowWin32::UpdaterWindowWin32(ISerialPort* port) : m_logic(*this, port), m_systemPort(port == nullptr)
{
    HINSTANCE instance = GetModuleHandleW(nullptr);
    m_hIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                            GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON), 0));
    m_hSmallIcon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                                 GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
}

UpdaterWindowWin32::~UpdaterWindowWin32()
{
    if (m_hWnd)
        ::DestroyWindow(m_hWnd);
    if (m_font)
        DeleteObject(m_font);
    if (m_hIcon)
        DestroyIcon(m_hIcon);
    if (m_hSmallIcon)
        DestroyIcon(m_hSmallIcon);
}

bool UpdaterWindowWin32::Create(const std::string& programDir)
{
    if (m_hWnd || m_destroyed)
        return false;
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS | ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    m_programDir = programDir;
    return CreateDialogParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_UPDATER_DIALOG), nullptr, DialogProc,
                              reinterpret_cast<LPARAM>(this))
           != nullptr;
}

int UpdaterWindowWin32::RunModal(const std::string& programDir)
{
    if (!Create(programDir))
        return -1;
    m_inModalLoop = true;
    MSG msg;
    while (!m_ended) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // Someone asked the thread to quit: end as the close box would,
            // and leave the request for whoever runs the loop outside.
            PostQuitMessage(static_cast<int>(msg.wParam));
            End(IDCANCEL);
            break;
        }
        if (got < 0)
            break;
        if (!IsDialogMessageW(m_hWnd, &msg)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    m_inModalLoop = false;
    if (m_hWnd) {
        ShowWindow(m_hWnd, SW_HIDE);
        ::DestroyWindow(m_hWnd);
    }
    return m_ended ? m_result : IDCANCEL;
}

// --- the window procedure -------------------------------------------------------

INT_PTR CALLBACK UpdaterWindowWin32::DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    UpdaterWindowWin32* self = nullptr;
    if (message == WM_INITDIALOG) {
        self = reinterpret_cast<UpdaterWindowWin32*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        self->m_hWnd = hwnd;
    } else {
        self = reinterpret_cast<UpdaterWindowWin32*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    }
    if (!self)
        return FALSE;
    const INT_PTR result = self->HandleMessage(message, wParam, lParam);
    if (message == WM_NCDESTROY) {
        SetWindowLongPtrW(hwnd, DWLP_USER, 0);
        self->m_hWnd = nullptr;
    }
    return result;
}

INT_PTR UpdaterWindowWin32::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return TRUE;
    case WM_SYSCOMMAND:
        if (OnSysCommand(static_cast<UINT>(wParam))) {
            SetWindowLongPtrW(m_hWnd, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        return FALSE;
    case WM_PAINT:
        return OnPaint();
    case WM_CTLCOLORSTATIC:
        // A dialog procedure returns the brush itself; FALSE leaves the
        // colours to the dialog manager.
        if (m_signerRefused && reinterpret_cast<HWND>(lParam) == Item(IDC_SIGNER)) {
            HDC dc = reinterpret_cast<HDC>(wParam);
            SetTextColor(dc, kRefusedColor);
            SetBkMode(dc, TRANSPARENT);
            return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_BTNFACE));
        }
        return FALSE;
    case WM_QUERYDRAGICON:
        return reinterpret_cast<INT_PTR>(m_hIcon);
    case WM_DESTROY:
        OnDestroy();
        return FALSE;
    }
    return FALSE;
}

BOOL UpdaterWindowWin32::OnInitDialog()
{
    ExecuteDialogInit(m_hWnd, IDD_UPDATER_DIALOG);
    // The first exchange of the two (still empty) texts.
    m_logic.UpdateData(false);

    if (HMENU menu = GetSystemMenu(m_hWnd, FALSE)) {
        const wchar_t* text = nullptr;
        const int n = LoadStringW(GetModuleHandleW(nullptr), IDS_ABOUTBOX, reinterpret_cast<LPWSTR>(&text), 0);
        if (n > 0 && text) {
            const std::wstring item(text, static_cast<size_t>(n));
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, IDM_ABOUTBOX, item.c_str());
        }
    }
    SendMessageW(m_hWnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(m_hIcon));
    SendMessageW(m_hWnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(m_hSmallIcon ? m_hSmallIcon : m_hIcon));

    m_rcDialog = WindowRect(m_hWnd);
    m_rcInfoGroup = WindowRect(Item(IDC_INFO_GROUP));
    m_rcStatusHeader = WindowRect(Item(IDC_HDR_STATUS));
    m_rcProgressHeader = WindowRect(Item(IDC_HDR_PROGRESS));
    m_rcApplicationHeader = WindowRect(Item(IDC_HDR_APPLICATION));

    CreateToolTips();
    m_logic.OnInitDialog(m_programDir);
    RefreshPortToolTip();
    // TRUE: the dialog manager gives the focus to the first control of the
    // tab order, the Exit button.
    return TRUE;
}

void UpdaterWindowWin32::OnCommand(int id, int code)
{
    if (id == IDC_PORT) {
        if (code == CBN_SELCHANGE || code == CBN_DROPDOWN)
            RefreshPortToolTip();
        return;
    }
    if (code != BN_CLICKED)
        return;
    switch (id) {
    case IDC_OPEN:
        m_logic.OnOpen();
        break;
    case IDC_BROWSE:
        m_logic.OnBrowse();
        break;
    case IDC_UPDATE:
        m_logic.OnUpdate();
        break;
    case IDC_EXIT:
    case IDOK:
        OnExit();
        break;
    case IDCANCEL:
        // Escape and the close box; never while a transfer runs.
        if (!m_logic.m_bBusy)
            End(IDCANCEL);
        break;
    }
}

void UpdaterWindowWin32::OnExit()
{
    if (m_logic.m_bBusy)
        return;
    m_logic.UpdateData(true);
    End(IDOK);
}

bool UpdaterWindowWin32::OnSysCommand(UINT nID)
{
    // During a transfer no system command does anything: no move, size,
    // close, system menu or about box.
    if (m_logic.m_bBusy)
        return true;
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        RunAboutBox();
        return true;
    }
    return false;
}

bool UpdaterWindowWin32::OnPaint()
{
    if (!IsIconic(m_hWnd))
        return false;
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(m_hWnd, &ps);
    SendMessageW(m_hWnd, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client;
    GetClientRect(m_hWnd, &client);
    DrawIcon(dc, (Width(client) - GetSystemMetrics(SM_CXICON) + 1) / 2,
             (Height(client) - GetSystemMetrics(SM_CYICON) + 1) / 2, m_hIcon);
    EndPaint(m_hWnd, &ps);
    return true;
}

void UpdaterWindowWin32::End(int result)
{
    if (m_ended)
        return;
    m_ended = true;
    m_result = result;
    if (!m_inModalLoop && m_hWnd) {
        ShowWindow(m_hWnd, SW_HIDE);
        ::DestroyWindow(m_hWnd);
    }
}

void UpdaterWindowWin32::OnDestroy()
{
    if (m_destroyed)
        return;
    m_destroyed = true;
    // Settings written and rows removed while every control is still there.
    m_logic.DestroyWindow();
    if (m_hToolTip) {
        ::DestroyWindow(m_hToolTip);
        m_hToolTip = nullptr;
    }
}

// --- the tooltips: the port list's, the signer line's ------------------------------

namespace {

// The windows a port tooltip is attached to: the combo box and its edit
// field, which covers most of it (either may be missing).
std::array<HWND, 2> PortToolWindows(HWND combo)
{
    COMBOBOXINFO info{};
    info.cbSize = sizeof(info);
    GetComboBoxInfo(combo, &info);
    return {combo, info.hwndItem};
}

} // namespace

void UpdaterWindowWin32::CreateToolTips()
{
    m_hToolTip = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX,
                                 CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, m_hWnd, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (!m_hToolTip)
        return;
    SendToPortTools(TTM_ADDTOOLW, TTF_IDISHWND | TTF_SUBCLASS, const_cast<wchar_t*>(L""));
    // The whole signer line, which the static may show cut short (SS_NOTIFY
    // lets its mouse messages reach the tooltip).
    SendToSignerTool(TTM_ADDTOOLW, TTF_IDISHWND | TTF_SUBCLASS, const_cast<wchar_t*>(L""));
    SendMessageW(m_hToolTip, TTM_SETMAXTIPWIDTH, 0, 400);
}

void UpdaterWindowWin32::RefreshPortToolTip()
{
    // Looked up again each time: an adapter plugged in meanwhile shows up.
    const int index = static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_PORT, CB_GETCURSEL, 0, 0));
    m_portTip = index >= 0 ? DescribePortEntry(index + 1, ListSerialDevices()) : std::wstring();
    if (m_hToolTip)
        SendToPortTools(TTM_UPDATETIPTEXTW, 0, m_portTip.data());
}

// The same tooltip message for each window of the port list.
void UpdaterWindowWin32::SendToPortTools(UINT message, UINT flags, wchar_t* text)
{
    for (HWND tool : PortToolWindows(Item(IDC_PORT))) {
        if (!tool)
            continue;
        TTTOOLINFOW ti{};
        ti.cbSize = sizeof(ti);
        ti.uFlags = flags;
        ti.hwnd = m_hWnd;
        ti.uId = reinterpret_cast<UINT_PTR>(tool);
        ti.lpszText = text;
        SendMessageW(m_hToolTip, message, 0, reinterpret_cast<LPARAM>(&ti));
    }
}

void UpdaterWindowWin32::SendToSignerTool(UINT message, UINT flags, wchar_t* text)
{
    TTTOOLINFOW ti{};
    ti.cbSize = sizeof(ti);
    ti.uFlags = flags;
    ti.hwnd = m_hWnd;
    ti.uId = reinterpret_cast<UINT_PTR>(Item(IDC_SIGNER));
    ti.lpszText = text;
    SendMessageW(m_hToolTip, message, 0, reinterpret_cast<LPARAM>(&ti));
}

// --- the modal boxes --------------------------------------------------------------

std::wstring UpdaterWindowWin32::MessageBoxCaption()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find_last_of(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.resize(dot);
    return name;
}

void UpdaterWindowWin32::ShowMessageBox(const std::wstring& text)
{
    MessageBoxW(m_hWnd, text.c_str(), MessageBoxCaption().c_str(), MB_OK | MB_ICONEXCLAMATION);
}

std::optional<std::wstring> UpdaterWindowWin32::RunFileDialog()
{
    // Room for long paths; starts with "*.upd" as the name, the .upd filter chosen.
    std::wstring file(32768, L'\0');
    file.replace(0, 5, L"*.upd");
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = m_hWnd;
    ofn.lpstrFilter = L"Updatefiles (*.upd)\0*.upd\0All Files (*.*)\0*.*\0\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.lpstrDefExt = L"upd";
    ofn.Flags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT | OFN_EXPLORER;
    if (!GetOpenFileNameW(&ofn))
        return std::nullopt;
    file.resize(wcslen(file.c_str()));
    return file;
}

void UpdaterWindowWin32::RunAboutBox()
{
    RunAboutBoxWin32(m_hWnd);
}

// --- front-end operations ---------------------------------------------------------

void UpdaterWindowWin32::MessageBox(const std::string& text)
{
    ShowMessageBox(FromStd(text));
}

std::string UpdaterWindowWin32::PortAdvice(TransferEnding ending, const std::string& port)
{
    return m_systemPort ? DoctorAdvice(ending, port, m_logic.Port().LastErrorKind()) : std::string();
}

void UpdaterWindowWin32::WriteTexts(const std::string& fileName, const std::string& status)
{
    SetDlgItemTextW(m_hWnd, IDC_FILENAME, FromStd(fileName).c_str());
    SetDlgItemTextW(m_hWnd, IDC_STATUS, FromStd(status).c_str());
}

void UpdaterWindowWin32::ReadTexts(std::string& fileName, std::string& status)
{
    fileName = Narrow(WindowText(Item(IDC_FILENAME)));
    status = Narrow(WindowText(Item(IDC_STATUS)));
}

int UpdaterWindowWin32::GetPortSelection()
{
    // The list's index counts; the text in the box's edit field is never read.
    return static_cast<int>(SendDlgItemMessageW(m_hWnd, IDC_PORT, CB_GETCURSEL, 0, 0));
}

void UpdaterWindowWin32::SetPortSelection(int index)
{
    SendDlgItemMessageW(m_hWnd, IDC_PORT, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    RefreshPortToolTip();
}

void UpdaterWindowWin32::SetIdleMode(bool idle)
{
    SetDlgItemTextW(m_hWnd, IDC_UPDATE, idle ? kUpdateText : kCancelUpdateText);
    for (int id : {IDC_BROWSE, IDC_OPEN, IDC_PORT, IDC_FILENAME, IDC_EXIT})
        EnableWindow(Item(id), idle);
}

int UpdaterWindowWin32::Scaled(int pixels) const
{
    const UINT dpi = m_hWnd ? GetDpiForWindow(m_hWnd) : 0;
    return dpi ? MulDiv(pixels, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI) : pixels;
}

void UpdaterWindowWin32::CreateTargetRows(const std::vector<std::string>& descriptions)
{
    const int n = static_cast<int>(descriptions.size() < MAX_TARGETS ? descriptions.size() : MAX_TARGETS);

    // The row font: 8.5 point in the dialog's face, for this window's DPI.
    if (m_font)
        DeleteObject(m_font);
    LOGFONTW lf{};
    if (HFONT dialogFont = reinterpret_cast<HFONT>(SendMessageW(m_hWnd, WM_GETFONT, 0, 0)))
        GetObjectW(dialogFont, sizeof(lf), &lf);
    lf.lfHeight = -MulDiv(kRowFontTenths, static_cast<int>(m_hWnd ? GetDpiForWindow(m_hWnd) : 96), 720);
    lf.lfWidth = 0;
    m_font = CreateFontIndirectW(&lf);

    for (int id : {IDC_HDR_STATUS, IDC_HDR_PROGRESS, IDC_HDR_APPLICATION})
        ShowWindow(Item(id), n > 0 ? SW_SHOW : SW_HIDE);

    // Sizes follow from the recorded rectangles, never from the current ones,
    // so any number of rebuilds gives the same window for the same count.
    SetWindowPos(m_hWnd, nullptr, 0, 0, Width(m_rcDialog), Height(m_rcDialog) + Scaled(kRowPitch) * n,
                 SWP_SHOWWINDOW | SWP_NOMOVE);
    m_bRowsCreated = true;
    HWND group = Item(IDC_INFO_GROUP);
    SetWindowPos(group, nullptr, 0, 0, Width(m_rcInfoGroup),
                 Height(m_rcInfoGroup) + Scaled(kRowPitch) * n + Scaled(kGroupExtra), SWP_SHOWWINDOW | SWP_NOMOVE);

    // Columns are measured from the group box's left edge; the first row
    // starts right below the box's recorded bottom, in the strip it grew by.
    const RECT grown = WindowRect(group);
    const int w = Width(grown);
    const int y0 = Height(grown) - Scaled(kRowPitch) * n - Scaled(kGroupExtra);
    const int a = m_rcApplicationHeader.left - m_rcInfoGroup.left;
    const int p = m_rcProgressHeader.left - m_rcInfoGroup.left;
    const int s = m_rcStatusHeader.left - m_rcInfoGroup.left;
    const int gap = Scaled(kRowGap);
    const int h = Scaled(kRowHeight);

    HINSTANCE instance = GetModuleHandleW(nullptr);
    auto makeLabel = [&](const std::wstring& text, int left, int top, int right) {
        // The description comes from the file: an '&' in it is shown, not a mnemonic.
        HWND label = CreateWindowExW(0, L"STATIC", text.c_str(), WS_CHILD | WS_VISIBLE | SS_LEFT | SS_NOPREFIX, left,
                                     top, right - left, h, group, reinterpret_cast<HMENU>(0xFFFF), instance, nullptr);
        SendMessageW(label, WM_SETFONT, reinterpret_cast<WPARAM>(m_font), TRUE);
        return label;
    };
    for (int i = 0; i < n; ++i) {
        const size_t k = static_cast<size_t>(i);
        const int y = y0 + Scaled(kRowPitch) * i;
        // The description column is as wide as the progress column's offset
        // less the gap: that is how the rows have always been measured.
        m_pTargetLabel[k] = makeLabel(WithoutLineEnd(FromStd(descriptions[k])), a, y, a + p - gap);
        m_pTargetPercent[k] = makeLabel(L"0%", s, y, w - gap);
        m_pTargetProgress[k] = CreateWindowExW(0, PROGRESS_CLASSW, nullptr, WS_CHILD | WS_VISIBLE, p, y, s - gap - p,
                                               h, group, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDC_FIRST_PROGRESS + i)),
                                               instance, nullptr);
    }
    m_nRows = n;
}

void UpdaterWindowWin32::DestroyTargetRows()
{
    if (!m_bRowsCreated)
        return;
    for (int id : {IDC_HDR_STATUS, IDC_HDR_PROGRESS, IDC_HDR_APPLICATION})
        ShowWindow(Item(id), SW_HIDE);
    for (size_t k = 0; k < static_cast<size_t>(m_nRows); ++k) {
        for (HWND* control : {&m_pTargetLabel[k], &m_pTargetPercent[k], &m_pTargetProgress[k]}) {
            if (*control)
                ::DestroyWindow(*control);
            *control = nullptr;
        }
    }
    m_nRows = 0;
    m_bRowsCreated = false;
    if (m_font) {
        DeleteObject(m_font);
        m_font = nullptr;
    }
    // The dialog keeps its height until rows are built again.
    SetWindowPos(Item(IDC_INFO_GROUP), nullptr, 0, 0, Width(m_rcInfoGroup), Height(m_rcInfoGroup),
                 SWP_SHOWWINDOW | SWP_NOMOVE);
}

void UpdaterWindowWin32::SetRowProgress(int row, int percent)
{
    if (row >= 0 && row < m_nRows)
        SendMessageW(m_pTargetProgress[static_cast<size_t>(row)], PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void UpdaterWindowWin32::SetRowText(int row, const std::string& text)
{
    if (row >= 0 && row < m_nRows)
        SetWindowTextW(m_pTargetPercent[static_cast<size_t>(row)], FromStd(text).c_str());
}

void UpdaterWindowWin32::FocusDialog()
{
    // The dialog passes the focus on to the control that had it last, or to
    // the first one of the tab order.
    SetFocus(m_hWnd);
}

void UpdaterWindowWin32::SignatureChecked(const SignatureVerdict* verdict)
{
    // The static ends a line too long for it in "..."; the whole of it is in
    // the tooltip and, for a refusal, in the box at "Update".
    std::wstring line = verdict ? FromStd(SignerLine(*verdict)) : std::wstring();
    m_signerRefused = verdict && !verdict->Allowed();
    SetDlgItemTextW(m_hWnd, IDC_SIGNER, line.c_str());
    InvalidateRect(Item(IDC_SIGNER), nullptr, TRUE); // the colour may change with the same text
    if (m_hToolTip)
        SendToSignerTool(TTM_UPDATETIPTEXTW, 0, line.data());
}

std::optional<std::string> UpdaterWindowWin32::ChooseUpdateFile()
{
    const std::optional<std::wstring> chosen = RunFileDialog();
    if (!chosen)
        return std::nullopt;
    return Narrow(*chosen);
}

void UpdaterWindowWin32::PumpMessages()
{
    // Everything waiting, dispatched without the dialog's keyboard handling
    // (Tab, Enter and Escape are no dialog keys now), until a "Cancel Update"
    // has been taken. Presses on the frame would move, size or close the
    // window; a quit request would end the program mid-transfer.
    MSG msg;
    while (!m_logic.CancelRequested() && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT || msg.message == WM_NCLBUTTONDOWN || msg.message == WM_NCRBUTTONDOWN)
            continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

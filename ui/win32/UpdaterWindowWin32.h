#pragma once

#include "app/FrontEnd.h"
#include "app/UpdaterDlg.h"
#include "updatefile/WideWin32.h"
// Our front-end operation is called MessageBox; the system's is MessageBoxW.
#undef MessageBox

#include <array>
#include <optional>
#include <string>
#include <vector>

// The main dialog on Windows: template 102 from our resources, and the Win32
// side of every front-end operation on its real controls. The logic
// (CUpdaterDlg) owns the state and decides; this class shows and reads back.
// A transfer runs inside the Update button's BN_CLICKED and calls
// PumpMessages between its steps; busy mode, the ignored system commands and
// the pump's own rules keep the nested messages harmless.
//
// The program calls RunModal once. Tests call Create, drive the window with
// messages, and replace the three modal boxes through the virtual functions.
class UpdaterWindowWin32 : public FrontEnd {
public:
    // `port` replaces the serial device (tests); null: the system's COM ports.
    explicit UpdaterWindowWin32(ISerialPort* port = nullptr);
    ~UpdaterWindowWin32() override;
    UpdaterWindowWin32(const UpdaterWindowWin32&) = delete;
    UpdaterWindowWin32& operator=(const UpdaterWindowWin32&) = delete;

    // Creates the window and runs the start-up, with "update.cfg" looked up
    // in `programDir` (ending with '\\'). False when the window cannot be made.
    bool Create(const std::string& programDir);
    // The program's one modal run: Create, the dialog's message loop until
    // it ends, then the end of the window (settings written). Returns IDOK
    // or IDCANCEL, or -1 when the window could not be made.
    int RunModal(const std::string& programDir);

    // The dialog has been ended (Exit, Enter, Escape, close); the window is
    // destroyed at once when no modal loop runs.
    bool Ended() const { return m_ended; }
    int Result() const { return m_result; }

    HWND Hwnd() const { return m_hWnd; }
    HWND Item(int id) const { return GetDlgItem(m_hWnd, id); }
    int RowCount() const { return m_nRows; }
    HWND RowLabel(int row) const { return m_pTargetLabel[static_cast<size_t>(row)]; }
    HWND RowPercent(int row) const { return m_pTargetPercent[static_cast<size_t>(row)]; }
    HWND RowProgress(int row) const { return m_pTargetProgress[static_cast<size_t>(row)]; }
    HFONT RowFont() const { return m_font; }
    // What the port list's tooltip says about the selected port.
    const std::wstring& PortToolTip() const { return m_portTip; }
    // The tooltip control of the port list and the signer line.
    HWND ToolTip() const { return m_hToolTip; }
    // The rectangles recorded at start-up, in screen pixels.
    RECT RecordedDialogRect() const { return m_rcDialog; }
    RECT RecordedInfoGroupRect() const { return m_rcInfoGroup; }

    CUpdaterDlg& Logic() { return m_logic; }
    bool IsBusy() const { return m_logic.m_bBusy; }

    // The caption of every message box: the program file's name without
    // its directory and extension.
    static std::wstring MessageBoxCaption();

    // FrontEnd
    void MessageBox(const std::string& text) override;
    void WriteTexts(const std::string& fileName, const std::string& status) override;
    void ReadTexts(std::string& fileName, std::string& status) override;
    int GetPortSelection() override;
    void SetPortSelection(int index) override;
    void SetIdleMode(bool idle) override;
    void CreateTargetRows(const std::vector<std::string>& descriptions) override;
    void DestroyTargetRows() override;
    void SetRowProgress(int row, int percent) override;
    void SetRowText(int row, const std::string& text) override;
    void FocusDialog() override;
    std::optional<std::string> ChooseUpdateFile() override;
    void PumpMessages() override;
    void SignatureChecked(const SignatureVerdict* verdict) override;
    std::string PortAdvice(TransferEnding ending, const std::string& port) override;

protected:
    // What tests replace: the modal boxes and the file dialog.
    virtual void ShowMessageBox(const std::wstring& text);
    virtual std::optional<std::wstring> RunFileDialog();
    virtual void RunAboutBox();

private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    BOOL OnInitDialog();
    void OnCommand(int id, int code);
    bool OnSysCommand(UINT nID);
    bool OnPaint();
    void OnExit();
    // Ends the dialog as EndDialog would: the modal loop stops, or the window
    // goes at once when none runs.
    void End(int result);
    // WM_DESTROY: the window is going, its controls are still there.
    void OnDestroy();

    void CreateToolTips();
    void RefreshPortToolTip();
    void SendToPortTools(UINT message, UINT flags, wchar_t* text);
    void SendToSignerTool(UINT message, UINT flags, wchar_t* text);
    int Scaled(int pixels) const;

    CUpdaterDlg m_logic;
    bool m_systemPort; // no port of a test's: the doctor may look at the real one
    std::string m_programDir;
    HWND m_hWnd = nullptr;
    HICON m_hIcon = nullptr;
    HICON m_hSmallIcon = nullptr;
    HWND m_hToolTip = nullptr;
    std::wstring m_portTip;
    bool m_signerRefused = false; // the signer line shows a refusal: in red

    // Recorded once at initialisation; the rows are laid out from these.
    RECT m_rcDialog{};
    RECT m_rcInfoGroup{};
    RECT m_rcStatusHeader{};
    RECT m_rcProgressHeader{};
    RECT m_rcApplicationHeader{};

    bool m_bRowsCreated = false;
    int m_nRows = 0;
    HFONT m_font = nullptr;
    std::array<HWND, MAX_TARGETS> m_pTargetLabel{};
    std::array<HWND, MAX_TARGETS> m_pTargetPercent{};
    std::array<HWND, MAX_TARGETS> m_pTargetProgress{};

    bool m_inModalLoop = false;
    bool m_ended = false;
    bool m_destroyed = false;
    int m_result = 0;
};

// The about box (template 100), modal over `owner`.
void RunAboutBoxWin32(HWND owner);

// Adds the entries that resource RT_DIALOG_INIT `dialogId` lists to the
// dialog's controls.
void ExecuteDialogInit(HWND dialog, int dialogId);

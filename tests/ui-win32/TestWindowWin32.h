#pragma once

#include "ui/win32/UpdaterWindowWin32.h"
#include "ui/win32/resource.h"

#include <commctrl.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

// The Win32 dialog with its modal boxes replaced: message boxes are recorded
// with what the window showed at that moment, the file dialog answers as the
// test says, the about box is counted, and a hook runs before every pump.
class TestWindowWin32 : public UpdaterWindowWin32 {
public:
    using UpdaterWindowWin32::UpdaterWindowWin32;

    struct Box {
        std::wstring text;
        std::wstring status;
        std::wstring updateText;
        bool busy = false;
    };
    std::vector<Box> boxes;
    std::optional<std::wstring> fileToChoose;
    int fileDialogs = 0;
    int aboutBoxes = 0;
    int pumps = 0;
    std::function<void(int pump)> beforePump;
    std::vector<std::vector<std::wstring>> rowTexts; // every text each row showed

    void PumpMessages() override
    {
        ++pumps;
        if (beforePump)
            beforePump(pumps);
        UpdaterWindowWin32::PumpMessages();
    }
    void CreateTargetRows(const std::vector<std::string>& descriptions) override
    {
        UpdaterWindowWin32::CreateTargetRows(descriptions);
        rowTexts.assign(descriptions.size(), std::vector<std::wstring>{L"0%"});
    }
    void SetRowText(int row, const std::string& text) override
    {
        UpdaterWindowWin32::SetRowText(row, text);
        if (row >= 0 && static_cast<size_t>(row) < rowTexts.size())
            rowTexts[static_cast<size_t>(row)].push_back(Text(RowPercent(row)));
    }

    static std::wstring Text(HWND hwnd)
    {
        wchar_t buffer[1024] = {};
        GetWindowTextW(hwnd, buffer, 1024);
        return buffer;
    }
    std::wstring ItemText(int id) const { return Text(Item(id)); }

protected:
    void ShowMessageBox(const std::wstring& text) override
    {
        boxes.push_back({text, ItemText(IDC_STATUS), ItemText(IDC_UPDATE), IsBusy()});
    }
    std::optional<std::wstring> RunFileDialog() override
    {
        ++fileDialogs;
        return fileToChoose;
    }
    void RunAboutBox() override { ++aboutBoxes; }
};

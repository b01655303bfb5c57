#pragma once

// Shared pieces of the fuzz targets: a failing check that libFuzzer reports as
// a crash, a silent front end that records what the user would have seen, and
// scratch files outside the repository.

#include "app/FrontEnd.h"
#include "serial/SerialPort.h"

#include "app/UpdaterDlg.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Prints what was expected and aborts, so libFuzzer keeps the input.
[[noreturn]] void FuzzFail(const char* file, int line, const char* condition, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                  \
    do {                                                               \
        if (!(condition))                                              \
            FuzzFail(__FILE__, __LINE__, #condition, (detail));        \
    } while (0)

// A front end with no screen. It answers like a user who typed nothing and
// keeps the message boxes and rows, and it fails the run when the logic
// addresses a row that does not exist or builds rows twice.
class SilentFrontEnd final : public FrontEnd {
public:
    struct Row {
        std::string description;
        int progress = 0;
        std::string text = "0%";
    };

    std::string fieldFileName;
    std::string fieldStatus;
    int portSelection = 0;
    std::vector<std::string> messages;
    std::vector<Row> rows;
    bool rowsBuilt = false;
    int rowsBuiltCount = 0;
    bool idle = true;
    long pumps = 0;
    std::function<void()> onPump;

    void MessageBox(const std::string& text) override { messages.push_back(text); }
    void WriteTexts(const std::string& fileName, const std::string& status) override;
    void ReadTexts(std::string& fileName, std::string& status) override;
    int GetPortSelection() override { return portSelection; }
    void SetPortSelection(int index) override { portSelection = index; }
    void SetIdleMode(bool isIdle) override { idle = isIdle; }
    void CreateTargetRows(const std::vector<std::string>& descriptions) override;
    void DestroyTargetRows() override;
    void SetRowProgress(int row, int percent) override;
    void SetRowText(int row, const std::string& text) override;
    void FocusDialog() override {}
    std::optional<std::string> ChooseUpdateFile() override { return std::nullopt; }
    void PumpMessages() override;
};

// A directory of this process under $UPDATER_FUZZ_SCRATCH, /dev/shm or the
// temporary folder, ending with '/', removed when the process ends normally.
const std::string& ScratchDir();
void WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);

// The lowest file descriptor number not in use: equal before and after a run
// when the run closed every file it opened.
int LowestFreeFd();

std::string Hex(const std::vector<uint8_t>& bytes);

// A new CUpdaterDlg costs more than a whole run (its 256 KB buffer comes
// fresh from the system each time), so each target keeps one for the process:
// the dialog talks to this port and this front end, which the harness points
// at the run's own port and resets before each run.
class ForwardingPort final : public ISerialPort {
public:
    ISerialPort* target = nullptr;

    bool Open(const std::string& name, uint32_t baud, uint32_t timeoutMs) override;
    bool SetTimeout(uint32_t timeoutMs) override;
    bool Read(uint8_t* buffer, uint32_t n) override;
    bool Write(const uint8_t* bytes, uint32_t n) override;
    bool Close() override;
    bool IsOpen() const override;
    std::string LastError() const override;
};

// Puts every field back to what a newly constructed dialog holds. The data
// buffer keeps its bytes; the transfer writes each byte it reads.
void ResetDialog(CUpdaterDlg& dlg);

struct DialogRig {
    SilentFrontEnd ui;
    ForwardingPort port;
    CUpdaterDlg dlg{ui, &port};

    // Ready for a run on `target` (may be null when the run opens no port):
    // a new front end, the dialog as new. Called again at the end of a run
    // with null, to free what the run allocated.
    void Reset(ISerialPort* target);
};
// The process's one dialog.
DialogRig& Rig();

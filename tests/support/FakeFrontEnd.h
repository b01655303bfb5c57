#pragma once

#include "app/FrontEnd.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class CUpdaterDlg;

// A scripted front end: records every call in order and answers as the test
// says. `events` holds one line per call, e.g. "MessageBox: Error: ...",
// "SetIdleMode: busy", "SetRowText 0: 42%", so a test can check the order.
class FakeFrontEnd : public FrontEnd {
public:
    struct Row {
        std::string description;
        int progress = 0;
        std::string text = "0%";
    };

    // --- what the test scripts -----------------------------------------------
    std::string fieldFileName;   // what ReadTexts gives back for the file-name field
    std::string fieldStatus;     // and for the status line
    int portSelection = 0;
    std::optional<std::string> chosenFile; // the file dialog's answer
    // Called on every pump with its count (1 for the first); may call
    // dlg->OnUpdate() to press "Cancel Update".
    std::function<void(int pumpCount)> onPump;
    // Press "Cancel Update" at this pump (1-based); 0: never.
    int cancelAtPump = 0;
    CUpdaterDlg* dlg = nullptr; // needed for cancelAtPump

    // --- what the test reads back --------------------------------------------
    std::vector<std::string> events;
    std::vector<std::string> messageBoxes;
    std::vector<Row> rows;       // the rows as they stand now
    bool rowsBuilt = false;
    int rowsBuiltCount = 0;      // CreateTargetRows calls
    int rowsDestroyedCount = 0;  // DestroyTargetRows calls that removed rows
    bool idle = true;
    int pumpCount = 0;
    int focusCount = 0;
    std::vector<std::string> statusHistory; // every status text written
    // Told beyond the dialog, kept apart from `events`; `at` is the size of
    // `events` when told, so events[at] is the call that came next.
    struct Verdict {
        LoadFailure failure;
        size_t at;
    };
    struct Ending {
        TransferEnding ending;
        std::string text;
        size_t at;
    };
    std::vector<Verdict> loadVerdicts;
    std::vector<Ending> endings;
    std::vector<TransferPhase> phases;
    // Each row's ending as TargetEnded told it: 'U' updated, 'D' declined,
    // '-' never told; one letter per row.
    std::string targetEndings;
    // What SignatureChecked told, as SignerLine gives it ("-" for null).
    std::vector<std::string> signers;
    // What PortAdvice answers (empty: nothing to add), and the port it was
    // asked about each time.
    std::string portAdvice;
    std::vector<std::string> portAdviceAsked;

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
    void PhaseChanged(TransferPhase phase, int row, int targetId) override;
    void TargetEnded(int row, TargetEnding ending) override;
    void LoadEnded(LoadFailure failure) override;
    void SignatureChecked(const SignatureVerdict* verdict) override;
    void TransferEnded(TransferEnding ending, const std::string& text) override;
    std::string PortAdvice(TransferEnding ending, const std::string& port) override;

    // Events that start with `prefix`, in order.
    std::vector<std::string> EventsStartingWith(const std::string& prefix) const;
};

/*
 * Stands in for the dialog in tests: calls from the code under test become entries in plain
 * containers, and the questions it asks are answered from fields the test has set. Texts and the
 * port selection are live state, so a value written through a setter replaces the scripted one and
 * is what the next read returns. Calls that drive the dialog append to one shared event log, while
 * the verdicts, phases and endings go to lists of their own and leave that log's order and indexes
 * untouched. Target rows must be created before they are updated, and destroyed before they are
 * created again; breaking that throws.
 */
#include "support/FakeFrontEnd.h"

#include "app/UpdaterDlg.h"

#include <stdexcept>

void FakeFrontEnd::MessageBox(const std::string& text)
{
    messageBoxes.push_back(text);
    events.push_back("MessageBox: " + text);
}

void FakeFrontEnd::WriteTexts(const std::string& fileName, const std::string& status)
{
    fieldFileName = fileName;
    fieldStatus = status;
    statusHistory.push_back(status);
    events.push_back("WriteTexts: " + fileName + " | " + status);
}

void FakeFrontEnd::ReadTexts(std::string& fileName, std::string& status)
{
    fileName = fieldFileName;
    status = fieldStatus;
    events.push_back("ReadTexts: " + fileName + " | " + status);
}

int FakeFrontEnd::GetPortSelection()
{
    events.push_back("GetPortSelection: " + std::to_string(portSelection));
    return portSelection;
}

void FakeFrontEnd::SetPortSelection(int index)
{
    portSelection = index;
    events.push_back("SetPortSelection: " + std::to_string(index));
}

void FakeFrontEnd::SetIdleMode(bool isIdle)
{
    idle = isIdle;
    events.push_back(std::string("SetIdleMode: ") + (isIdle ? "idle" : "busy"));
}

void FakeFrontEnd::CreateTargetRows(const std::vector<std::string>& descriptions)
{
    if (rowsBuilt)
        throw std::logic_error("CreateTargetRows while rows exist");
    rows.clear();
    for (const auto& d : descriptions)
        rows.push_back(Row{d, 0, "0%"});
    // Endings restart here and not in DestroyTargetRows, so a test can still read them once the
    // rows are gone.
    targetEndings.assign(descriptions.size(), '-');
    rowsBuilt = true;
    ++rowsBuiltCount;
    events.push_back("CreateTargetRows: " + std::to_string(descriptions.size()));
}

void FakeFrontEnd::DestroyTargetRows()
{
    // Logged even when there are no rows, whereas the counter below goes up only for a real
    // removal.
    events.push_back("DestroyTargetRows");
    if (!rowsBuilt)
        return;
    rows.clear();
    rowsBuilt = false;
    ++rowsDestroyedCount;
}

void FakeFrontEnd::SetRowProgress(int row, int percent)
{
    // After DestroyTargetRows the list is empty, so any index throws, and a refused call leaves no
    // event.
    if (row < 0 || static_cast<size_t>(row) >= rows.size())
        throw std::out_of_range("SetRowProgress on a row that does not exist: " + std::to_string(row));
    rows[row].progress = percent;
    events.push_back("SetRowProgress " + std::to_string(row) + ": " + std::to_string(percent));
}

void FakeFrontEnd::SetRowText(int row, const std::string& text)
{
    if (row < 0 || static_cast<size_t>(row) >= rows.size())
        throw std::out_of_range("SetRowText on a row that does not exist: " + std::to_string(row));
    rows[row].text = text;
    events.push_back("SetRowText " + std::to_string(row) + ": " + text);
}

void FakeFrontEnd::FocusDialog()
{
    ++focusCount;
    events.push_back("FocusDialog");
}

std::optional<std::string> FakeFrontEnd::ChooseUpdateFile()
{
    events.push_back("ChooseUpdateFile");
    return chosenFile;
}

void FakeFrontEnd::PumpMessages()
{
    ++pumpCount;
    // Runs before the cancel check, so the callback can still set cancelAtPump or dlg for this
    // same pump.
    if (onPump)
        onPump(pumpCount);
    if (cancelAtPump != 0 && pumpCount == cancelAtPump && dlg)
        dlg->OnUpdate();
}

std::vector<std::string> FakeFrontEnd::EventsStartingWith(const std::string& prefix) const
{
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.rfind(prefix, 0) == 0)
            out.push_back(e);
    return out;
}

void FakeFrontEnd::TargetEnded(int row, TargetEnding ending)
{
    // The extra character makes the string longer than the row count: with two rows, telling row 0
    // twice gives "U-!". A later call for row 2 finds '!' there, not '-', and adds another.
    if (row < 0 || static_cast<size_t>(row) >= targetEndings.size() || targetEndings[row] != '-')
        targetEndings += "!"; // a row out of range, or told twice
    else
        targetEndings[row] = ending == TargetEnding::Updated ? 'U' : 'D';
}

std::string FakeFrontEnd::PortAdvice(TransferEnding /*ending*/, const std::string& port)
{
    portAdviceAsked.push_back(port);
    return portAdvice;
}

void FakeFrontEnd::PhaseChanged(TransferPhase phase, int /*row*/, int /*targetId*/)
{
    phases.push_back(phase);
}

void FakeFrontEnd::LoadEnded(LoadFailure failure)
{
    loadVerdicts.push_back({failure, events.size()});
}

void FakeFrontEnd::SignatureChecked(const SignatureVerdict* verdict)
{
    signers.push_back(verdict ? SignerLine(*verdict) : "-");
}

void FakeFrontEnd::TransferEnded(TransferEnding ending, const std::string& text)
{
    // With five events logged, `at` is 5; if no call follows, it equals events.size() and must not
    // be used as an index.
    endings.push_back({ending, text, events.size()});
}

#include "web/core/WebFrontEnd.h"

#include "app/UpdaterDlg.h"
#include "web/core/WebSuspend.h"

#include <emscripten.h>

// clang-format off
EM_ASYNC_JS(void, web_message_box, (const char* text), {
    await Module.web.messageBox(UTF8ToString(text));
});
EM_JS(void, web_write_texts, (const char* fileName, const char* status), {
    Module.web.writeTexts(UTF8ToString(fileName), UTF8ToString(status));
});
EM_JS(int, web_get_port, (), {
    return Module.web.getPortSelection();
});
EM_JS(void, web_set_port, (int index), {
    Module.web.setPortSelection(index);
});
EM_JS(void, web_set_idle, (int idle), {
    Module.web.setIdleMode(!!idle);
});
EM_JS(void, web_begin_rows, (), {
    Module.web.beginRows();
});
EM_JS(void, web_add_row, (const char* text), {
    Module.web.addRow(UTF8ToString(text));
});
EM_JS(void, web_destroy_rows, (), {
    Module.web.destroyRows();
});
EM_JS(void, web_row_progress, (int row, int percent), {
    Module.web.setRowProgress(row, percent);
});
EM_JS(void, web_row_text, (int row, const char* text), {
    Module.web.setRowText(row, UTF8ToString(text));
});
EM_JS(void, web_focus, (), {
    Module.web.focus();
});
// Bit 0: "Cancel Update" was pressed; bit 1: the page has been busy long
// enough to let the browser run; bit 2: the port has gone; bit 3: the
// station is stopping.
EM_JS(int, web_pump_state, (), {
    return Module.web.pumpState();
});
// state: 0 no line, 1 not signed, 2 signed, 3 refused.
EM_JS(void, web_signer_line, (const char* text, int state), {
    Module.web.showSigner(UTF8ToString(text), state);
});
EM_ASYNC_JS(void, web_yield, (), {
    await Module.web.yieldToBrowser();
});
// clang-format on

void WebFrontEnd::MessageBox(const std::string& text)
{
    m_seen.lastMessage = text;
    if (m_station)
        return;
    web_message_box(text.c_str());
    CountWebSuspension();
}

void WebFrontEnd::WriteTexts(const std::string& fileName, const std::string& status)
{
    m_fileName = fileName;
    m_status = status;
    web_write_texts(fileName.c_str(), status.c_str());
}

// Neither field can be typed into on the page: they hold what was written.
void WebFrontEnd::ReadTexts(std::string& fileName, std::string& status)
{
    fileName = m_fileName;
    status = m_status;
}

int WebFrontEnd::GetPortSelection()
{
    return web_get_port();
}

void WebFrontEnd::SetPortSelection(int index)
{
    web_set_port(index);
}

void WebFrontEnd::SetIdleMode(bool idle)
{
    web_set_idle(idle ? 1 : 0);
}

void WebFrontEnd::CreateTargetRows(const std::vector<std::string>& descriptions)
{
    m_seen.rows.clear();
    for (const std::string& text : descriptions)
        m_seen.rows.push_back({text, 0, false, std::nullopt});
    web_begin_rows();
    for (const std::string& text : descriptions)
        web_add_row(text.c_str());
}

void WebFrontEnd::DestroyTargetRows()
{
    m_seen.rows.clear();
    web_destroy_rows();
}

void WebFrontEnd::SetRowProgress(int row, int percent)
{
    web_row_progress(row, percent);
}

void WebFrontEnd::SetRowText(int row, const std::string& text)
{
    web_row_text(row, text.c_str());
}

void WebFrontEnd::FocusDialog()
{
    web_focus();
}

std::optional<std::string> WebFrontEnd::ChooseUpdateFile()
{
    std::optional<std::string> chosen = std::move(m_chosen);
    m_chosen.reset();
    return chosen;
}

void WebFrontEnd::SignatureChecked(const SignatureVerdict* verdict)
{
    if (!verdict) {
        web_signer_line("", 0);
        return;
    }
    int state = 1;
    if (verdict->status == SignatureVerdict::Status::Signed)
        state = 2;
    else if (verdict->status == SignatureVerdict::Status::Refused)
        state = 3;
    web_signer_line(SignerLine(*verdict).c_str(), state);
}

void WebFrontEnd::RecordAcknowledged(int row, size_t acked, size_t)
{
    if (row >= 0 && static_cast<size_t>(row) < m_seen.rows.size())
        m_seen.rows[row].acked = acked;
}

void WebFrontEnd::PhaseChanged(TransferPhase phase, int row, int)
{
    if (phase == TransferPhase::Drain)
        m_probing = true;
    if (phase == TransferPhase::Start) {
        m_seen.deviceAnswered = true;
        m_probing = false;
    }
    if (phase == TransferPhase::Select && row >= 0 && static_cast<size_t>(row) < m_seen.rows.size())
        m_seen.rows[row].started = true;
}

void WebFrontEnd::TargetEnded(int row, TargetEnding ending)
{
    if (row >= 0 && static_cast<size_t>(row) < m_seen.rows.size())
        m_seen.rows[row].ending = ending;
}

void WebFrontEnd::TransferEnded(TransferEnding ending, const std::string&)
{
    m_probing = false;
    m_seen.ending = ending;
}

void WebFrontEnd::ReportLostPort()
{
    m_portLostReported = true;
    m_seen.portLost = true;
    MessageBox(kPortLostText);
}

void WebFrontEnd::PumpMessages()
{
    // Called for every byte a block loads, so it is cheap unless something is
    // to do: the page is asked after each suspension (only then can "Cancel
    // Update" or a lost port have come) and otherwise every kPumpAskEvery
    // calls, for whether it is time to let the browser run.
    if (m_seenSuspensions == WebSuspensions() && ++m_pumpCalls < kPumpAskEvery)
        return;
    m_pumpCalls = 0;
    const int state = web_pump_state();
    m_seenSuspensions = WebSuspensions();
    if (state == 0)
        return;
    if ((state & 2) != 0) {
        web_yield();
        CountWebSuspension();
    }
    if (!m_dlg || !m_dlg->m_bBusy || m_dlg->CancelRequested())
        return;
    if (m_station && m_probing && (state & 13) != 0) {
        // As updater-cli station: an adapter that went, or a station that
        // stops, breaks the probing off; no device took part ("Cancel
        // Update" too: the station then probes again).
        m_gaveUp = true;
        m_dlg->OnUpdate();
    } else if ((state & 4) != 0) {
        // Only the user ends an unanswered probing; a port that has gone
        // ends it too, with its own message and status.
        if (!m_portLostReported)
            ReportLostPort();
        m_dlg->OnUpdate();
    } else if ((state & 1) != 0) {
        m_dlg->OnUpdate();
    }
}

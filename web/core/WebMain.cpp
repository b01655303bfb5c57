// The page's entry points, called from page.js with ccall. Those that may show
// a message box or run a transfer are called with {async: true}; page.js calls
// none of them while one is running.

#include "app/Settings.h"
#include "app/UpdaterDlg.h"
#include "signature/Minisign.h"
#include "signature/TrustStore.h"
#include "updatefile/Sha256.h"
#include "updatefile/UpdateFile.h"
#include "web/core/WebFrontEnd.h"
#include "web/core/WebRecord.h"
#include "web/core/WebSettings.h"
#include "web/core/WebStation.h"
#include "web/core/WebSuspend.h"

#include <chrono>
#include <cstdint>
#include <emscripten.h>
#include <memory>
#include <string>
#include <string_view>

namespace {

WebFrontEnd g_frontEnd;
std::unique_ptr<CUpdaterDlg> g_dlg;
std::string g_text; // what the last string-returning entry returned
// The site's keys, as page.js found them; empty until it says otherwise (a
// site without a trusted-keys file), never null: the page has no key
// folders to read lazily.
std::shared_ptr<const TrustStore> g_trustStore = std::make_shared<const TrustStore>();

// The name messages give the site's key file, as page.js fetches it.
constexpr const char* kTrustedKeysSource = "trusted-keys";

void UseTrustStore(std::shared_ptr<const TrustStore> store)
{
    g_trustStore = std::move(store);
    if (g_dlg)
        g_dlg->m_trustStore = g_trustStore;
}

} // namespace

WebFrontEnd& WebFront()
{
    return g_frontEnd;
}

CUpdaterDlg& WebDlg()
{
    return *g_dlg;
}

extern "C" {

EMSCRIPTEN_KEEPALIVE void web_init()
{
    g_dlg = std::make_unique<CUpdaterDlg>(g_frontEnd);
    g_frontEnd.Attach(*g_dlg);
    g_dlg->m_trustStore = g_trustStore;
    LoadWebSettings();
    g_dlg->OnInitDialog(ProgramDirectory());
}

// The text of the site's trusted-keys file (at most web_key_file_limit() + 1
// bytes: one more is refused as too large). Every load from then on is
// checked against its keys; a malformed file refuses every update file.
EMSCRIPTEN_KEEPALIVE void web_trusted_keys(const uint8_t* bytes, int length)
{
    auto store = std::make_shared<TrustStore>();
    store->AddKeys(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)),
                   kTrustedKeysSource);
    UseTrustStore(std::move(store));
}

// The site has a trusted-keys file that could not be fetched (anything but
// a 404): as on the desktop, a key file that cannot be read refuses every
// update file, since the key that would decide may be in it.
EMSCRIPTEN_KEEPALIVE void web_trusted_keys_unreadable(const char* reason)
{
    auto store = std::make_shared<TrustStore>();
    store->AddUnreadable(kTrustedKeysSource, reason);
    UseTrustStore(std::move(store));
}

// Whether a load reads the file's signature (keys or problems in the store,
// or a signature required): only then does page.js fetch one.
EMSCRIPTEN_KEEPALIVE int web_checks_signatures()
{
    return !g_trustStore->Empty() || (g_dlg && g_dlg->m_bRequireSignature) ? 1 : 0;
}

// A file page.js has just put into the file system was chosen (file input,
// drop, or a manifest's entry): the Browse button's road.
EMSCRIPTEN_KEEPALIVE void web_browse(const char* name)
{
    CountWebSuspension(); // the page ran since the core last did
    g_frontEnd.SetChosenFile(name);
    g_dlg->OnBrowse();
}

// "Update" (page.js never calls this during a transfer: "Cancel Update"
// reaches the logic through PumpMessages).
EMSCRIPTEN_KEEPALIVE void web_update()
{
    CountWebSuspension();
    // Every update is recorded: with no room for its record, none starts.
    if (!g_dlg->m_strFileName.empty()) {
        if (const std::string why = WebRecordRoom(); !why.empty()) {
            g_frontEnd.MessageBox(NoRecordRoomText(why));
            return;
        }
    }
    g_frontEnd.StartTransfer();
    const int selection = g_frontEnd.GetPortSelection();
    const auto start = std::chrono::system_clock::now();
    g_dlg->OnUpdate();
    const auto end = std::chrono::system_clock::now();
    if (g_frontEnd.PortLost()) {
        g_dlg->m_strStatus = kPortLostStatus;
        g_dlg->UpdateData(false);
    }
    const TransferSeen& seen = g_frontEnd.Seen();
    if (!WorthARecord(*g_dlg, seen))
        return;
    // A file refused is refused before the port is chosen: m_strPortName is
    // still the last transfer's.
    std::string port = g_dlg->m_strPortName;
    if (seen.ending == TransferEnding::LoadFailed || seen.ending == TransferEnding::SignatureRefused)
        port = selection >= 0 ? "COM" + std::to_string(selection + 1) : std::string();
    std::string why;
    if (!WebKeepRecord(LogLine(PageRecord(*g_dlg, seen, port, start, end)), why))
        g_frontEnd.MessageBox(RecordLostText(why));
}

// "Keep updating devices as they come", until page.js says stop.
EMSCRIPTEN_KEEPALIVE void web_station_run(double goneAfterSeconds)
{
    CountWebSuspension();
    RunWebStation(goneAfterSeconds);
}

// A manifest's file that could not be used: no file is chosen any more, so
// "Update" cannot send the one chosen before.
EMSCRIPTEN_KEEPALIVE void web_forget_file()
{
    g_dlg->m_strFileName.clear();
    g_dlg->m_nTargets = 0;
    g_dlg->DestroyTargetRows();
    g_frontEnd.SignatureChecked(nullptr);
    g_dlg->m_strStatus = kDefaultStatus;
    g_dlg->UpdateData(false);
}

EMSCRIPTEN_KEEPALIVE void web_save_settings()
{
    g_dlg->SaveSettings();
}

EMSCRIPTEN_KEEPALIVE const char* web_file_sha256(const char* path)
{
    g_text = FileSha256(path).value_or("");
    return g_text.c_str();
}

// The page refuses a download or a chosen file larger than this (bytes)
// before it holds it whole.
EMSCRIPTEN_KEEPALIVE double web_largest_file()
{
    return static_cast<double>(kLargestUpdateFile);
}

// The largest signature and key files (bytes): page.js holds one byte more at
// most, which the core refuses as too large.
EMSCRIPTEN_KEEPALIVE double web_signature_limit()
{
    return static_cast<double>(kSignatureFileLimit);
}

EMSCRIPTEN_KEEPALIVE double web_key_file_limit()
{
    return static_cast<double>(kKeyFileLimit);
}

// Why such a file is refused, for the page's message.
EMSCRIPTEN_KEEPALIVE const char* web_too_large_reason()
{
    g_text = TooLargeReason();
    return g_text.c_str();
}

// The first bytes of a file still being downloaded: 0 while its first line
// (the format line, read as the loader reads it) may still grow; otherwise
// the line's length, negative when the loader would refuse the file for it.
EMSCRIPTEN_KEEPALIVE int web_format_line(const uint8_t* bytes, int length)
{
    if (length <= 0)
        return 0;
    const std::unique_ptr<UpdateFileStream> stream
        = UpdateFileStream::FromBytes(std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
    std::string line;
    stream->ReadLine(line);
    if (line.back() != '\n' && line.size() < LINE_BUFFER_SIZE - 1)
        return 0;
    const int size = static_cast<int>(line.size());
    return TestIdentificationLine(line).Passes() ? size : -size;
}

} // extern "C"

int main()
{
    return 0;
}

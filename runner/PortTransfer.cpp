/*
 * Carries out one update on one port and tells how it went. Port names are first turned into
 * choices, and clashes between them refused. PortTransfer then ties the dialog's logic to a traced
 * serial line and to a PortFrontEnd, whose hooks gather the file's facts, the opened node and the
 * warnings while Run is under way. Run starts the logic and turns the ending it reported into a
 * status, message and code, which the JSON report, the log record and the latency advice read
 * afterwards. Snapshots from other threads meet the transfer at the front end's lock.
 */
#include "runner/PortTransfer.h"

#include "app/Files.h"
#include "record/JsonWriter.h"
#include "record/RecordId.h"
#include "runner/ErrorCodes.h"
#include "serial/LineWait.h"
#include "serial/PortAccess.h"
#include "serial/PortNames.h"
#include "terminal/Signals.h"
#include "terminal/Text.h"
#include "transfer/Messages.h"
#include "updatefile/FileAccess.h"
#include "updatefile/Sha256.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <utility>

namespace {

using Lock = std::lock_guard<std::mutex>;

// A stream drops trailing zeros, so a limit reads as the user would write it: 30 gives "30" and
// 2.5 gives "2.5", where std::to_string would give "30.000000".
std::string FormatSeconds(double seconds)
{
    std::ostringstream s;
    s << seconds;
    return s.str();
}

} // namespace

// Sorts the text by what ComPortNumber says: negative is a COM name with a bad number, zero is no
// COM name at all, and the rest is the port's number. `error` is written on a refusal and left
// alone otherwise.
std::optional<PortChoice> ParsePort(const std::string& text, std::string& error)
{
    if (text.empty()) {
        error = "--port needs a port name: COM1 to COM8, a device path or auto";
        return std::nullopt;
    }
    const int n = ComPortNumber(text);
    if (n < 0) {
        error = "'" + text + "' is not a COM port: COM names count from COM1; or give a device path such as /dev/ttyUSB0";
        return std::nullopt;
    }
    // Such a text is kept as given and not looked up here; ChoosePorts resolves it, so a path to
    // nothing still passes this function.
    if (n == 0)
        return PortChoice{0, text, text};
    const std::string name = "COM" + std::to_string(n);
    // The selection counts from 0 and the names from 1: COM3 becomes selection 2 with no override,
    // while COM12 lies past the dialog's list and goes by name, its selection of 0 standing unused
    // behind the override.
    if (n <= kComPorts)
        return PortChoice{n - 1, "", name};
    return PortChoice{0, name, name};
}

std::optional<std::vector<PortChoice>> ChoosePorts(const std::vector<std::string>& named,
                                                   const std::optional<std::string>& ports, std::string& error,
                                                   bool presentNow, std::string* code)
{
    std::string ignored;
    // Bound to the caller's string or to a throwaway one, so the refusals below can set a code
    // without testing the pointer. It starts as "usage", and the places where a device is absent
    // replace it.
    std::string& refusal = code ? *code : ignored;
    refusal = "usage";
    std::vector<PortChoice> chosen;
    if (ports) {
        if (*ports != "all") {
            error = "--ports takes 'all' (every USB serial device present), not '" + *ports + "'";
            return std::nullopt;
        }
        if (!named.empty()) {
            error = "give --port or --ports all, not both";
            return std::nullopt;
        }
        for (const auto& device : ListSerialDevices())
            if (device.IsUsb())
                chosen.push_back(PortChoice{0, device.path, device.path});
        if (chosen.empty()) {
            error = "--ports all: no USB serial device is present (\"updater-cli ports\" lists what there is)";
            refusal = "port_missing";
        }
        return chosen.empty() ? std::nullopt : std::optional(chosen);
    }
    if (named.empty()) {
        error = "no port given: add --port COM1 to COM8, or --port with a device path";
        return std::nullopt;
    }
    // Every name is read before any is looked for, so a wrong one is said first.
    const std::vector<SerialDeviceInfo> present = ListSerialDevices();
    // Parsing fills this list completely before the loop after it resolves a device. Both loops
    // use the one device list taken above, so every name is judged against the same moment.
    std::vector<PortChoice> parsed;
    for (const auto& text : named) {
        std::optional<PortChoice> port;
        if (text == "auto") {
            std::string whyNot;
            const auto only = OnlyUsbSerialDevice(present, whyNot);
            if (!only) {
                error = "--port auto: " + whyNot;
                return std::nullopt;
            }
            port = PortChoice{0, only->path, only->path};
        } else {
            port = ParsePort(text, error);
        }
        // The reason is already in `error`, put there by ParsePort.
        if (!port)
            return std::nullopt;
        parsed.push_back(*port);
    }
    std::vector<std::string> devices;
    std::vector<std::optional<DeviceNode>> nodes;
    for (const PortChoice& port : parsed) {
        // A device is known by its node (a by-id name and a COM name may
        // lead to the same one).
        std::string whyNot;
        // COM1 to COM8 carry no override, so their shown name is what gets resolved. An empty
        // result means that the name leads nowhere, and `whyNot` then holds the reason for the
        // message further down.
        std::string device = ResolvePortName(port.overridePath.empty() ? port.shown : port.overridePath, &whyNot);
        // Links of one's own lead to it too, whatever udev knows.
        const std::optional<DeviceNode> node = IdentifyNode(device);
        // Brings different spellings to one path before they are compared: the listed path when
        // the device is known, else the path tidied as text, so that /dev/../dev/ttyUSB0 becomes
        // /dev/ttyUSB0.
        if (const auto info = FindSerialDevice(device, present))
            device = info->path;
        else if (!device.empty())
            device = std::filesystem::path(device).lexically_normal().string();
        if (const std::string why = SystemConsoleReason(device); !why.empty()) {
            error = "'" + port.shown + "'" + (device == port.shown ? "" : " (" + device + ")") + " is never flashed: " + why
                    + "; choose another port (updater-cli ports lists them)";
            return std::nullopt;
        }
        // One port alone reports a missing device as the dialog does; of
        // several, none may start while another name is wrong.
        if (presentNow && named.size() > 1 && !DeviceExists(device)) {
            refusal = "port_missing";
            error = "'" + port.shown + "' stands for no device ("
                    + (device.empty() ? whyNot : device + ": no such file") + "); no port was touched";
            return std::nullopt;
        }
        // `chosen`, `devices` and `nodes` grow together at the end of the outer loop, so index k
        // means the same port in all three. A port is compared with those accepted before it,
        // which covers each pair once.
        for (size_t k = 0; k < chosen.size(); ++k) {
            const bool sameNode = node && nodes[k] && node->SameDevice(*nodes[k]);
            // Two names that both lead nowhere have equal, empty paths but are not thereby one
            // device, hence the test for empty. This matters when `presentNow` is false, as absent
            // devices then get this far. Nodes count as equal only if both could be identified.
            if ((!device.empty() && devices[k] == device) || sameNode) {
                error = "'" + chosen[k].shown + "' and '" + port.shown + "' are the same device ("
                        + (devices[k] == device ? device : devices[k] + " and " + device + " lead to one node") + ")";
                return std::nullopt;
            }
        }
        chosen.push_back(port);
        devices.push_back(device);
        nodes.push_back(node);
    }
    return chosen;
}

// A file that cannot be hashed raises no error here: its facts carry the path and an empty sha256.
FileFacts DescribeFile(const std::string& path)
{
    FileFacts facts;
    facts.path = path;
    facts.sha256 = FileSha256(path, &facts.size).value_or("");
    return facts;
}

// A failure is "no answer" when the wait limit ran out unanswered. A limit that ran out while
// another program held the line leaves `noAnswer` unset and reads "failed".
const char* OutcomeWord(const PortOutcome& outcome)
{
    switch (outcome.status) {
    case kExitOk:
        return "updated";
    case kExitPartial:
        return "partial";
    case kExitUserBreak:
        return "cancelled";
    default:
        return outcome.noAnswer ? "no answer" : "failed";
    }
}

// A partial update counts as failed here, although some of its targets may have been updated.
bool Failed(const PortOutcome& outcome)
{
    return outcome.status != kExitOk && outcome.status != kExitUserBreak;
}

// --- PortFrontEnd ------------------------------------------------------------

PortSnapshot PortFrontEnd::Snapshot() const
{
    // One lock over all the copies makes the snapshot a single moment: rows, status and messages
    // belong together.
    Lock lock(m_lock);
    PortSnapshot s;
    s.rows = Rows();
    s.status = Status();
    s.messages = Messages();
    // Read directly, as Warnings() would take the same mutex again, and a std::mutex cannot be
    // locked twice by one thread.
    s.warnings = m_warnings;
    s.busy = Busy();
    s.syncing = InSyncPhase();
    s.busySince = BusySince();
    return s;
}

void PortFrontEnd::AttachLogic(CUpdaterDlg& dlg)
{
    // Kept besides the base's own attachment because PumpMessages has to ask the logic whether it
    // is busy and to cancel it. While this is null, the pump never gives up.
    m_logic = &dlg;
    Attach(dlg);
}

void PortFrontEnd::MessageBox(const std::string& text)
{
    Lock lock(m_lock);
    // The loader says "not found" for every file it cannot open; the second
    // line says what is wrong with it, as a port's second line does.
    const LoadFailure refusal = std::exchange(m_refusal, LoadFailure::None);
    if (refusal == LoadFailure::CannotOpen && !m_updateFile.empty()) {
        // The file is opened again just to learn the reason. If that works by now, there is no
        // reason to add and the loader's text goes out alone.
        const FileRead read = ReadRegularFile(m_updateFile, 0);
        if (!read.error.empty()) {
            TerminalFrontEnd::MessageBox(text + m_updateFile + ": " + read.error);
            return;
        }
    }
    TerminalFrontEnd::MessageBox(text);
}

void PortFrontEnd::LoadEnded(LoadFailure failure)
{
    if (failure == LoadFailure::None) {
        // The file is open at its data section. (Not under the lock:
        // describing a large file takes a moment.)
        if (m_onFileLoaded)
            m_onFileLoaded();
        return;
    }
    Lock lock(m_lock);
    m_refusal = failure;
}

void PortFrontEnd::TransferEnded(TransferEnding ending, const std::string& text)
{
    Lock lock(m_lock);
    TerminalFrontEnd::TransferEnded(ending, text);
}

void PortFrontEnd::LineHeld(const std::string& status, bool waiting)
{
    {
        Lock lock(m_lock);
        TerminalFrontEnd::LineHeld(status, waiting);
    }
    // Told after the lock is released: a callback that takes a snapshot or adds a warning would
    // otherwise block on the mutex its own thread holds.
    if (!status.empty() && m_onLineHeld)
        m_onLineHeld(status);
}

void PortFrontEnd::SetTransferHooks(std::function<void()> fileLoaded, std::function<void()> portOpened)
{
    m_onFileLoaded = std::move(fileLoaded);
    m_onPortOpened = std::move(portOpened);
}

void PortFrontEnd::WriteTexts(const std::string& fileName, const std::string& status)
{
    // This and the similar overrides below hold the lock while the base changes what Snapshot
    // copies, so a reader never sees half a change. The mutex is not recursive: a base method
    // called this way must not lead back into another override that locks.
    Lock lock(m_lock);
    TerminalFrontEnd::WriteTexts(fileName, status);
}

void PortFrontEnd::ShowStatus(const std::string& shown)
{
    Lock lock(m_lock);
    TerminalFrontEnd::ShowStatus(shown);
}

void PortFrontEnd::SetIdleMode(bool idle)
{
    Lock lock(m_lock);
    TerminalFrontEnd::SetIdleMode(idle);
}

void PortFrontEnd::CreateTargetRows(const std::vector<std::string>& descriptions)
{
    Lock lock(m_lock);
    TerminalFrontEnd::CreateTargetRows(descriptions);
}

void PortFrontEnd::DestroyTargetRows()
{
    Lock lock(m_lock);
    TerminalFrontEnd::DestroyTargetRows();
}

void PortFrontEnd::SetRowProgress(int row, int percent)
{
    Lock lock(m_lock);
    TerminalFrontEnd::SetRowProgress(row, percent);
}

void PortFrontEnd::SetRowText(int row, const std::string& text)
{
    Lock lock(m_lock);
    TerminalFrontEnd::SetRowText(row, text);
}

void PortFrontEnd::TargetEnded(int row, TargetEnding ending)
{
    Lock lock(m_lock);
    TerminalFrontEnd::TargetEnded(row, ending);
}

void PortFrontEnd::RecordAcknowledged(int row, size_t acked, size_t blockSize)
{
    Lock lock(m_lock);
    ++m_recordsAcknowledged;
    TerminalFrontEnd::RecordAcknowledged(row, acked, blockSize);
}

void PortFrontEnd::PhaseChanged(TransferPhase phase, int row, int targetId)
{
    // Runs before the phase is recorded, and without the lock, since the hook is foreign code to
    // this class. PortTransfer uses it to identify the node while the port has just been opened;
    // later the name may lead to another device.
    if (phase == TransferPhase::Drain && m_onPortOpened)
        m_onPortOpened();
    {
        Lock lock(m_lock);
        // The probing ended with the device's answer: the transfer itself begins.
        if (phase == TransferPhase::Start)
            m_deviceAnswered = true;
        TerminalFrontEnd::PhaseChanged(phase, row, targetId);
    }
    // Outside the lock for the same reason as the other callbacks. By now a snapshot already shows
    // the new phase.
    if (m_onPhase)
        m_onPhase(phase, row, targetId);
}

void PortFrontEnd::AddWarning(const std::string& text)
{
    Lock lock(m_lock);
    m_warnings.push_back(text);
    // Stored after the text is in the list, so a reader who sees the new count and then takes the
    // lock finds the warning there.
    m_warningCount = m_warnings.size();
}

std::vector<std::string> PortFrontEnd::Warnings() const
{
    Lock lock(m_lock);
    return m_warnings;
}

std::vector<std::string> PortFrontEnd::WarningsFrom(size_t first) const
{
    // Lets a caller poll often without contending for the lock. With 3 warnings and `first` 2 the
    // third is returned; with `first` 3 the answer is empty and no lock is taken.
    if (m_warningCount <= first)
        return {};
    Lock lock(m_lock);
    return {m_warnings.begin() + static_cast<std::ptrdiff_t>(std::min(first, m_warnings.size())), m_warnings.end()};
}

// No lock: all it reads is this thread's, and a break it hands on only sets
// the logic's cancel flag (OnUpdate while busy) and the reasons the ending
// is told by, none of which a snapshot shows.
void PortFrontEnd::PumpMessages()
{
    // OnUpdate is a toggle: it starts a transfer when idle and cancels one when busy. So the logic
    // must be busy and not yet cancelled, or the call would do something else or repeat itself.
    // The device is asked last, after the cheap tests have shown that the answer matters.
    if (m_giveUp && m_logic && m_logic->m_bBusy && !m_logic->CancelRequested() && InSyncPhase() && m_giveUp()) {
        // Set before the cancel, so that when the logic reports a user break, Run and EndingCode
        // can tell a vanished device from Ctrl-C.
        m_gaveUp = true;
        SetGiveUpStatus("Update Cancelled - the device went away");
        m_logic->OnUpdate();
    }
    TerminalFrontEnd::PumpMessages();
}

// --- PortTransfer ------------------------------------------------------------

PortTransfer::PortTransfer(const PortChoice& port, const std::string& file, ProgressMode mode)
    : m_port(port), m_file(file), m_absoluteFile(AbsolutePath(file)), m_ui(mode), m_dlg(m_ui, &m_line)
{
    // The hooks capture `this`, which is why the class cannot be copied. The header declares the
    // front end, the serial port and the traced line before the dialog, so what the dialog is
    // given here already exists.
    m_ui.SetTransferHooks(
        [this] {
            // The bytes the load read are the ones sent: describe those.
            m_sentFile = m_dlg.m_release ? ReleaseFacts(m_file, *m_dlg.m_release) : FileFacts{m_file, "", 0, std::nullopt};
            m_fileDescribed = true;
        },
        [this] { m_node = IdentifyNode(m_serial.DevicePath()); });
    m_ui.AttachLogic(m_dlg);
    m_ui.OnPhase([this](TransferPhase phase, int row, int targetId) { m_line.SetPhase(phase, row, targetId); });
    // A program that reads the device without taking its lock gets replies
    // meant for us: the transfer would fail for no reason the user can see.
    m_line.OnOpened([this](const std::string& device) {
        // Checked at each open of the line, as the set of other readers can differ from one open
        // to the next. It warns and goes on: such a reader may do no harm.
        const std::vector<std::string> readers = OtherReaders(device);
        if (readers.empty())
            return;
        std::string names;
        for (const auto& r : readers)
            names += (names.empty() ? "" : ", ") + r;
        const std::string warning = "warning: " + device + " is also open in " + names
                                    + ", which took no lock and may read the device's replies before the updater "
                                      "does; close it if the update fails";
        // AddWarning keeps the text for snapshots and the report; the callback below is for
        // whoever wants it at once.
        m_ui.AddWarning(warning);
        if (m_onWarning)
            m_onWarning(warning);
    });
    m_ui.OnLineHeld([this](const std::string& text) {
        m_line.Note(text);
        if (m_onLineHeld)
            m_onLineHeld(text);
    });
    m_ui.SetFileField(file);
    m_ui.SetUpdateFile(file);
    m_ui.SetPortSelection(port.selection);
    m_dlg.m_strPortOverride = port.overridePath;
    // A line whose node went (adapter pulled, pseudo-terminal hung up) will
    // never answer; probing it until --wait runs out would only hide why.
    m_ui.SetGiveUpWhileProbing([this] { return m_serial.NodeGone(); });
}

void PortTransfer::SetSignaturePolicy(std::shared_ptr<const TrustStore> store, bool requireSignature)
{
    m_dlg.m_trustStore = std::move(store);
    m_dlg.m_bRequireSignature = requireSignature;
}

void PortTransfer::SetSyncLimit(std::optional<double> seconds)
{
    // Kept in seconds besides the front end's own copy: AwaitPort shortens that copy, while the
    // messages must name the limit the user gave.
    m_syncSeconds = seconds;
    if (seconds)
        m_ui.SetSyncLimit(std::chrono::duration_cast<TerminalFrontEnd::Clock::duration>(
            std::chrono::duration<double>(*seconds)));
    else
        m_ui.SetSyncLimit(std::nullopt);
}

// A device with native USB has no port while it is off: with --wait its
// name is waited for once the file passed, within the same limit (the
// probing gets what is left), so "switch the device on" works for it as for
// an adapter's device.
bool PortTransfer::AwaitPort(TerminalFrontEnd::Clock::time_point started)
{
#ifndef _WIN32
    if (!m_syncSeconds)
        return true;
    const auto limit = std::chrono::duration_cast<TerminalFrontEnd::Clock::duration>(
        std::chrono::duration<double>(*m_syncSeconds));
    // Starts from the full limit again, since an earlier wait may have left a shortened one
    // behind.
    m_ui.SetSyncLimit(limit);
    const std::string name = m_port.overridePath.empty() ? m_port.shown : m_port.overridePath;
    // The name is resolved anew at every look, because a by-id name or a serial number leads to a
    // path only once the device is there.
    const auto present = [&name] {
        const std::string path = ResolvePortName(name);
        return !path.empty() && !NothingAt(path);
    };
    if (present())
        return true;
    m_ui.ShowStatus("Waiting for " + m_port.shown + " to appear: switch the device on");
    // Counted from the start of Run and not from here, so the time spent loading the file is part
    // of the limit.
    const auto deadline = started + limit;
    // The pause goes through line_wait so that other transfers sharing this thread run meanwhile.
    // A break or the deadline ends the wait within about a tenth of a second.
    while (!present() && !BreakRequested() && TerminalFrontEnd::Clock::now() < deadline)
        line_wait::PauseFor(std::chrono::milliseconds(100));
    const auto left = deadline - TerminalFrontEnd::Clock::now();
    // With a limit of 30 s and a device that appears 12 s after the start, the probing gets 18 s.
    // Once the deadline has passed the rest is zero or negative, and 1 ms keeps the limit a
    // positive one.
    m_ui.SetSyncLimit(std::max(left, TerminalFrontEnd::Clock::duration(std::chrono::milliseconds(1))));
    // Ctrl-C while waiting is a user break, not the missing port it would
    // be taken for if the open went ahead.
    return !BreakRequested();
#else
    (void)started; // a COM port is there whether or not its device is on
    return true;
#endif
}

// Clears what an earlier run left, lets the logic do the whole transfer inside OnUpdate, then
// fills the outcome from what the front end and the dialog kept. The accessors marked "After Run"
// depend on that last part.
void PortTransfer::Run()
{
    m_outcome = PortOutcome{};
    m_recordError.clear();
    m_fileDescribed = false;
    m_node.reset();
    m_outcome.start = std::chrono::system_clock::now();
    // The blocks' sizes, for the time left of the whole update.
    // A release read for all ports is walked, not the file again.
    m_ui.SetBlockPlan(m_dlg.m_presetRelease ? PlannedBlockSizes(m_dlg.m_presetRelease)
                                            : PlannedBlockSizes(m_ui.FileField()));
    // One instant serves both as the base of AwaitPort's deadline and for the elapsed time, so
    // waiting for a port to appear counts as part of the update's duration.
    const auto started = TerminalFrontEnd::Clock::now();
    m_ui.SetPortWait([this, started] { return AwaitPort(started); });
    m_dlg.OnUpdate();
    m_outcome.elapsedSeconds = std::chrono::duration<double>(TerminalFrontEnd::Clock::now() - started).count();
    m_outcome.end = std::chrono::system_clock::now();
    m_outcome.id = NewRecordId();

    const auto& messages = m_ui.Messages();
    const std::string lastMessage = messages.empty() ? std::string() : messages.back();
    // The hook did not run, so the load never succeeded; the file is described by name to give the
    // reports something to show.
    if (!m_fileDescribed)
        m_sentFile = DescribeFile(m_file);
    m_outcome.message = WithoutLineEnd(lastMessage);
    m_outcome.deviceAnswered = m_ui.DeviceAnswered();
    const std::optional<TransferEnding> ending = m_ui.Ending();
    // The logic reports one ending, UserBreak, for four cases: limit reached, line held at the
    // limit, device gone, and a real break. The first three are tested first and leave the status
    // at its starting value, so they count as failures; what remains is the user's own break.
    if (ending == TransferEnding::UserBreak && m_ui.SyncLimitReached()) {
        m_outcome.noAnswer = true;
        m_outcome.message = "No answer from the device on " + m_port.shown + " within " + FormatSeconds(*m_syncSeconds)
                            + " s: check the cable and that the device was switched off and on.";
    } else if (ending == TransferEnding::UserBreak && m_ui.HeldAtLimit()) {
        m_outcome.heldAtLimit = true;
        m_outcome.message = "No probe could be sent on " + m_port.shown + " within " + FormatSeconds(*m_syncSeconds)
                            + " s: another program held the port; close it, or see updater-cli doctor.";
    } else if (ending == TransferEnding::UserBreak && m_ui.GaveUp()) {
        m_outcome.message = "The device on " + m_port.shown
                            + " went away before it answered: its adapter was unplugged or its line hung up.";
    } else if (ending == TransferEnding::UserBreak) {
        m_outcome.message = m_dlg.m_strStatus;
        m_outcome.status = kExitUserBreak;
    } else if (ending == TransferEnding::Completed) {
        // Three targets declared and two updated is a partial update; three of three is a success.
        m_outcome.status = static_cast<unsigned>(m_dlg.m_nTargetsUpdated) >= m_dlg.m_nTargets ? kExitOk : kExitPartial;
    }

    // Must follow the branches above, because EndingCode reads the status and the two limit flags
    // they set.
    m_outcome.error = EndingCode();

    m_outcome.device = m_serial.DevicePath();
    // No port was opened, so the path is the one the name leads to now, which may be empty.
    if (m_outcome.device.empty())
        m_outcome.device = ResolvePortName(m_port.overridePath.empty() ? m_port.shown : m_port.overridePath);
    // An adapter pulled during the transfer is no longer listed, and another
    // one may hold its node by now: what counts is what was there at the open.
    m_outcome.adapter = m_serial.OpenedDevice();
    if (!m_outcome.adapter && !m_outcome.device.empty())
        m_outcome.adapter = FindSerialDevice(m_outcome.device);
    if (m_outcome.adapter)
        m_outcome.usbSerial = m_outcome.adapter->serial;
}

// Goes from the settled status to the finer causes. The status comes first, then the limit flags,
// and last the ending the logic told, because a UserBreak ending alone would not show which limit
// ran out.
std::string PortTransfer::EndingCode() const
{
    switch (m_outcome.status) {
    case kExitOk:
        return {};
    case kExitPartial:
        // The device said CANCELLED to a target, or there were fewer blocks
        // than targets.
        for (const auto& row : m_ui.Rows())
            if (row.ending == TargetEnding::Declined)
                return "device_declined_target";
        return "file_fewer_blocks";
    case kExitUserBreak:
        return "cancelled";
    default:
        break;
    }
    // Both flags come with a UserBreak ending, so they have to be answered before the switch below
    // sees it.
    if (m_outcome.noAnswer)
        return "device_no_answer";
    if (m_outcome.heldAtLimit)
        return "port_busy";
    const std::optional<TransferEnding> ending = m_ui.Ending();
    if (!ending)
        return "unexpected";
    switch (*ending) {
    case TransferEnding::UserBreak:
        return m_ui.GaveUp() ? "device_gone" : "cancelled";
    case TransferEnding::PortOpenFailed:
        return PortOpenFailureCode(m_dlg.m_strPortName, m_serial.LastErrorKind());
    case TransferEnding::StartFailed:
    case TransferEnding::NoReply:
        return "device_not_responding";
    case TransferEnding::BadReplies:
        return "device_rejected";
    case TransferEnding::BadFormat:
        return "file_malformed";
    case TransferEnding::SignatureRefused:
        // Without a release there is no verdict to take the reason from.
        return m_dlg.m_release ? SignatureFailureCode(m_dlg.m_release->verdict.failure) : "unexpected";
    case TransferEnding::LoadFailed:
        return LoadFailureCode(m_dlg.m_loadFailure, m_dlg.m_strFileName);
    case TransferEnding::Completed:
    case TransferEnding::NoPortSelected:
        break;
    }
    return "unexpected";
}

std::string PortTransfer::JsonReport(const FileFacts& file, bool alone) const
{
    // A record that could not be written fails a transfer that went through.
    int status = m_outcome.status;
    // Local copies are changed, not m_outcome: the transfer itself did succeed. The report then
    // has the error log_failed and a failing exit status, while its outcome word still says
    // "updated". A transfer that had already failed keeps its own code.
    std::string error = m_outcome.error;
    if (!m_recordError.empty() && status == kExitOk) {
        status = kExitFailure;
        error = "log_failed";
    }
    JsonObject j;
    if (alone)
        j.StandAlone();
    j.Text("id", m_outcome.id).Text("file", file.path).TextOrNull("sha256", file.sha256);
    j.Json("signature", SignatureJson(file.signature));
    AddPortFields(j, m_port.shown, m_outcome.device, m_outcome.usbSerial);
    JsonArray targets;
    const auto& rows = m_ui.Rows();
    // The ids sit in a fixed array of MAX_TARGETS entries, so a row beyond it is reported with id
    // 0 instead of reading past the end. A block size of 0 means it is not known and is written as
    // null.
    for (size_t k = 0; k < rows.size(); ++k) {
        const auto& row = rows[k];
        targets.Json(JsonObject()
                         .Number("id", k < MAX_TARGETS ? m_dlg.m_nTargetId[k] : 0)
                         .Text("description", WithoutLineEnd(row.description))
                         .Text("state", TargetOutcome(row.ending, row.started.has_value()))
                         .Text("shown", row.text)
                         .Number("bytes_acknowledged", row.acked)
                         .Json("bytes_total", row.blockSize ? std::to_string(row.blockSize) : std::string("null"))
                         .Done());
    }
    j.Json("targets", targets.Done())
        .Number("targets_updated", m_dlg.m_nTargetsUpdated)
        .Number("targets_declared", m_dlg.m_nTargets);
    JsonArray messages, warnings;
    for (const auto& m : m_ui.Messages())
        messages.Text(m);
    for (const auto& w : m_ui.Warnings())
        warnings.Text(w);
    if (!m_recordError.empty())
        warnings.Text("cannot record the update: " + m_recordError);
    j.Json("messages", messages.Done()).Json("warnings", warnings.Done());
    AddEndingFields(j, m_outcome.message, error, OutcomeWord(m_outcome));
    char secs[32];
    // Formatted here and inserted as raw JSON, so it stays a number with three decimals: 12.3456
    // is written as 12.346.
    std::snprintf(secs, sizeof secs, "%.3f", m_outcome.elapsedSeconds);
    return j.Json("elapsed_seconds", secs).Number("exit_status", status).Done();
}

std::string PortTransfer::LatencyAdvice() const
{
    // Advice needs a known adapter and a transfer that ran to its end; after a break or failure
    // the elapsed time says little about the timer.
    if (!m_outcome.adapter || (m_outcome.status != kExitOk && m_outcome.status != kExitPartial))
        return {};
    // The start and each target's id frame were answered too.
    size_t replies = m_ui.RecordsAcknowledged() + 1;
    for (const auto& row : m_ui.Rows())
        replies += row.started.has_value();
    // The leading :: is needed, as the member of the same name hides the free function.
    return ::LatencyAdvice(m_port.shown, m_outcome.adapter->latencyTimerMs, replies, m_outcome.elapsedSeconds);
}

std::string LatencyAdvice(const std::string& port, int latencyTimerMs, size_t replies, double elapsedSeconds)
{
    if (latencyTimerMs <= kSlowLatencyTimerMs)
        return {};
    // Each reply is taken to have waited the full timer, and 1 ms of it would remain. With 1000
    // replies at 16 ms that is 1000 * 15 / 1000 = 15 s, so an update of 40 s is said to need about
    // 25 s.
    const double saved = static_cast<double>(replies) * (latencyTimerMs - 1) / 1000.0;
    // The estimate is an upper bound, and one that reaches the whole duration would promise an
    // update in no time, so nothing is said.
    if (saved <= 0 || saved >= elapsedSeconds)
        return {};
    // One decimal below ten seconds and none from there on: 8.04 gives "8.0 s" and 25 gives "25
    // s".
    auto seconds = [](double s) {
        char text[32];
        std::snprintf(text, sizeof text, s < 10 ? "%.1f s" : "%.0f s", s);
        return std::string(text);
    };
    return "The adapter on " + port + " holds every reply up to " + std::to_string(latencyTimerMs)
           + " ms (its latency timer): at 1 ms this update would take about " + seconds(elapsedSeconds - saved)
           + " instead of " + seconds(elapsedSeconds) + ". Change it in " + kLatencyTimerSetting + ".";
}

// Takes the outcome as Run left it. The log_failed that JsonReport may add has no place here,
// since this is the very record whose writing can fail.
TransferRecord PortTransfer::Record(const FileFacts& file, const std::string& host) const
{
    TransferRecord r;
    r.id = m_outcome.id;
    r.start = m_outcome.start;
    r.end = m_outcome.end;
    r.host = host;
    r.port = m_port.shown;
    r.device = m_outcome.device;
    r.usbSerial = m_outcome.usbSerial;
    r.file = file;
    // For the transfer's own file the absolute name made at construction is used, so a later
    // change of the working directory does not alter it; another path is made absolute now.
    r.file.path = file.path == m_file ? m_absoluteFile : AbsolutePath(file.path);
    const auto& rows = m_ui.Rows();
    // Rows and ids are paired as in JsonReport, with id 0 past the array, so the log and the
    // report agree on the targets.
    for (size_t k = 0; k < rows.size(); ++k)
        r.targets.push_back(TargetRecord{k < MAX_TARGETS ? m_dlg.m_nTargetId[k] : 0,
                                         WithoutLineEnd(rows[k].description), rows[k].acked,
                                         TargetOutcome(rows[k].ending, rows[k].started.has_value())});
    r.message = m_outcome.message;
    r.error = m_outcome.error;
    r.outcome = OutcomeWord(m_outcome);
    r.exitStatus = m_outcome.status;
    return r;
}

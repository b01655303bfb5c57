/*
 * Plays the device's end of the transfer protocol as a state machine driven byte by byte. Feed
 * holds bytes that cannot be decided yet and runs Process, which passes them to the handler of the
 * current phase. Sync, start, id and record handlers note what arrived in the session, then let
 * FindFault and Answer queue the normal reply or a configured misbehaviour for TakeOutput. Some
 * bytes can be read two ways until the line goes quiet, so the caller has to report a pause with
 * LineIdle. After a finish or hang-up, input is logged and dropped.
 */
#include "sim/Simulator.h"

#include "transfer/Protocol.h"

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sim {

namespace {

bool IsFramePoint(FaultPoint point)
{
    return point == FaultPoint::IdFrame || point == FaultPoint::Record;
}

} // namespace

// Joins the accepted records in order of arrival. Each one still carries its two length bytes, so
// the result is the framed stream and not the bare payload.
std::vector<uint8_t> Target::AcceptedBytes() const
{
    std::vector<uint8_t> out;
    for (const auto& record : records)
        out.insert(out.end(), record.begin(), record.end());
    return out;
}

static bool WriteFile(const std::filesystem::path& path, const std::vector<uint8_t>& bytes,
                      std::string* error)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out)
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        if (error)
            *error = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool Session::WriteTo(const std::filesystem::path& dir, std::string* error) const
{
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        if (error)
            *error = "cannot create " + dir.string() + ": " + ec.message();
        return false;
    }
    for (size_t k = 0; k < targets.size(); ++k) {
        char name[64];
        // The block number keeps names apart when an id comes twice: 0x5F and 0x5F give
        // block00-id5F.bin and block01-id5F.bin.
        std::snprintf(name, sizeof name, "block%02zu-id%02X.bin", k, targets[k].id);
        if (!WriteFile(dir / name, targets[k].AcceptedBytes(), error))
            return false;
    }
    return WriteFile(dir / "received.bin", received, error);
}

std::string Session::Summary() const
{
    std::ostringstream out;
    out << "device " << (switchedOn ? "switched on" : "never switched on") << ", " << syncProbes
        << " sync probe(s) answered, " << starts << " start(s), " << received.size()
        << " byte(s) received\n";
    for (size_t k = 0; k < targets.size(); ++k) {
        const Target& t = targets[k];
        char id[8];
        std::snprintf(id, sizeof id, "0x%02X", t.id);
        size_t bytes = 0;
        for (const auto& r : t.records)
            bytes += r.size();
        out << "block " << k << " id " << id << ": ";
        if (!t.selected)
            out << "not selected";
        else
            out << t.records.size() << " record(s) accepted, " << bytes << " byte(s), "
                << t.frames.size() << " frame(s) received";
        if (t.cancelled)
            out << ", cancelled";
        out << '\n';
    }
    if (hungUp)
        out << "hung up\n";
    out << (finished ? "CMD_FINISH received\n" : "no CMD_FINISH\n");
    return out.str();
}

Device::Device(DeviceOptions options)
    : m_options(std::move(options)),
      m_on(!m_options.startsOff),
      m_probesToIgnore(m_options.ignoreSyncProbes)
{
    m_session.switchedOn = m_on;
}

void Device::SwitchOn()
{
    m_on = true;
    m_session.switchedOn = true;
}

bool Device::IsOn() const { return m_on; }

void Device::Feed(const uint8_t* bytes, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint8_t b = bytes[i];
        // Logged before any check, so received also holds bytes that a switched-off, finished or
        // hung-up device never acted on.
        m_session.received.push_back(b);
        if (!m_on || m_session.finished || m_session.hungUp) {
            ++m_session.droppedBytes;
            continue;
        }
        // An ignored probe never reaches HandleSync, so it does not advance the probe number that
        // faults are matched against: with ignoreSyncProbes 2, the third probe is number 0.
        if (m_probesToIgnore > 0 && m_phase == Phase::Idle && m_held.empty() && b == CMD_SYNC) {
            --m_probesToIgnore;
            ++m_session.droppedBytes;
            continue;
        }
        m_held.push_back(b);
        Process(false);
    }
}

void Device::LineIdle() { Process(true); }

bool Device::HasHeldBytes() const { return !m_held.empty(); }

std::vector<Device::Emission> Device::TakeOutput()
{
    std::vector<Emission> out;
    out.swap(m_out);
    return out;
}

bool Device::HasOutput() const { return !m_out.empty(); }

// Runs phase handlers until one needs more bytes. A handler returns true only if it consumed
// something or changed the phase; returning true without either would loop forever.
void Device::Process(bool idle)
{
    while (!m_held.empty()) {
        if (m_session.finished || m_session.hungUp) {
            m_session.droppedBytes += m_held.size();
            m_held.clear();
            return;
        }
        bool progressed = false;
        switch (m_phase) {
        case Phase::Idle: progressed = ProcessIdle(); break;
        case Phase::Select: progressed = ProcessSelect(idle); break;
        case Phase::Records: progressed = ProcessRecords(idle); break;
        }
        if (!progressed)
            return;
    }
}

void Device::Consume(size_t n) { m_held.erase(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(n)); }

bool Device::ProcessIdle()
{
    const uint8_t b = m_held.front();
    Consume(1);
    if (b == CMD_SYNC)
        HandleSync();
    else if (b == CMD_START)
        HandleStart();
    else
        ++m_session.unexpectedBytes; // stale bytes before a session: a device ignores them
    return true;
}

bool Device::ProcessSelect(bool idle)
{
    const uint8_t b = m_held.front();
    const size_t size = m_held.size();
    if (m_bareIdAllowed) {
        // After a rejected or declined id frame the host may send the id frame alone
        // (2 bytes) or a new CMD_SELECT with its frame (3 bytes): only the pause tells
        // 0xA0 0x5F (id 0xA0) from the start of CMD_SELECT + id 0x5F.
        if (b == CMD_SELECT) {
            if (size >= 3) {
                HandleSelect(m_held[1], m_held[2], true);
                Consume(3);
                return true;
            }
            if (size == 2 && idle) {
                HandleSelect(m_held[0], m_held[1], false);
                Consume(2);
                return true;
            }
            return false;
        }
        // Two bytes are taken as a frame even if the first equals CMD_FINISH or CMD_SYNC, since an
        // id may have that value. Such a command is recognised only when it stands alone through a
        // pause.
        if (size >= 2) {
            HandleSelect(m_held[0], m_held[1], false);
            Consume(2);
            return true;
        }
        if (idle && (b == CMD_FINISH || b == CMD_SYNC)) {
            Consume(1);
            b == CMD_FINISH ? HandleFinish() : HandleSync();
            return true;
        }
        return false;
    }
    switch (b) {
    case CMD_SELECT:
        if (size < 3)
            return false;
        HandleSelect(m_held[1], m_held[2], true);
        Consume(3);
        return true;
    case CMD_FINISH: Consume(1); HandleFinish(); return true;
    case CMD_SYNC: Consume(1); HandleSync(); return true;
    case CMD_START: Consume(1); HandleStart(); return true;
    default: Consume(1); ++m_session.unexpectedBytes; return true;
    }
}

// Decides once per record whether the held bytes start a record or a command, then waits for the
// whole frame. With a configured block size the accepted byte count decides; without one, the
// first byte and the pause do.
bool Device::ProcessRecords(bool idle)
{
    if (!m_recordInProgress) {
        const uint8_t b = m_held.front();
        const size_t size = m_held.size();
        bool isRecord = true;
        if (BlockKnown()) {
            isRecord = BlockRemaining() > 0;
        } else if (b == CMD_SELECT) {
            // CMD_SELECT + id frame is 3 bytes and then the host waits; a record
            // starting 0xA0 is at least 40962 bytes, written at once.
            if (size < 4) {
                if (!(size == 3 && idle))
                    return false;
                isRecord = false;
            }
        } else if (b == CMD_FINISH || b == CMD_SYNC) {
            if (size < 2) {
                if (!idle)
                    return false;
                isRecord = false;
            }
        }
        // Nothing is consumed here: Process comes round again and ProcessSelect reads the same
        // bytes as a command.
        if (!isRecord) {
            m_phase = Phase::Select;
            m_bareIdAllowed = false;
            return true;
        }
        m_recordInProgress = true;
    }
    if (m_held.size() < 2)
        return false;
    // The length is big-endian and does not count its own two bytes: 0x01 0x00 means 256 more, a
    // frame of 258.
    const size_t frame = 2 + ((size_t{m_held[0]} << 8) | m_held[1]);
    if (m_held.size() < frame)
        return false;
    HandleRecord(frame);
    return true;
}

// True while the current target has an entry in blockSizes. BlockRemaining indexes with the target
// count, so it may be called only after this returned true.
bool Device::BlockKnown() const
{
    return !m_session.targets.empty() && m_session.targets.size() <= m_options.blockSizes.size();
}

// Length bytes count too, since m_blockAccepted grows by whole frames. Stopping at 0 keeps an
// oversized record from wrapping the unsigned difference.
size_t Device::BlockRemaining() const
{
    const size_t size = m_options.blockSizes[m_session.targets.size() - 1];
    return m_blockAccepted >= size ? 0 : size - m_blockAccepted;
}

void Device::HandleSync()
{
    // A probe in the middle of a session: the host gave up and starts again.
    m_phase = Phase::Idle;
    m_recordInProgress = false;
    m_bareIdAllowed = false;
    const int index = static_cast<int>(m_session.syncProbes++);
    Answer(REPLY_ACK, FaultPoint::Sync, FindFault(FaultPoint::Sync, 0, index, false), nullptr);
}

void Device::HandleStart()
{
    ++m_session.starts;
    m_phase = Phase::Select;
    m_bareIdAllowed = false;
    Answer(REPLY_READY, FaultPoint::Start, FindFault(FaultPoint::Start, 0, 0, false), nullptr);
}

void Device::HandleFinish()
{
    m_session.finished = true;
}

// CMD_SELECT opens a new target and with it a new block number; a bare id frame is a retry and
// overwrites the id of the last target. Unless the answer accepts the frame, the phase stays
// Select with bare frames allowed.
void Device::HandleSelect(uint8_t id, uint8_t check, bool withCommand)
{
    if (withCommand || m_session.targets.empty())
        m_session.targets.emplace_back();
    Target& target = m_session.targets.back();
    const int block = static_cast<int>(m_session.targets.size() - 1);
    target.id = id;
    target.idFrames.push_back({id, check});
    m_recordIndex = 0;
    m_blockAccepted = 0;
    m_recordInProgress = false;
    m_phase = Phase::Select;
    m_bareIdAllowed = true;

    // A wrong check byte is answered without asking FindFault, so it uses up no configured fault.
    if (check != IdFrameCheck(id)) {
        Emit(m_options.unrecognisedReply, nullptr);
        return;
    }
    switch (Answer(REPLY_ACK, FaultPoint::IdFrame, FindFault(FaultPoint::IdFrame, block, 0, false),
                   nullptr)) {
    case Outcome::Accepted:
        target.selected = true;
        target.cancelled = false;
        m_phase = Phase::Records;
        m_bareIdAllowed = false;
        break;
    case Outcome::Cancelled: target.cancelled = true; break;
    case Outcome::Rejected:
    case Outcome::HungUp: break;
    }
}

// Takes one complete frame out of m_held and answers it. m_recordIndex moves on only when the
// record is accepted, so a resent record keeps its number and its fault count carries on.
void Device::HandleRecord(size_t frameLength)
{
    Target& target = m_session.targets.back();
    const int block = static_cast<int>(m_session.targets.size() - 1);
    RecordFrame frame;
    frame.bytes.assign(m_held.begin(), m_held.begin() + static_cast<std::ptrdiff_t>(frameLength));
    Consume(frameLength);
    m_recordInProgress = false;

    // With 300 bytes configured and 200 accepted, a frame of 100 or more is the last. Without a
    // configured size no record counts as last.
    const bool last = BlockKnown() && frameLength >= BlockRemaining();
    const int index = static_cast<int>(m_recordIndex);
    switch (Answer(REPLY_ACK, FaultPoint::Record, FindFault(FaultPoint::Record, block, index, last),
                   &frame.reply)) {
    case Outcome::Accepted:
        frame.accepted = true;
        target.records.push_back(frame.bytes);
        m_blockAccepted += frameLength;
        ++m_recordIndex;
        break;
    case Outcome::Cancelled:
        // The host writes no more records of this target.
        target.cancelled = true;
        m_phase = Phase::Select;
        m_bareIdAllowed = false;
        break;
    case Outcome::Rejected: // the same record comes again
    case Outcome::HungUp: break;
    }
    target.frames.push_back(std::move(frame));
}

// Returns the first configured fault that matches the place and is not used up, so a spent fault
// lets a later one through. The pointer refers into m_options.faults.
const Fault* Device::FindFault(FaultPoint point, int block, int index, bool last)
{
    for (size_t i = 0; i < m_options.faults.size(); ++i) {
        const Fault& f = m_options.faults[i];
        if (f.point != point)
            continue;
        if (IsFramePoint(point) && f.block != kEvery && f.block != block)
            continue;
        if (point == FaultPoint::Sync || point == FaultPoint::Record) {
            const bool hit = f.index == kEvery || f.index == index || (f.index == kLastRecord && last);
            if (!hit)
                continue;
        }
        // A garbled answer makes the host send the frame again: `count` arrivals of the
        // same frame get it. Everything else fires once per point.
        const unsigned limit =
            (f.action == FaultAction::Garbage && IsFramePoint(point)) ? f.count : 1;
        // Uses are counted per fault and place, so a wildcard gets a fresh count at each one. With
        // garbage count 2 on record 5, its first two arrivals are spoiled and the third passes
        // this fault by.
        unsigned& used = m_faultUses[{i, block, index}];
        if (used >= limit)
            continue;
        ++used;
        return &f;
    }
    return nullptr;
}

// Waits, silences and extra bytes go out ahead of the normal reply and still count as accepted;
// only garbage makes the handler expect the same frame again.
Device::Outcome Device::Answer(uint8_t normal, FaultPoint point, const Fault* fault,
                               std::vector<uint8_t>* replyLog)
{
    if (!fault) {
        Emit(normal, replyLog);
        return Outcome::Accepted;
    }
    switch (fault->action) {
    case FaultAction::Wait:
        for (unsigned i = 0; i < fault->count; ++i)
            Emit(REPLY_WAIT, replyLog);
        break;
    case FaultAction::Cancel:
        Emit(REPLY_CANCELLED, replyLog);
        return Outcome::Cancelled;
    case FaultAction::Garbage:
        // At a frame point FindFault spreads the count over arrivals, so one byte goes out each
        // time; a probe or start gets them all at once.
        for (unsigned i = 0; i < (IsFramePoint(point) ? 1 : fault->count); ++i)
            Emit(fault->byte, replyLog);
        return Outcome::Rejected;
    case FaultAction::Silent:
        if (fault->neverAnswers)
            return Outcome::Accepted;
        for (unsigned i = 0; i < fault->count; ++i)
            m_out.push_back({Emission::Kind::Silence, 0});
        break;
    case FaultAction::HangUp:
        m_out.push_back({Emission::Kind::HangUp, 0});
        m_session.hungUp = true;
        return Outcome::HungUp;
    case FaultAction::Bytes:
        for (uint8_t b : fault->bytes)
            Emit(b, replyLog);
        break;
    }
    Emit(normal, replyLog);
    return Outcome::Accepted;
}

// Silences and hang-ups bypass this method, so they appear neither in sent nor in a frame's reply.
void Device::Emit(uint8_t byte, std::vector<uint8_t>* replyLog)
{
    m_out.push_back({Emission::Kind::Byte, byte});
    m_session.sent.push_back(byte);
    if (replyLog)
        replyLog->push_back(byte);
}

} // namespace sim

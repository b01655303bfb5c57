// A build without the PostgreSQL client (Windows): the plant database's
// commands say so; the local log works as ever.

#include "record/LogPush.h"
#include "record/RecordForwarder.h"

namespace {
// Shared by Start, Problem and PushLog, so each way in gives the same reason.
const char* const kNoClient = "this updater-cli was built without the PostgreSQL client: use the Linux one for --db and log push";
}

// Empty, yet it has to be complete here: the destructor below deletes an Impl through unique_ptr.
struct RecordForwarder::Impl {};

RecordForwarder::RecordForwarder(std::unique_ptr<Impl> impl) : m(std::move(impl)) {}
RecordForwarder::~RecordForwarder() = default;

// Fails whatever the URL, which is not even looked at. Callers get no forwarder from here, so the
// members below only have to link and give neutral values.
std::unique_ptr<RecordForwarder> RecordForwarder::Start(const std::string&, Notice, std::string& error)
{
    error = kNoClient;
    return nullptr;
}

void RecordForwarder::Submit(const std::string&, size_t) {}
std::map<size_t, size_t> RecordForwarder::WaitingByPlace() const { return {}; }
size_t RecordForwarder::Submitted() const { return 0; }
size_t RecordForwarder::Waiting() const { return 0; }
size_t RecordForwarder::Refused() const { return 0; }
std::string RecordForwarder::FirstRefusal() const { return ""; }
std::string RecordForwarder::Problem() const { return kNoClient; }
std::string RecordForwarder::MaskedUrl() const { return ""; }
size_t RecordForwarder::Finish(std::chrono::milliseconds) { return 0; }

bool PushLog(const std::string&, const std::string&, size_t, const std::function<void(const std::string&)>&,
             PushReport& report, std::string& error)
{
    // Cleared first, so that a report used before does not show old counts beside the error.
    report = PushReport{};
    error = kNoClient;
    return false;
}

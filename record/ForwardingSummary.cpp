#include "record/RecordForwarder.h"

namespace {

std::string Records(size_t n)
{
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

} // namespace

std::string FinishForwarding(RecordForwarder& forwarder, const std::string& logPath)
{
    const size_t waiting = forwarder.Finish(RecordForwarder::kGrace);
    const size_t submitted = forwarder.Submitted();
    const std::string db = "database " + forwarder.MaskedUrl() + ": ";
    if (waiting == 0)
        return db + Records(submitted) + " sent";
    const std::string problem = forwarder.Problem();
    return db + Records(waiting) + " of " + std::to_string(submitted) + (waiting == 1 ? " is" : " are")
           + " not yet in the database" + (problem.empty() ? "" : " (" + problem + ")") + "; "
           + (waiting == 1 ? "it waits" : "they wait") + " in " + logPath + ": updater-cli log push " + logPath
           + " --db URL sends " + (waiting == 1 ? "it" : "them");
}

/*
 * Words the outcome of forwarding records to the database as one line of text: how many were sent,
 * how many still wait and in which files, and how many were refused. FinishForwarding lets the
 * forwarder finish, then reads its counters and chooses the wording by whether anything still
 * waits. If so, WhereTheyWait turns the forwarder's place numbers into file names and adds the
 * command that sends the rest, quoted for a shell. Nothing is kept here between calls.
 */
#include "record/RecordForwarder.h"

#include <cctype>
#include <cstring>

namespace {

// A file name as a shell takes it in the command shown.
std::string ForShell(const std::string& name)
{
    // An empty name is quoted too, as '', or the argument would vanish from the command.
    bool plain = !name.empty();
    for (unsigned char c : name)
        plain = plain && (std::isalnum(c) || std::strchr("._/-+:,@%=", c));
    if (plain)
        return name;
    std::string quoted = "'";
    // Nothing can be escaped inside single quotes, so a quote closes them, adds an escaped one and
    // opens them again: it's.log becomes 'it'\''s.log'.
    for (char c : name)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Records(size_t n)
{
    return std::to_string(n) + (n == 1 ? " record" : " records");
}

// Where the waiting records are, and the command that sends them: a log
// renamed while the run went on holds some, the new one at its name others.
std::string WhereTheyWait(const RecordForwarder& forwarder, size_t waiting, const std::string& logPath,
                          const std::vector<std::string>& places)
{
    std::vector<std::pair<std::string, size_t>> files; // name ("" when gone), count
    for (const auto& [place, count] : forwarder.WaitingByPlace()) {
        // Without a list of places everything is taken to be in logPath; a number beyond the list
        // counts as gone.
        const std::string name = places.empty() ? logPath : place < places.size() ? places[place] : "";
        // Neighbours with the same name are merged, so a (3) and a (1) become a (4). Files that
        // are gone stay apart, as they need not be the same file.
        if (!files.empty() && files.back().first == name && !name.empty())
            files.back().second += count;
        else
            files.emplace_back(name, count);
    }
    if (files.empty())
        files.emplace_back(logPath, waiting);
    const auto named = [&](const std::string& name) {
        return name.empty() ? "a file that was " + logPath + " and has been moved, removed or cut since" : name;
    };
    const char* const verb = waiting == 1 ? "it waits" : "they wait";
    const char* const object = waiting == 1 ? "it" : "them";
    if (files.size() == 1) {
        const std::string& name = files[0].first;
        return std::string(verb) + " in " + named(name)
               + (name.empty() ? "" : ": updater-cli log push " + ForShell(name) + " --db URL sends " + object);
    }
    std::string list;
    bool anyNamed = false;
    for (size_t k = 0; k < files.size(); ++k) {
        // Three files read "A (2), B (3) and C (1)".
        list += (k == 0 ? "" : k + 1 == files.size() ? " and " : ", ") + named(files[k].first) + " ("
                + std::to_string(files[k].second) + ")";
        anyNamed = anyNamed || !files[k].first.empty();
    }
    return std::string(verb) + " in " + list
           + (anyNamed ? ": updater-cli log push FILE --db URL sends them, for each of these files" : "");
}

} // namespace

std::string FinishForwarding(RecordForwarder& forwarder, const std::string& logPath, const std::vector<std::string>& places)
{
    // Must precede the counters below, so that they include what was settled while finishing.
    const size_t waiting = forwarder.Finish(RecordForwarder::kGrace);
    const size_t refused = forwarder.Refused();
    const size_t submitted = forwarder.Submitted();
    const std::string db = "database " + forwarder.MaskedUrl() + ": ";
    // A push would skip these too: no command sends them.
    const std::string refusedPart =
        refused == 0 ? ""
                     : std::to_string(refused) + " refused (" + forwarder.FirstRefusal() + "): "
                           + (refused == 1 ? "it stays" : "they stay") + " in the log only";
    // With nothing waiting, what was not refused was sent: 10 submitted and 2 refused gives "8
    // records sent".
    if (waiting == 0)
        return db + Records(submitted - refused) + " sent" + (refused ? "; " + refusedPart : "");
    const std::string problem = forwarder.Problem();
    return db + Records(waiting) + " of " + std::to_string(submitted) + (waiting == 1 ? " is" : " are")
           + " not yet in the database" + (problem.empty() ? "" : " (" + problem + ")") + "; "
           + WhereTheyWait(forwarder, waiting, logPath, places) + (refused ? "; " + refusedPart : "");
}

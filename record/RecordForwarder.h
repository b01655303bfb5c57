#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Feeds the plant database from the local log while flash or station runs:
// each record, once its line is in the log, is handed over here and sent on
// a thread of its own, so a slow or absent server never holds a transfer.
// While the server cannot be reached the records wait (they are in the log
// already) and go out in order when it is back, tried again after 1, 2, 4, 8,
// then every 10 s. The database takes each id once, so a batch sent again
// after a lost answer is never doubled. A record the server refuses for what
// it holds (PlantDatabase::Insert) stays in the log only and never holds the
// records behind it.
class RecordForwarder {
public:
    // Called on the forwarder's thread when the server goes away (with why,
    // one line, password masked), when it takes records again, when it
    // refuses one, and with what the server says besides answers (one line,
    // not yet made safe for a terminal).
    using Notice = std::function<void(const std::string&)>;

    // Starts the thread, which connects at once. Null with `error` set when
    // `url` is no connection string, or this build has no database client.
    static std::unique_ptr<RecordForwarder> Start(const std::string& url, Notice notice, std::string& error);
    ~RecordForwarder();
    RecordForwarder(const RecordForwarder&) = delete;
    RecordForwarder& operator=(const RecordForwarder&) = delete;

    // A record's line, just appended to the log; `place` tells which file
    // of the log it went into, when the log was renamed while the run went on.
    void Submit(const std::string& line, size_t place = 0);
    // Records handed over, and those of them not yet in the database.
    size_t Submitted() const;
    size_t Waiting() const;
    // Records the database will never take (the server refused them for what
    // they hold, or they are no record it could take): in the log only.
    size_t Refused() const;
    std::string FirstRefusal() const; // why the first of them was
    // How many records wait, by their place.
    std::map<size_t, size_t> WaitingByPlace() const;
    // Why records wait: empty while the server takes them.
    std::string Problem() const;
    // The URL as messages show it.
    std::string MaskedUrl() const;

    // Ends the thread: what waits is tried once more at once (not longer than
    // `grace`). Returns how many records are not in the database.
    size_t Finish(std::chrono::milliseconds grace);

    // How long the end waits for the last records.
    static constexpr std::chrono::milliseconds kGrace{10000};

private:
    struct Impl;
    explicit RecordForwarder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

// Ends the forwarding (RecordForwarder::kGrace at most) and says in one line
// how many of the run's records are not yet in the database and how to send
// them later from the files that hold them; or that all are in. `places`
// names the file of each place given to Submit as it is named now (empty
// when it is no more where it was); without it, all are in `logPath`.
std::string FinishForwarding(RecordForwarder& forwarder, const std::string& logPath,
                             const std::vector<std::string>& places = {});

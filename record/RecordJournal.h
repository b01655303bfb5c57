#pragma once

#include "record/Journal.h"

#include <mutex>
#include <string>
#include <vector>

class RecordForwarder;

// A run's way into the record: each record goes into the journal (the log
// at `logPath`) first and, once it is there, to the forwarder of --db when
// there is one. Flash's ports and the station's call Append from their own
// threads; one lock keeps the database's order the log's. It remembers the
// files the records went into, for the forwarder's end line.
class RecordJournal {
public:
    RecordJournal(std::string logPath, RecordForwarder* forwarder) : m_path(std::move(logPath)), m_forwarder(forwarder) {}

    const std::string& Path() const { return m_path; }

    // Appends `line` (AppendLine) and hands it on. False with `error` set
    // when it is not in the log; the forwarder then never sees it.
    bool Append(const std::string& line, std::string& error);

    // The name now of each file this run's records went into (LogPlaces).
    std::vector<std::string> PlacesNow() const;

private:
    const std::string m_path;
    RecordForwarder* const m_forwarder;
    mutable std::mutex m_lock;
    LogPlaces m_places; // under m_lock
};

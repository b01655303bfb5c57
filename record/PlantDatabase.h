#pragma once

#include "record/DatabaseUrl.h"
#include "record/LogRecord.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The plant's PostgreSQL database as updater-cli feeds it: the connection,
// the tables (made when missing, with their version) and the idempotent
// insert of records. Texts it gives are one line, with the password masked.
// One object is used by one thread at a time.

// The version of the tables this program makes and understands
// (updater_schema.revision); tables of an earlier one are migrated when it
// connects, a later release migrates from it. Programs of version 1 know only
// updater_schema.version: it stays at 1, so they go on writing, and is raised
// only by a change that they, or this program, could not write to.
inline constexpr int kPlantSchemaVersion = 2;

class PlantDatabase {
public:
    // What the server says besides answers (a WARNING, a NOTICE that is not
    // the harmless "already exists, skipping" of making the tables), and
    // tables left at an older version because this user may not migrate
    // them: one line, password masked, otherwise as the server sent it (not
    // yet made safe for a terminal). Called on the thread that uses the object.
    using Notice = std::function<void(const std::string&)>;

    struct Limits {
        // How long a connection or one statement may take before it is given up.
        std::chrono::milliseconds timeout{60000};
        // Set by another thread to give up what runs now (the program ends).
        const std::atomic<bool>* abort = nullptr;
        // Where the server's notices go; none shown without it.
        Notice notice;
    };

    // Connects (password from the URL, PGPASSWORD or ~/.pgpass, as libpq
    // finds it; client encoding UTF-8 whatever the database's encoding) and
    // makes the tables when they are missing, or migrates them from an older
    // version (a user who may only insert leaves them as they are, told
    // through the notice: the records go in all the same). Null with `error`
    // set: why, in one line.
    static std::unique_ptr<PlantDatabase> Open(const std::string& url, std::string& error, Limits limits);
    static std::unique_ptr<PlantDatabase> Open(const std::string& url, std::string& error)
    {
        return Open(url, error, Limits{});
    }
    ~PlantDatabase();
    PlantDatabase(const PlantDatabase&) = delete;
    PlantDatabase& operator=(const PlantDatabase&) = delete;

    struct Refused {
        size_t index; // into the records given
        std::string reason;
    };
    struct Result {
        size_t done = 0;               // records dealt with, from the first: added, there already or refused
        size_t added = 0;              // the others of them were there already, or refused
        std::vector<Refused> refused;  // the server would not take them as they stand
        std::vector<size_t> differing; // there already, but the database holds another record under the id
    };
    // Stores the records, in their order, in one statement: a record whose id
    // the database holds already is left as it is, so sending again never
    // doubles one (one the database holds with other content is named in
    // `differing`). A record the server refuses for what it holds (a value out
    // of range, text its encoding lacks, a limit of the server: any error that
    // is not of the connection or the server as a whole) is named in `refused`
    // and the others go in (the batch is halved until the refused ones stand
    // alone). False with `error` set when the connection or the server failed:
    // `result` then tells of the first result.done records, the others did not
    // go in; Lost() says whether the connection went.
    bool Insert(std::span<const LogRecord> records, Result& result, std::string& error);
    bool Lost() const;

private:
    struct Impl;
    explicit PlantDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

#pragma once

#include "record/DatabaseUrl.h"
#include "record/LogRecord.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The plant's PostgreSQL database as updater-cli feeds it: the connection,
// the tables (made when missing, with their version) and the idempotent
// insert of records. Texts it gives are one line, with the password masked.
// One object is used by one thread at a time.

// The version of the tables this program makes and understands; a later
// release migrates from the version the database holds.
inline constexpr int kPlantSchemaVersion = 1;

class PlantDatabase {
public:
    struct Limits {
        // How long a connection or one statement may take before it is given up.
        std::chrono::milliseconds timeout{60000};
        // Set by another thread to give up what runs now (the program ends).
        const std::atomic<bool>* abort = nullptr;
    };

    // Connects (password from the URL, PGPASSWORD or ~/.pgpass, as libpq
    // finds it) and makes the tables when they are missing. Null with
    // `error` set: why, in one line.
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
        size_t added = 0;              // the others were there already, or refused
        std::vector<Refused> refused;  // the server would not take them as they stand
    };
    // Stores the records, in their order, in one statement: a record whose id
    // the database holds already is left as it is, so sending again never
    // doubles one. A record the server refuses (a value out of its range) is
    // named and the others go in. Nothing with `error` set when the batch did
    // not go in (then none of it did); Lost() says whether the connection went.
    std::optional<Result> Insert(std::span<const LogRecord> records, std::string& error);
    bool Lost() const;

private:
    struct Impl;
    explicit PlantDatabase(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m;
};

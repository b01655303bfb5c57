#pragma once

#include "PgServer.h"
#include "record/RecordId.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>

// A test with a PostgreSQL server of its own, skipped with the reason when
// this machine cannot run one.
class PlantTest : public testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = PgServer::Unavailable())
            GTEST_SKIP() << "no PostgreSQL server for this test: " << *why;
        server = std::make_unique<PgServer>();
    }

    std::unique_ptr<PgServer> server;
};

// A record as the log holds it; the fields a test cares about given.
struct RecordFields {
    std::string id = NewRecordId();
    std::string start = "2026-12-14T10:15:00.000Z";
    std::string end = "2026-12-14T10:15:20.500Z";
    std::string host = "station-a";
    std::string usbSerial = "A1";
    std::string sha256 = "aa11";
    std::string outcome = "updated";
    int exitStatus = 0;
    std::string message = "2 of 2 Targets updated successfully.";
};

inline std::string RecordLine(const RecordFields& f)
{
    const auto textOrNull = [](const std::string& s) { return s.empty() ? std::string("null") : "\"" + s + "\""; };
    return "{\"id\":\"" + f.id + "\",\"start\":\"" + f.start + "\",\"end\":\"" + f.end + "\",\"host\":" + textOrNull(f.host)
           + ",\"port\":\"COM1\",\"device\":\"/dev/ttyUSB0\",\"usb_serial\":" + textOrNull(f.usbSerial)
           + ",\"file\":\"fw.upd\",\"file_size\":1234,\"sha256\":" + textOrNull(f.sha256)
           + ",\"targets\":[{\"id\":1,\"description\":\"Appl 1\",\"bytes\":600,\"outcome\":\"updated\"},"
             "{\"id\":2,\"description\":\"Appl 2\",\"bytes\":17,\"outcome\":\""
           + (f.outcome == "updated" ? "updated" : "incomplete") + "\"}],\"message\":" + textOrNull(f.message)
           + ",\"outcome\":\"" + f.outcome + "\",\"exit_status\":" + std::to_string(f.exitStatus) + "}";
}

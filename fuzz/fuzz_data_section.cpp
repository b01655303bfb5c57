// The header and data section as the transfer walks them, with the input as
// the update file and a simulated device in memory that accepts everything.
//
// Checks: every frame written is a command, the block's id frame or a record
// of that block as an independent reader of the input finds it (WireCheck);
// with a device that accepts everything the writes, the messages, the final
// status and the rows are exactly what that reader predicts, so CMD_FINISH
// goes out only when the walk reached the end marker without a format error;
// the transfer ends within a bound; port and file are closed at every ending.

#include "FuzzSupport.h"
#include "UpdateFileOracle.h"
#include "WireCheck.h"

#include "app/UpdaterDlg.h"
#include "sim/Simulator.h"
#include "transfer/Protocol.h"

#include <string>
#include <string_view>

namespace {

using Frames = std::vector<std::vector<uint8_t>>;

std::string FirstDifference(const Frames& got, const Frames& want)
{
    size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i])
        ++i;
    return "write " + std::to_string(i) + " of " + std::to_string(got.size()) + ": [" +
           (i < got.size() ? Hex(got[i]) : std::string("none")) + "], expected [" +
           (i < want.size() ? Hex(want[i]) : std::string("none")) + "] of " + std::to_string(want.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = ScratchDir() + "section.upd";
    const std::string file = oracle::FileOfInput(data, size);
    WriteWholeFile(path, reinterpret_cast<const uint8_t*>(file.data()), file.size());
    const std::string_view bytes(file);

    const oracle::Header header = oracle::ReadHeader(bytes, path);
    oracle::DataSection section;
    if (header.accepted)
        section = oracle::ReadDataSection(bytes, header.dataStart, header.targets);

    const int freeFd = LowestFreeFd();
    {
        sim::Device device;
        device.SwitchOn();
        sim::MemorySerialPort port(device);
        DialogRig& rig = Rig();
        rig.Reset(&port);
        SilentFrontEnd& ui = rig.ui;
        CUpdaterDlg& dlg = rig.dlg;
        ui.fieldFileName = path;
        ui.portSelection = 0;
        // Every pump follows a step that read or wrote something of the file
        // or the line; far more of them than the input has bytes is a hang.
        const long pumpLimit = 4 * static_cast<long>(size) + 1000;
        ui.onPump = [&] { FUZZ_CHECK(ui.pumps < pumpLimit, "the transfer does not end"); };

        dlg.OnUpdate();

        FUZZ_CHECK(!dlg.m_bBusy && ui.idle, "still busy after the transfer");
        FUZZ_CHECK(!port.IsOpen(), "port left open");
        FUZZ_CHECK(dlg.m_pFile == nullptr, "update file left open");

        const Frames writes = port.Writes();
        const std::string wire = CheckWrites(writes, section);
        FUZZ_CHECK(wire.empty(), wire);

        if (!header.accepted) {
            FUZZ_CHECK(port.Log().empty(), "the port was used for a rejected header");
            FUZZ_CHECK(ui.messages == header.messages, "messages of a rejected header");
        } else {
            Frames want(SYNC_ACK_COUNT, Frames::value_type{CMD_SYNC});
            want.push_back({CMD_START});
            auto select = [&](int id) {
                const uint8_t b = static_cast<uint8_t>(id);
                want.push_back({CMD_SELECT});
                want.push_back({b, IdFrameCheck(b)});
            };
            for (const auto& block : section.blocks) {
                select(block.id);
                want.insert(want.end(), block.records.begin(), block.records.end());
            }
            if (section.faultyBlockId)
                select(*section.faultyBlockId);
            if (section.endMarker)
                want.push_back({CMD_FINISH});
            FUZZ_CHECK(writes == want, FirstDifference(writes, want));

            const std::string status =
                section.endMarker ? std::to_string(section.blocks.size()) + " of " + std::to_string(header.targets) +
                                        " Targets updated successfully."
                                  : "Update Cancelled - wrong fileformat in " + path + ".";
            std::vector<std::string> messages = header.messages;
            messages.push_back(status);
            FUZZ_CHECK(dlg.m_strStatus == status && ui.fieldStatus == status, "status: " + dlg.m_strStatus);
            FUZZ_CHECK(ui.messages == messages, "messages: " + std::to_string(ui.messages.size()) + ", last: " +
                                                    (ui.messages.empty() ? "" : ui.messages.back()));
            FUZZ_CHECK(ui.rows.size() == header.targets, "rows: " + std::to_string(ui.rows.size()));
            for (size_t k = 0; k < ui.rows.size(); ++k)
                FUZZ_CHECK(ui.rows[k].text == (k < section.blocks.size() ? "100%" : "0%"),
                           "row " + std::to_string(k) + ": " + ui.rows[k].text);
            FUZZ_CHECK(device.Finished() == section.endMarker, "the device's view of the end");
        }
        rig.Reset(nullptr);
    }
    FUZZ_CHECK(LowestFreeFd() == freeFd, "a file descriptor was left open");
    return 0;
}

// The FTDI driver's latency timer as Windows keeps it: read from a registry
// laid out as the driver lays it out (run under Wine, in the build's own
// prefix), and what a listing then shows of each port.

#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "serial/PortNames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const wchar_t* const kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";
const wchar_t* const kFtdiBus = L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS";

struct FtdiPort {
    const wchar_t* device;   // the driver's key: VID, PID and the serial number with the interface's letter
    const wchar_t* instance; // "0000"
    const wchar_t* portName;
    DWORD latencyTimer;
};

// COM5 and COM6 are FTDI ports at 16 ms and 1 ms; COM7 is an adapter of
// another maker; COM8 is claimed by two FTDI keys with different timers (an
// adapter no longer plugged in kept its key); COM9's adapter is not plugged
// in, so no port of that name is listed.
const FtdiPort kFtdiPorts[] = {
    {L"VID_0403+PID_6001+A1B2C3A", L"0000", L"COM5", 16},
    {L"VID_0403+PID_6001+B4C5D6A", L"0000", L"COM6", 1},
    {L"VID_0403+PID_6015+OLD001A", L"0000", L"COM8", 16},
    {L"VID_0403+PID_6015+OLD002A", L"0000", L"COM8", 2},
    {L"VID_0403+PID_6010+FT2XA", L"0000", L"COM9", 16},
};
const std::pair<const wchar_t*, const wchar_t*> kMappedPorts[] = {
    {L"\\Device\\VCP0", L"COM5"},
    {L"\\Device\\VCP1", L"COM6"},
    {L"\\Device\\Silabser0", L"COM7"},
    {L"\\Device\\VCP2", L"COM8"},
};

bool SetString(HKEY key, const wchar_t* name, const std::wstring& value)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)))
           == ERROR_SUCCESS;
}

class FtdiRegistryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // ctest runs each case in a process of its own, side by side, and all
        // share the prefix's registry: one case's TearDown would remove the
        // ports another is listing.
        m_registryLock = CreateMutexW(nullptr, FALSE, L"updater-tests-ftdi-registry");
        ASSERT_NE(m_registryLock, nullptr);
        const DWORD waited = WaitForSingleObject(m_registryLock, INFINITE);
        ASSERT_TRUE(waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED);
        m_locked = true;
        HKEY map = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &map, nullptr),
                  ERROR_SUCCESS);
        for (const auto& [device, com] : kMappedPorts)
            EXPECT_TRUE(SetString(map, device, com));
        RegCloseKey(map);
        for (const FtdiPort& p : kFtdiPorts) {
            const std::wstring path = std::wstring(kFtdiBus) + L"\\" + p.device + L"\\" + p.instance
                                      + L"\\Device Parameters";
            HKEY key = nullptr;
            ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                      nullptr),
                      ERROR_SUCCESS);
            EXPECT_TRUE(SetString(key, L"PortName", p.portName));
            EXPECT_EQ(RegSetValueExW(key, L"LatencyTimer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&p.latencyTimer),
                                     sizeof(p.latencyTimer)),
                      ERROR_SUCCESS);
            RegCloseKey(key);
        }
    }
    void TearDown() override
    {
        HKEY map = nullptr;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSerialComm, 0, KEY_SET_VALUE, &map) == ERROR_SUCCESS) {
            for (const auto& [device, com] : kMappedPorts)
                RegDeleteValueW(map, device);
            RegCloseKey(map);
        }
        for (const FtdiPort& p : kFtdiPorts)
            RegDeleteTreeW(HKEY_LOCAL_MACHINE, (std::wstring(kFtdiBus) + L"\\" + p.device).c_str());
        if (m_locked)
            ReleaseMutex(m_registryLock);
        if (m_registryLock)
            CloseHandle(m_registryLock);
    }

    static SerialDeviceInfo Listed(const std::string& com)
    {
        const auto device = FindSerialDevice("\\\\.\\" + com);
        EXPECT_TRUE(device) << com << " is not listed";
        return device.value_or(SerialDeviceInfo{});
    }

private:
    HANDLE m_registryLock = nullptr;
    bool m_locked = false;
};

TEST_F(FtdiRegistryTest, EachFtdiPortHasItsDriversLatencyTimer)
{
    EXPECT_EQ(Listed("COM5").latencyTimerMs, 16);
    EXPECT_EQ(Listed("COM6").latencyTimerMs, 1);
    EXPECT_EQ(Listed("COM7").latencyTimerMs, -1) << "not an FTDI port";
    EXPECT_EQ(Listed("COM8").latencyTimerMs, -1) << "two keys disagree";
    EXPECT_FALSE(FindSerialDevice("\\\\.\\COM9")) << "its adapter is not plugged in";
}

TEST_F(FtdiRegistryTest, AListingShowsASlowTimerAndWhereToChangeIt)
{
    auto latencyLine = [](const SerialDeviceInfo& device) {
        const auto lines = DeviceDetails(device);
        const auto at = std::find_if(lines.begin(), lines.end(),
                                     [](const std::string& l) { return l.rfind("latency timer", 0) == 0; });
        return at == lines.end() ? std::string() : *at;
    };
    EXPECT_EQ(latencyLine(Listed("COM5")),
              "latency timer 16 ms: every reply waits for it; 1 ms makes updates faster (Device Manager, the port's "
              "Properties, Port Settings, Advanced, Latency Timer)");
    EXPECT_EQ(latencyLine(Listed("COM6")), "");
    EXPECT_EQ(latencyLine(Listed("COM7")), "");
}

} // namespace

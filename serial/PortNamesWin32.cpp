#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <initguid.h> // GUID_DEVCLASS_PORTS defined here, not only declared
#include <devguid.h>
#include <setupapi.h>

#include "serial/PortNamesDetail.h"
#include "serial/Words.h"

#include <algorithm>
#include <iterator>
#include <map>

// Windows: COMn is the system's own COMn. The present ports are the values of
// HARDWARE\DEVICEMAP\SERIALCOMM (kernel device -> "COMn"), which every serial
// driver fills, built-in UART and USB adapter alike.

namespace {

std::string WideToUtf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string utf8(static_cast<size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), size, nullptr, nullptr);
    return utf8;
}

// A registry string as stored, without the terminating zeros it may or may not have.
std::wstring RegistryString(const std::vector<wchar_t>& data, DWORD bytes)
{
    std::wstring text(data.data(), std::min<size_t>(bytes / sizeof(wchar_t), data.size()));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

struct MappedPort {
    std::string comName;      // "COM3", as the map spells it
    std::string kernelDevice; // "\Device\Serial0"
};

// The SERIALCOMM map; empty when the key is missing (no serial port at all).
std::vector<MappedPort> SerialCommMap()
{
    std::vector<MappedPort> ports;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return ports;
    DWORD maxName = 0, maxData = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData, nullptr,
                         nullptr) == ERROR_SUCCESS) {
        std::vector<wchar_t> name(maxName + 1);
        std::vector<wchar_t> data(maxData / sizeof(wchar_t) + 1);
        for (DWORD i = 0;; ++i) {
            DWORD nameLen = static_cast<DWORD>(name.size());
            DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
            DWORD type = 0;
            const LONG r = RegEnumValueW(key, i, name.data(), &nameLen, nullptr, &type,
                                         reinterpret_cast<BYTE*>(data.data()), &dataBytes);
            if (r == ERROR_NO_MORE_ITEMS)
                break;
            if (r != ERROR_SUCCESS || type != REG_SZ)
                continue;
            const std::string com = WideToUtf8(RegistryString(data, dataBytes));
            if (!com.empty())
                ports.push_back({com, WideToUtf8(std::wstring(name.data(), nameLen))});
        }
    }
    RegCloseKey(key);
    return ports;
}

// "COM3" -> "USB Serial Port (COM3)" from the Ports device class, where the
// system has friendly names.
std::map<std::string, std::string> FriendlyNames()
{
    std::map<std::string, std::string> names;
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return names;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof(info);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        HKEY key = SetupDiOpenDevRegKey(set, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
        if (key == INVALID_HANDLE_VALUE)
            continue;
        std::vector<wchar_t> port(64);
        DWORD bytes = static_cast<DWORD>(port.size() * sizeof(wchar_t));
        DWORD type = 0;
        const bool hasPort = RegQueryValueExW(key, L"PortName", nullptr, &type, reinterpret_cast<BYTE*>(port.data()),
                                              &bytes) == ERROR_SUCCESS
                             && type == REG_SZ;
        RegCloseKey(key);
        if (!hasPort)
            continue;
        std::vector<wchar_t> friendly(256);
        if (SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_FRIENDLYNAME, nullptr,
                                              reinterpret_cast<BYTE*>(friendly.data()),
                                              static_cast<DWORD>(friendly.size() * sizeof(wchar_t)), nullptr)) {
            friendly.back() = L'\0';
            names[Upper(WideToUtf8(RegistryString(port, bytes)))] = WideToUtf8(friendly.data());
        }
    }
    SetupDiDestroyDeviceInfoList(set);
    return names;
}

// The names of a key's subkeys.
std::vector<std::wstring> Subkeys(HKEY key)
{
    std::vector<std::wstring> names;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256]; // the longest key name the registry allows, and its zero
        DWORD length = static_cast<DWORD>(std::size(name));
        const LONG r = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (r == ERROR_NO_MORE_ITEMS)
            break;
        if (r == ERROR_SUCCESS)
            names.emplace_back(name, length);
    }
    return names;
}

// "COM3" -> its latency timer in ms, from the FTDI driver's keys:
// Enum\FTDIBUS\<VID_0403+PID_6001+serial>\<instance>\Device Parameters holds
// PortName and LatencyTimer. Adapters that are not plugged in keep their keys;
// should two of them claim one port with different timers, neither is trusted.
std::map<std::string, int> FtdiLatencyTimers()
{
    std::map<std::string, int> timers;
    std::vector<std::string> doubtful;
    HKEY bus = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Enum\\FTDIBUS", 0, KEY_READ, &bus) != ERROR_SUCCESS)
        return timers;
    for (const std::wstring& device : Subkeys(bus)) {
        HKEY deviceKey = nullptr;
        if (RegOpenKeyExW(bus, device.c_str(), 0, KEY_READ, &deviceKey) != ERROR_SUCCESS)
            continue;
        for (const std::wstring& instance : Subkeys(deviceKey)) {
            HKEY parameters = nullptr;
            if (RegOpenKeyExW(deviceKey, (instance + L"\\Device Parameters").c_str(), 0, KEY_QUERY_VALUE, &parameters)
                != ERROR_SUCCESS)
                continue;
            std::vector<wchar_t> port(64);
            DWORD portBytes = static_cast<DWORD>(port.size() * sizeof(wchar_t));
            DWORD type = 0, latency = 0, latencyBytes = sizeof(latency), latencyType = 0;
            const bool hasPort = RegQueryValueExW(parameters, L"PortName", nullptr, &type,
                                                  reinterpret_cast<BYTE*>(port.data()), &portBytes) == ERROR_SUCCESS
                                 && type == REG_SZ;
            const bool hasLatency = RegQueryValueExW(parameters, L"LatencyTimer", nullptr, &latencyType,
                                                     reinterpret_cast<BYTE*>(&latency), &latencyBytes) == ERROR_SUCCESS
                                    && latencyType == REG_DWORD && latencyBytes == sizeof(latency);
            RegCloseKey(parameters);
            if (!hasPort || !hasLatency || latency > 255)
                continue;
            const std::string com = Upper(WideToUtf8(RegistryString(port, portBytes)));
            const auto [at, added] = timers.emplace(com, static_cast<int>(latency));
            if (!added && at->second != static_cast<int>(latency))
                doubtful.push_back(com);
        }
        RegCloseKey(deviceKey);
    }
    RegCloseKey(bus);
    for (const auto& com : doubtful)
        timers.erase(com);
    return timers;
}

bool InMap(int number)
{
    const std::string wanted = "COM" + std::to_string(number);
    for (const auto& port : SerialCommMap())
        if (Upper(port.comName) == wanted)
            return true;
    return false;
}

std::string DevicePathFor(int number) { return "\\\\.\\COM" + std::to_string(number); }

} // namespace

std::vector<SerialDeviceInfo> ListSerialDevices()
{
    std::vector<MappedPort> ports = SerialCommMap();
    // COM order by number; a name of some other form (rare) after them.
    std::stable_sort(ports.begin(), ports.end(), [](const MappedPort& a, const MappedPort& b) {
        const int na = portnames::ComNumber(a.comName), nb = portnames::ComNumber(b.comName);
        if ((na > 0) != (nb > 0))
            return na > 0;
        return na > 0 ? na < nb : a.comName < b.comName;
    });
    const auto friendly = FriendlyNames();
    const auto latencies = FtdiLatencyTimers();
    std::vector<SerialDeviceInfo> devices;
    for (const auto& port : ports) {
        const int n = portnames::ComNumber(port.comName);
        SerialDeviceInfo info;
        info.path = n > 0 ? DevicePathFor(n) : "\\\\.\\" + port.comName;
        const auto it = friendly.find(Upper(port.comName));
        info.description = it != friendly.end() ? it->second : port.kernelDevice;
        if (const auto latency = latencies.find(Upper(port.comName)); latency != latencies.end())
            info.latencyTimerMs = latency->second;
        devices.push_back(std::move(info));
    }
    return devices;
}

// The system console is no serial port on Windows.
std::vector<SerialDeviceInfo> ConsoleSerialDevices() { return {}; }

std::string ResolvePortName(const std::string& name) { return ResolvePortName(name, nullptr); }

// udev's names (by-id, usb:SERIAL) mean nothing here: such a name is a path
// as it stands, and fails to open as one.
std::string ResolvePortName(const std::string& name, std::string* whyNot)
{
    const int n = portnames::ComNumber(name);
    if (n == 0)
        return name;
    if (n < 0 && whyNot)
        *whyNot = "COM numbers start at 1";
    return n < 0 ? std::string() : DevicePathFor(n);
}

PortResolution DescribePort(int number, const std::vector<SerialDeviceInfo>& devices)
{
    PortResolution r = DescribePort(number);
    if (r.present)
        r.device = FindSerialDevice(r.path, devices);
    return r;
}

PortResolution DescribePort(int number)
{
    PortResolution r;
    r.name = "COM" + std::to_string(number);
    if (number < 1) {
        r.source = "not present";
        return r;
    }
    r.path = DevicePathFor(number);
    r.present = InMap(number);
    r.source = r.present ? "system port" : "not present";
    return r;
}

std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path, const std::vector<SerialDeviceInfo>& devices)
{
    for (auto& d : devices)
        if (d.path == path)
            return d;
    return std::nullopt;
}

std::optional<SerialDeviceInfo> FindSerialDevice(const std::string& path)
{
    return FindSerialDevice(path, ListSerialDevices());
}

bool DeviceExists(const std::string& device)
{
    // A COM name is no file: ask whether the name is defined, without opening it.
    const std::string prefix = "\\\\.\\";
    const std::string name = device.rfind(prefix, 0) == 0 ? device.substr(prefix.size()) : device;
    char target[1024];
    return !name.empty() && QueryDosDeviceA(name.c_str(), target, sizeof target) != 0;
}

std::optional<DeviceNode> IdentifyNode(const std::string&)
{
    return std::nullopt;
}

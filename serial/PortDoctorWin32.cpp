#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <cfgmgr32.h>
#include <devguid.h>
#include <setupapi.h>

#include "serial/PortDoctor.h"
#include "serial/Words.h"

#include "serial/PortNames.h"
#include "updatefile/WideWin32.h"

// Windows: what the system says without opening a port (the DOS device
// names, HARDWARE\DEVICEMAP\SERIALCOMM and the FTDI driver's keys through
// ListSerialDevices, SetupAPI's device tree). Opening a healthy port raises
// its modem lines, as on Linux, so whether another program holds it is asked
// only by ExamineByOpening, where the caller opens it anyway.

#include <cctype>
#include <optional>
#include <set>

namespace {

// "COM3" for "\\.\COM3", the name users know; other names as they are.
std::string ShownName(const std::string& path)
{
    const std::string prefix = "\\\\.\\";
    return path.rfind(prefix, 0) == 0 ? path.substr(prefix.size()) : path;
}

std::vector<std::string> PresentPortNames()
{
    std::vector<std::string> names;
    for (const auto& d : ListSerialDevices())
        names.push_back(ShownName(d.path));
    return names;
}

// A registry multi-string property of a device, one string each.
std::vector<std::string> DeviceStrings(HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property)
{
    std::vector<wchar_t> data(2048);
    std::vector<std::string> strings;
    if (!SetupDiGetDeviceRegistryPropertyW(set, &info, property, nullptr, reinterpret_cast<BYTE*>(data.data()),
                                           static_cast<DWORD>((data.size() - 2) * sizeof(wchar_t)), nullptr))
        return strings;
    for (const wchar_t* s = data.data(); *s; s += wcslen(s) + 1)
        strings.push_back(Narrow(s));
    return strings;
}

// The four hex digits after "VID_" or "PID_" in a hardware id
// ("USB\VID_0403&PID_6001&REV_0600", "FTDIBUS\VID_0403+PID_6001+A1B2C3");
// empty when there are none.
std::string IdAfter(const std::string& hardwareId, const std::string& key)
{
    const size_t at = hardwareId.find(key);
    if (at == std::string::npos || hardwareId.size() < at + key.size() + 4)
        return {};
    const std::string id = hardwareId.substr(at + key.size(), 4);
    for (char c : id)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return {};
    return id;
}

// Makers of USB serial chips whose devices a driver of theirs turns into
// COM ports: FTDI, WCH (CH340), Silicon Labs (CP210x), Prolific.
bool SerialChipVendor(const std::string& vid)
{
    return vid == "0403" || vid == "1A86" || vid == "10C4" || vid == "067B";
}

// A USB device (or one of its interfaces) that stands for a serial port once
// a driver has it: of class Ports, a CDC-ACM interface, or a serial chip.
bool SerialIsh(const GUID& classGuid, const std::vector<std::string>& hardwareIds,
               const std::vector<std::string>& compatibleIds, std::string& vid, std::string& pid)
{
    for (const auto& id : hardwareIds) {
        const std::string upper = Upper(id);
        if (vid.empty() && (upper.rfind("USB\\", 0) == 0 || upper.rfind("FTDIBUS\\", 0) == 0)) {
            vid = IdAfter(upper, "VID_");
            pid = IdAfter(upper, "PID_");
        }
    }
    if (vid.empty() || pid.empty())
        return false;
    if (IsEqualGUID(classGuid, GUID_DEVCLASS_PORTS) || SerialChipVendor(vid))
        return true;
    for (const auto& id : compatibleIds)
        if (Upper(id).find("USB\\CLASS_02") == 0)
            return true;
    return false;
}

// USB serial devices that are plugged in and have no COM port because their
// driver is missing or failed (Device Manager's problem code).
std::vector<DoctorFinding> UsbSerialWithoutPort()
{
    std::vector<DoctorFinding> found;
    HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE)
        return found;
    std::set<std::string> told;
    SP_DEVINFO_DATA info {};
    info.cbSize = sizeof(info);
    for (DWORD i = 0; SetupDiEnumDeviceInfo(set, i, &info); ++i) {
        ULONG status = 0, problem = 0;
        if (CM_Get_DevNode_Status(&status, &problem, info.DevInst, 0) != CR_SUCCESS || !(status & DN_HAS_PROBLEM)
            || problem == 0 || problem == CM_PROB_DISABLED)
            continue;
        std::string vid, pid;
        if (!SerialIsh(info.ClassGuid, DeviceStrings(set, info, SPDRP_HARDWAREID),
                       DeviceStrings(set, info, SPDRP_COMPATIBLEIDS), vid, pid)
            || !told.insert(vid + ":" + pid).second)
            continue;
        std::vector<std::string> names = DeviceStrings(set, info, SPDRP_FRIENDLYNAME);
        if (names.empty())
            names = DeviceStrings(set, info, SPDRP_DEVICEDESC);
        const std::string device = "the USB serial device " + vid + ":" + pid
                                 + (names.empty() || names[0].empty() ? "" : " (" + names[0] + ")");
        const std::string code = std::to_string(problem);
        const bool noDriver = problem == CM_PROB_FAILED_INSTALL || problem == CM_PROB_NOT_CONFIGURED;
        if (noDriver)
            found.push_back({"usb_serial_no_driver",
                device + " has no driver installed, so it has no COM port: install its maker's driver (Device "
                         "Manager shows it under Other devices, code " + code + "), then plug it in again",
                {"devmgmt.msc"}});
        else
            found.push_back({"usb_serial_driver_problem",
                device + " has no COM port: its driver reports problem code " + code
                    + " (Device Manager, the device's Properties, Device status says why): plug it in again, "
                      "or reinstall its driver there",
                {"devmgmt.msc"}});
    }
    SetupDiDestroyDeviceInfoList(set);
    return found;
}

// The FTDI driver holds each reply of the device this long, and only the
// driver's own setting changes it here.
void CheckLatencyTimer(const std::string& device, std::vector<DoctorFinding>& out)
{
    const std::optional<SerialDeviceInfo> info = FindSerialDevice(device);
    if (!info || info->latencyTimerMs <= 1)
        return;
    out.push_back({"latency_timer",
        "the FTDI adapter's latency timer is " + std::to_string(info->latencyTimerMs)
            + " ms: each reply waits that long, and only its driver's setting changes it on Windows: set 1 in "
            + kLatencyTimerSetting + ", then plug the adapter in again",
        {"devmgmt.msc"}});
}

} // namespace

std::vector<std::string> DoctorPorts() { return PresentPortNames(); }

DoctorReport ExaminePort(const std::string& port, const DoctorPlaces& /*places*/)
{
    DoctorReport r {port, "", {}};
    std::string whyNot;
    const std::string device = ResolvePortName(port, &whyNot);
    if (device.empty() || !DeviceExists(device)) {
        const std::vector<std::string> present = PresentPortNames();
        const std::string why = !whyNot.empty() ? whyNot : ShownName(device.empty() ? port : device) + " is not on this machine";
        r.findings.push_back({"port_missing",
            why + (present.empty() ? " (no COM port is present)" : " (the COM ports present: " + Joined(present) + ")")
                + ": plug the adapter in or switch the device on, and check the name (updater-cli ports or the "
                  "Device Manager lists the ports)",
            {"updater-cli ports"}});
        for (auto& f : UsbSerialWithoutPort())
            r.findings.push_back(std::move(f));
        return r;
    }
    r.device = device;
    CheckLatencyTimer(device, r.findings);
    return r;
}

std::vector<DoctorFinding> ExamineByOpening(const std::string& port)
{
    const std::string device = ResolvePortName(port);
    if (device.empty() || !DeviceExists(device))
        return {}; // ExaminePort says so
    // As the transfer opens it: never shared, so a refusal is another holder.
    HANDLE h = CreateFileW(Widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return {};
    }
    const DWORD err = GetLastError();
    if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION)
        return {};
    return {{"port_busy",
        "another program has it open (" + SystemErrorText(err)
            + "): close it (a terminal, another flasher, a serial monitor) and try again",
        {}}};
}

std::vector<DoctorFinding> ExamineMachine()
{
    std::vector<DoctorFinding> found = UsbSerialWithoutPort();
    if (ListSerialDevices().empty())
        found.insert(found.begin(), {"no_serial_devices",
                                        "no serial device is present: plug the "
                                        "adapter in or switch the device on",
                                        {"updater-cli ports"}});
    return found;
}

std::optional<DoctorFix> UdevFix(const std::string&, const std::string&, const std::string&, const std::string&,
                                 const std::string&, const DoctorPlaces&, std::string& why)
{
    why = "udev rules are Linux's";
    return std::nullopt;
}

std::optional<DoctorFix> PlanFix(const std::string&, const DoctorPlaces&, std::string& why)
{
    why = "udev rules are Linux's";
    return std::nullopt;
}

FixApplied ApplyFix(const DoctorFix&, std::string& error)
{
    error = "udev rules are Linux's";
    return FixApplied::No;
}

bool FixAllowed() { return false; }

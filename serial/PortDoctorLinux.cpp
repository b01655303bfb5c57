/*
 * Finds what keeps a serial port from working by reading the node, the groups, /proc, udev and
 * sysfs, and can write a udev rule for a USB adapter. ExaminePort resolves the name and stops at a
 * missing node, a console or a device that is no serial port; a node past those goes through the
 * permission, holder, ModemManager, brltty and latency checks, which append to one list in that
 * order. The fix runs in three steps: PlanFix reads the adapter's ids, UdevFix composes the rule
 * from plain strings, and ApplyFix writes the file and reloads udev. The steps share no state
 * beyond their arguments. Ids and serial numbers come from the device, so they pass IsUsbId or
 * SafeSerial before they enter a rule.
 */
#include "serial/PortDoctor.h"
#include "serial/Words.h"

#include "serial/PortAccess.h"
#include "serial/PortNames.h"

// Linux: each check reads what the system already says (stat, /etc/group,
// /proc, udev's database, its rules files, sysfs). The checks that another
// part of the program makes already (who holds a port, the console, what
// udev knows of an adapter) are asked of it, not made again here.

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <libudev.h>
#include <memory>
#include <pwd.h>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The release function is a template argument, so the deleter has no state and each handle is as
// small as a raw pointer. unique_ptr does not call its deleter on null, so a failed libudev call
// can be wrapped directly.
template <auto Unref>
struct Unreffer {
    template <typename T>
    void operator()(T* p) const
    {
        Unref(p);
    }
};
using Udev = std::unique_ptr<udev, Unreffer<udev_unref>>;
using UdevEnumerate = std::unique_ptr<udev_enumerate, Unreffer<udev_enumerate_unref>>;
using UdevDevice = std::unique_ptr<udev_device, Unreffer<udev_device_unref>>;

// libudev answers null for a property or attribute that is not there, and building a std::string
// from null is undefined; here a missing value becomes an empty one.
std::string Text(const char* s) { return s ? s : ""; }

// A USB id as sysfs gives it: four hex digits. Anything else the device
// made up never reaches a command.
bool IsUsbId(const std::string& id)
{
    // The lambda takes unsigned char because isxdigit is undefined for negative values, which a
    // plain char from a device string may have.
    return id.size() == 4 && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Ids and rules lines are both brought to lower case before they are compared, so "1A86" in a rule
// still matches "1a86" from sysfs.
std::string Lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string GroupName(gid_t gid)
{
    // getgrgid returns a pointer into storage that the next call may overwrite, so the name is
    // copied out at once. A gid without an entry is shown as its number.
    const group* g = getgrgid(gid);
    return g ? g->gr_name : std::to_string(gid);
}

std::string UserName(uid_t uid)
{
    const passwd* p = getpwuid(uid);
    return p ? p->pw_name : std::to_string(uid);
}

// The groups this process has, which is what an open is judged by.
std::vector<gid_t> ProcessGroups()
{
    // With size 0 getgroups only returns the count. A failure gives -1, which is clamped to 0 so
    // that it cannot turn into a huge vector size.
    std::vector<gid_t> groups(static_cast<size_t>(std::max(getgroups(0, nullptr), 0)));
    if (!groups.empty())
        groups.resize(static_cast<size_t>(std::max(getgroups(static_cast<int>(groups.size()), groups.data()), 0)));
    // POSIX leaves open whether getgroups includes the effective group, so it is added here. It
    // may then be in the list twice; CheckPermission drops repeated names when it prints them.
    groups.push_back(getegid());
    return groups;
}

// Whether the user's entry in the group database puts them in `gid`, as
// the next login will.
bool ListedInGroup(uid_t uid, gid_t gid)
{
    const passwd* p = getpwuid(uid);
    if (!p)
        return false;
    // The primary group stands in the passwd entry and is usually not repeated in the group's
    // member list, so it needs its own test.
    if (p->pw_gid == gid)
        return true;
    // The name is copied before the group lookup, so the comparison below does not depend on the
    // passwd entry staying intact.
    const std::string name = p->pw_name;
    const group* g = getgrgid(gid);
    // gr_mem ends with a null pointer. An unknown gid starts the loop at null, so it ends at once
    // and the answer is false.
    for (char** member = g ? g->gr_mem : nullptr; member && *member; ++member)
        if (name == *member)
            return true;
    return false;
}

std::vector<std::string> KillCommands(const std::vector<std::string>& pids)
{
    std::vector<std::string> commands;
    for (const auto& pid : pids)
        commands.push_back("kill " + pid);
    return commands;
}

// Reports at most one permission finding, chosen by what would help: a mode that shuts the group
// out, a membership this login has not picked up yet, or a missing membership. The order matters,
// since joining a group is useless while the mode denies it.
void CheckPermission(const std::string& path, const struct stat& st, std::vector<DoctorFinding>& out)
{
    // access() asks the kernel without opening the port. Failures other than EACCES are not about
    // permission and give no finding here.
    if (access(path.c_str(), R_OK | W_OK) == 0 || errno != EACCES)
        return;
    const uid_t uid = geteuid();
    const std::string user = UserName(uid);
    const std::string group = GroupName(st.st_gid);
    const std::string quoted = ShellWord(path);
    // Both group bits are needed. Mode 0620 leaves only the write bit (0020 against 0060) and is
    // reported as owner only; 0660 goes on to the group checks.
    if ((st.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) {
        out.push_back({"port_owner_only",
            "only its owner " + UserName(st.st_uid) + " may open it: give it to the dialout group (sudo chgrp dialout "
                + quoted + " && sudo chmod g+rw " + quoted + ") and join that group (sudo usermod -aG dialout " + user
                + ")",
            {"sudo chgrp dialout " + quoted, "sudo chmod g+rw " + quoted,
                "sudo usermod -aG dialout " + ShellWord(user)}});
        return;
    }
    const std::vector<gid_t> have = ProcessGroups();
    if (std::find(have.begin(), have.end(), st.st_gid) != have.end())
        return; // the group is ours; something else (an ACL, a security module)
                // says no
    if (ListedInGroup(uid, st.st_gid)) {
        // The group database already lists the user, but a process keeps the groups it got at
        // login. Another usermod would change nothing, so the command given starts a shell with
        // the group.
        out.push_back({"group_not_active",
            "it belongs to the " + group + " group: " + user + " was added to " + group
                + " but this login does not have it yet: log out and in, "
                  "or `newgrp "
                + group + "`",
            {"newgrp " + ShellWord(group)}});
        return;
    }
    // Compares names rather than gids, so a group that ProcessGroups returned twice is shown once.
    std::vector<std::string> names;
    for (gid_t g : have)
        if (std::find(names.begin(), names.end(), GroupName(g)) == names.end())
            names.push_back(GroupName(g));
    out.push_back({"port_permission",
        "it belongs to the " + group + " group, and " + user + " is not in it (this login's groups: "
            + Joined(names, ", ") + "): sudo usermod -aG " + group + " " + user + ", then log out and in",
        {"sudo usermod -aG " + ShellWord(group) + " " + ShellWord(user)}});
}

// Turns the answer of CheckPortAccess into findings. Its "missing", "console" and "permission"
// answers add nothing here; as it tests permission before it looks for holders, a port this user
// may not open gets no holder finding.
void CheckHolders(const std::string& path, std::vector<DoctorFinding>& out)
{
    const PortAccessCheck access = CheckPortAccess(path);
    if (access.code == "busy") {
        // A lock shows in /proc/locks even when the holder's descriptors are hidden from this
        // user. Then there is no pid to name, and the advice is to ask again as root.
        if (access.pids.empty())
            out.push_back({"port_busy",
                "locked by a program this user cannot see: close it; sudo "
                "updater-cli doctor names it",
                {"sudo updater-cli doctor --port " + ShellWord(path)}});
        else
            out.push_back(
                {"port_busy", access.why + ", with a lock: close that program, or end it", KillCommands(access.pids)});
    } else if (access.code == "yes" && !access.pids.empty()) {
        // These programs have the port open but hold no lock on it, so flashing could start and
        // still lose replies to them.
        out.push_back({"port_open_elsewhere",
            access.why
                + ", without a lock: it would take part of the device's "
                  "replies; close that program, or end it",
            KillCommands(access.pids)});
    }
}

// The tty's udev device, for its properties and its driver's attributes.
UdevDevice TtyDevice(udev* u, const std::string& node)
{
    // udev knows a tty by its last path component: /dev/ttyUSB0 is looked up as "ttyUSB0". The
    // node must therefore be the device's own path, not a by-id link. The result is null when udev
    // has no such tty.
    return UdevDevice {udev_device_new_from_subsystem_sysname(u, "tty", fs::path(node).filename().c_str())};
}

// ModemManager probes a USB serial device it may take for a modem: it opens
// the port, takes no lock and reads the device's replies.
void CheckModemManager(udev_device* tty, const SerialDeviceInfo& d, std::vector<DoctorFinding>& out)
{
    if (!d.IsUsb())
        return;
    const std::vector<std::string> pids = ProcessesNamed("ModemManager");
    if (pids.empty())
        return;
    // The property may be set on the tty or on a device above it, so the whole chain is searched.
    // The parents belong to the child and must not be unreferenced. With a null tty the loop does
    // not run and the finding is still made.
    for (udev_device* at = tty; at; at = udev_device_get_parent(at))
        if (Text(udev_device_get_property_value(at, "ID_MM_DEVICE_IGNORE")) == "1")
            return;
    DoctorFinding f {"modemmanager", "", {}};
    f.text = "ModemManager (pid " + pids.front()
           + ") is running and may open it to probe it for a modem, taking the "
             "device's replies: ";
    // The ids go into a file name and a shell command below, so only checked ones are used;
    // otherwise the advice is limited to stopping the service.
    if (IsUsbId(d.vendorId) && IsUsbId(d.productId)) {
        const std::string vid = Lower(d.vendorId), pid = Lower(d.productId);
        const std::string file = "/etc/udev/rules.d/70-updater-" + vid + "-" + pid + "-mm-ignore.rules";
        f.text += "tell it to leave " + vid + ":" + pid + " alone with a udev rule (" + file
                + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\") and plug the adapter in "
                  "again, or stop it: sudo systemctl stop ModemManager";
        // The single quotes make the shell pass the rule's double quotes through to the file. The
        // reload comes before the trigger, because the replayed events must meet the new rule.
        f.nextActions
            = {"echo 'ACTION==\"add|change\", SUBSYSTEMS==\"usb\", "
               "ATTRS{idVendor}==\""
                    + vid + "\", ATTRS{idProduct}==\"" + pid + "\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"' | sudo tee " + file,
                "sudo udevadm control --reload", "sudo udevadm trigger --action=change --subsystem-match=tty"};
    } else {
        f.text += "stop it while flashing: sudo systemctl stop ModemManager";
        f.nextActions = {"sudo systemctl stop ModemManager"};
    }
    out.push_back(std::move(f));
}

// The rules files udev reads, by name: one in an earlier folder hides those
// of the same name after it; one that is a link to /dev/null is switched off.
std::vector<fs::path> RulesFiles(const DoctorPlaces& places)
{
    // The result is sorted within each folder, not across folders as udev would merge them. That
    // is enough for CheckBrltty, which only looks for a file that names the adapter.
    std::vector<fs::path> files;
    std::set<std::string> seen;
    for (const auto& dir : places.rulesDirs) {
        std::error_code ec;
        std::vector<fs::path> here;
        // A folder that does not exist sets ec, which ends the loop before its first step and
        // leaves the folder's list empty.
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().extension() == ".rules")
                here.push_back(it->path());
        std::sort(here.begin(), here.end());
        for (const auto& file : here) {
            // The name is recorded before the /dev/null test below. A switched-off file in
            // /etc/udev/rules.d must still hide its namesake in /usr/lib/udev/rules.d; with the
            // steps swapped, the hidden file would be reported as active.
            if (!seen.insert(file.filename().string()).second)
                continue;
            std::error_code linkError;
            if (fs::is_symlink(file, linkError) && fs::read_symlink(file, linkError) == "/dev/null")
                continue;
            files.push_back(file);
        }
    }
    return files;
}

// Whether a rules line names the adapter: by idVendor and idProduct, or by
// the PRODUCT key ("403/6001/..", hex without leading zeros).
bool RuleNames(const std::string& line, const std::string& vid, const std::string& pid)
{
    // Drops leading zeros but keeps the last digit: "0403" becomes "403", and "0000" becomes "0"
    // because the count is capped at size - 1. The id must not be empty, which the caller ensures
    // with IsUsbId.
    auto bare = [](std::string id) {
        id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
        return id;
    };
    // The line and the ids must be in lower case already. The quotes make an id match a whole
    // value, and in the PRODUCT form the opening quote and closing slash do the same: 0403 and
    // 6001 look for "403/6001/ after a quote.
    return (line.find("\"" + vid + "\"") != std::string::npos && line.find("\"" + pid + "\"") != std::string::npos)
        || line.find("\"" + bare(vid) + "/" + bare(pid) + "/") != std::string::npos;
}

// brltty's rules take some USB serial adapters (CH340, some FTDI) for a
// braille display: its service then claims the port, or the port goes.
void CheckBrltty(const SerialDeviceInfo& d, const DoctorPlaces& places, std::vector<DoctorFinding>& out)
{
    if (!IsUsbId(d.vendorId) || !IsUsbId(d.productId))
        return;
    const std::string vid = Lower(d.vendorId), pid = Lower(d.productId);
    for (const fs::path& file : RulesFiles(places)) {
        if (Lower(file.filename().string()).find("brltty") == std::string::npos)
            continue;
        std::ifstream in(file);
        bool names = false;
        // Blank lines and comments are skipped, since a commented-out rule or a device list in a
        // comment claims nothing. The search ends at the first line that names the adapter.
        for (std::string line; !names && std::getline(in, line);)
            names = line.find_first_not_of(" \t") != std::string::npos && line[line.find_first_not_of(" \t")] != '#'
                 && RuleNames(Lower(line), vid, pid);
        if (!names)
            continue;
        // The change is made in /etc/udev/rules.d wherever the file was found, because that folder
        // comes first and hides the others.
        const std::string off = "/etc/udev/rules.d/" + file.filename().string();
        const bool inEtc = file.parent_path() == "/etc/udev/rules.d";
        // A file already in /etc is renamed, as a link cannot be made over it, and udev does not
        // read the ".off" ending. A file from another folder stays untouched and is hidden by a
        // link to /dev/null of the same name.
        const std::string switchOff = inEtc ? "sudo mv " + ShellWord(off) + " " + ShellWord(off + ".off")
                                            : "sudo ln -s /dev/null " + ShellWord(off);
        out.push_back({"brltty",
            file.string() + " (brltty, for braille displays) claims USB " + vid + ":" + pid
                + ", this adapter: unless a braille display is used, "
                  "switch the rules off ("
                + switchOff + ") and plug the adapter in again",
            {switchOff, "sudo udevadm control --reload"}});
        return;
    }
}

// ftdi_sio's latency timer holds each of the device's replies this long.
void CheckLatencyTimer(udev_device* tty, const SerialDeviceInfo& d, std::vector<DoctorFinding>& out)
{
    if (d.driver != "ftdi_sio" || !tty)
        return;
    // The attribute belongs to the usb-serial device above the tty, not to the tty itself. The
    // pointer is borrowed from tty and is valid only as long as tty is.
    udev_device* port = udev_device_get_parent_with_subsystem_devtype(tty, "usb-serial", nullptr);
    const std::string value = port ? Text(udev_device_get_sysattr_value(port, "latency_timer")) : "";
    // The tests run in this order so that std::stoi sees one to three digits and cannot throw.
    // "16" is reported; "1", an empty value and "1000" are not.
    if (value.empty() || !std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); })
        || value.size() > 3 || std::stoi(value) <= 1)
        return;
    const std::string name = Text(udev_device_get_sysname(port));
    const std::string attr = "/sys/bus/usb-serial/devices/" + name + "/latency_timer";
    out.push_back({"latency_timer",
        "the FTDI adapter's latency timer is " + value
            + " ms: each reply waits that long (updater-cli sets 1 ms "
              "while it holds the port; other programs "
              "do not): echo 1 | sudo tee "
            + attr + ", or for good a udev rule with ATTR{latency_timer}=\"1\"",
        {"echo 1 | sudo tee " + ShellWord(attr)}});
}

// The driver that would take a USB serial device with no driver bound.
std::string DriverFor(const std::string& vid, const std::string& interfaceClass)
{
    // The interface class is tested before the vendor, so a CDC interface (class 02) gets cdc_acm
    // even from a vendor listed below. The vendor id must be in lower case. An empty result means
    // the interface is not known as serial, and the caller skips it.
    if (interfaceClass == "02")
        return "cdc_acm";
    if (vid == "0403")
        return "ftdi_sio";
    if (vid == "1a86")
        return "ch341";
    if (vid == "10c4")
        return "cp210x";
    if (vid == "067b")
        return "pl2303";
    return "";
}

// Walks the USB interfaces known to udev and reports those without a driver that DriverFor can
// name. If udev cannot be asked, the list is empty, the same as when nothing was found.
std::vector<DoctorFinding> UnboundUsbSerial()
{
    std::vector<DoctorFinding> found;
    Udev u(udev_new());
    UdevEnumerate e(u ? udev_enumerate_new(u.get()) : nullptr);
    if (!e || udev_enumerate_add_match_subsystem(e.get(), "usb") < 0 || udev_enumerate_scan_devices(e.get()) < 0)
        return found;
    // One finding per VID:PID, so an adapter with several interfaces, or two adapters of the same
    // kind, gives a single modprobe advice.
    std::set<std::string> told;
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get()))
    {
        UdevDevice itf {udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry))};
        // The "usb" subsystem lists devices and interfaces alike, but serial drivers bind to
        // interfaces, so a whole device is passed over.
        if (!itf || Text(udev_device_get_devtype(itf.get())) != "usb_interface" || udev_device_get_driver(itf.get()))
            continue;
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(itf.get(), "usb", "usb_device");
        const std::string vid = Lower(Text(usb ? udev_device_get_sysattr_value(usb, "idVendor") : nullptr));
        const std::string pid = Lower(Text(usb ? udev_device_get_sysattr_value(usb, "idProduct") : nullptr));
        const std::string driver = DriverFor(vid, Text(udev_device_get_sysattr_value(itf.get(), "bInterfaceClass")));
        // The insert comes last so that a skipped interface does not use up the id: if a device's
        // first interface has no known driver, its second can still be reported. A null usb gives
        // empty ids and stops here too, so usb is valid below.
        if (!IsUsbId(vid) || !IsUsbId(pid) || driver.empty() || !told.insert(vid + ":" + pid).second)
            continue;
        const std::string product = Text(udev_device_get_sysattr_value(usb, "product"));
        // The product string is the device's own text and appears only in the message; the command
        // holds nothing but a driver name from DriverFor.
        found.push_back({"usb_serial_no_driver",
            "the USB serial device " + vid + ":" + pid + (product.empty() ? "" : " (" + product + ")")
                + " has no driver bound, so it has no port: load " + driver + " (sudo modprobe " + driver
                + "), or plug it in again",
            {"sudo modprobe " + driver}});
    }
    return found;
}

// What a name that is there leads to, when that is not a serial port: a
// file, a folder, a FIFO, or a device of another kind (/dev/null). Judged by
// sysfs, not by opening it; a pseudo-terminal has no sysfs entry.
std::string NotSerialReason(const struct stat& st)
{
    if (S_ISDIR(st.st_mode))
        return "it is a folder";
    if (S_ISREG(st.st_mode))
        return "it is a regular file";
    if (!S_ISCHR(st.st_mode))
        return "it is not a device";
    // The subsystem link names the kind of device. For /dev/null, device 1:3, it leads to "mem",
    // so that node is refused as another kind.
    const std::string entry = "/sys/dev/char/" + std::to_string(major(st.st_rdev)) + ":"
                            + std::to_string(minor(st.st_rdev)) + "/subsystem";
    std::error_code ec;
    const fs::path subsystem = fs::read_symlink(entry, ec);
    // No entry counts as acceptable, not as an error; otherwise pseudo-terminals would be turned
    // away.
    if (ec || subsystem.filename() == "tty")
        return {};
    return "it is a device of another kind (" + subsystem.filename().string() + "), not a serial port";
}

} // namespace

std::vector<std::string> DoctorPorts()
{
    // Ports that carry the console are added after the others, so that ExaminePort can say why
    // they must not be used.
    std::vector<std::string> ports;
    for (const auto& d : ListSerialDevices())
        ports.push_back(d.path);
    for (const auto& d : ConsoleSerialDevices())
        ports.push_back(d.path);
    return ports;
}

// The first three checks end the examination, since permission or holder advice makes no sense for
// a node that is missing, a console or no serial port. The later ones are independent and may each
// add a finding.
DoctorReport ExaminePort(const std::string& port, const DoctorPlaces& places)
{
    DoctorReport r {port, "", {}};
    std::string whyNot;
    const std::string device = ResolvePortName(port, &whyNot);
    struct stat st { };
    const bool present = !device.empty() && stat(device.c_str(), &st) == 0;
    if (!present) {
        // errno is still that of the stat above, so no call that may change it belongs in between.
        // The device path is put in front only when it differs from what the user typed, as with
        // usb:SERIAL.
        const std::string why = device.empty() ? (whyNot.empty() ? "no device has this name" : whyNot)
                                               : (device == port ? "" : device + ": ") + std::strerror(errno);
        r.findings.push_back({"port_missing",
            why
                + ": plug the adapter in or switch the device on, and check the "
                  "name (updater-cli ports lists the ports present)",
            {"updater-cli ports"}});
        // A name may be missing because the adapter is plugged in but no driver took it, so those
        // adapters are listed with the missing port.
        for (auto& f : UnboundUsbSerial())
            r.findings.push_back(std::move(f));
        return r;
    }
    r.device = device;
    if (const std::string why = SystemConsoleReason(device); !why.empty()) {
        r.findings.push_back({"system_console",
            why
                + ": firmware bytes must not go there; use "
                  "another port (updater-cli ports)",
            {"updater-cli ports"}});
        return r;
    }
    if (const std::string why = NotSerialReason(st); !why.empty()) {
        r.findings.push_back({"port_not_serial",
            why + ": check the name (updater-cli ports lists the ports present)", {"updater-cli ports"}});
        return r;
    }
    CheckPermission(device, st, r.findings);
    CheckHolders(device, r.findings);
    const std::optional<SerialDeviceInfo> info = FindSerialDevice(device);
    if (!info)
        return r; // a pseudo-terminal, or a device udev does not know
    // If udev cannot be reached, tty stays null. The checks below accept that: the ModemManager
    // check skips its search for the ignore property, the latency check returns, and the brltty
    // check needs only info.
    Udev u(udev_new());
    UdevDevice tty = u ? TtyDevice(u.get(), info->path) : UdevDevice {};
    CheckModemManager(tty.get(), *info, r.findings);
    CheckBrltty(*info, places, r.findings);
    CheckLatencyTimer(tty.get(), *info, r.findings);
    return r;
}

std::vector<DoctorFinding> ExamineByOpening(const std::string& /*port*/) { return {}; }

std::vector<DoctorFinding> ExamineMachine()
{
    std::vector<DoctorFinding> found = UnboundUsbSerial();
    // Both lists must be empty, since a machine whose one port carries the console does have a
    // serial device. The finding goes in front of the adapters without a driver, which may be the
    // reason for it.
    if (ListSerialDevices().empty() && ConsoleSerialDevices().empty())
        found.insert(found.begin(), {"no_serial_devices",
                                        "no serial device is present: plug the "
                                        "adapter in or switch the device on",
                                        {"updater-cli ports"}});
    return found;
}

// --- doctor --fix ------------------------------------------------------------

namespace {

// A serial number that may stand in a rule as it is: no quote, backslash or
// glob character of udev's, nothing a shell would read either.
bool SafeSerial(const std::string& serial)
{
    // The serial number also becomes part of the file name, so a slash must not pass, and the
    // length limit keeps that name short. "AB-12.3" passes; "AB 12" and "AB*" do not.
    return !serial.empty() && serial.size() <= 64 && std::all_of(serial.begin(), serial.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '_' || c == '-';
    });
}

// The first line of every rule file --fix writes: a file without it is not ours to replace.
constexpr char kFixHeader[] = "# Written by updater-cli doctor --fix";

// Whether `path` holds something --fix did not write (a rule of the
// administrator's, a link that switches a rule off).
bool ForeignFile(const std::string& path)
{
    // lstat looks at the link itself, so a link to /dev/null that switches a rule off counts as
    // foreign and is not replaced. When lstat finds nothing, there is nothing to protect.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode))
        return true;
    std::string first;
    std::getline(std::ifstream(path), first);
    // Tests for a prefix only, because UdevFix continues the line with the adapter's ids. An empty
    // or unreadable file gives an empty line and counts as foreign.
    return first.rfind(kFixHeader, 0) != 0;
}

// The system's program of this name: root runs nothing found first in a
// PATH it inherited.
std::string SystemProgram(const std::string& name)
{
    // A name with a slash is taken as a path and not searched for. An empty result means no such
    // program was found, which ApplyFix's child turns into exit status 127.
    if (name.find('/') != std::string::npos)
        return name;
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"})
        if (const std::string path = std::string(dir) + "/" + name; access(path.c_str(), X_OK) == 0)
            return path;
    return {};
}

// The udev device of the USB adapter behind a tty, with its sysfs values.
UdevDevice UsbDeviceOf(udev_device* tty)
{
    // The parent is only borrowed from the tty, while UdevDevice gives up a reference when it is
    // destroyed. The extra reference makes up for that and lets the result outlive the tty.
    udev_device* usb = tty ? udev_device_get_parent_with_subsystem_devtype(tty, "usb", "usb_device") : nullptr;
    return UdevDevice {usb ? udev_device_ref(usb) : nullptr};
}

} // namespace

// Builds the whole fix from its arguments without touching the system, so it can be run on made-up
// values. A serial number that cannot be used does not fail it: the rule gets wider and the note
// says so.
std::optional<DoctorFix> UdevFix(const std::string& vendorId, const std::string& productId, const std::string& serial,
                                 const std::string& driver, const std::string& syspath, const DoctorPlaces& places,
                                 std::string& why)
{
    if (!IsUsbId(vendorId) || !IsUsbId(productId)) {
        why = "not a USB adapter (no VID:PID of four hex digits each): no rule to write";
        return std::nullopt;
    }
    const std::string vid = Lower(vendorId), pid = Lower(productId);
    const bool withSerial = SafeSerial(serial);
    DoctorFix fix;
    // The name depends only on the ids and the serial number, for example
    // 70-updater-0403-6001-AB12.rules, so running the fix again for the same adapter replaces its
    // own file.
    fix.file = (fs::path(places.fixDir) / ("70-updater-" + vid + "-" + pid + (withSerial ? "-" + serial : "") + ".rules"))
                   .string();
    if (!serial.empty() && !withSerial)
        fix.note = "its serial number has characters a rule cannot hold safely: the rule is for every " + vid + ":"
                 + pid + " adapter";
    else if (serial.empty())
        fix.note = "it has no serial number: the rule is for every " + vid + ":" + pid + " adapter";
    // udev wants all ATTRS keys of a rule to match on one and the same parent. These three are
    // attributes of the USB device, so they can stand together.
    const std::string match = "ATTRS{idVendor}==\"" + vid + "\", ATTRS{idProduct}==\"" + pid + "\""
                            + (withSerial ? ", ATTRS{serial}==\"" + serial + "\"" : "");
    fix.undo = "sudo rm " + ShellWord(fix.file) + " && sudo udevadm control --reload";
    // The text must begin with kFixHeader, or ForeignFile would refuse to replace the file next
    // time.
    fix.text = std::string(kFixHeader) + " for the USB serial adapter " + vid + ":" + pid
             + (withSerial ? " with serial number " + serial : "") + ".\n# Undo: " + fix.undo
             + "\n# ModemManager leaves its port alone; the port belongs to the dialout group.\n"
               "ACTION==\"add|change\", SUBSYSTEM==\"tty\", "
             + match + ", ENV{ID_MM_DEVICE_IGNORE}=\"1\", GROUP=\"dialout\"\n";
    // This needs a rule of its own, because the timer is an attribute of the usb-serial device and
    // the rule above matches the tty.
    if (driver == "ftdi_sio")
        fix.text += "# Replies leave the adapter after 1 ms instead of 16.\n"
                    "ACTION==\"add|change\", SUBSYSTEM==\"usb-serial\", DRIVER==\"ftdi_sio\", "
                  + match + ", ATTR{latency_timer}=\"1\"\n";
    // The order counts: udev has to read the new file before the trigger replays events. The
    // trigger is limited to this adapter and what hangs below it; without a syspath it is left
    // out.
    fix.reload = {{"udevadm", "control", "--reload"}};
    if (!syspath.empty())
        fix.reload.push_back({"udevadm", "trigger", "--action=change", "--parent-match=" + syspath});
    return fix;
}

std::optional<DoctorFix> PlanFix(const std::string& port, const DoctorPlaces& places, std::string& why)
{
    const std::string device = ResolvePortName(port, &why);
    const std::optional<SerialDeviceInfo> info = device.empty() ? std::nullopt : FindSerialDevice(device);
    if (!info) {
        struct stat st {};
        // A reason given by ResolvePortName is kept. Otherwise stat tells a node that exists but
        // is unknown as a serial device from a name that leads nowhere.
        if (why.empty())
            why = !device.empty() && stat(device.c_str(), &st) == 0
                ? "not the port of a USB serial adapter: --fix writes rules for those only"
                : "no serial device present has this name";
        return std::nullopt;
    }
    Udev u(udev_new());
    UdevDevice tty = u ? TtyDevice(u.get(), info->path) : UdevDevice {};
    // Null when no USB device is above the tty, as with a UART on the board; ids are read only
    // after that test.
    UdevDevice usb = UsbDeviceOf(tty.get());
    if (!usb) {
        why = info->path + " is not on a USB adapter: no rule to write";
        return std::nullopt;
    }
    // The values the kernel has, not udev's cleaned-up copies: the rule matches those.
    return UdevFix(Text(udev_device_get_sysattr_value(usb.get(), "idVendor")),
        Text(udev_device_get_sysattr_value(usb.get(), "idProduct")),
        Text(udev_device_get_sysattr_value(usb.get(), "serial")), info->driver,
        Text(udev_device_get_syspath(usb.get())), places, why);
}

bool FixAllowed() { return geteuid() == 0; }

// The result tells the caller what is on disk: after No the rule file is as it was, after
// WrittenNotReloaded the new rule is in place and only udev's reload is outstanding.
FixApplied ApplyFix(const DoctorFix& fix, std::string& error)
{
    if (ForeignFile(fix.file)) {
        error = fix.file + " is not one doctor --fix wrote: it stays as it is (remove it to let --fix write its rule)";
        return FixApplied::No;
    }
    // Written whole beside its place under a new name (udev reads only
    // *.rules), then renamed over it: udev never reads half a rule.
    std::string temporary = fix.file + ".XXXXXX";
    // mkstemp fills in the X's inside the string, so temporary holds the real name afterwards. The
    // file is in the target's folder, because rename replaces a file in one step only within a
    // file system.
    const int fd = mkstemp(temporary.data());
    if (fd < 0) {
        error = "cannot write " + fix.file + ": " + std::strerror(errno);
        return FixApplied::No;
    }
    // mkstemp creates the file with mode 0600; this lets users other than root read the rule as
    // well.
    bool written = fchmod(fd, 0644) == 0;
    // write may take only part of the text: after 100 of 300 bytes, at is 100 and the next call
    // offers the other 200. An interrupted call moves nothing and is tried again; any other
    // failure ends the loop.
    for (size_t at = 0; written && at < fix.text.size();) {
        const ssize_t n = write(fd, fix.text.data() + at, fix.text.size() - at);
        written = n > 0 || (n < 0 && errno == EINTR);
        at += n > 0 ? static_cast<size_t>(n) : 0;
    }
    // The content is forced to disk before the rename, so that a crash cannot leave the final name
    // on an empty or partial file.
    written = written && fsync(fd) == 0;
    const int writeErrno = errno;
    // close comes first in the condition so that the descriptor is released even after a failed
    // write. Since it may overwrite errno, the earlier value was saved and is used when the write
    // was at fault.
    if (close(fd) != 0 || !written) {
        error = "cannot write " + temporary + ": " + std::strerror(written ? errno : writeErrno);
        unlink(temporary.c_str());
        return FixApplied::No;
    }
    if (std::rename(temporary.c_str(), fix.file.c_str()) != 0) {
        // The message is built before unlink, which could change errno.
        error = "cannot write " + fix.file + ": " + std::strerror(errno);
        unlink(temporary.c_str());
        return FixApplied::No;
    }
    for (const auto& command : fix.reload) {
        const std::string program = SystemProgram(command.front());
        // argv points into the strings of fix.reload, which outlive the call. execv wants
        // non-const pointers for historical reasons but does not write through them.
        std::vector<char*> argv;
        for (const auto& a : command)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        // The program was looked up and argv built before the fork, so the child has only execv
        // and _exit left to call.
        const pid_t child = fork();
        if (child == 0) {
            if (!program.empty())
                execv(program.c_str(), argv.data());
            // Reached when there is no program or execv failed. _exit skips the exit handlers and
            // buffered output the child copied from its parent, which would otherwise run or be
            // written twice.
            _exit(127);
        }
        int status = 0;
        // child < 0 is tested first, because waitpid(-1) would wait for some unrelated child.
        // After a failed fork status is still 0, so the message below does not claim "not found".
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::string shown;
            for (const auto& a : command)
                shown += (shown.empty() ? "" : " ") + ShellWord(a);
            error = "wrote " + fix.file + ", but " + shown + " failed"
                  + (WIFEXITED(status) && WEXITSTATUS(status) == 127 ? " (not found)" : "");
            // The first failure ends the run, so a trigger is not sent after a failed reload. The
            // rule file is kept.
            return FixApplied::WrittenNotReloaded;
        }
    }
    return FixApplied::Yes;
}

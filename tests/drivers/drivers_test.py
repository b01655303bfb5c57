#!/usr/bin/env python3
"""The driver stage's cases (run by scripts/test-drivers.sh).

Boots the guest under QEMU, wires QEMU's FTDI adapter (usb-serial, driver
ftdi_sio) and a 16550 UART (8250) to updater-sim instances on this host, and
runs the host-built updater-cli inside the guest. A CDC-ACM device (cdc_acm)
is made in the guest by the kernel's gadget framework on dummy_hcd, with
updater-sim --serial on the gadget's end (ttyGS0). Commands reach the guest as
scripts dropped into the shared work folder (tests/drivers/guest_agent.py).
The page's WebUSB drivers have their cases in webusb_cases.py.
ModemManager runs in the guest for its own cases, started by the first.
Every wait has a time limit; a failed case prints its outputs and the end of
the guest's console.
"""
import argparse
import ctypes
import filecmp
import json
import os
import select
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
import traceback

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LARGE = os.path.join(REPO, "examples", "large.upd")
BAUD = 57600
BOOT_LIMIT = 170
BY_ID = "usb-QEMU_QEMU_USB_SERIAL_{}-if00-port0"
# The CDC-ACM gadget: pid.codes' test id, and the names udev builds its by-id link from.
ACM_VENDOR, ACM_PRODUCT = "0x1209", "0x0001"
ACM_MANUFACTURER, ACM_PRODUCT_NAME = "Updater CI", "ACM device"
ACM_BY_ID = "usb-Updater_CI_ACM_device_{}-if00"
GADGET = "/sys/kernel/config/usb_gadget/ci{}"
# Words a message must use when the adapter went away.
GONE_WORDS = ("disconnected", "went away", "gone", "removed", "unplugged")


class Failed(Exception):
    pass


def die_with_parent():
    """In a child before exec: a SIGKILL of this script takes QEMU and the
    simulators with it."""
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def wait_for(what, limit, condition, interval=0.05):
    """condition()'s first true value, or Failed after `limit` seconds."""
    end = time.monotonic() + limit
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > end:
            raise Failed(f"{what}: not within {limit:g} s")
        time.sleep(interval)


def read_text(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Qmp:
    """QEMU's control socket: one command at a time, events kept aside."""

    def __init__(self, path, limit):
        self.sock = wait_for("QEMU's control socket", limit, lambda: self._connect(path), 0.1)
        self.sock.settimeout(30)
        self.buffer = b""
        self.events = []
        self._message()  # the greeting
        self.command("qmp_capabilities")

    @staticmethod
    def _connect(path):
        s = socket.socket(socket.AF_UNIX)
        try:
            s.connect(path)
            return s
        except OSError:
            s.close()
            return None

    def _message(self):
        while b"\n" not in self.buffer:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise Failed("QEMU closed its control socket")
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return json.loads(line)

    def command(self, name, **arguments):
        self.sock.sendall(json.dumps({"execute": name, "arguments": arguments}).encode() + b"\n")
        while True:
            reply = self._message()
            if "event" in reply:
                self.events.append(reply)
            elif "error" in reply:
                raise Failed(f"QMP {name}: {reply['error'].get('desc')}")
            else:
                return reply.get("return")


def check_sim_blocks(ctx, status, summary, out):
    """Every data block arrived byte for byte, and CMD_FINISH."""
    if status != 0:
        raise Failed(f"updater-sim exit {status} (no CMD_FINISH):\n{summary}")
    for name in sorted(os.listdir(ctx.reference)):
        if not filecmp.cmp(os.path.join(ctx.reference, name), os.path.join(out, name), shallow=False):
            raise Failed(f"{name} differs from the file's block:\n{summary}")


class Sim:
    """An updater-sim on this host; its pseudo-terminal is `pty`."""

    def __init__(self, ctx, name, *options):
        self.out = os.path.join(ctx.sims, name)
        os.makedirs(self.out)
        self.stderr_path = self.out + ".err"
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([ctx.sim, "--file", LARGE, "--out", self.out, "--timeout", "300", *options],
                                         stdout=subprocess.PIPE, stderr=err, preexec_fn=die_with_parent)
        ctx.children.append(self.proc)
        ready, _, _ = select.select([self.proc.stdout], [], [], 20)
        self.pty = self.proc.stdout.readline().decode().strip() if ready else ""
        if not self.pty.startswith("/dev/"):
            raise Failed(f"updater-sim printed no pseudo-terminal: {read_text(self.stderr_path)}")

    def finish(self, limit=20):
        try:
            return self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            raise Failed(f"updater-sim still runs {limit} s after the transfer: {read_text(self.stderr_path)}")

    def check_blocks(self, ctx):
        status = self.finish()
        check_sim_blocks(ctx, status, read_text(self.stderr_path), self.out)


class Command:
    """A script running in the guest."""

    def __init__(self, guest, name, script):
        self.guest, self.name = guest, name
        self.base = os.path.join(guest.work, "out", name)
        path = os.path.join(guest.work, "cmd", name + ".sh")
        with open(path + ".tmp", "w") as f:
            f.write("set -u\n" + script)
        os.rename(path + ".tmp", path)

    def rc(self):
        text = read_text(self.base + ".rc")
        return int(text) if text.strip() else None

    def wait(self, limit):
        self.guest.check_alive()
        return wait_for(f"'{self.name}' in the guest", limit, lambda: self.guest.check_alive() and self.rc() is not None
                        and [self.rc()])[0]

    @property
    def out(self):
        return read_text(self.base + ".out")

    @property
    def err(self):
        return read_text(self.base + ".err")


class GuestSim:
    """An updater-sim in the guest: on a pseudo-terminal there, or with
    --serial on the gadget's end of the CDC-ACM line. `path` is its line."""

    def __init__(self, ctx, name, *options):
        g = ctx.guest
        self.guest = g
        self.out = os.path.join(g.work, "sims", name)
        os.makedirs(self.out)
        self.pid_file = os.path.join(g.work, "sims", name + ".pid")
        self.command = g.start("sim-" + name, f"echo $$ > {self.pid_file}\n"
                               f"exec {ctx.sim} --file {LARGE} --out {self.out} --timeout 300 "
                               f"{' '.join(shlex.quote(o) for o in options)}\n")
        g.sims.append(self)

        def path_line():
            if self.command.rc() is not None:
                raise Failed(f"updater-sim in the guest ended (exit {self.command.rc()}): {self.command.err}")
            out = self.command.out
            return out.splitlines()[0] if "\n" in out else None
        self.path = wait_for("updater-sim's line in the guest", 30, path_line)

    def finish(self, limit=20):
        return self.command.wait(limit)

    def check_blocks(self, ctx):
        status = self.finish()
        check_sim_blocks(ctx, status, self.command.err, self.out)

    def stop(self):
        if self.command.rc() is None:
            self.guest.run("stop-sim", f"kill $(cat {self.pid_file}) 2>/dev/null; true\n")
            self.command.wait(20)


class Guest:
    def __init__(self, args, drivers):
        self.work = args.work
        self.console = os.path.join(drivers, "console.log")
        self.qemu_log = os.path.join(drivers, "qemu.log")
        self.counter = 0
        self.plugged = {}
        self.gadgets = set()
        self.sims = []
        self.uart_chardev = "uart1"
        shutil.rmtree(self.work, ignore_errors=True)
        for d in ("cmd", "out", "sims"):
            os.makedirs(os.path.join(self.work, d))
        qmp_path = os.path.join(drivers, "qmp.sock")
        for path in (qmp_path, self.console):
            if os.path.exists(path):
                os.unlink(path)
        env = f"GUEST_WORK={self.work} GUEST_REPO={REPO}" + (f" GUEST_EXTRA={args.extra}" if args.extra else "")
        accel = ["-accel", "tcg"]
        command = [
            "qemu-system-x86_64", *accel, "-nodefaults", "-display", "none", "-no-reboot", "-m", "1024", "-smp", "1",
            "-kernel", args.kernel, "-initrd", args.initrd,
            # no_timer_check: under load the emulated CPU is too slow for the
            # kernel's IO-APIC timer check, which then panics.
            "-append", f"console=ttyS0 loglevel=4 panic=-1 no_timer_check {env}",
            "-serial", f"file:{self.console}",
            "-chardev", f"null,id={self.uart_chardev}", "-serial", f"chardev:{self.uart_chardev}",
            "-qmp", f"unix:{qmp_path},server=on,wait=off",
            "-fsdev", "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot",
            "-fsdev", f"local,id=work,path={self.work},security_model=none,multidevs=remap",
            "-device", "virtio-9p-pci,fsdev=work,mount_tag=work",
            "-device", "qemu-xhci,id=xhci",
        ]
        with open(self.qemu_log, "wb") as log:
            self.proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                         preexec_fn=die_with_parent)
        self.qmp = Qmp(qmp_path, 30)

    def check_alive(self):
        if self.proc.poll() is not None:
            raise Failed(f"QEMU ended (exit {self.proc.returncode}): {read_text(self.qemu_log)}")
        return True

    def boot(self):
        ready = os.path.join(self.work, "ready")
        wait_for("the guest's start", BOOT_LIMIT, lambda: self.check_alive() and os.path.exists(ready), 0.2)

    def start(self, label, script):
        self.counter += 1
        return Command(self, f"{self.counter:02d}-{label}", script)

    def run(self, label, script, limit=30):
        command = self.start(label, script)
        if command.wait(limit) != 0:
            raise Failed(f"'{command.name}' exit {command.rc()}:\n{command.out}{command.err}")
        return command.out

    def plug(self, serial, pty=None):
        """An FTDI adapter with this serial number, wired to `pty` (or to nothing)."""
        # Fresh ids: the last adapter of that number may not be gone yet.
        self.counter += 1
        chardev, device = f"c{serial}-{self.counter}", f"d{serial}-{self.counter}"
        backend = {"type": "serial", "data": {"device": pty}} if pty else {"type": "null", "data": {}}
        self.qmp.command("chardev-add", id=chardev, backend=backend)
        self.qmp.command("device_add", driver="usb-serial", id=device, bus="xhci.0", chardev=chardev, serial=serial,
                         **{"always-plugged": True})
        self.plugged[serial] = (chardev, device)

    def unplug(self, serial):
        chardev, device = self.plugged.pop(serial)
        self.qmp.command("device_del", id=device)

        def removed():
            try:
                self.qmp.command("chardev-remove", id=chardev)
                return True
            except Failed:
                return False  # still in use until the device is gone

        wait_for(f"the removal of adapter {serial}", 20, removed, 0.1)

    def wait_for_node(self, serial, by_id=BY_ID, limit=30):
        """The adapter's node, once udev made its by-id link."""
        link = "/dev/serial/by-id/" + by_id.format(serial)
        return self.run(f"node-{serial}", f"while [ ! -e {link} ]; do sleep 0.1; done; udevadm settle -t 20; "
                        f"readlink -f {link}\n", limit).strip()

    def make_gadget(self, serial, vendor=ACM_VENDOR, product=ACM_PRODUCT):
        """A CDC-ACM device of the kernel's gadget framework, not yet connected:
        its end /dev/ttyGS0 is there, for a simulator to open first, as a
        device's firmware runs before its USB connects."""
        g = GADGET.format(serial)
        self.gadgets.add(serial)
        self.run(f"gadget-{serial}", f"""set -e
mkdir {g}
echo {vendor} > {g}/idVendor
echo {product} > {g}/idProduct
mkdir {g}/strings/0x409
echo {serial} > {g}/strings/0x409/serialnumber
echo '{ACM_MANUFACTURER}' > {g}/strings/0x409/manufacturer
echo '{ACM_PRODUCT_NAME}' > {g}/strings/0x409/product
mkdir {g}/configs/c.1 {g}/functions/acm.usb0
ln -s {g}/functions/acm.usb0 {g}/configs/c.1/
while [ ! -e /dev/ttyGS0 ]; do sleep 0.05; done
""")

    def connect_gadget(self, serial, wait=True):
        """Binds the gadget to dummy_hcd's controller: the host side sees a
        USB device plugged in. With `wait`, its ttyACM node once udev made the
        by-id link."""
        self.run(f"connect-{serial}", f"echo dummy_udc.0 > {GADGET.format(serial)}/UDC\n")
        return self.wait_for_node(serial, ACM_BY_ID) if wait else None

    def remove_gadget(self, serial):
        """Unbinds the gadget (the host's ttyACM is hung up, as when a device
        is unplugged; so is ttyGS0, which ends its simulator) and takes it
        apart. Removing acm.usb0 waits until nothing holds ttyGS0."""
        g = GADGET.format(serial)
        self.gadgets.discard(serial)
        self.run(f"remove-{serial}", f"""[ -d {g} ] || exit 0
[ -z "$(cat {g}/UDC)" ] || echo "" > {g}/UDC
rm -f {g}/configs/c.1/acm.usb0
rmdir {g}/configs/c.1 {g}/strings/0x409 {g}/functions/acm.usb0 {g}
""")

    def point_uart(self, pty):
        self.qmp.command("chardev-change", id=self.uart_chardev, backend={"type": "serial", "data": {"device": pty}})

    def console_tail(self, lines=60):
        return "\n".join(read_text(self.console).splitlines()[-lines:])

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.qmp.command("quit")
            except (Failed, OSError):
                pass
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Context:
    def __init__(self, args):
        self.args = args
        self.cli = os.path.join(args.build, "cli", "updater-cli")
        self.sim = os.path.join(args.build, "sim", "updater-sim")
        self.drivers = os.path.dirname(args.work)
        self.sims = os.path.join(self.drivers, "sims")
        self.reference = os.path.join(self.drivers, "reference")
        self.children = []
        self.guest = None
        self.timings = {}
        self.acm_timing = None
        for d in (self.sims, self.reference):
            shutil.rmtree(d, ignore_errors=True)
        os.makedirs(self.sims)
        subprocess.run([self.cli, "check", LARGE, "--dump-records", self.reference], check=True,
                       stdout=subprocess.DEVNULL, timeout=30)

    def flash_script(self, port, name, extra=""):
        """updater-cli flash in the guest; JSON on stdout, progress on stderr."""
        log = os.path.join(self.args.work, name + ".log")
        return (f"exec {shlex.quote(self.cli)} flash {shlex.quote(LARGE)} --port {shlex.quote(port)} --json "
                f"--log {log} {extra}\n")

    def cleanup(self):
        for p in self.children:
            if p.poll() is None:
                p.terminate()
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()


def flash_report(command):
    try:
        return json.loads(command.out)
    except json.JSONDecodeError:
        raise Failed(f"'{command.name}' printed no JSON report:\n{command.out}{command.err}")


def log_lines(ctx, name):
    text = read_text(os.path.join(ctx.args.work, name + ".log"))
    return [json.loads(line) for line in text.splitlines() if line.strip()]


# --- the cases -------------------------------------------------------------

def flash_through(ctx, label, serial, port, paced):
    """examples/large.upd through the FTDI adapter or the UART, named by `port`.
    Paced at 57600 baud, the same transfer runs pty to pty on this host at the
    same time, so that both see the same load."""
    g = ctx.guest
    sim = Sim(ctx, label, *(["--baud", str(BAUD)] if paced else []))
    if serial:
        g.plug(serial, sim.pty)
        node = g.wait_for_node(serial)
    else:
        g.point_uart(sim.pty)
        node = port
    command = g.start(label, ctx.flash_script(port, label))
    if paced:
        host_sim = Sim(ctx, label + "-pty", "--baud", str(BAUD))
        host = subprocess.Popen([ctx.cli, "flash", LARGE, "--port", host_sim.pty, "--json", "--quiet"],
                                stdout=subprocess.PIPE, text=True, preexec_fn=die_with_parent)
        ctx.children.append(host)
    status = command.wait(120)
    report = flash_report(command)
    if status != 0:
        raise Failed(f"exit {status}: {report.get('message')}\n{command.err}")
    sim.check_blocks(ctx)
    if serial:
        g.unplug(serial)
        if report.get("usb_serial") != serial:
            raise Failed(f"the report's usb_serial is {report.get('usb_serial')!r}, not {serial}")
    detail = f"{node}, {report['elapsed_seconds']:.1f} s, 4 blocks equal"
    if paced:
        out, _ = host.communicate(timeout=60)
        if host.returncode != 0:
            raise Failed(f"pty to pty on the host: exit {host.returncode}: {out}")
        host_sim.check_blocks(ctx)
        pty_seconds = json.loads(out)["elapsed_seconds"]
        ctx.timings[label] = (report["elapsed_seconds"], pty_seconds)
        detail += f"; pty to pty at the same time {pty_seconds:.1f} s"
    return detail


def case_ftdi_usb(ctx):
    return flash_through(ctx, "ftdi_sio", "CI0001", "usb:CI0001", paced=True)


def case_ftdi_by_id(ctx):
    return flash_through(ctx, "ftdi-by-id", "CI0001", BY_ID.format("CI0001"), paced=False)


def case_ftdi_com(ctx):
    return flash_through(ctx, "ftdi-com", "CI0001", "COM1", paced=False)


def case_uart(ctx):
    return flash_through(ctx, "8250", None, "/dev/ttyS1", paced=True)


def case_ports(ctx):
    """Two adapters plugged in reverse order get COM names by serial number;
    the console's UART is skipped with its reason."""
    g = ctx.guest
    g.plug("CI0B02")
    g.wait_for_node("CI0B02")
    g.plug("CI0A01")
    first = g.wait_for_node("CI0A01")
    listing = g.run("ports-json", f"exec {ctx.cli} ports --json\n")
    text = g.run("ports", f"exec {ctx.cli} ports\n")
    g.unplug("CI0B02")
    g.unplug("CI0A01")
    ports = json.loads(listing)
    names = {p["name"]: p for p in ports["ports"]}
    got = [(n, names[n].get("serial") or names[n].get("device")) for n in ("COM1", "COM2", "COM3")]
    if got != [("COM1", "CI0A01"), ("COM2", "CI0B02"), ("COM3", "/dev/ttyS1")]:
        raise Failed(f"COM order {got}, expected CI0A01, CI0B02, /dev/ttyS1:\n{text}")
    if names["COM1"].get("device") != first or names["COM1"].get("driver") != "ftdi_sio":
        raise Failed(f"COM1 is {names['COM1']}, expected {first} with driver ftdi_sio")
    skipped = [s for s in ports["skipped"] if s["path"] == "/dev/ttyS0"]
    if not skipped or "console" not in skipped[0].get("reason", ""):
        raise Failed(f"/dev/ttyS0 is not skipped as the console: {ports['skipped']}")
    if "Skipped /dev/ttyS0: the system console" not in text or "by-id " + BY_ID.format("CI0A01") not in text:
        raise Failed(f"ports does not show the console or the by-id name:\n{text}")
    return "COM1 CI0A01, COM2 CI0B02, COM3 ttyS1; ttyS0 skipped (console)"


def wait_for_progress(command, percent, limit):
    """Until the flash's progress lines reach `percent` of the first target."""
    def reached():
        if command.rc() is not None:
            raise Failed(f"the flash ended first (exit {command.rc()}):\n{command.err}")
        for line in command.err.splitlines():
            if line.startswith("Appl ") and line.split(": ")[-1].split("%")[0].isdigit() and \
                    int(line.split(": ")[-1].split("%")[0]) >= percent:
                return True
        return False
    wait_for(f"{percent} % of the first target in '{command.name}'", limit, reached, 0.1)


def check_kept_serial(ctx, label, serial, report):
    line = log_lines(ctx, label)
    if len(line) != 1:
        raise Failed(f"{len(line)} log lines, expected 1")
    for where, record in (("JSON report", report), ("log line", line[0])):
        if record.get("usb_serial") != serial:
            raise Failed(f"the {where} has usb_serial {record.get('usb_serial')!r}, not {serial} "
                         f"(device {record.get('device')!r})")


def case_pulled_mid_flash(ctx):
    g = ctx.guest
    serial, label = "CI0003", "pulled-mid-flash"
    sim = Sim(ctx, label, "--baud", str(BAUD))
    g.plug(serial, sim.pty)
    g.wait_for_node(serial)
    command = g.start(label, ctx.flash_script(f"usb:{serial}", label))
    wait_for_progress(command, 20, 60)
    pulled = time.monotonic()
    g.unplug(serial)
    status = command.wait(30)
    took = time.monotonic() - pulled
    report = flash_report(command)
    if status != 2 or took > 8:
        raise Failed(f"exit {status} {took:.1f} s after the pull, expected 2 within 8 s: {report.get('message')}")
    check_kept_serial(ctx, label, serial, report)
    sim.proc.terminate()
    return f"exit 2 after {took:.1f} s: {report['message']!r}"


def case_pulled_probing(ctx):
    g = ctx.guest
    serial, label = "CI0004", "pulled-probing"
    g.plug(serial)  # nothing behind it: the device never answers
    g.wait_for_node(serial)
    command = g.start(label, ctx.flash_script(f"usb:{serial}", label, "--wait 60"))
    wait_for(f"probing in '{label}'", 30, lambda: "status: Connect device" in command.err, 0.1)
    time.sleep(1)
    pulled = time.monotonic()
    g.unplug(serial)
    status = command.wait(70)
    took = time.monotonic() - pulled
    report = flash_report(command)
    message = report.get("message", "")
    if took > 8 or not any(w in message.lower() for w in GONE_WORDS):
        raise Failed(f"exit {status} {took:.1f} s after the pull (--wait 60), message {message!r}")
    check_kept_serial(ctx, label, serial, report)
    return f"exit {status} after {took:.1f} s: {message!r}"


def case_station(ctx):
    """Three plug, flash, unplug cycles, then Ctrl-C. The first adapter's node
    is held open when it is pulled, so the next one gets a new node name."""
    g = ctx.guest
    serial, label = "CI0005", "station"
    work = ctx.args.work
    station = g.start(label, f"echo $$ > {work}/station.pid\n"
                             f"exec {ctx.cli} station {LARGE} --port usb:{serial} --log {work}/{label}.log\n")
    for cycle in range(1, 4):
        sim = Sim(ctx, f"{label}-{cycle}")
        g.plug(serial, sim.pty)

        def line_came():
            if station.rc() is not None:
                raise Failed(f"the station ended (exit {station.rc()}):\n{station.out}{station.err}")
            return len(log_lines(ctx, label)) >= cycle
        wait_for(f"log line {cycle} of the station", 60, line_came, 0.2)
        sim.check_blocks(ctx)
        if cycle == 1:
            node = log_lines(ctx, label)[0]["device"]
            with open(os.path.join(work, "hold.py"), "w") as f:
                f.write("import os, sys, time\n"
                        "os.open(sys.argv[1], os.O_RDWR | os.O_NONBLOCK | os.O_NOCTTY)\n"
                        "open('held', 'w').close()\n"
                        "time.sleep(600)\n")
            g.start("hold", f"exec python3 hold.py {node}\n")
            wait_for(f"{node} held", 20, lambda: os.path.exists(os.path.join(work, "held")), 0.1)
        g.unplug(serial)
    g.run("ctrl-c", f"kill -INT $(cat {work}/station.pid)\n")
    status = station.wait(30)
    lines = log_lines(ctx, label)
    nodes = [line.get("device") for line in lines]
    if status != 0 or len(lines) != 3:
        raise Failed(f"exit {status} with {len(lines)} log lines, expected 0 with 3:\n{station.out}{station.err}")
    for line in lines:
        if line.get("usb_serial") != serial or line.get("outcome") != "updated":
            raise Failed(f"log line {line}")
    if nodes[1] == nodes[0]:
        raise Failed(f"the adapter plugged while {nodes[0]} was held got the same node")
    return f"3 updated, each with usb_serial {serial}; nodes {', '.join(nodes)}"


def case_latency(ctx):
    """latency_timer reads 1 while updater-cli holds the port, its old value after."""
    g = ctx.guest
    serial, label = "CI0006", "latency"
    sim = Sim(ctx, label, "--on-after", "3000")
    g.plug(serial, sim.pty)
    node = g.wait_for_node(serial)
    timer = f"/sys/bus/usb-serial/devices/{os.path.basename(node)}/latency_timer"
    out = g.run(label, f"""before=$(cat {timer})
{ctx.cli} flash {LARGE} --port usb:{serial} --wait 60 >{label}.out 2>{label}.err &
pid=$!
while ! grep -q 'status:' {label}.err; do sleep 0.05; done
during=$(cat {timer})
wait $pid; status=$?
echo "$before $during $(cat {timer}) $status"
""", 60).split()
    g.unplug(serial)
    sim.check_blocks(ctx)
    before, during, after, status = out
    if status != "0" or during != "1" or after != before:
        raise Failed(f"latency_timer {before} before, {during} while held, {after} after (flash exit {status}); "
                     "expected 1 while held and the old value after")
    return f"{before} before, {during} while held, {after} after"


# --- CDC-ACM: a gadget on dummy_hcd in the guest -----------------------------

def guest_flash(ctx, label, sim, port):
    """examples/large.upd flashed in the guest into `sim`, byte for byte; the report."""
    command = ctx.guest.start(label, ctx.flash_script(port, label))
    status = command.wait(120)
    report = flash_report(command)
    if status != 0:
        raise Failed(f"'{label}': exit {status}: {report.get('message')}\n{command.err}")
    sim.check_blocks(ctx)
    return report


def acm_flash(ctx, label, serial, port, runs=1):
    """examples/large.upd through the gadget's ttyACM, named by `port`, with
    updater-sim on ttyGS0 (unpaced: what the driver and our waits cost), as
    many times as `runs`; the node and the elapsed seconds of each."""
    g = ctx.guest
    g.make_gadget(serial)
    node, seconds = None, []
    for run in range(1, runs + 1):
        sim = GuestSim(ctx, f"{label}-{run}", "--serial", "/dev/ttyGS0")
        node = node or g.connect_gadget(serial)
        report = guest_flash(ctx, f"{label}-{run}", sim, port)
        if report.get("usb_serial") != serial:
            raise Failed(f"the report's usb_serial is {report.get('usb_serial')!r}, not {serial}")
        seconds.append(report["elapsed_seconds"])
    g.remove_gadget(serial)
    return node, seconds


def case_acm_usb(ctx):
    """Three times, and as often over a pseudo-terminal in the guest just
    before: what the emulated CPU costs by itself. The fastest of each, the
    least held up by other work, is the bench figure printed at the end."""
    pty_seconds = []
    for run in range(1, 4):
        sim = GuestSim(ctx, f"acm-pty-{run}")
        pty_seconds.append(guest_flash(ctx, f"acm-pty-{run}", sim, sim.path)["elapsed_seconds"])
    node, seconds = acm_flash(ctx, "cdc_acm", "ACM0001", "usb:ACM0001", runs=3)
    ctx.acm_timing = (seconds, pty_seconds)
    return (f"{node}, {', '.join(f'{s:.2f}' for s in seconds)} s, 4 blocks equal each time; over a pty in the guest "
            f"{', '.join(f'{s:.2f}' for s in pty_seconds)} s")


def case_acm_by_id(ctx):
    node, seconds = acm_flash(ctx, "acm-by-id", "ACM0001", ACM_BY_ID.format("ACM0001"))
    return f"{node}, {seconds[0]:.2f} s, 4 blocks equal"


def case_acm_removed(ctx):
    """Paced at 57600 baud, so that the removal comes while records go out."""
    g = ctx.guest
    serial, label = "ACM0002", "acm-removed"
    g.make_gadget(serial)
    sim = GuestSim(ctx, label, "--serial", "/dev/ttyGS0", "--baud", str(BAUD))
    g.connect_gadget(serial)
    command = g.start(label, ctx.flash_script(f"usb:{serial}", label))
    wait_for_progress(command, 20, 60)
    removed = time.monotonic()
    g.remove_gadget(serial)
    status = command.wait(30)
    took = time.monotonic() - removed
    report = flash_report(command)
    if status != 2 or took > 8:
        raise Failed(f"exit {status} {took:.1f} s after the removal, expected 2 within 8 s: {report.get('message')}")
    check_kept_serial(ctx, label, serial, report)
    if sim.finish() != 1 or "hung up" not in sim.command.err:
        raise Failed(f"updater-sim on ttyGS0 did not end as hung up:\n{sim.command.err}")
    return f"exit 2 after {took:.1f} s: {report['message']!r}; updater-sim on ttyGS0 hung up"


def case_acm_station(ctx):
    """Three devices one after another: each gadget made (its simulator on
    ttyGS0 first), flashed, removed; then Ctrl-C."""
    g = ctx.guest
    serial, label = "ACM0003", "acm-station"
    work = ctx.args.work
    station = g.start(label, f"echo $$ > {work}/{label}.pid\n"
                             f"exec {ctx.cli} station {LARGE} --port usb:{serial} --log {work}/{label}.log\n")
    for cycle in range(1, 4):
        g.make_gadget(serial)
        sim = GuestSim(ctx, f"{label}-{cycle}", "--serial", "/dev/ttyGS0")
        g.connect_gadget(serial, wait=False)

        def line_came():
            if station.rc() is not None:
                raise Failed(f"the station ended (exit {station.rc()}):\n{station.out}{station.err}")
            return len(log_lines(ctx, label)) >= cycle
        wait_for(f"log line {cycle} of the station", 60, line_came, 0.2)
        sim.check_blocks(ctx)
        g.remove_gadget(serial)
    g.run("ctrl-c", f"kill -INT $(cat {work}/{label}.pid)\n")
    status = station.wait(30)
    lines = log_lines(ctx, label)
    if status != 0 or len(lines) != 3:
        raise Failed(f"exit {status} with {len(lines)} log lines, expected 0 with 3:\n{station.out}{station.err}")
    for line in lines:
        if line.get("usb_serial") != serial or line.get("outcome") != "updated":
            raise Failed(f"log line {line}")
    return f"3 updated, each with usb_serial {serial}; nodes {', '.join(line.get('device') for line in lines)}"


# --- ModemManager in the guest ----------------------------------------------
# Debian's ModemManager on a system D-Bus started by hand. It probes a CDC-ACM
# device of a vendor one of its plugins lists (u-blox 1546:1102): opens the
# port 1.5-2.3 s after it appears, takes no lock, sends AT\r for about 18 s.

MM_VENDOR, MM_PRODUCT = "0x1546", "0x1102"
AT_PROBE = b"AT\r"
# The device's firmware answers a moment after its port appeared, while
# ModemManager is probing it (the simulator starts just before the connect).
MM_SWITCH_ON = ("--on-after", "4000")


def start_modemmanager(ctx):
    """D-Bus and ModemManager, once; its pid."""
    g = ctx.guest
    if getattr(ctx, "mm_pid", None):
        return ctx.mm_pid
    g.run("dbus", "set -e\nmkdir -p /run/dbus\n[ -s /etc/machine-id ] || dbus-uuidgen >/etc/machine-id\n"
                  "dbus-daemon --system --fork\n")
    ctx.mm = g.start("modemmanager", "exec ModemManager --debug\n")
    ctx.mm_pid = g.run("mm-up", "pid=\n"
                                "while [ -z \"$pid\" ]; do sleep 0.1; for p in /proc/[0-9]*; do\n"
                                "  [ \"$(cat $p/comm 2>/dev/null)\" = ModemManager ] && pid=${p#/proc/}; done; done\n"
                                "while ! dbus-send --system --print-reply --dest=org.freedesktop.ModemManager1 "
                                "/org/freedesktop/ModemManager1 org.freedesktop.DBus.Peer.Ping >/dev/null 2>&1; "
                                "do sleep 0.2; done\necho $pid\n", 60).strip()
    return ctx.mm_pid


def mm_sim_bytes(sim):
    with open(os.path.join(sim.out, "received.bin"), "rb") as f:
        return f.read()


def case_mm_station(ctx):
    """Two devices ModemManager probes, one after another: each flashed once,
    one record each, whatever ModemManager took meanwhile."""
    g = ctx.guest
    pid = start_modemmanager(ctx)
    serial, label = "MM0001", "mm-station"
    work = ctx.args.work
    station = g.start(label, f"echo $$ > {work}/{label}.pid\n"
                             f"exec {ctx.cli} station {LARGE} --port usb:{serial} --log {work}/{label}.log\n")
    at_seen = []
    for cycle in range(1, 3):
        g.make_gadget(serial, MM_VENDOR, MM_PRODUCT)
        sim = GuestSim(ctx, f"{label}-{cycle}", "--serial", "/dev/ttyGS0", *MM_SWITCH_ON)
        g.connect_gadget(serial, wait=False)

        def line_came():
            if station.rc() is not None:
                raise Failed(f"the station ended (exit {station.rc()}):\n{station.out}{station.err}")
            return len(log_lines(ctx, label)) >= cycle
        wait_for(f"log line {cycle} of the station", 90, line_came, 0.2)
        sim.check_blocks(ctx)
        if " 1 start(s)," not in sim.command.err:
            raise Failed(f"device {cycle} was not started exactly once:\n{sim.command.err}")
        at_seen.append(mm_sim_bytes(sim).count(AT_PROBE))
        # A device taken for gone while still there would be flashed again now.
        time.sleep(2)
        g.remove_gadget(serial)
    g.run("ctrl-c", f"kill -INT $(cat {work}/{label}.pid)\n")
    status = station.wait(30)
    lines = log_lines(ctx, label)
    if status != 0 or len(lines) != 2:
        raise Failed(f"exit {status} with {len(lines)} log lines, expected 0 with 2:\n{station.out}{station.err}")
    for line in lines:
        if line.get("usb_serial") != serial or line.get("outcome") != "updated":
            raise Failed(f"log line {line}")
    held = f"held by ModemManager (pid {pid}), waiting"
    if held not in station.out + station.err:
        raise Failed(f"the station never said '{held}':\n{station.out}{station.err}")
    if not all(at_seen):
        raise Failed(f"ModemManager's AT probes reached the devices {at_seen} times: it did not probe them")
    return f"2 updated, one record each; the station said '{held}'; AT probes that reached the devices: {at_seen}"


def case_mm_flash_at_once(ctx):
    """flash started as the device appears: it waits for ModemManager to let go."""
    g = ctx.guest
    pid = start_modemmanager(ctx)
    serial, label = "MM0002", "mm-flash"
    g.make_gadget(serial, MM_VENDOR, MM_PRODUCT)
    sim = GuestSim(ctx, label, "--serial", "/dev/ttyGS0", *MM_SWITCH_ON)
    log = os.path.join(ctx.args.work, label + ".log")
    started = time.monotonic()
    command = g.start(label, f"echo dummy_udc.0 > {GADGET.format(serial)}/UDC\n"
                             f"exec {ctx.cli} flash {LARGE} --port usb:{serial} --wait 60 --log {log}\n")
    status = command.wait(90)
    took = time.monotonic() - started
    held = f"status: held by ModemManager (pid {pid}), waiting"
    if status != 0:
        raise Failed(f"exit {status}:\n{command.out}{command.err}")
    sim.check_blocks(ctx)
    if held not in command.err:
        raise Failed(f"flash never said '{held}':\n{command.err}")
    records = log_lines(ctx, label)
    g.remove_gadget(serial)
    if len(records) != 1 or records[0].get("outcome") != "updated":
        raise Failed(f"log lines {records}")
    return f"updated {took:.1f} s after the device appeared, having said '{held[8:]}'"


def case_mm_doctor_fix(ctx):
    """doctor names ModemManager; after doctor --fix and a replug, nothing of
    ModemManager's reaches the device's line."""
    g = ctx.guest
    pid = start_modemmanager(ctx)
    serial, label = "MM0003", "mm-doctor"
    g.make_gadget(serial, MM_VENDOR, MM_PRODUCT)
    g.connect_gadget(serial)
    found = json.loads(g.run("doctor", f"{ctx.cli} doctor --port usb:{serial} --json; true\n"))
    codes = [f["code"] for f in found["ports"][0]["findings"]]
    if "modemmanager" not in codes or f"pid {pid}" not in json.dumps(found):
        raise Failed(f"doctor did not name ModemManager (pid {pid}): {found}")
    fixed = g.run("doctor-fix", f"exec {ctx.cli} doctor --fix --port usb:{serial}\n")
    rule = f"/etc/udev/rules.d/70-updater-1546-1102-{serial}.rules"
    if f"wrote {rule}:" not in fixed or 'ENV{ID_MM_DEVICE_IGNORE}="1"' not in fixed or f"sudo rm {rule}" not in fixed:
        raise Failed(f"doctor --fix said:\n{fixed}")
    g.remove_gadget(serial)
    # Plugged again: ModemManager leaves it alone, and the flash does not wait for it.
    g.make_gadget(serial, MM_VENDOR, MM_PRODUCT)
    sim = GuestSim(ctx, label, "--serial", "/dev/ttyGS0")
    g.connect_gadget(serial)
    time.sleep(5)  # past the time ModemManager opens a port it probes
    command = g.start(label, ctx.flash_script(f"usb:{serial}", label))
    status = command.wait(90)
    report = flash_report(command)
    if status != 0:
        raise Failed(f"exit {status}: {report.get('message')}\n{command.err}")
    sim.check_blocks(ctx)
    g.remove_gadget(serial)
    g.run("undo-fix", f"rm {rule} && udevadm control --reload\n")
    at = mm_sim_bytes(sim).count(AT_PROBE)
    if at:
        raise Failed(f"{at} AT probes reached the device after doctor --fix")
    return f"doctor: modemmanager (pid {pid}); --fix wrote {rule}; no AT byte on the line after, flashed"


MM_CASES = [
    ("ModemManager: the station flashes each appearing device once, one record each", 150, case_mm_station),
    ("ModemManager: flash started as the device appears succeeds", 100, case_mm_flash_at_once),
    ("ModemManager: doctor names it; after doctor --fix the line holds no AT bytes", 100, case_mm_doctor_fix),
]


CASES = [
    # name, time limit (s), function
    ("large.upd through ftdi_sio as usb:SERIAL", 90, case_ftdi_usb),
    ("large.upd through ftdi_sio by its by-id name", 60, case_ftdi_by_id),
    ("large.upd through ftdi_sio as COM1", 60, case_ftdi_com),
    ("large.upd through the 8250 UART as /dev/ttyS1", 90, case_uart),
    ("ports and ports --json: COM order, console skipped", 60, case_ports),
    ("adapter pulled in the middle of a flash", 90, case_pulled_mid_flash),
    ("adapter pulled while probing", 90, case_pulled_probing),
    ("station: three plug, flash, unplug cycles, Ctrl-C", 120, case_station),
    ("latency_timer while updater-cli holds the port", 90, case_latency),
    ("large.upd through cdc_acm as usb:SERIAL, beside a pty in the guest", 150, case_acm_usb),
    ("large.upd through cdc_acm by its by-id name", 90, case_acm_by_id),
    ("CDC-ACM gadget removed in the middle of a flash", 90, case_acm_removed),
    ("station: a CDC-ACM gadget made and removed three times, Ctrl-C", 150, case_acm_station),
]

# The page's WebUSB drivers have their cases in a file of their own, which uses this one's helpers.
sys.modules.setdefault("drivers_test", sys.modules[__name__])
import webusb_cases  # noqa: E402
CASES += webusb_cases.CASES


def run_case(ctx, limit, function):
    """The case under a hard limit (SIGALRM), so that no wait inside can hang it."""
    def expired(signum, frame):
        raise Failed(f"the case took more than {limit} s")
    signal.signal(signal.SIGALRM, expired)
    signal.alarm(limit)
    try:
        return function(ctx)
    finally:
        signal.alarm(0)


def main():
    # The stage's time limit ends this with SIGTERM: QEMU and the simulators go too.
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit("test-drivers: time limit, stopped"))
    parser = argparse.ArgumentParser()
    for option in ("--build", "--kernel", "--initrd", "--work"):
        parser.add_argument(option, required=True)
    parser.add_argument("--extra")
    parser.add_argument("--page", required=True, help="the page's build (updater.js, updater.wasm) for the WebUSB cases")
    parser.add_argument("--only", help="run the cases whose name contains this text")
    args = parser.parse_args()
    started = time.monotonic()
    ctx = Context(args)
    results = []
    try:
        ctx.guest = Guest(args, ctx.drivers)
        try:
            run_case(ctx, BOOT_LIMIT + 10, lambda c: c.guest.boot())
        except Failed as e:
            print(f"FAIL the guest did not start: {e}\n--- guest console ---\n{ctx.guest.console_tail(80)}")
            return 1
        boot = time.monotonic() - started
        print(f"guest up in {boot:.0f} s", flush=True)
        for name, limit, function in CASES + MM_CASES:
            if args.only and args.only not in name:
                continue
            t0 = time.monotonic()
            try:
                detail = run_case(ctx, limit, function)
                results.append((True, name, time.monotonic() - t0, detail))
                print(f"PASS {name} ({time.monotonic() - t0:.0f} s): {detail}", flush=True)
            except Exception as e:  # a fault of the script shows as the case's failure, and the rest still run
                if not isinstance(e, Failed):
                    e = Failed(traceback.format_exc())
                results.append((False, name, time.monotonic() - t0, str(e)))
                print(f"FAIL {name} ({time.monotonic() - t0:.0f} s): {e}", flush=True)
                print(f"--- guest console, last lines ---\n{ctx.guest.console_tail()}\n---", flush=True)
                for serial in list(ctx.guest.plugged):
                    try:
                        ctx.guest.unplug(serial)
                    except Failed:
                        pass
                # A gadget's end held by a simulator could not be taken apart.
                for sim in ctx.guest.sims:
                    try:
                        sim.stop()
                    except Failed:
                        pass
                for serial in list(ctx.guest.gadgets):
                    try:
                        ctx.guest.remove_gadget(serial)
                    except Failed:
                        pass
    finally:
        if ctx.guest:
            ctx.guest.stop()
        ctx.cleanup()

    for driver, (guest_seconds, pty_seconds) in ctx.timings.items():
        print(f"{driver}: large.upd at {BAUD} baud in {guest_seconds:.2f} s, pty to pty at the same time "
              f"{pty_seconds:.2f} s: {100 * pty_seconds / guest_seconds:.0f} % of the pty's rate")
    if ctx.acm_timing:
        acm_seconds, pty_seconds = min(ctx.acm_timing[0]), min(ctx.acm_timing[1])
        print(f"cdc_acm: large.upd unpaced in {acm_seconds:.2f} s, over a pty in the guest {pty_seconds:.2f} s "
              f"(fastest of 3 each): {acm_seconds / pty_seconds:.1f} times the pty's time (goal: at most 3)")
    for line in webusb_cases.summary():
        print(line)
    mm = [r[2] for r in results if r[1].startswith("ModemManager:")]
    if mm:
        print(f"ModemManager cases: {sum(mm):.0f} s ({', '.join(f'{t:.0f}' for t in mm)})")
    failed = [r for r in results if not r[0]]
    print(f"driver stage: {len(results) - len(failed)} of {len(results)} cases passed in "
          f"{time.monotonic() - started:.0f} s (guest start {boot:.0f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

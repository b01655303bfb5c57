"""The page's WebUSB drivers (web/page/usb-serial.js) in the driver stage's guest.

Chromium under the guest's emulated CPU would not fit the stage's time, so
the page's own core (updater.wasm of the page build) runs under Node in the
guest with the page's serial link and drivers, reached through the `usb`
package's WebUSB over the kernel's usbfs (web/test/support/webusb-flash.mjs).
The adapter's kernel driver (ftdi_sio, cdc_acm) is unbound first, as WebUSB
cannot claim an interface a driver holds. Each rate is measured beside
updater-cli on the same kind of device in the same guest, both paced at
57600 baud by the simulator.
"""
import json
import time

import drivers_test as dt

HARNESS = "web/test/support/webusb-flash.mjs"
# (driver, the page's seconds, updater-cli's seconds) of each rate case's run
RATES = []


def unbind(ctx, serial):
    """Frees the USB device with this serial number from its kernel drivers."""
    ctx.guest.run(f"unbind-{serial}", f"""dev=
for d in /sys/bus/usb/devices/*; do [ "$(cat $d/serial 2>/dev/null)" = {serial} ] && dev=$(basename $d); done
[ -n "$dev" ] || {{ echo "no USB device {serial}" >&2; exit 1; }}
for i in /sys/bus/usb/devices/$dev:*; do
  [ -e $i/driver ] && basename $i > $i/driver/unbind
done
true
""")


def start_page(ctx, label, serial):
    return ctx.guest.start(label, f"cd {dt.REPO}/web && exec node {dt.REPO}/{HARNESS} {ctx.args.page} {dt.LARGE} "
                                  f"{serial}\n")


def page_result(command, limit):
    status = command.wait(limit)
    try:
        result = json.loads(command.out)
    except json.JSONDecodeError:
        raise dt.Failed(f"'{command.name}' (exit {status}) printed no result:\n{command.out}{command.err}")
    if status != 0 or "error" in result:
        raise dt.Failed(f"'{command.name}' exit {status}: {result}\n{command.err}")
    return result


def page_flash(ctx, label, serial, sim):
    """large.upd through the page's driver into `sim`, byte for byte; the result."""
    unbind(ctx, serial)
    result = page_result(start_page(ctx, label, serial), 120)
    if result["messages"] != ["4 of 4 Targets updated successfully."]:
        raise dt.Failed(f"the page showed {result['messages']}")
    outcomes = [record.get("outcome") for record in result["records"]]
    if outcomes != ["updated"]:
        raise dt.Failed(f"the page kept the records {outcomes}, not one 'updated'")
    sim.check_blocks(ctx)
    return result


def cli_flash(ctx, label, serial, sim):
    command = ctx.guest.start(label, ctx.flash_script(f"usb:{serial}", label))
    status = command.wait(120)
    report = dt.flash_report(command)
    if status != 0:
        raise dt.Failed(f"'{label}': exit {status}: {report.get('message')}\n{command.err}")
    sim.check_blocks(ctx)
    return report["elapsed_seconds"]


def rate(driver, result, cli_seconds):
    RATES.append((driver, result["elapsed_seconds"], cli_seconds))
    return (f"4 blocks equal; page {result['elapsed_seconds']:.2f} s (its process's CPU {result['cpu_seconds']:.1f} s), "
            f"updater-cli {cli_seconds:.2f} s")


def case_ftdi(ctx):
    """The same adapter (serial number, QEMU's FT232) plugged twice: once for
    updater-cli through ftdi_sio, once for the page through WebUSB."""
    g = ctx.guest
    serial = "WU0001"
    sim = dt.Sim(ctx, "webusb-ftdi-cli", "--baud", str(dt.BAUD))
    g.plug(serial, sim.pty)
    g.wait_for_node(serial)
    cli_seconds = cli_flash(ctx, "webusb-ftdi-cli", serial, sim)
    g.unplug(serial)
    sim = dt.Sim(ctx, "webusb-ftdi", "--baud", str(dt.BAUD))
    g.plug(serial, sim.pty)
    g.wait_for_node(serial)
    result = page_flash(ctx, "webusb-ftdi", serial, sim)
    g.unplug(serial)
    return rate("FTDI", result, cli_seconds)


def case_acm(ctx):
    """One gadget: updater-cli through cdc_acm, then the page through WebUSB."""
    g = ctx.guest
    serial = "WUACM01"
    g.make_gadget(serial)
    sim = dt.GuestSim(ctx, "webusb-acm-cli", "--serial", "/dev/ttyGS0", "--baud", str(dt.BAUD))
    g.connect_gadget(serial)
    cli_seconds = cli_flash(ctx, "webusb-acm-cli", serial, sim)
    sim = dt.GuestSim(ctx, "webusb-acm", "--serial", "/dev/ttyGS0", "--baud", str(dt.BAUD))
    result = page_flash(ctx, "webusb-acm", serial, sim)
    g.remove_gadget(serial)
    return rate("CDC-ACM", result, cli_seconds)


def pulled(ctx, label, serial, pull):
    """The page flashing at 57600 baud loses its device at 20 %: it must say
    the port has gone within 8 s and end."""
    command = start_page(ctx, label, serial)

    def reached():
        if command.rc() is not None:
            raise dt.Failed(f"the page ended first (exit {command.rc()}):\n{command.out}{command.err}")
        return any(line.startswith("progress ") and int(line.split()[1]) >= 20 for line in command.err.splitlines())
    dt.wait_for(f"20 % in '{label}'", 60, reached, 0.1)
    pulled_at = time.monotonic()
    pull()
    result = page_result(command, 30)
    took = time.monotonic() - pulled_at
    message = " ".join(result["messages"])
    if took > 8 or "gone" not in message:
        raise dt.Failed(f"{took:.1f} s after the pull the page showed {result['messages']}")
    return f"{took:.1f} s after the pull: {message[:60]!r}..."


def case_ftdi_pulled(ctx):
    g = ctx.guest
    serial = "WU0002"
    sim = dt.Sim(ctx, "webusb-ftdi-pulled", "--baud", str(dt.BAUD))
    g.plug(serial, sim.pty)
    g.wait_for_node(serial)
    unbind(ctx, serial)
    detail = pulled(ctx, "webusb-ftdi-pulled", serial, lambda: g.unplug(serial))
    sim.proc.terminate()
    return detail


def case_acm_removed(ctx):
    g = ctx.guest
    serial = "WUACM02"
    g.make_gadget(serial)
    dt.GuestSim(ctx, "webusb-acm-removed", "--serial", "/dev/ttyGS0", "--baud", str(dt.BAUD))
    g.connect_gadget(serial)
    unbind(ctx, serial)
    return pulled(ctx, "webusb-acm-removed", serial, lambda: g.remove_gadget(serial))


def case_latency(ctx):
    """QEMU keeps the latency timer's value without its effect: read back with
    SIO_GET_LATENCY_TIMER before the page opens the adapter, while it holds
    it and after."""
    g = ctx.guest
    serial = "WU0003"
    sim = dt.Sim(ctx, "webusb-latency")
    g.plug(serial, sim.pty)
    g.wait_for_node(serial)
    result = page_flash(ctx, "webusb-latency", serial, sim)
    g.unplug(serial)
    values = [result.get(k) for k in ("latency_before", "latency_held", "latency_after")]
    if values[1] != 1:
        raise dt.Failed(f"the latency timer read {values[1]!r} while the page held the adapter")
    return f"{values[0]} before, {values[1]} while held, {values[2]} after"


CASES = [
    ("WebUSB: large.upd through the page's FTDI driver, beside updater-cli", 120, case_ftdi),
    ("WebUSB: large.upd through the page's CDC-ACM driver, beside updater-cli", 120, case_acm),
    ("WebUSB: FTDI adapter pulled in the middle of the page's flash", 60, case_ftdi_pulled),
    ("WebUSB: CDC-ACM gadget removed in the middle of the page's flash", 60, case_acm_removed),
    ("WebUSB: the FTDI latency timer while the page holds the adapter", 60, case_latency),
]


def summary():
    for driver, page_seconds, cli_seconds in RATES:
        yield (f"webusb {driver}: large.upd at {dt.BAUD} baud through the page's driver in {page_seconds:.2f} s, "
               f"updater-cli on the same device {cli_seconds:.2f} s: {100 * cli_seconds / page_seconds:.0f} % of "
               "updater-cli's rate (goal: at least 90)")

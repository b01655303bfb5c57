/*
 * Keeps the command-line help texts as constants, with the small functions that decide which
 * stream a text goes to. Help that was asked for and result documents go to standard output, usage
 * errors to standard error, so a script can read the one without the other. RunFlash shows the
 * usual path: it parses the arguments, hands its text to PrintHelp when help is wanted, and
 * otherwise returns what UsageError returned as the exit status of a refused command line. The
 * functions share no state but the C streams. The texts are plain data that no code here checks
 * against the options, so a change of behaviour needs its text changed by hand.
 */
#include "cli/Commands.h"

#include <cstdio>

// All the texts here are raw string literals: line breaks, quotes and backslashes are printed as
// typed, and escapes such as \n would appear as two characters. The literal ends at the first
// closing parenthesis directly followed by a double quote, so that pair must not occur inside a
// text; a quote followed by a parenthesis is fine. The closing pair stands on a line of its own,
// which gives each text its final newline. Status 1 means something different for each command, so
// a new use of it belongs both in this list and in the command's own text.
const char* const kMainHelp = R"(Usage: updater-cli COMMAND [OPTIONS] [ARGUMENTS]

Brings new firmware into a device over a serial line, from a terminal or a
script: the same transfer and the same messages as the updater dialog.

Commands:
  flash FILE --port PORT...  send an update file to the device, or to several
                             devices at once
  station FILE --port PORT...
                             flash one device after another on each port until
                             Ctrl-C, with running totals
  check FILE                 read an update file as a transfer would, without a device
  verify FILE                whether FILE carries a signature by a trusted key
  pack -o OUT ID:NAME:IMAGE...
                             make an update file from binary images
  ports                      list the ports COM1 to COM8 and the serial devices found
  doctor [--port PORT]       why a port will not open or the device may not
                             answer, each finding with its fix
  log push LOG --db URL      send a log's records to the plant's PostgreSQL database
  help [COMMAND]             show this help, or a command's

Options:
  -h, --help                 show this help; "updater-cli COMMAND --help" shows
                             the command's options
  -V, --version              show the program's version

Exit status:
  0    success
  1    flash: the transfer ended, but fewer targets were updated than the
       file declares; verify: the file is not approved; doctor: a problem
       was found;
       log push: some lines of the log were skipped (the others are in the
       database)
  2    any other failure (file, port, device, format) and usage errors
  130  flash, station: user break (Ctrl-C) during a transfer
)";

const char* const kFlashHelp = R"(Usage: updater-cli flash FILE --port PORT [--port PORT...] [--wait SECONDS] [--json] [--quiet] [--log LOG [--db URL]] [--trace FILE] [--trusted-key KEYFILE...] [--require-signature]
       updater-cli flash FILE --ports all [...]

Runs the transfer of the dialog's "Update" button: loads the header of FILE,
opens PORT at 57600 baud, waits for the device (switch it off and on), then
sends each data block to its target and ends the update.

Every message the dialog would show in a message box is printed on standard
output as it stands (with --json, it goes into the JSON document instead).
Progress goes to standard error: redrawn in place on a terminal, otherwise a
line whenever a target or the status changes.

FILE is read whole once, before the port is opened, and only those bytes are
sent: a file replaced during the transfer changes nothing of it. When any
key is trusted (see --trusted-key), FILE must carry a signature by one of
them in FILE.minisig beside it (minisign's format), or the device gets
nothing: the message says why, and the error code which way it failed.

Several ports (--port given more than once, or --ports all) are flashed at
the same time, each by a transfer of its own, all sending the bytes read
and checked once at the start. On a terminal each port has a
line with its state, bar, rate and the time left for its whole update,
redrawn in place (ports beyond the terminal's height are counted on one
line); elsewhere a line prefixed with the port whenever a port's state
changes. At the end a table says how each port ended: port, device (when it
is not the port), outcome, targets, time and the whole message.

Press Ctrl-C (or send SIGTERM, or close the terminal) to break off the
transfer (every transfer): nothing more is sent and the ports are closed. A
second Ctrl-C ends the program at once, the ports' settings restored.

Options:
  -p, --port PORT      COM1 to COM8 (as in the dialog's port list; "updater-cli
                       ports" shows the device each stands for), a higher COMn,
                       in any letter case, a device path such as /dev/ttyUSB0,
                       a /dev/serial/by-id name, usb:SERIAL (the adapter
                       with that USB serial number), or auto (the one USB
                       serial adapter present; refused when there are none
                       or several). Give it again for more ports; two names
                       for one device, or with several ports a name that
                       stands for no device, are refused before any port is
                       opened. The system console's port is never flashed
      --ports all      every USB serial device present
  -w, --wait SECONDS   give up after SECONDS (a decimal number above 0) when
                       the device has not answered the probes by then; without
                       it the probes go on until Ctrl-C, as in the dialog. A
                       port that is not there yet (a device with native USB,
                       switched off) is waited for within the same SECONDS
  -j, --json           standard output holds one JSON object and nothing else:
                         format (1), program ("updater-cli VERSION"), id (as
                         in the log), file, sha256 (of FILE when the update
                         began), signature ({key_id, comment} of the trusted
                         key that signed FILE, null when not signed or
                         refused), port, device (the path opened), usb_serial
                         (null: not known), targets: [{id, description, state
                           ("updated", "cancelled", "incomplete", "not
                           started"), shown (the row's text),
                           bytes_acknowledged, bytes_total (null until the
                           device acknowledged a record)}],
                         targets_updated, targets_declared, messages (every
                         message box), message (the final word), error
                         (null for a success, else a code: see below),
                         outcome ("updated", "partial", "cancelled", "no
                         answer", "failed"), elapsed_seconds, exit_status.
                       With several ports: {format, program, file, sha256,
                       signature, ports: [one such object per port, in the
                       order given, without format and program],
                       elapsed_seconds, exit_status}.
                       Bytes that are not UTF-8 appear as \u0080-\u00ff.
  -q, --quiet          no progress display
  -k, --trusted-key KEYFILE trust the minisign public keys in KEYFILE
                       besides those in the key folders
                       (/etc/firmware-updater/trusted-keys/ and
                       ~/.config/firmware-updater/trusted-keys/, or
                       $XDG_CONFIG_HOME/firmware-updater/trusted-keys/);
                       give it again for more. A KEYFILE that is missing
                       or not minisign public keys, like a broken file in
                       a key folder, refuses every update file
      --require-signature refuse FILE unless a trusted key signed it, even
                       when no key is trusted at all (no_trusted_key)
  -t, --trace FILE     write every byte sent and received to FILE (- for
                       standard error, which then shows no progress), one
                       line each with the seconds since the start, the port,
                       the phase and what the bytes meant: a silent device, a
                       late one and one that answers garbage look different
  -l, --log LOG        append one JSON line to LOG per transfer: format (1),
                       program, id (a UUID), start and end (UTC, ISO 8601),
                       host, port, device, usb_serial (null: not known), file
                       (its absolute path), file_size, sha256 (of the file as
                       the transfer read it), signature (as in --json),
                       targets [{id, description,
                       bytes, outcome}], message, error (as in --json),
                       outcome, exit_status. Each line is written as its port's
                       transfer ends, in one locked write, so several programs
                       may share a log; a line that does not fit (full disk,
                       file-size limit) is taken out again, never left in
                       part. A LOG that cannot be written, or has no room for
                       a line, stops the program before a device is touched;
                       if a line cannot be written afterwards, the error is
                       shown and a success exits with 2
      --db URL         send each record, once it is in LOG, on to the plant's
                       PostgreSQL database (a libpq connection string or
                       postgresql:// URL; see "updater-cli log --help"). A
                       server that cannot be reached never holds the transfer:
                       the end says how many records are not yet in the
                       database ("log push" sends them later); the exit status
                       stays the transfer's
  -h, --help           show this help

Exit status (with several ports, the highest of the ports' statuses):
  0    "N of N Targets updated successfully.": every target of the header
  1    "M of N Targets updated successfully." with M below N
  2    any other ending: file, its signature refused, port, device silent or
       rejecting, format, the --wait limit, usage errors
  130  user break (Ctrl-C or SIGTERM)

Error codes: the "error" of --json and of the log is null for a success,
otherwise one of port_missing, port_permission, port_busy, port_not_serial,
port_error, file_missing, file_is_folder, file_unreadable,
file_not_update_file, file_wrong_version, file_too_many_targets,
file_malformed, file_too_large, file_fewer_blocks, key_unreadable,
key_malformed, key_conflict, no_trusted_key, signature_missing,
signature_unreadable, signature_too_large, signature_malformed,
signature_untrusted, signature_invalid, signature_comment_invalid,
device_no_answer, device_gone, device_not_responding, device_rejected,
device_declined_target, cancelled, log_failed, usage, unexpected. A code keeps its meaning in every
later version; the README says what each means and what to do. A command line
refused before any port was touched gives, with --json, a short document:
format, program, file, message, error (usage, port_missing or log_failed),
outcome ("failed"), exit_status (2).
)";

// The timing figures depend on each other: with a probe every 0.4 s, the default of 5 s spans
// about 12 unanswered probes, and the minimum of 0.5 s still leaves room for one full probe
// interval. A shorter limit could pass between two probes and count a present device as gone, so a
// change of the probe interval means looking at both numbers again. The highest status wins here
// as well, so a broken-off transfer (130) hides a failed one (2). Where the text says "as for
// flash", it relies on kFlashHelp for the details, and an edit there changes the meaning here.
const char* const kStationHelp = R"(Usage: updater-cli station FILE --port PORT [--port PORT...] [--gone-after SECONDS] [--log LOG [--db URL]] [--quiet] [--trace FILE] [--trusted-key KEYFILE...] [--require-signature]

Keeps flashing FILE, one device after another, on every PORT at once, until
Ctrl-C (or until the log fails, see --log). On each port it:
  1. waits for a device: for the port's device node (an adapter plugged in;
     looked for every 0.25 s), then probes until a device answers, as flash
     does (switch the device on);
  2. flashes it and reports the outcome;
  3. waits until that device has gone: its adapter was unplugged (the node
     went), another node took its place (a new device, however soon), or the
     line stayed quiet to probes for --gone-after seconds (the device was
     switched off, or left its loader after the update);
and starts again. FILE is read anew for each device, and its signature
checked anew as flash checks it: a file replaced between two devices goes to
the next one, one whose signature is refused goes to none (the ports show
why until it is put right), and each record describes the file that device
got. A FILE that cannot be read, or whose signature is refused, at the start
ends the station at once. A device that failed and still answers is waited
for until it is taken away, so it is never flashed twice by accident.

A line per port shows its state and progress, and a line under them the
totals: updated, failed, and devices per hour (once a few devices or minutes
have passed). Each outcome is printed on standard output as it happens, on
one line: the time of day, the port, the outcome and its message; failures in
colour on a terminal (not with NO_COLOR set). The totals are printed once more
when the station ends.

Ctrl-C (or SIGTERM, or closing the terminal) ends the station: a transfer in
progress is broken off as a user break (nothing more is sent) and recorded as
such; a port still waiting just stops. A second Ctrl-C ends the program at
once, the ports' settings restored.

Options:
  -p, --port PORT          as for flash: a COM name, a device path, a
                           /dev/serial/by-id name or usb:SERIAL; give it once
                           per station slot (a by-id or usb: name follows its
                           adapter to whatever socket it is plugged into)
  -g, --gone-after SECONDS how long a line must stay quiet to probes before its
                           device counts as gone (default 5, at least 0.5:
                           a device is probed every 0.4 s)
  -l, --log LOG            append one JSON line per transfer, as flash --log
                           does. Before each device the log must have room for
                           its line. If it has none, or a line cannot be
                           written, the station stops: it takes no new device
                           (ports still probing give up), lets a transfer in
                           progress end and records it if it can, then ends
                           by itself and exits with 2
      --db URL             send each record on to the plant's PostgreSQL
                           database, as flash --db does, on a thread of its
                           own. While the server is away the records wait (the
                           totals line shows how many) and go out in order when
                           it is back; the end says how many are not yet in it
  -q, --quiet              no progress display (outcomes are still printed)
  -t, --trace FILE         write every byte of every port's line to FILE (-
                           for standard error), as flash --trace does
  -k, --trusted-key KEYFILE trust the minisign public keys in KEYFILE too,
                           as for flash; give it again for more
      --require-signature  refuse FILE unless a trusted key signed it, even
                           when no key is trusted, as for flash
  -h, --help               show this help

Exit status: the highest status of the transfers recorded (0 when every device
was updated, or none came), as for flash; 130 when a transfer was broken off;
2 for usage errors, a log that could not be written, and a FILE refused at the
start.
)";

// Both limits on a statement hold at once: 1000 records by default, and 8 MiB whatever the count.
// Lines of the greatest accepted length, 262144 bytes, fill 8 MiB after 32 of them, so with long
// records the size limit ends a statement long before the count does. The statuses tell a script
// whether to try again: after 2 another run can send the rest, because records already stored are
// recognised by their id, while after 1 another run meets the same skipped lines. The 262144 here
// limits a log line; the same number in kPackHelp limits a data block.
const char* const kLogHelp = R"(Usage: updater-cli log push LOG --db URL [--batch N]

Sends every record of LOG (written by flash or station with --log) that the
database at URL does not hold yet: after a station ran while the server was
away, or from a PC without network. Prints how many records were new, how
many were there already and how many lines were skipped. It may run again at
any time: the database takes each record once, by its id. LOG is opened once:
a regular file, or a pipe (a FIFO, <(zcat old.log.gz)) read until its writer
closes it; anything else (a device, a folder) is refused.

URL is a libpq connection string ("host=db.plant dbname=updates user=line3")
or a postgresql:// URL; the password comes from ~/.pgpass, PGPASSWORD or the
URL, as libpq finds it, and is never shown. The tables (updates,
update_targets) and views (station_hourly, file_devices, device_last_update,
unsigned_updates) are made when missing. Text is sent as UTF-8 whatever the database's
encoding; what the server says besides answers is shown on standard error.

Each line that is skipped is named on standard error with its line number
and why, and is never sent in part; the others go in. A line is skipped when
it is not a record (torn by a crash of an older program, edited by hand),
when no updater-cli would write it (longer than 262144 bytes, or nested
deeper than 8 levels where a record has 3: such a line never reaches the
server and is never held whole), or when the server refuses the record for
what it holds (a date that does not exist, a number out of range, text the
database's encoding lacks, a limit of the server). A record whose id the
database holds with other content stays as stored: one line says how many
there are and where the first is.

Options:
      --db URL     the database
      --batch N    records per statement (default 1000; a statement holds
                   at most 8 MiB of records whatever N)
  -h, --help       show this help

Exit status:
  0    every record of LOG is in the database
  1    every record the database could take is in, but some line was skipped
       or a record's id holds another record (named on standard error):
       running it again changes nothing
  2    the database or LOG could not be reached, or the server failed as a
       whole (what went in before stays: run it again), and usage errors
)";

// The dump names are something scripts build on, since they are meant to be compared by name with
// the files of updater-sim --out. The block number counts from 00 and the id is in hex, so the
// first block, sent to target 16, becomes block00-id10.bin. Because the block number is part of
// the name, two blocks for one target do not overwrite each other. There is no status 1 in this
// command: a refused signature gives 2 here, while verify gives 1 for the same file, so a script
// cannot treat the two commands alike.
const char* const kCheckHelp = R"(Usage: updater-cli check FILE [--dump-records DIR] [--json] [--trusted-key KEYFILE...] [--require-signature]

Reads the header of FILE as the dialog's loader does (same messages), then
walks the whole data section as a transfer would read it, without a device.
Prints the targets and, per data block, its id, length and number of records.
Under the file's name a line says what flash would make of its signature:
"Signed by KEYID: comment" (the trusted key's id and the signature's trusted
comment), "Not signed" (no key is trusted: flash sends it as it is), or why
it is refused.

Options:
  -d, --dump-records DIR   write the records a transfer would send, one file per
                           data block: DIR/blockKK-idXX.bin (KK the block number
                           from 00, XX the block's target id in hex), each holding
                           the block's records back to back with their length
                           bytes; named as updater-sim --out names what it
                           received, so "cmp" tells whether all of it arrived.
                           A file or link of the same name is replaced (a
                           link's target is left alone)
  -j, --json               print one JSON object instead: format (1),
                           program ("updater-cli VERSION"), file, sha256,
                           signature ({key_id, comment}, null when not
                           signed or refused), targets_declared, targets:
                           [{id, description}], blocks: [{id, length,
                           records}], ok, error (null, or a code as for
                           flash: a refused signature's code when the header
                           was read, or dump_failed), message (null, or what
                           is wrong), messages (the loader's)
  -k, --trusted-key KEYFILE trust the minisign public keys in KEYFILE too,
                           as for flash; give it again for more
      --require-signature  refuse FILE unless a trusted key signed it, even
                           when no key is trusted, as for flash
  -h, --help               show this help

Exit status:
  0    a transfer would reach the end marker without a format error, and
       the signature would be accepted
  2    the loader rejects the file, the data section is malformed (the line
       says what is wrong, with the block number and the byte offset in the
       file), the signature is refused, or a usage error
)";

// The line between status 1 and status 2 is whether FILE could be read at all. A missing or broken
// key file counts as "not approved" and gives 1, although it says nothing about FILE itself, so a
// script that gets 1 has to read the message or the error code to tell a bad signature from a bad
// key setup. The --require-signature option changes nothing here; it is accepted so that the same
// options can be passed to flash and to verify. The key folders are named in kFlashHelp too, and
// both places must change together.
const char* const kVerifyHelp = R"(Usage: updater-cli verify FILE [--trusted-key KEYFILE...] [--json]

Says whether FILE is approved: whether FILE.minisig beside it is a valid
signature (minisign's format) of FILE and its trusted comment by one of the
trusted keys: those in the key folders (/etc/firmware-updater/trusted-keys/
and ~/.config/firmware-updater/trusted-keys/, or
$XDG_CONFIG_HOME/firmware-updater/trusted-keys/) and in each KEYFILE. A
signature is always required here, as flash --require-signature requires
it: an unsigned file is never approved, with keys or without. Prints "FILE:
Signed by KEYID: comment", or "Refused: " and what is wrong, naming the file.

Options:
  -k, --trusted-key KEYFILE trust the minisign public keys in KEYFILE too;
                           give it again for more. A KEYFILE that is missing
                           or broken, like a broken file in a key folder,
                           refuses every file
      --require-signature  taken for the same command line as flash; always
                           in force
  -j, --json               print one JSON object instead: format (1),
                           program, file, sha256 (null when FILE cannot be
                           read), signature ({key_id, comment}, null unless
                           approved), ok, error (null, a signature's code as
                           for flash, or a file's: file_missing,
                           file_is_folder, file_unreadable, file_too_large),
                           message (null, or what is wrong), exit_status
  -h, --help               show this help

Exit status:
  0    FILE is signed by a trusted key
  1    FILE is not approved: not signed, signed by another key, changed
       since, the signature broken, no key trusted, or a broken key file
  2    FILE cannot be read, or a usage error
)";

// The block limit counts the 2 length bytes of each record, so the largest image depends on N. A
// 1000-byte image at the default of 256 makes 4 records and a block of 1008 bytes. The largest
// image at 256 is 260110 bytes: 1016 full records and one of 14 bytes, 1017 records in all, whose
// 2034 length bytes bring the block to exactly 262144. The argument is split at its last colon to
// find IMAGE, so "0x1A:Boot: stage 2:boot.bin" means id 26, name "Boot: stage 2" and file
// boot.bin, and a path holding a colon would be cut at it.
const char* const kPackHelp = R"(Usage: updater-cli pack -o OUT [--record-size N] ID:NAME:IMAGE...

Writes an update file OUT with one target per ID:NAME:IMAGE, in the order given.
IMAGE is a binary file; its bytes are split into records of at most N data
bytes each. The file is written under a temporary name and renamed at the end,
so OUT is either complete or left as it was. An existing OUT keeps its mode and
owner; a link to a file has that file replaced and stays a link. OUT is
refused when it is a folder, a FIFO, a device, or a link to one or to nothing.

  ID      the target id, 1 to 255, in decimal or hex with 0x (0x1A)
  NAME    the application name shown for the target: printable text, at most
          77 bytes; it may hold colons (IMAGE is what follows the last one)
  IMAGE   the binary image: a regular file, not empty, whose block (the data
          plus 2 length bytes per record) fits in 262144 bytes

At most 10 targets.

Options:
  -o, --output OUT       the update file to write (required)
  -r, --record-size N    data bytes per record, 1 to 65535 (default 256)
  -h, --help             show this help

Exit status:
  0    OUT written
  2    a bad argument, an image that cannot be read or does not fit, or OUT
       cannot be written
)";

// A COM number is a position among the devices present, not a fixed property of an adapter. With
// three adapters and no UPDATER_COMn set, taking away the first makes the former COM2 the new
// COM1. The order in which they are plugged in does not matter, but which ones are present does,
// and that is why the by-id and usb: names are explained here as well: they stay with the adapter.
// Flash and station take the same names for --port, so a change of the numbering rules concerns
// their texts too.
const char* const kPortsHelp = R"(Usage: updater-cli ports [--json]

Lists COM1 to COM8 with the device each stands for here and whether it is
present, then the other serial devices found; under each device what udev
knows of it: its /dev/serial/by-id name, the USB vendor and product id, serial
number, manufacturer and product, and the driver.

COMn is the device named by the environment variable UPDATER_COMn when it is
set, otherwise the n-th serial device present, in an order that does not
depend on the order the adapters were plugged in: first the USB adapters with
a serial number, by vendor id, product id and serial number; then those
without one, by the USB socket they are in (bus, then hub port after hub
port); then the built-in serial ports (ttyS) by number. The ports of an
adapter with several follow each other. A serial device that carries the
system console is never given a COM name; it is listed as skipped.

Besides COMn and a device path, --port takes a device's by-id name on its own
(usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0) and usb:SERIAL, the adapter with
that USB serial number (several ports with one number: give the by-id name).

Options:
  -j, --json   print one JSON object instead: format (1), program, ports:
               [{name, device (null when
               none), present, source, description, by_id, by_path, vendor_id,
               product_id, serial, manufacturer, product, driver}],
               other_devices: [{path, description, by_id, ...}],
               skipped: [{path, reason, by_id, ...}], error (null); a field
               not known is null
  -h, --help   show this help

Exit status:
  0    the list was printed
  2    a usage error
)";

// The finding codes are values that scripts compare, since --json gives them as "code".
// port_missing, port_permission, port_busy and port_not_serial are spelled as in the error list of
// kFlashHelp and should stay the same in both. A silent device is the exception: it is no_answer
// here, device_no_answer as a flash error code, and "no answer" with a space as a flash outcome.
// Status 1 stands for any finding, so a port that works but has a slow latency timer also gives 1.
// The two usage lines are separate because --fix needs a port and is not combined with --probe.
const char* const kDoctorHelp = R"(Usage: updater-cli doctor [--port PORT [--probe SECONDS]] [--json]
       updater-cli doctor --fix --port PORT

Looks for what keeps a serial port from working and names the fix for each,
one finding a line: PORT, or without --port every serial device present (as
updater-cli ports finds them). PORT is any name flash takes: COMn, a device
path, a by-id name or usb:SERIAL. On Windows it looks at COM ports: whether
COMn is there (and which are), a busy port (with --probe only: an open is
what tells), the FTDI latency timer, USB serial devices without a COM port.

It looks and changes nothing: it does not even open the port (an open
raises the modem lines, which resets some boards), unless --probe asks it
to. Run the commands it names yourself, or let --fix write the udev rule
for a USB adapter. It finds:
  port_missing          no such device; with it, any USB serial device that
                        no driver took (usb_serial_no_driver: VID:PID and the
                        driver to load; usb_serial_driver_problem on Windows:
                        its driver reports a problem code)
  port_permission       the port's group is not yours; group_not_active:
                        you were added to the group but this login does not
                        have it yet; port_owner_only: only its owner may open it
  port_busy             another program holds the port with a lock (its name
                        and pid, where the system shows them)
  port_open_elsewhere   another program has it open without a lock and would
                        take part of the device's replies
  modemmanager          ModemManager runs and does not leave this USB device
                        alone (no ID_MM_DEVICE_IGNORE): a udev rule for its
                        VID:PID
  brltty                brltty's udev rules claim this adapter's VID:PID
  port_not_serial       the name leads to a file, a folder or a device that
                        is not a serial port (/dev/null)
  system_console        the system console is on the port
  latency_timer         an FTDI adapter's latency timer is above 1 ms
                        (updater-cli itself sets 1 ms while it holds the port)
  no_serial_devices     no serial device is present at all (without --port)
  no_answer             with --probe: the device did not answer the sync
                        probe in time (port_unusable: the port could not be
                        opened or written then)
A program or a lock of another user is seen in full only by root.

Options:
  -p, --port PORT  examine this port only
  --probe SECONDS  then open PORT and send the sync probe a transfer starts
                   with until the device answers, for up to SECONDS (switch
                   the device on meanwhile)
  --fix            (Linux, as root: sudo) write one udev rule file for
                   PORT's USB adapter, matched by its VID:PID and serial
                   number (left out when it holds other characters than
                   letters, digits and . _ -): ModemManager leaves it alone
                   (ID_MM_DEVICE_IGNORE), its port belongs to the dialout
                   group, an FTDI adapter's latency timer is 1 ms. The file
                   is /etc/udev/rules.d/70-updater-VID-PID[-SERIAL].rules;
                   udev is reloaded (udevadm control --reload, then udevadm
                   trigger for the adapter). It says what it wrote and how
                   to undo it: sudo rm FILE && sudo udevadm control --reload.
                   A file of that name it did not write is left as it is
  -j, --json       print one JSON object instead: format (1), program,
                   ports: [{port, device (null when none), findings: [{code,
                   text, next_actions: [shell commands]}]}], machine:
                   [findings not about one port], problems_found
  -h, --help       show this help

Exit status:
  0    nothing wrong was found; with --fix, the rule was written and udev
       reloaded
  1    a finding was made
  2    a usage error; --fix not run as root (or on Windows), no USB adapter
       behind PORT, or the rule could not be written or udev not reloaded
)";

// Reports a command line that cannot be carried out and returns the status to exit with, so
// callers can write "return UsageError(...)". The text is a bare sentence without program name or
// newline, as both are added here. RunFlash comes here directly when the arguments do not parse,
// and through Refused for later refusals; Refused prints the JSON document first, and since this
// message goes to standard error, that document stays alone on standard output.
int UsageError(const std::string& command, const std::string& text)
{
    // An empty command stands for an error before any command is known, and then no trailing space
    // may be left behind the program's name. "flash" gives "updater-cli flash", an empty string
    // gives "updater-cli". The result is kept in a named variable because the call below uses its
    // characters twice.
    const std::string where = command.empty() ? "updater-cli" : "updater-cli " + command;
    // The name is used both as the prefix and inside the hint, so the suggested command is one the
    // user can type as it stands. For "flash" and "no update file given" this prints "updater-cli
    // flash: no update file given" and then "Try 'updater-cli flash --help'." The caller's text is
    // passed as an argument and not as the format, so a percent sign in a file name or option
    // value is printed as it is.
    std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", where.c_str(), text.c_str(), where.c_str());
    // Must stay the same status that Refused writes as "exit_status" in its JSON document, or the
    // document and the process would disagree. The help texts promise 2 for usage errors, so they
    // depend on this constant too.
    return kExitFailure;
}

// Prints one of the texts above, or any other null-terminated string; the pointer must not be
// null. It returns nothing, and RunFlash itself supplies kExitOk afterwards. RunFlash calls it
// after the options have parsed but before it looks for a file or a port, so "flash --help" works
// with nothing else given, while --help beside an option that does not parse ends in UsageError
// instead.
void PrintHelp(const char* text)
{
    // fputs adds no newline of its own, unlike puts, which would leave an empty line after the
    // text because each text already ends with one. It also does not interpret percent signs, so a
    // help text may contain them without doubling.
    std::fputs(text, stdout);
}

// Writes one finished line or document to standard output; the caller passes it without a final
// newline. In the flash command it carries the --json result, once for each run that gets that
// far: from RunOnePort, from ReportManyPorts for all ports together, or from Refused. With --json
// nothing else may be printed to this stream, because a script parses all of it as one document.
void PrintOut(const std::string& line)
{
    // The length comes from the string and not from a search for a terminating null, so a null
    // byte inside the text does not cut the output short. An empty string writes nothing here, and
    // the output is then just the newline.
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Ends the document as a complete line, so a script reading line by line gets it without
    // waiting for the end of the stream: "{}" goes out as three bytes. A newline already in the
    // argument would give an empty line after it. Text and newline are two separate calls, so
    // output from another thread could come between them; callers should print from one thread, as
    // ReportManyPorts does once RunOnPorts has returned.
    std::fputc('\n', stdout);
}

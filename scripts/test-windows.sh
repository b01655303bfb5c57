#!/usr/bin/env bash
# Cross-builds the Windows programs with MinGW-w64 in build-windows and tests
# them under Wine: the portable unit tests and the Win32 dialog's tests
# through ctest (the dialog on a headless X server, started here when DISPLAY
# is unset), then updater-cli.exe end to end against the Linux updater-sim on
# a pseudo-terminal that the Wine registry maps to a COM port, and one transfer
# from the Win32 dialog the same way. Each check
# prints PASS or FAIL; the exit status is non-zero when any failed.
#
#   scripts/test-windows.sh                build, unit tests, end-to-end checks
#   scripts/test-windows.sh --build-only   only cross-build updater-cli.exe and updater.exe
#   scripts/test-windows.sh --screenshots  also write docs/images/updater-win32-*.png
#
# UPDATER_JOBS sets the build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."
started=$SECONDS

build_only=0
screenshots=0
case "${1:-}" in
  "") ;;
  --build-only) build_only=1 ;;
  --screenshots) screenshots=1 ;;
  *) echo "usage: $0 [--build-only | --screenshots]" >&2; exit 2 ;;
esac

scripts/install-deps.sh windows
jobs=${UPDATER_JOBS:-$(nproc)}
bw=build-windows
cli_exe=$bw/cli/updater-cli.exe
dialog_exe=$bw/ui/win32/updater.exe

echo "== cross-build ($bw) ==" >&2
# libsodium from Debian's source package, built once into build-libsodium/mingw.
UPDATER_JOBS=$jobs scripts/build-libsodium.sh mingw >/dev/null
toolchain=()
[ -f $bw/CMakeCache.txt ] || toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake)
cmake -S . -B $bw -G Ninja "${toolchain[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON \
  -DUPDATER_BUILD_GUI=ON >/dev/null
if [ $build_only -eq 1 ]; then
  cmake --build $bw -j "$jobs" --target updater-cli updater
  echo "$cli_exe"
  echo "$dialog_exe"
  exit 0
fi
cmake --build $bw -j "$jobs"

failures=0
pass() { echo "PASS: $*"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# --- self-contained exes ----------------------------------------------------
system_dlls='(kernel32|msvcrt|advapi32|shell32|setupapi|user32|comctl32|comdlg32|gdi32|ole32|shlwapi|cfgmgr32|ws2_32|ntdll)\.dll'
for exe in "$cli_exe" "$dialog_exe"; do
  name=$(basename "$exe")
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p' | sort -f | tr '\n' ' ')
  echo "$name imports: $dlls"
  foreign=$(echo "$dlls" | tr ' ' '\n' | grep -v -e '^$' | grep -v -i -x -E "$system_dlls" | tr '\n' ' ' || true)
  foreign=${foreign% }
  if [ -z "$foreign" ]; then pass "$name needs only system DLLs"; else fail "$name needs $foreign"; fi
done
subsystem=$(x86_64-w64-mingw32-objdump -p "$dialog_exe" | sed -n 's/^Subsystem\s*//p')
if [[ $subsystem == *"Windows GUI"* ]]; then
  pass "updater.exe is a GUI program"
else
  fail "updater.exe is not built for the GUI subsystem"
fi

# --- an X server for the dialog ----------------------------------------------
xvfb_pid=
stop_xvfb() { [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true; }
trap stop_xvfb EXIT
if [ -z "${DISPLAY:-}" ]; then
  # Xvfb picks a free display and names it on the descriptor given.
  display_file=$bw/xvfb.display
  rm -f "$display_file"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$display_file" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do
    [ -s "$display_file" ] && break
    sleep 0.1
  done
  [ -s "$display_file" ] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$(head -n 1 "$display_file")
  echo "== Xvfb on $DISPLAY ==" >&2
fi

# --- Wine: a private prefix in the build folder ------------------------------
export WINEPREFIX=$PWD/$bw/wineprefix WINEDEBUG=-all
echo "== Wine prefix $WINEPREFIX ==" >&2
wineboot --init >/dev/null 2>&1
# Wine draws the buttons of the title bars it draws with the Marlett font
# (fonts-wine), which this Wine does not look for where Debian puts it; without
# it the close button is an "r".
marlett=/usr/share/wine/fonts/marlett.ttf
[ ! -f $marlett ] || cp $marlett "$WINEPREFIX/drive_c/windows/Fonts/"
# With no window manager on the X server, Wine draws the title bars itself.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f </dev/null >/dev/null 2>&1
# And the dialog's tests hand no window to one: for each managed window shown
# or hidden, Wine waits up to 2 s for a window manager that is not there (2 s
# more for every dialog and message box). Only the test program: updater.exe
# started from this prefix on a desktop (README) keeps its window manager.
wine reg add 'HKCU\Software\Wine\AppDefaults\ui_win32_tests.exe\X11 Driver' /v Managed /d N /f \
  </dev/null >/dev/null 2>&1
# A server that a program started (wineboot, wine reg) ends with the last
# program, and -p fails beside it; the next program then starts a server and
# Wine's services anew (seconds on a busy machine, once per test). So end it
# first. Wine's helper processes inherit the output of the first program a
# server starts; give them /dev/null so no reader of a pipe waits for them.
start_wine() {
  wineserver -k 2>/dev/null || true
  wineserver -w
  # The server prints its objects to stderr when it is ended.
  wineserver -p 120 </dev/null >/dev/null 2>&1 \
    || echo "test-windows.sh: no lasting Wine server; each program starts one" >&2
  wine cmd /c exit </dev/null >/dev/null 2>&1
}
start_wine

echo "== unit tests under Wine ==" >&2
# Under load a Wine process now and then ends before the test program prints
# a line (seen on a machine with 20 runnable tasks a core). Such tests, and
# only such, run once more; the log names them.
never_started() {
  python3 - "$bw/Testing/Temporary/LastTest.log" "$bw/Testing/Temporary/LastTestsFailed.log" <<'PY'
import re, sys
log = open(sys.argv[1], errors="replace").read()
failed = [l.split(":", 1)[1].strip() for l in open(sys.argv[2]) if ":" in l]
empty = []
for name in failed:
    m = re.search(r"Test: " + re.escape(name) + r"\n.*?Output:\n-+\n(.*?)<end of output>", log, re.S)
    if not m or m.group(1).strip():
        sys.exit(1)
    empty.append(name)
print(" ".join(empty))
PY
}
# Each test program runs once with all of its cases (tests/CMakeLists.txt);
# gtest's XML report of each names the cases. A program with no report ended
# early: the last case it started is named instead. Fails when any case
# failed or any program left no report.
results=$bw/gtest-results
cases_summary() {
  python3 - "$results" "$bw/Testing/Temporary/LastTest.log" $programs <<'PY'
import os, re, sys
import xml.etree.ElementTree as ET
results, log, programs = sys.argv[1], open(sys.argv[2], errors="replace").read(), sys.argv[3:]
counts = {"passed": 0, "failed": 0, "skipped": 0}
bad = []
for program in programs:
    path = os.path.join(results, program + ".xml")
    if not os.path.exists(path):
        m = re.search(r"Test: " + re.escape(program) + r"\n.*?Output:\n-+\n(.*?)<end of output>", log, re.S)
        started = re.findall(r"^\[ RUN      \] (\S+)", m.group(1) if m else "", re.M)
        bad.append(f"{program}: no results" + (f" (last case started: {started[-1]})" if started else ""))
        continue
    for case in ET.parse(path).getroot().iter("testcase"):
        name = f"{case.get('classname')}.{case.get('name')}"
        if case.find("failure") is not None or case.find("error") is not None:
            counts["failed"] += 1
            bad.append(f"{program}: {name}")
        elif case.get("result") == "skipped" or case.find("skipped") is not None:
            counts["skipped"] += 1
        elif case.get("status", "run") == "run":
            counts["passed"] += 1
print(f"{len(programs)} programs, {sum(counts.values())} cases: "
      + ", ".join(f"{n} {k}" for k, n in counts.items()))
for line in bad:
    print(line)
sys.exit(1 if bad or not programs else 0)
PY
}
# Listed before the run: ctest -N writes a log of its own over the run's.
programs=$(cd $bw && ctest -N | sed -n 's/^ *Test *#[0-9]*: *//p')
rm -rf $results
mkdir -p $results
# gtest names each report after its program: gtest-results/app_tests.xml.
export GTEST_OUTPUT="xml:$(winepath -w "$results")\\"
ctest_ok=0
if (cd $bw && ctest --output-on-failure -j "$jobs" --timeout 300 > ctest.log 2>&1); then
  ctest_ok=1
elif unstarted=$(never_started) && [ -n "$unstarted" ]; then
  echo "test-windows.sh: no output at all from: $unstarted; running them once more" | tee -a $bw/ctest.log >&2
  (cd $bw && ctest --output-on-failure --rerun-failed --timeout 300 >> ctest.log 2>&1) && ctest_ok=1
fi
unset GTEST_OUTPUT
summary_ok=1
summary=$(cases_summary 2>&1) || summary_ok=0
if [ $ctest_ok -eq 1 ] && [ $summary_ok -eq 1 ]; then
  pass "unit tests under Wine: $(head -n 1 <<<"$summary")"
else
  cat $bw/ctest.log
  fail "unit tests under Wine: $(grep -E 'tests passed|tests failed' $bw/ctest.log || echo 'did not finish'); $(head -n 1 <<<"$summary")"
  tail -n +2 <<<"$summary" | sed 's/^/FAIL: /'
fi

# --- pictures of the dialog for the README -----------------------------------
if [ $screenshots -eq 1 ]; then
  shots=$bw/screenshots
  rm -rf $shots
  mkdir -p $shots
  # The test writes BMPs at the idle and the finished state of a transfer.
  if [ ! -f "$WINEPREFIX/drive_c/windows/Fonts/marlett.ttf" ]; then
    fail "screenshots: no $marlett (fonts-wine) for the title bar's buttons"
  elif UPDATER_SCREENSHOT_DIR="$(winepath -w "$shots")" \
     wine $bw/tests/ui-win32/ui_win32_tests.exe --gtest_filter='*WholeTransferOfTheExample' </dev/null >$shots/test.log 2>&1 \
     && [ -s $shots/updater-win32-idle.bmp ] && [ -s $shots/updater-win32-done.bmp ]; then
    for s in idle done; do
      python3 scripts/bmp-to-png.py $shots/updater-win32-$s.bmp docs/images/updater-win32-$s.png
    done
    pass "screenshots: docs/images/updater-win32-idle.png, docs/images/updater-win32-done.png"
  else
    fail "screenshots (see $shots/test.log)"
  fi
fi

# --- end to end: updater-cli.exe against updater-sim -------------------------
sim=build/sim/updater-sim
linux_cli=build/cli/updater-cli
if [ ! -x $sim ] || [ ! -x $linux_cli ]; then
  echo "== Linux build of updater-sim and updater-cli ==" >&2
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON >/dev/null
  cmake --build build -j "$jobs" --target updater-sim updater-cli
fi

e2e=$bw/e2e
rm -rf $e2e
mkdir -p $e2e

# COMn stands for `path` in the registry, read when the Wine server starts.
map_port_in_registry() {
  wine reg add 'HKLM\Software\Wine\Ports' /v "$1" /d "$2" /f </dev/null >/dev/null 2>&1
  start_wine
}

# COM1 and COM2 stand for links in $e2e, mapped once; each check points them
# at its updater-sim's line (map_port COMn path). A restart of the Wine
# server per check took seconds on a busy machine.
map_port() { ln -sfn "$2" "$e2e/$1"; }
map_port COM1 /dev/updater-test-no-line-yet
map_port COM2 /dev/updater-test-no-line-yet
# COM3 stands for a plain file, which Wine, unlike a COM port, never shares:
# held open by one program, it is a busy port to the next.
map_port COM3 /dev/updater-test-no-line-yet
wine reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$PWD/$e2e/COM1" /f </dev/null >/dev/null 2>&1
wine reg add 'HKLM\Software\Wine\Ports' /v COM3 /d "$PWD/$e2e/COM3" /f </dev/null >/dev/null 2>&1
map_port_in_registry COM2 "$PWD/$e2e/COM2"

# Starts updater-sim in the background with its files in `dir`; sets sim_pid
# and sim_pty (the line's path).
start_sim() {
  local dir=$1; shift
  mkdir -p "$dir"
  $sim --out "$dir/out" "$@" >"$dir/sim.out" 2>"$dir/sim.err" &
  sim_pid=$!
  for _ in $(seq 100); do
    [ -s "$dir/sim.out" ] && break
    sleep 0.1
  done
  sim_pty=$(head -n 1 "$dir/sim.out")
  [ -n "$sim_pty" ] || { cat "$dir/sim.err"; echo "updater-sim printed no path" >&2; exit 1; }
}

# Ends updater-sim (SIGINT when it still runs) and sets sim_status.
stop_sim() {
  kill -INT $sim_pid 2>/dev/null || true
  sim_status=0
  wait $sim_pid || sim_status=$?
}

# Runs updater-cli.exe under Wine with output in `dir`; sets cli_status.
run_cli() {
  local dir=$1; shift
  cli_status=0
  timeout 300 wine "$cli_exe" "$@" </dev/null >"$dir/cli.out" 2>"$dir/cli.err" || cli_status=$?
}

# Every block file the Linux updater-cli dumps for `file` equals the one
# updater-sim stored in `dir`/out.
same_blocks() {
  local file=$1 dir=$2
  rm -rf "$dir/expected"
  $linux_cli check --dump-records "$dir/expected" "$file" >/dev/null
  local n=0 f
  for f in "$dir"/expected/block*.bin; do
    cmp "$f" "$dir/out/$(basename "$f")" || return 1
    n=$((n + 1))
  done
  [ $n -gt 0 ] && [ "$(ls "$dir"/out/block*.bin | wc -l)" -eq $n ]
}

first_line_is() { [ "$(head -n 1 "$1" | tr -d '\r')" = "$2" ]; }
contains() { tr -d '\r' <"$1" | grep -q -F -- "$2"; }

# Counts the opens of `file` (inotify) from when it returns until
# stop_open_counter, which sets opens.
start_open_counter() {
  rm -f "$2.ready" "$2"
  python3 -c '
import ctypes, os, signal, struct, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init()
# IN_OPEN and IN_CLOSE: the same event twice in a row is told once.
if fd < 0 or libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x20 | 0x18) < 0:
    sys.exit(1)
opens = 0
def count(data):
    global opens
    at = 0
    while at + 16 <= len(data):
        wd, mask, cookie, size = struct.unpack_from("iIII", data, at)
        opens += 1 if mask & 0x20 else 0
        at += 16 + size
def done(*_):
    os.set_blocking(fd, False)
    try:
        count(os.read(fd, 65536))
    except BlockingIOError:
        pass
    open(sys.argv[2], "w").write(str(opens))
    os._exit(0)
signal.signal(signal.SIGTERM, done)
open(sys.argv[2] + ".ready", "w").close()
while True:
    count(os.read(fd, 65536))
' "$1" "$2" &
  counter_pid=$!
  for _ in $(seq 100); do [ -e "$2.ready" ] && break; sleep 0.05; done
}
stop_open_counter() {
  kill -TERM $counter_pid 2>/dev/null || true
  wait $counter_pid 2>/dev/null || true
  opens=$(cat "$1" 2>/dev/null || echo "?")
}

echo "== end to end under Wine ==" >&2

# (a) the worked example to COM1
d=$e2e/example
start_sim $d --file examples/example.upd
map_port COM1 "$sim_pty"
run_cli $d flash examples/example.upd --port COM1
stop_sim
if [ $cli_status -eq 0 ] && contains $d/cli.out "2 of 2 Targets updated successfully." \
   && [ $sim_status -eq 0 ] && same_blocks examples/example.upd $d; then
  pass "example.upd to COM1: exit 0, 2 of 2 targets, every block as the file's"
else
  fail "example.upd to COM1 (exit $cli_status, sim $sim_status; see $d)"
fi

# (a1) a signed release: sent when its signature is good, refused before the
# port is opened when one byte of the file changed; verify agrees
d=$e2e/signed
mkdir -p $d
cp examples/example.upd tests/fixtures/signature/example.upd.minisig $d/
start_sim $d --file examples/example.upd
map_port COM1 "$sim_pty"
run_cli $d flash $d/example.upd --port COM1 --trusted-key tests/fixtures/signature/release.pub --json -q
stop_sim
good_status=$cli_status
good_json=$(cat $d/cli.out)
run_cli $d verify $d/example.upd --trusted-key tests/fixtures/signature/release.pub
verify_good=$cli_status
printf 'x' >>$d/example.upd
start_sim $d/bad --file examples/example.upd
map_port COM1 "$sim_pty"
run_cli $d flash $d/example.upd --port COM1 --trusted-key tests/fixtures/signature/release.pub --json -q
stop_sim
bad_status=$cli_status
bad_json=$(cat $d/cli.out)
run_cli $d verify $d/example.upd --trusted-key tests/fixtures/signature/release.pub
verify_bad=$cli_status
if [ $good_status -eq 0 ] && grep -q '"signature":{"key_id":"6B65ACFA90BDA6B0"' <<<"$good_json" \
   && [ $verify_good -eq 0 ] && [ $bad_status -eq 2 ] && grep -q '"error":"signature_invalid"' <<<"$bad_json" \
   && [ $verify_bad -eq 1 ] && cat $d/bad/sim.out $d/bad/sim.err | grep -q " 0 byte(s) received"; then
  pass "signed example.upd to COM1: sent and named by its key; changed by a byte: refused, nothing sent; verify 0 and 1"
else
  fail "signed release (exit $good_status/$bad_status, verify $verify_good/$verify_bad; see $d)"
fi

# (a2) the same file from the Win32 dialog, its Update button pressed by the
# dialog's test with COM1 chosen in the port list
d=$e2e/dialog
start_sim $d --file examples/example.upd
map_port COM1 "$sim_pty"
dialog_status=0
UPDATER_WIN32_TEST_COM=1 timeout 300 wine $bw/tests/ui-win32/ui_win32_tests.exe \
  --gtest_filter='ComPortTransferWin32Test.*' </dev/null >$d/test.out 2>&1 || dialog_status=$?
stop_sim
if [ $dialog_status -eq 0 ] && contains $d/test.out "[  PASSED  ] 1 test" && [ $sim_status -eq 0 ] \
   && same_blocks examples/example.upd $d; then
  pass "example.upd from updater.exe's dialog to COM1: 2 of 2 targets, every block as the file's"
else
  fail "example.upd from the Win32 dialog to COM1 (test exit $dialog_status, sim $sim_status; see $d)"
fi

# (a3) the doctor's finding in the dialog's box: COM3 held by the test
# itself, then a device on COM1 that never answers the start (twice)
d=$e2e/dialog-doctor
mkdir -p $d
: >$d/busy-port
map_port COM3 "$PWD/$d/busy-port"
busy_status=0
UPDATER_WIN32_TEST_BUSY_COM=3 timeout 300 wine $bw/tests/ui-win32/ui_win32_tests.exe \
  --gtest_filter='ComPortDoctorWin32Test.Busy*' </dev/null >$d/busy.out 2>&1 || busy_status=$?
start_sim $d --fault start=silent --fault start=silent
map_port COM1 "$sim_pty"
silent_status=0
UPDATER_WIN32_TEST_SILENT_COM=1 timeout 300 wine $bw/tests/ui-win32/ui_win32_tests.exe \
  --gtest_filter='ComPortDoctorWin32Test.Silent*' </dev/null >$d/silent.out 2>&1 || silent_status=$?
stop_sim
if [ $busy_status -eq 0 ] && contains $d/busy.out "[  PASSED  ] 1 test"; then
  pass "Win32 dialog, COM3 held by another program: the box, then the doctor's port_busy sentence"
else
  fail "Win32 dialog, busy COM3 (test exit $busy_status; see $d/busy.out)"
fi
if [ $silent_status -eq 0 ] && contains $d/silent.out "[  PASSED  ] 1 test"; then
  pass "Win32 dialog, silent device on COM1: the box alone, and with a 16 ms FTDI timer its sentence after it"
else
  fail "Win32 dialog, silent device on COM1 (test exit $silent_status; see $d/silent.out)"
fi

# (a4) updater-cli.exe doctor: COM1 on updater-sim's line is healthy (exit
# 0), and the whole machine is looked at without --port
d=$e2e/doctor
start_sim $d --file examples/example.upd
map_port COM1 "$sim_pty"
run_cli $d doctor --port COM1 --json
healthy_status=$cli_status
healthy=$(tr -d '\r' <$d/cli.out)
# The probe opens the healthy port once, as a transfer would: no open of
# the doctor's own before it raises the lines of a port nobody holds.
start_open_counter "$sim_pty" $d/opens
run_cli $d doctor --port COM1 --probe 5
stop_open_counter $d/opens
probe_status=$cli_status
probe=$(tr -d '\r' <$d/cli.out)
run_cli $d doctor
every=$(tr -d '\r' <$d/cli.out)
stop_sim
if [ $healthy_status -eq 0 ] && grep -q '"port":"COM1","device":"\\\\\\\\.\\\\COM1","findings":\[\]' <<<"$healthy" \
   && [ $probe_status -eq 0 ] && [ "$probe" = 'COM1 (\\.\COM1): no problem found' ] && [ "$opens" = 1 ] \
   && grep -q -x -F 'COM1 (\\.\COM1): no problem found' <<<"$every"; then
  pass "doctor --port COM1 on updater-sim's line: no finding, exit 0; --probe: the device answers, the port opened once; doctor lists it"
else
  fail "doctor on a healthy COM1 (exit $healthy_status, --probe $probe_status, opened $opens times; see $d)"
fi
# (b) the large file on a line paced at 57600 baud
d=$e2e/large
start_sim $d --baud 57600 --file examples/large.upd
map_port COM1 "$sim_pty"
t0=$(date +%s.%N)
run_cli $d flash examples/large.upd --port COM1
t1=$(date +%s.%N)
stop_sim
if [ $cli_status -eq 0 ] && [ $sim_status -eq 0 ] && same_blocks examples/large.upd $d; then
  pass "large.upd at 57600 baud: exit 0, every block byte for byte"
else
  fail "large.upd at 57600 baud (exit $cli_status, sim $sim_status; see $d)"
fi
# What the device received over the time updater-cli.exe ran (Wine's start
# included), against the 5760 bytes a second of a 57600 baud line.
rate_line() { # label dir t0 t1
  local wire
  wire=$(stat -c %s "$2/out/received.bin" 2>/dev/null || echo 0)
  awk -v l="$1" -v b="$wire" -v t0="$3" -v t1="$4" 'BEGIN {
    e = t1 - t0
    printf "large.upd, %s: %d bytes to the device in %.2f s: %.0f B/s, %.1f%% of the line rate (5760 B/s)\n", l, b, e, b / e, 100 * b / e / 5760
  }'
}
rate_line "updater-cli.exe under Wine" $d $t0 $t1
# The Linux program the same way, on the same machine, for comparison.
d=$e2e/large-linux
start_sim $d --baud 57600 --file examples/large.upd
t0=$(date +%s.%N)
$linux_cli flash examples/large.upd --port "$sim_pty" --quiet >/dev/null 2>&1 || true
t1=$(date +%s.%N)
stop_sim
rate_line "Linux updater-cli" $d $t0 $t1

# (b2) two ports at once: one transfer thread per port under Wine too
d=$e2e/two-ports
start_sim $d/com1 --file examples/large.upd
pid1=$sim_pid pty1=$sim_pty
start_sim $d/com2 --file examples/large.upd
map_port COM1 "$pty1"
map_port COM2 "$sim_pty"
run_cli $d flash examples/large.upd --port COM1 --port COM2
stop_sim
status2=$sim_status
sim_pid=$pid1
stop_sim
if [ $cli_status -eq 0 ] && [ $sim_status -eq 0 ] && [ $status2 -eq 0 ] \
   && same_blocks examples/large.upd $d/com1 && same_blocks examples/large.upd $d/com2 \
   && grep -q -E '^COM1 +([^ ]+ +)?updated +4/4 .*4 of 4 Targets updated successfully\.' <(tr -d '\r' <$d/cli.out) \
   && grep -q -E '^COM2 +([^ ]+ +)?updated +4/4 .*4 of 4 Targets updated successfully\.' <(tr -d '\r' <$d/cli.out); then
  pass "large.upd to COM1 and COM2 at once: exit 0, every block byte for byte on both, the end table"
else
  fail "large.upd to COM1 and COM2 at once (exit $cli_status, sims $sim_status $status2; see $d)"
fi

# (c) a user break while probing a device that stays off. SIGINT to the Wine
# process reaches the program's console handler as Ctrl-C, and the status the
# program ends with (130) is what wine exits with.
d=$e2e/break
start_sim $d --on-after 600000
map_port COM1 "$sim_pty"
mkdir -p $d
wine "$cli_exe" flash examples/example.upd --port COM1 </dev/null >$d/cli.out 2>$d/cli.err &
cli_pid=$!
# Probing has begun when the status asks to switch the device off and on.
for _ in $(seq 100); do
  contains $d/cli.err "switch device off then on" && break
  sleep 0.1
done
sleep 1
kill -INT $cli_pid 2>/dev/null || echo "updater-cli.exe had ended before the break" >&2
cli_status=0
wait $cli_pid || cli_status=$?
stop_sim
# updater-sim exits 1 when no CMD_FINISH came.
probed=$(sed -n 's/.* \([0-9][0-9]*\) byte(s) received.*/\1/p' $d/sim.err)
if [ $cli_status -eq 130 ] && [ $sim_status -eq 1 ] && contains $d/sim.err "no CMD_FINISH" \
   && [ "${probed:-0}" -gt 0 ]; then
  pass "Ctrl-C (SIGINT to the Wine process) while probing: exit 130, no CMD_FINISH at the device"
else
  fail "Ctrl-C: exit $cli_status (want 130), updater-sim exit $sim_status (want 1: no CMD_FINISH; see $d)"
fi

# (c2) the station on COM1: it sees the COM port as present (a COM name is
# no file), flashes the device once and records it; Ctrl-C ends it.
d=$e2e/station
start_sim $d --file examples/example.upd
map_port COM1 "$sim_pty"
wine "$cli_exe" station examples/example.upd --port COM1 --gone-after 1 --log $d/station.log \
  </dev/null >$d/cli.out 2>$d/cli.err &
cli_pid=$!
for _ in $(seq 600); do
  contains $d/cli.out "COM1: updated in" && break
  sleep 0.1
done
kill -INT $cli_pid 2>/dev/null || echo "updater-cli.exe had ended before the break" >&2
cli_status=0
wait $cli_pid || cli_status=$?
stop_sim
records=$(grep -c '"outcome":"updated"' $d/station.log 2>/dev/null || true)
if contains $d/cli.out "COM1: updated in" && [ $sim_status -eq 0 ] && [ "${records:-0}" -eq 1 ] \
   && same_blocks examples/example.upd $d; then
  pass "station on COM1: the device flashed once, one record, every block as the file's"
else
  fail "station on COM1 (exit $cli_status, sim $sim_status, $records records; see $d)"
fi

# (d) a silent device and --wait 2
d=$e2e/silent
start_sim $d --on-after 600000
map_port COM1 "$sim_pty"
run_cli $d flash examples/example.upd --port COM1 --wait 2
stop_sim
if [ $cli_status -eq 2 ] && contains $d/cli.out "No answer from the device on COM1 within 2 s"; then
  pass "silent device, --wait 2: exit 2, no answer within 2 s"
else
  fail "silent device, --wait 2: exit $cli_status (see $d)"
fi

# (d2) an FTDI port whose driver keeps a 16 ms latency timer (the registry as
# the driver lays it out): ports shows it, and a finished transfer says what
# 1 ms would give and where to change it
d=$e2e/latency
start_sim $d --file examples/example.upd --latency 16
map_port COM1 "$sim_pty"
ftdi_key='HKLM\SYSTEM\CurrentControlSet\Enum\FTDIBUS\VID_0403+PID_6001+E2E001A'
wine reg add "$ftdi_key\0000\Device Parameters" /v PortName /d COM1 /f </dev/null >/dev/null 2>&1
wine reg add "$ftdi_key\0000\Device Parameters" /v LatencyTimer /t REG_DWORD /d 16 /f </dev/null >/dev/null 2>&1
wine reg add 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\VCP0' /d COM1 /f </dev/null >/dev/null 2>&1
mkdir -p $d/ports
run_cli $d/ports ports
run_cli $d flash examples/example.upd --port COM1
flash_status=$cli_status
mkdir -p $d/doctor
run_cli $d/doctor doctor --port COM1 --json
doctor_status=$cli_status
cli_status=$flash_status
stop_sim
wine reg delete "$ftdi_key" /f </dev/null >/dev/null 2>&1
wine reg delete 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' /v '\Device\VCP0' /f </dev/null >/dev/null 2>&1
if [ $cli_status -eq 0 ] && contains $d/ports/cli.out "latency timer 16 ms" \
   && contains $d/cli.out "The adapter on COM1 holds every reply up to 16 ms (its latency timer): at 1 ms" \
   && contains $d/cli.out "Port Settings, Advanced, Latency Timer"; then
  pass "FTDI latency timer of 16 ms in the registry: shown by ports, and what 1 ms would give after the transfer"
else
  fail "FTDI latency timer (exit $cli_status; see $d)"
fi
if [ $doctor_status -eq 1 ] && contains $d/doctor/cli.out '"code":"latency_timer","text":"the FTDI adapter'"'"'s latency timer is 16 ms' \
   && contains $d/doctor/cli.out 'Port Settings, Advanced, Latency Timer'; then
  pass "doctor on COM1 with a 16 ms FTDI latency timer: latency_timer, where to set 1 ms, exit 1"
else
  fail "doctor on COM1 with a 16 ms FTDI latency timer (exit $doctor_status; see $d/doctor)"
fi

# (e) a port that does not exist: COM7 mapped to a missing path (it opens;
# the first comm call fails), then COM7 not mapped at all (the open fails)
missing_port() {
  local d=$1 what=$2
  mkdir -p $d
  run_cli $d flash examples/example.upd --port COM7
  if [ $cli_status -eq 2 ] && first_line_is $d/cli.out "Error: COM7 in use or does not exist."; then
    pass "$what: exit 2, \"Error: COM7 in use or does not exist.\" first"
  else
    fail "$what: exit $cli_status, first line: $(head -n 1 $d/cli.out) (see $d)"
  fi
}
map_port_in_registry COM7 /dev/updater-test-no-such-line
missing_port $e2e/missing "COM7 mapped to a missing path"
wine reg delete 'HKLM\Software\Wine\Ports' /v COM7 /f </dev/null >/dev/null 2>&1
wineserver -k
wineserver -w
rm -f "$WINEPREFIX/dosdevices/com7"
start_wine
# A fresh prefix maps ports to /dev/ttyS* of its own accord.
if [ -e "$WINEPREFIX/dosdevices/com7" ]; then
  echo "SKIP: unmapped COM7: Wine maps it to $(readlink "$WINEPREFIX/dosdevices/com7") on this machine"
else
  missing_port $e2e/unmapped "COM7 not mapped"
  d=$e2e/doctor-missing; mkdir -p $d
  run_cli $d doctor --port COM7 --json
  if [ $cli_status -eq 1 ] && contains $d/cli.out '"code":"port_missing","text":"COM7 is not on this machine (the COM ports present: ' \
     && contains $d/cli.out '"next_actions":["updater-cli ports"]'; then
    pass "doctor --port COM7, not mapped: port_missing with the COM ports present, exit 1"
  else
    fail "doctor --port COM7, not mapped: exit $cli_status, $(head -c 300 $d/cli.out) (see $d)"
  fi
  # Of several ports, one that stands for nothing stops all before any starts.
  d=$e2e/unmapped-of-two; mkdir -p $d
  run_cli $d flash examples/example.upd --port COM1 --port COM7
  if [ $cli_status -eq 2 ] && grep -q "'COM7' stands for no device" $d/cli.err; then
    pass "COM1 and an unmapped COM7: exit 2, refused before any transfer"
  else
    fail "COM1 and an unmapped COM7: exit $cli_status, $(head -n 1 $d/cli.err) (see $d)"
  fi
fi

wineserver -k || true
echo "test-windows.sh: $failures failed, $((SECONDS - started)) s"
[ $failures -eq 0 ]

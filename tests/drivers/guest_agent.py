#!/usr/bin/env python3
"""Runs the host's commands in the driver stage's guest.

The host drops shell scripts into WORK/cmd/ (NAME.sh, renamed into place
whole); each runs at once in a session of its own, with its output in
WORK/out/NAME.out and NAME.err and, when it has ended, its exit status in
WORK/out/NAME.rc. WORK/ready says the guest is up. Commands run in Python's
children rather than a shell's background jobs, which would start with
SIGINT ignored (the station is stopped with Ctrl-C).
"""
import os
import subprocess
import sys
import time


def reap_orphans(ours):
    """Orphans of the commands end up here, with the guest's first process;
    our own children are left to Popen, which needs their status."""
    while True:
        try:
            found = os.waitid(os.P_ALL, 0, os.WEXITED | os.WNOHANG | os.WNOWAIT)
        except ChildProcessError:
            return
        if found is None or found.si_pid in ours:
            return
        os.waitpid(found.si_pid, 0)


def main():
    work = sys.argv[1]
    cmd_dir, out_dir = os.path.join(work, "cmd"), os.path.join(work, "out")
    os.makedirs(out_dir, exist_ok=True)
    running = {}
    with open(os.path.join(work, "ready.tmp"), "w") as f:
        f.write(f"{time.time():.3f}\n")
    os.rename(os.path.join(work, "ready.tmp"), os.path.join(work, "ready"))
    while True:
        for name in sorted(os.listdir(cmd_dir)):
            if not name.endswith(".sh") or name in running:
                continue
            script = os.path.join(cmd_dir, name)
            base = os.path.join(out_dir, name[:-3])
            with open(base + ".out", "wb") as out, open(base + ".err", "wb") as err:
                running[name] = subprocess.Popen(["/bin/sh", script], stdin=subprocess.DEVNULL, stdout=out,
                                                 stderr=err, cwd=work, start_new_session=True)
        for name, proc in list(running.items()):
            rc = proc.poll()
            if rc is None:
                continue
            base = os.path.join(out_dir, name[:-3])
            with open(base + ".rc.tmp", "w") as f:
                f.write(f"{rc}\n")
            os.rename(base + ".rc.tmp", base + ".rc")
            os.unlink(os.path.join(cmd_dir, name))
            del running[name]
        reap_orphans({p.pid for p in running.values()})
        time.sleep(0.05)


if __name__ == "__main__":
    main()

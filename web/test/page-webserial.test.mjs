// The page in headless Chromium against updater-sim through Chromium's own
// Web Serial stack: umockdev shows Chromium a USB serial adapter whose device
// node is a link to the simulator's pseudo-terminal, and an enterprise policy
// grants the test server's origin every port, so no chooser is needed.
// Writing the policy needs root (the CI runs as root). Run by node --test, this
// file starts itself again under umockdev-run.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { defineCases } from './support/cases.mjs';
import { missingPieces, tempDir } from './support/harness.mjs';

const self = fileURLToPath(import.meta.url);
const policyDir = '/etc/chromium/policies/managed';

function whyNot() {
  if (process.getuid() !== 0)
    return 'needs root: Chromium reads the policy that grants the port from /etc/chromium/policies/managed/ '
      + '(the CI runs as root; run it as root to test this way)';
  if (!fs.existsSync('/usr/bin/umockdev-run'))
    return 'needs umockdev-run (scripts/install-deps.sh installs umockdev)';
  return missingPieces();
}

// A USB adapter (FTDI's ids) whose tty claims a number the kernel registers
// as "serial" (4:64, /proc/tty/drivers), with its node at `line`.
function deviceDescription(line) {
  const usb = '/devices/pci0000:00/0000:00:14.0/usb1/1-1';
  return `P: ${usb}
E: SUBSYSTEM=usb
E: DEVTYPE=usb_device
A: idVendor=0403
A: idProduct=6001
A: serial=SIM0001

P: ${usb}/1-1:1.0
E: SUBSYSTEM=usb
E: DEVTYPE=usb_interface
A: bInterfaceNumber=00

P: ${usb}/1-1:1.0/ttyUSB0/tty/ttyUSB0
E: SUBSYSTEM=tty
E: DEVNAME=${line}
E: MAJOR=4
E: MINOR=64
A: dev=4:64
E: ID_BUS=usb
E: ID_VENDOR_ID=0403
E: ID_MODEL_ID=6001
E: ID_SERIAL_SHORT=SIM0001
`;
}

if (!process.env.UMOCKDEV_DIR) {
  const skip = whyNot();
  test('the page through Chromium\'s Web Serial (under umockdev-run)', { skip: skip ?? false, timeout: 900000 }, async (t) => {
    const dir = tempDir('updater-web-serial-');
    const line = path.join(dir, 'line');
    fs.writeFileSync(path.join(dir, 'adapter.umockdev'), deviceDescription(line));
    // The inner run reports as a run of its own, not as this run's child.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn('umockdev-run', ['-d', path.join(dir, 'adapter.umockdev'), '--',
      process.execPath, '--test', '--test-reporter=tap', self],
    { env: { ...env, UPDATER_WEB_SERIAL_LINE: line }, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { out += d; });
    const code = await new Promise((resolve) => child.on('exit', resolve));
    fs.rmSync(dir, { recursive: true, force: true });
    for (const l of out.split('\n').filter((l) => /^\s*(not )?ok \d+ - /.test(l)))
      t.diagnostic(l.trim());
    assert.equal(code, 0, out);
  });
} else {
  const line = process.env.UPDATER_WEB_SERIAL_LINE;
  let policy = null;
  defineCases('the page through Chromium\'s Web Serial', async (env) => {
    fs.mkdirSync(policyDir, { recursive: true });
    policy = path.join(policyDir, `updater-web-test-${process.pid}.json`);
    fs.writeFileSync(policy, JSON.stringify({ SerialAllowAllPortsForUrls: [env.server.url] }));
    let sim = null;
    return {
      // The simulator makes the link the adapter's node points at.
      simArgs: () => ['--link', line],
      setup: async () => {},
      connect: (s) => { sim = s; },
      // The line hangs up under the page, as when the adapter is pulled.
      pull: () => sim.stop(),
      stop: async () => {
        if (policy)
          fs.rmSync(policy, { force: true });
      },
    };
  });
}

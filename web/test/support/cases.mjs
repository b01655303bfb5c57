// One table of cases for the page against updater-sim, run through either
// port (the WebSocket stand-in, or Chromium's own Web Serial). Each case
// checks what the page shows (message, status line, rows) and what the
// device received (the simulator's summary, its blocks compared with the file).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import * as h from './harness.mjs';

const example = path.join(h.paths.examples, 'example.upd');
const large = path.join(h.paths.examples, 'large.upd');
const exampleText = fs.readFileSync(example, 'latin1');

// Update files that must never reach the device, made in `dir`.
export function writeBadFiles(dir) {
  const files = {
    'notupdate.upd': 'hello, this is no update file\n',
    'wrongversion.upd': exampleText.replace('Fileformat-V1.00', 'Fileformat-V2.00'),
    'toomany.upd': exampleText.replace(/^02$/m, '0B'),
    // Block 2's second record claims 5 bytes where its block holds 2.
    'malformed.upd': exampleText.replace('00 01 AA 00 02 BB CC', '00 01 AA 00 05 BB CC'),
  };
  for (const [name, text] of Object.entries(files))
    fs.writeFileSync(path.join(dir, name), text, 'latin1');
  return Object.fromEntries(Object.keys(files).map((name) => [name, path.join(dir, name)]));
}

const success2 = '2 of 2 Targets updated successfully.';
const bothDone = [{ state: '100%', progress: 100 }, { state: '100%', progress: 100 }];
const deviceGotExample = [/CMD_FINISH received/, /block 0 equals the file's block/, /block 1 equals the file's block/];
const nothingReceived = [/, 0 byte\(s\) received/, /no CMD_FINISH/];

// What to do once the file is loaded: press Update, and maybe act while
// the transfer runs.
async function pressUpdate(page) {
  await page.click('#update');
}

// Waits until row `row` shows at least `percent`.
async function waitForProgress(page, row, percent) {
  await page.waitForFunction((r, p) => {
    const bar = document.querySelectorAll('#targets tbody tr')[r]?.cells[1].firstChild;
    return bar && bar.value >= p;
  }, { timeout: 120000, polling: 50 }, row, percent);
}

export function caseTable(bad) {
  return [
    {
      name: 'clean run',
      file: example,
      message: success2, status: success2, rows: bothDone, device: deviceGotExample,
    },
    {
      name: 'replies that wait',
      file: example, faults: ['record:*:*=wait*3', 'id:*=wait*2'],
      message: success2, status: success2, rows: bothDone, device: deviceGotExample,
    },
    {
      name: 'garbage forces a resend',
      file: example, faults: ['record:1:0=garbage*2'],
      message: success2, status: success2, rows: bothDone,
      device: [...deviceGotExample, /block 1 id 0x02: 2 record\(s\) accepted, 7 byte\(s\), 4 frame\(s\) received/],
    },
    {
      name: 'a record rejected (CRC)',
      file: example, faults: ['record:1:0=garbage*4'],
      message: 'CRC error. File damaged.', status: 'CRC error. File damaged.',
      rows: [{ state: '100%', progress: 100 }, { state: '0%', progress: 0 }],
      device: [/no CMD_FINISH/, /block 0 equals the file's block/, /block 1 id 0x02: 0 record\(s\) accepted/],
    },
    {
      name: 'a target the device declines',
      file: example, faults: ['id:1=cancel'],
      message: '1 of 2 Targets updated successfully.', status: '1 of 2 Targets updated successfully.',
      rows: [{ state: '100%', progress: 100 }, { state: 'cancelled', progress: 0 }],
      device: [/CMD_FINISH received/, /block 0 equals the file's block/, /block 1 id 0x02: not selected, cancelled/],
    },
    {
      name: 'a silent device',
      file: example, faults: ['record:0:0=silent'],
      message: 'Failed: Target is not responding', status: 'Failed: Target is not responding',
      rows: [{ state: '0%', progress: 0 }, { state: '', progress: 0 }],
      // The device takes the record but never says so; nothing after it is sent.
      device: [/no CMD_FINISH/, /block 0 id 0x01: 1 record\(s\) accepted/, /^(?![\s\S]*block 1 id)/],
    },
    {
      name: 'the port in use elsewhere',
      file: example,
      before: (page) => page.evaluate(async () => {
        const [port] = await navigator.serial.getPorts();
        await port.open({ baudRate: 57600 });
      }),
      message: 'Error: COM1 in use or does not exist.\nThe browser says: The port is already open. Close other tabs '
        + 'or programs that use the port, or choose the port again.',
      status: 'Connect device, select comport and update file then press update button and switch device on.',
      rows: [{ state: '', progress: 0 }, { state: '', progress: 0 }],
      device: nothingReceived, portHeld: true,
    },
    {
      name: 'not an update file',
      file: bad['notupdate.upd'], simFile: null, onLoad: 'Error: wrong Fileformat in notupdate.upd.\n',
      message: 'Error: wrong Fileformat in notupdate.upd.\n', rows: [], device: nothingReceived,
    },
    {
      name: 'wrong version',
      file: bad['wrongversion.upd'], simFile: null,
      onLoad: 'Error: V2.00 is wrong Version of Updatefile\nwrongversion.upd.\nExpected V1.00 !',
      message: 'Error: V2.00 is wrong Version of Updatefile\nwrongversion.upd.\nExpected V1.00 !',
      rows: [], device: nothingReceived,
    },
    {
      name: 'too many targets',
      file: bad['toomany.upd'], simFile: null, onLoad: 'Error: wrong Fileformat in toomany.upd.\n',
      message: 'Error: wrong Fileformat in toomany.upd.\n', rows: [], device: nothingReceived,
    },
    {
      name: 'a malformed block',
      file: bad['malformed.upd'],
      message: 'Update Cancelled - wrong fileformat in malformed.upd.',
      status: 'Update Cancelled - wrong fileformat in malformed.upd.',
      rows: [{ state: '100%', progress: 100 }, { state: '', progress: 0 }],
      device: [/no CMD_FINISH/, /block 0 equals the file's block/, /block 1 id 0x02: 0 record\(s\) accepted, 0 byte/],
    },
    {
      name: 'a second transfer on the same page',
      file: example, again: true,
      message: success2, status: success2, rows: bothDone, device: deviceGotExample,
    },
    {
      name: 'Cancel Update in the middle',
      file: large, baud: 57600,
      during: async (page) => {
        await waitForProgress(page, 0, 5);
        await page.click('#update');
      },
      message: null, status: 'Update Cancelled - User Break',
      device: [/no CMD_FINISH/, /block 0 id 0x11: \d+ record\(s\) accepted/, /block 0 does not equal/],
    },
    {
      name: 'the port pulled during a transfer',
      file: large, baud: 57600, pulled: true,
      during: async (page, port) => {
        await waitForProgress(page, 0, 5);
        await port.pull();
      },
      message: 'The serial port has gone (the adapter was unplugged or the device switched off). Nothing more was '
        + 'sent. Connect it again, choose the port and press Update to start again.',
      status: 'Update stopped - the serial port has gone',
      device: [/no CMD_FINISH/],
    },
    {
      name: 'large.upd: records longer than a USB or WebSocket chunk',
      file: large,
      message: '4 of 4 Targets updated successfully.', status: '4 of 4 Targets updated successfully.',
      rows: Array(4).fill({ state: '100%', progress: 100 }),
      device: [/CMD_FINISH received/, /block 0 equals the file's block/, /block 1 equals the file's block/,
        /block 2 equals the file's block/, /block 3 equals the file's block/],
    },
  ];
}

// Runs one case: a simulator with the case's faults, a fresh page, the file
// chosen, Update pressed; then what the page shows and what the device got.
// `port` is the way to the simulator: { setup(page), connect(sim), pull() }.
export async function runCase(env, port, c) {
  const simArgs = ['--timeout', '300'];
  const simFile = c.simFile === undefined ? c.file : c.simFile;
  if (simFile)
    simArgs.push('--file', simFile);
  for (const f of c.faults ?? [])
    simArgs.push('--fault', f);
  if (c.baud)
    simArgs.push('--baud', String(c.baud));
  let sim = await h.startSim([...simArgs, ...port.simArgs()]);
  let summary = null;
  try {
    const { page, close } = await h.openPage(env.browser, `${env.server.url}/`, (p) => port.setup(p));
    try {
      await port.connect(sim);
      await h.chooseFile(page, c.file);
      if (c.onLoad)
        assert.equal(await h.takeMessage(page), c.onLoad);
      await page.waitForFunction((f) => document.getElementById('file-name').value === f, {}, path.basename(c.file));
      await c.before?.(page);
      await pressUpdate(page);
      if (c.during) {
        await h.waitForBusy(page);
        await c.during(page, port);
      }
      await checkEnd(page, c);
      if (!c.pulled && !c.portHeld)
        assert.equal(await portFree(page), true, 'the page left its port open');
      if (c.again) {
        // The first device is done; a second one on the same port and page.
        ({ summary } = await sim.stop());
        for (const pattern of c.device)
          assert.match(summary, pattern);
        sim = await h.startSim([...simArgs, ...port.simArgs()]);
        await port.connect(sim);
        await pressUpdate(page);
        await checkEnd(page, c);
      }
    } finally {
      await close();
    }
  } finally {
    ({ summary } = await sim.stop());
  }
  for (const pattern of c.device)
    assert.match(summary, pattern);
  return summary;
}

// Whether the page gave its port back: opening it again is not refused as
// "already open" (a simulator that has ended may leave no line to open).
async function portFree(page) {
  return page.evaluate(async () => {
    const [port] = await navigator.serial.getPorts();
    try {
      await port.open({ baudRate: 57600 });
    } catch (e) {
      return e.name !== 'InvalidStateError';
    }
    await port.close();
    return true;
  });
}

async function checkEnd(page, c) {
  if (c.message !== null)
    assert.equal(await h.takeMessage(page, 240000), c.message);
  await h.waitForIdle(page, 240000);
  // The page may still write its own status once the logic has gone idle
  // (a port that has gone): wait for it rather than read at once.
  if (c.status) {
    await page.waitForFunction((want) => document.getElementById('status').value === want, { timeout: 10000 },
      c.status).catch(() => {});
  }
  const seen = await h.shown(page);
  if (c.status)
    assert.equal(seen.status, c.status);
  if (c.rows)
    assert.deepEqual(seen.rows.map(({ state, progress }) => ({ state, progress })), c.rows);
  assert.equal(seen.messageOpen, false);
  assert.deepEqual(page.errors, []);
}

// The whole table, one test per case, through `port`.
export function defineCases(describeName, makePort) {
  const skip = h.missingPieces();
  const env = {};
  let port;
  const dir = skip ? null : h.tempDir();
  const bad = skip ? {} : writeBadFiles(dir);
  test.describe(describeName, { skip: skip ?? false, concurrency: 1 }, () => {
    test.before(async () => {
      env.dir = dir;
      env.server = await h.startServer(env.dir);
      // The port's way first: a policy must be in place when the browser starts.
      port = await makePort(env);
      env.browser = await h.launchBrowser();
    });
    test.after(async () => {
      await env.browser?.close();
      env.server?.close();
      await port?.stop();
      if (env.dir)
        fs.rmSync(env.dir, { recursive: true, force: true });
    });
    for (const c of caseTable(bad)) {
      test(c.name, { timeout: 600000 }, async (t) => {
        try {
          await runCase(env, port, c);
        } catch (e) {
          // The device's READY must come within one read (200 ms) of
          // CMD_START. Through a browser's processes on a machine loaded far
          // beyond its cores it sometimes does not; a case that fails so is
          // run once more, and must pass then.
          if (e?.actual !== 'Failed: Target is not responding.' || c.message === e.actual)
            throw e;
          t.diagnostic('the start reply came late (a loaded machine): the case runs again');
          await runCase(env, port, c);
        }
      });
    }
  });
  return env;
}

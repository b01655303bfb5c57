// The page in headless Chromium against updater-sim, its port a stand-in
// whose bytes a WebSocket relay carries to the simulator's pseudo-terminal.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { defineCases } from './support/cases.mjs';
import {
  launchBrowser, missingPieces, openPage, paths, shown, startServer, startSim, takeMessage, tempDir,
} from './support/harness.mjs';
import { RelayThread } from './support/relay.mjs';
import { installStandIn } from './support/standin.js';

export async function standInPort() {
  const relay = new RelayThread();
  await relay.start();
  return {
    relay,
    simArgs: () => [],
    setup: (page) => page.evaluateOnNewDocument(installStandIn, relay.url),
    connect: (sim) => relay.connectTo(sim.path),
    pull: () => relay.pull(),
    stop: () => relay.stop(),
  };
}

defineCases('the page through a stand-in port', standInPort);

// A maker's page: ?manifest=URL names the files; the user picks one and
// presses Update. A file whose SHA-256 is not the manifest's is never sent.
test.describe('the page with a manifest', { skip: missingPieces() ?? false, concurrency: 1 }, () => {
  const env = {};
  let port;
  test.before(async () => {
    env.dir = tempDir();
    const example = fs.readFileSync(path.join(paths.examples, 'example.upd'));
    // A second file of other data, so the device shows which one came.
    const other = Buffer.from(example.toString('latin1').replace('00 08 10 20 30 40 50 60 70 80',
      '00 08 11 21 31 41 51 61 71 81'), 'latin1');
    fs.writeFileSync(path.join(env.dir, 'controller-1.0.upd'), example);
    fs.writeFileSync(path.join(env.dir, 'controller-1.1.upd'), other);
    const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
    const write = (name, files) => fs.writeFileSync(path.join(env.dir, name), JSON.stringify({ title: 'Our device', files }));
    write('one.json', [{ title: 'Controller', version: '1.0', url: 'controller-1.0.upd', sha256: sha(example) }]);
    write('two.json', [
      { title: 'Controller', version: '1.0', url: 'controller-1.0.upd', sha256: sha(example) },
      { title: 'Controller', version: '1.1', url: 'controller-1.1.upd', sha256: sha(other).toUpperCase() },
    ]);
    write('wrong.json', [{ title: 'Controller', version: '1.1', url: 'controller-1.1.upd', sha256: sha(example) }]);
    env.server = await startServer(env.dir);
    env.browser = await launchBrowser();
    port = await standInPort();
  });
  test.after(async () => {
    await env.browser?.close();
    env.server?.close();
    await port?.stop();
    fs.rmSync(env.dir, { recursive: true, force: true });
  });

  async function withPage(manifest, simFile, body) {
    const sim = await startSim(['--timeout', '120', ...(simFile ? ['--file', path.join(env.dir, simFile)] : [])]);
    await port.connect(sim);
    const { page, close } = await openPage(env.browser, `${env.server.url}/?manifest=fixtures/${manifest}`,
      (p) => port.setup(p));
    try {
      await body(page);
      assert.deepEqual(page.errors, []);
    } finally {
      await close();
    }
    return (await sim.stop()).summary;
  }

  const done = '2 of 2 Targets updated successfully.';

  test('the one file a manifest names is ready: Update sends it', async () => {
    const summary = await withPage('one.json', 'controller-1.0.upd', async (page) => {
      await page.waitForFunction(() => document.getElementById('file-name').value === 'controller-1.0.upd');
      assert.equal(await page.$eval('#file-local', (e) => e.hidden), true);
      assert.equal(await page.title(), 'Our device - Firmware Updater');
      await page.click('#update');
      assert.equal(await takeMessage(page), done);
    });
    assert.match(summary, /CMD_FINISH received/);
    assert.match(summary, /block 0 equals the file's block/);
  });

  test('the file picked from several is the one sent (SHA-256 in capitals too)', async () => {
    const summary = await withPage('two.json', 'controller-1.1.upd', async (page) => {
      await page.waitForSelector('#manifest-files option');
      const choices = await page.$$eval('#manifest-files option', (o) => o.map((e) => e.textContent));
      assert.deepEqual(choices, ['Choose the firmware...', 'Controller 1.0', 'Controller 1.1']);
      await page.select('#manifest-files', '1');
      await page.waitForFunction(() => document.getElementById('file-name').value === 'controller-1.1.upd');
      await page.click('#update');
      assert.equal(await takeMessage(page), done);
    });
    assert.match(summary, /block 0 equals the file's block/);
    assert.match(summary, /block 1 equals the file's block/);
  });

  test('a file whose SHA-256 does not match is refused before anything is sent', async () => {
    const summary = await withPage('wrong.json', null, async (page) => {
      const text = await takeMessage(page);
      assert.match(text, /^Error: controller-1\.1\.upd is not the file the manifest names: its SHA-256 is [0-9a-f]{64}/);
      assert.match(text, /Nothing was sent\./);
      const seen = await shown(page);
      assert.equal(seen.file, '');
      assert.deepEqual(seen.rows, []);
      await page.click('#update');
      assert.equal(await takeMessage(page), 'No file name available, input filename !');
    });
    assert.match(summary, /, 0 byte\(s\) received/);
  });
});

test.describe('the page itself', { skip: missingPieces() ?? false, concurrency: 1 }, () => {
  const env = {};
  test.before(async () => {
    env.dir = tempDir();
    env.server = await startServer(env.dir);
    env.browser = await launchBrowser();
  });
  test.after(async () => {
    await env.browser?.close();
    env.server?.close();
    fs.rmSync(env.dir, { recursive: true, force: true });
  });

  test('a browser without Web Serial says which browsers work and that the desktop programs exist', async () => {
    const { page, close } = await openPage(env.browser, `${env.server.url}/`,
      (p) => p.evaluateOnNewDocument(() => { delete Navigator.prototype.serial; }));
    try {
      const notice = await page.$eval('#no-serial', (e) => ({ hidden: e.hidden, text: e.textContent }));
      assert.equal(notice.hidden, false);
      assert.match(notice.text, /Chrome, Edge and Opera/);
      assert.match(notice.text, /updater-cli/);
      const disabled = await page.evaluate(() => ['update', 'port', 'port-choose'].map((id) => document.getElementById(id).disabled));
      assert.deepEqual(disabled, [true, true, true]);
      assert.deepEqual(page.errors, []);
    } finally {
      await close();
    }
  });

  test('closing the page during a transfer gives the port back and sends nothing more', async () => {
    const port = await standInPort();
    const sim = await startSim(['--timeout', '120', '--baud', '57600', '--file', path.join(paths.examples, 'large.upd')]);
    await port.connect(sim);
    try {
      const { page, close } = await openPage(env.browser, `${env.server.url}/`, (p) => port.setup(p));
      await page.$('#file-input').then((input) => input.uploadFile(path.join(paths.examples, 'large.upd')));
      await page.waitForFunction(() => document.querySelectorAll('#targets tbody tr').length === 4);
      await page.click('#update');
      await page.waitForFunction(() => document.querySelector('#targets tbody tr').cells[1].firstChild.value >= 10,
        { timeout: 60000, polling: 50 });
      await page.close({ runBeforeUnload: false });
      await close();
      // The port's one way to the device is the relay's connection.
      let open = await port.relay.openConnections();
      for (let i = 0; i < 300 && open; ++i) {
        await new Promise((r) => setTimeout(r, 100));
        open = await port.relay.openConnections();
      }
      assert.equal(open, 0, 'the port is still open');
    } finally {
      const { summary } = await sim.stop();
      await port.stop();
      assert.match(summary, /no CMD_FINISH/);
    }
  });

  test('the about box shows the dialog\'s texts and closes with OK', async () => {
    const { page, close } = await openPage(env.browser, `${env.server.url}/`);
    try {
      assert.equal(await page.$eval('#no-serial', (e) => e.hidden), true);
      await page.click('#about-open');
      await page.waitForSelector('#about[open]');
      assert.equal(await page.$eval('#about-version', (e) => e.textContent), 'Firmware Updater Version 1.0');
      await page.click('#about button');
      await page.waitForSelector('#about:not([open])');
    } finally {
      await close();
    }
  });
});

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
// presses Update. A file whose SHA-256 is not the manifest's is never sent;
// a file is sent only while it is the one the list shows; manifests and files
// come from the page's own site and the sites its manifest-origins lists.
test.describe('the page with a manifest', { skip: missingPieces() ?? false, concurrency: 1 }, () => {
  const env = {};
  let port;
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  test.before(async () => {
    env.dir = tempDir();
    env.example = fs.readFileSync(path.join(paths.examples, 'example.upd'));
    // A second file of other data, so the device shows which one came.
    env.other = Buffer.from(env.example.toString('latin1').replace('00 08 10 20 30 40 50 60 70 80',
      '00 08 11 21 31 41 51 61 71 81'), 'latin1');
    fs.writeFileSync(path.join(env.dir, 'controller-1.0.upd'), env.example);
    fs.writeFileSync(path.join(env.dir, 'controller-1.1.upd'), env.other);
    env.server = await startServer(env.dir);
    // Another site, which allows every origin to read its files (CORS).
    env.elsewhere = await startServer(env.dir, { cors: true });
    const write = (name, files, title = 'Our device') =>
      fs.writeFileSync(path.join(env.dir, name), JSON.stringify({ title, files }));
    write('one.json', [{ title: 'Controller', version: '1.0', url: 'controller-1.0.upd', sha256: sha(env.example) }]);
    write('two.json', [
      { title: 'Controller', version: '1.0', url: 'controller-1.0.upd', sha256: sha(env.example) },
      { title: 'Controller', version: '1.1', url: 'controller-1.1.upd', sha256: sha(env.other).toUpperCase() },
    ]);
    write('wrong.json', [{ title: 'Controller', version: '1.1', url: 'controller-1.1.upd', sha256: sha(env.example) }]);
    write('acme.json', [{ title: 'Official firmware', version: '9.9', url: 'controller-1.0.upd' }], 'ACME Official');
    write('mixed.json', [
      { title: 'Controller', version: '1.0', url: 'controller-1.0.upd' },
      { title: 'Controller', version: '1.1', url: `${env.elsewhere.url}/fixtures/controller-1.1.upd` },
    ]);
    write('escape.json', [
      { title: 'Controller', version: '1.0', url: 'controller-1.0.upd' },
      { title: 'Controller', version: '1.1', url: 'fw%E0.upd' },
    ]);
    write('big.json', [
      { title: 'Padded', version: '1', url: 'padded.upd' },
      { title: 'Declared', version: '1', url: 'declared.upd' },
      { title: 'Not an update file', version: '1', url: 'notupdate.upd' },
      { title: 'Version two', version: '1', url: 'v2.upd' },
    ]);
    env.browser = await launchBrowser();
    port = await standInPort();
  });
  test.after(async () => {
    await env.browser?.close();
    env.server?.close();
    env.elsewhere?.close();
    await port?.stop();
    fs.rmSync(env.dir, { recursive: true, force: true });
  });
  test.afterEach(() => {
    for (const server of [env.server, env.elsewhere]) {
      server.pageFiles = {};
      server.delays = {};
      server.routes = {};
      server.requests.length = 0;
    }
  });

  // `manifest`: a fixture's name, or a whole address.
  async function withPage(manifest, simFile, body) {
    const sim = await startSim(['--timeout', '120', ...(simFile ? ['--file', path.join(env.dir, simFile)] : [])]);
    await port.connect(sim);
    const param = manifest.includes('://') ? encodeURIComponent(manifest) : `fixtures/${manifest}`;
    const { page, close } = await openPage(env.browser, `${env.server.url}/?manifest=${param}`,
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
  const fileName = (page) => page.$eval('#file-name', (e) => e.value);
  const waitForFile = (page, name, timeout = 30000) =>
    page.waitForFunction((n) => document.getElementById('file-name').value === n, { timeout }, name);
  const choices = (page) => page.$$eval('#manifest-files option', (o) => o.map((e) => e.textContent));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // The line the page adds to the message that ends a manifest file's transfer.
  const sentLine = (what, name, host) => `\nUpdate file: ${what}, ${name} from ${host}`;

  test('the one file a manifest names is ready: Update sends it', async () => {
    const summary = await withPage('one.json', 'controller-1.0.upd', async (page) => {
      await waitForFile(page, 'controller-1.0.upd');
      assert.equal(await page.$eval('#file-local', (e) => e.hidden), true);
      assert.equal(await page.title(), 'Our device - Firmware Updater');
      await page.click('#update');
      assert.equal(await takeMessage(page), done + sentLine('Controller 1.0', 'controller-1.0.upd', env.server.host));
    });
    assert.match(summary, /CMD_FINISH received/);
    assert.match(summary, /block 0 equals the file's block/);
  });

  test('the file picked from several is the one sent (SHA-256 in capitals too), and the record names it', async () => {
    const summary = await withPage('two.json', 'controller-1.1.upd', async (page) => {
      await page.waitForSelector('#manifest-files option');
      assert.deepEqual(await choices(page), ['Choose the firmware...',
        `Controller 1.0 (from ${env.server.host})`, `Controller 1.1 (from ${env.server.host})`]);
      await page.select('#manifest-files', '1');
      await waitForFile(page, 'controller-1.1.upd');
      await page.click('#update');
      assert.equal(await takeMessage(page), done + sentLine('Controller 1.1', 'controller-1.1.upd', env.server.host));
      assert.equal(await page.$eval('#last-update', (e) => e.textContent),
        `Last update: Controller 1.1, controller-1.1.upd from ${env.server.host}, SHA-256 ${sha(env.other)}: ${done}`);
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

  // Finding 10: the list shows one version while another is loaded. What
  // the device gets is compared first, then what the page showed.
  test('a file still downloading cannot be sent: Update waits until the file shown is the file loaded', async () => {
    const seen = {};
    const summary = await withPage('two.json', 'controller-1.1.upd', async (page) => {
      await page.waitForSelector('#manifest-files option');
      await page.select('#manifest-files', '0');
      await waitForFile(page, 'controller-1.0.upd');
      env.server.delays['/fixtures/controller-1.1.upd'] = 4000;
      await page.select('#manifest-files', '1');
      await page.click('#update');
      seen.atPress = await shown(page);
      seen.disabledAtPress = await page.$eval('#update', (e) => e.disabled);
      // 1.1 has come, or (the fault) the press sent another file and says so.
      await page.waitForFunction(() => document.getElementById('message').open
        || (document.getElementById('file-name').value === 'controller-1.1.upd'
          && !document.getElementById('update').disabled), { timeout: 30000 });
      if (!(await shown(page)).messageOpen)
        await page.click('#update');
      seen.message = await takeMessage(page);
      seen.record = await page.evaluate(() => document.getElementById('last-update')?.textContent);
      seen.choice = await page.$eval('#manifest-files', (e) => e.value);
    });
    assert.match(summary, /CMD_FINISH received/);
    assert.match(summary, /block 0 equals the file's block/);
    assert.match(summary, /block 1 equals the file's block/);
    // 1.0 was no longer loaded, 1.1 not yet: nothing to send.
    assert.equal(seen.atPress.messageOpen, false);
    assert.equal(seen.atPress.file, '');
    assert.deepEqual(seen.atPress.rows, []);
    assert.equal(seen.disabledAtPress, true);
    assert.equal(seen.message, done + sentLine('Controller 1.1', 'controller-1.1.upd', env.server.host));
    assert.match(seen.record, /^Last update: Controller 1\.1, controller-1\.1\.upd/);
    assert.equal(seen.choice, '1');
  });

  test('a slow download of an earlier choice is cancelled and never replaces the later one', async () => {
    const seen = {};
    const asked = () => env.server.requests.filter((r) => r.path === '/fixtures/controller-1.0.upd');
    const summary = await withPage('two.json', 'controller-1.1.upd', async (page) => {
      await page.waitForSelector('#manifest-files option');
      env.server.delays['/fixtures/controller-1.0.upd'] = 3000;
      await page.select('#manifest-files', '0');
      while (asked().length === 0)
        await sleep(20);
      await page.select('#manifest-files', '1');
      await waitForFile(page, 'controller-1.1.upd');
      // Past the time 1.0's answer would have come.
      await sleep(4000);
      seen.before = await shown(page);
      seen.choice = await page.$eval('#manifest-files', (e) => e.value);
      await page.click('#update');
      seen.message = await takeMessage(page);
    });
    assert.match(summary, /block 0 equals the file's block/);
    assert.match(summary, /block 1 equals the file's block/);
    assert.equal(seen.before.file, 'controller-1.1.upd');
    assert.deepEqual(seen.before.rows.map((r) => r.text),
      ['Appl 1: ID=1  Controller firmware\n', 'Appl 2: ID=2  Display firmware\n']);
    assert.equal(seen.choice, '1');
    assert.deepEqual(asked().map((r) => r.closed), [true], 'the download of 1.0 was not cancelled');
    assert.equal(seen.message, done + sentLine('Controller 1.1', 'controller-1.1.upd', env.server.host));
  });

  // Finding 11: manifests and files from other sites.
  test('a manifest on another site is refused unless the page\'s site lists that site', async () => {
    const url = `${env.elsewhere.url}/fixtures/acme.json`;
    await withPage(url, null, async (page) => {
      await page.waitForFunction(() => document.getElementById('message').open
        || document.querySelectorAll('#manifest-files option').length > 0, { timeout: 20000 });
      assert.equal(await takeMessage(page), `Error: the manifest ${url} is not used: it is on ${env.elsewhere.host}, `
        + `and this page takes manifests and update files only from its own site (${env.server.host}) and the sites `
        + 'its file manifest-origins lists. Ask the device\'s maker for the right link.');
      assert.equal(await page.title(), 'Firmware Updater');
      assert.equal(await page.$eval('#file-manifest', (e) => e.hidden), true);
      assert.deepEqual(await choices(page), []);
    });
    assert.deepEqual(env.elsewhere.requests, [], 'the other site was asked');
  });

  test('a site listed in manifest-origins may hold the manifest and files; each file shows its host', async () => {
    env.server.pageFiles['manifest-origins'] = `# the maker's download site\n\n  ${env.elsewhere.url}  \nnot an origin\n`;
    const summary = await withPage(`${env.elsewhere.url}/fixtures/acme.json`, 'controller-1.0.upd', async (page) => {
      await waitForFile(page, 'controller-1.0.upd');
      assert.equal(await page.title(), 'ACME Official - Firmware Updater');
      assert.deepEqual(await choices(page), [`Official firmware 9.9 (from ${env.elsewhere.host})`]);
      await page.click('#update');
      assert.equal(await takeMessage(page),
        done + sentLine('Official firmware 9.9', 'controller-1.0.upd', env.elsewhere.host));
    });
    assert.match(summary, /block 0 equals the file's block/);
  });

  test('a file on a site the page does not list is not offered', async () => {
    const url = `${env.server.url}/fixtures/mixed.json`;
    await withPage('mixed.json', null, async (page) => {
      await page.waitForFunction(() => document.getElementById('message').open
        || document.querySelectorAll('#manifest-files option').length > 0, { timeout: 20000 });
      assert.equal(await takeMessage(page), `Error: the manifest ${url} names update files on sites this page does `
        + `not take files from: Controller 1.1 (${env.elsewhere.host}). They are not offered. This page takes update `
        + `files only from its own site (${env.server.host}) and the sites its file manifest-origins lists.`);
      assert.deepEqual(await choices(page), [`Controller 1.0 (from ${env.server.host})`]);
      await waitForFile(page, 'controller-1.0.upd');
    });
    assert.deepEqual(env.elsewhere.requests, []);
    env.server.pageFiles['manifest-origins'] = `${env.elsewhere.url}/\n`;
    await withPage('mixed.json', null, async (page) => {
      await page.waitForSelector('#manifest-files option');
      assert.deepEqual(await choices(page), ['Choose the firmware...', `Controller 1.0 (from ${env.server.host})`,
        `Controller 1.1 (from ${env.elsewhere.host})`]);
      await page.select('#manifest-files', '1');
      await waitForFile(page, 'controller-1.1.upd');
    });
  });

  // Finding 12.
  test('a file address with a malformed % escape gives the download message and leaves nothing loaded', async () => {
    const summary = await withPage('escape.json', null, async (page) => {
      await page.waitForSelector('#manifest-files option');
      await page.select('#manifest-files', '0');
      await waitForFile(page, 'controller-1.0.upd');
      await page.select('#manifest-files', '1');
      assert.equal(await takeMessage(page, 20000), `Error: Controller could not be downloaded from `
        + `${env.server.url}/fixtures/fw%E0.upd: its file name holds a malformed % escape.`);
      const seen = await shown(page);
      assert.equal(seen.file, '');
      assert.deepEqual(seen.rows, []);
      assert.equal(await page.$eval('#manifest-files', (e) => e.value), '');
      await page.click('#update');
      assert.equal(await takeMessage(page), 'No file name available, input filename !');
    });
    assert.match(summary, /, 0 byte\(s\) received/);
  });

  // Finding 13: sizes, and the format line as soon as it comes.
  const largest = 10 * 262144 * 6 + 64 * 1024;
  const tooLarge = `it is larger than an update file can be (at most ${largest} bytes: 10 targets of at most 262144 bytes each)`;

  // An answer that sends `head` and then, unless `total` is reached first,
  // nothing more until the page goes away. Resolves `sent` with the bytes written.
  function route(server, name, head, { total = 0, pad = 0x20, headers = {} } = {}) {
    let resolveSent;
    const sent = new Promise((resolve) => { resolveSent = resolve; });
    server.routes[`/fixtures/${name}`] = async (req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream', ...headers });
      let written = 0;
      const write = (chunk) => {
        written += chunk.length;
        return res.write(chunk) ? null : new Promise((resolve) => res.once('drain', resolve));
      };
      res.on('close', () => resolveSent(written));
      await write(head);
      const chunk = Buffer.alloc(64 * 1024, pad);
      while (written < total && !res.destroyed)
        await write(chunk.subarray(0, Math.min(chunk.length, total - written)));
      if (total && !res.destroyed)
        res.end();
    };
    return sent;
  }

  test('a download larger than any update file is stopped at the limit and refused', async () => {
    const sent = route(env.server, 'padded.upd', env.example, { total: 64 * 1024 * 1024 });
    await withPage('big.json', null, async (page) => {
      await page.waitForSelector('#manifest-files option');
      await page.select('#manifest-files', '0');
      assert.equal(await takeMessage(page, 30000),
        `Error: Padded could not be downloaded from ${env.server.url}/fixtures/padded.upd: ${tooLarge}.`);
      const seen = await shown(page);
      assert.equal(seen.file, '');
      assert.deepEqual(seen.rows, []);
      assert.equal(await page.$eval('#manifest-files', (e) => e.value), '');
    });
    const written = await sent;
    assert.ok(written < 40 * 1024 * 1024, `the page read on to ${written} bytes`);
  });

  test('a download whose Content-Length is too large is refused before its body', async () => {
    const sent = route(env.server, 'declared.upd', 'Firmwareupdate-Fileformat-V1.00\n',
      { headers: { 'content-length': '1500000000' } });
    await withPage('big.json', null, async (page) => {
      await page.waitForSelector('#manifest-files option');
      await page.select('#manifest-files', '1');
      assert.equal(await takeMessage(page, 20000),
        `Error: Declared could not be downloaded from ${env.server.url}/fixtures/declared.upd: ${tooLarge}.`);
    });
    assert.ok(await sent < 1000);
  });

  for (const [choice, name, head, message] of [
    ['2', 'notupdate.upd', 'hello, this is no update file\nand more to come',
      'Error: wrong Fileformat in notupdate.upd.\n'],
    ['3', 'v2.upd', 'Firmwareupdate-Fileformat-V2.00\n02\n',
      'Error: V2.00 is wrong Version of Updatefile\nv2.upd.\nExpected V1.00 !'],
  ]) {
    test(`a download's format line is checked as soon as it comes (${name})`, async () => {
      const sent = route(env.server, name, head);
      const summary = await withPage('big.json', null, async (page) => {
        await page.waitForSelector('#manifest-files option');
        await page.select('#manifest-files', choice);
        assert.equal(await takeMessage(page, 20000), message);
        assert.deepEqual((await shown(page)).rows, []);
        await page.click('#update');
        assert.equal(await takeMessage(page), message);
      });
      assert.ok(await sent < 1000);
      assert.match(summary, /, 0 byte\(s\) received/);
    });
  }

  test('a chosen file larger than any update file is refused without reading it', async () => {
    const big = path.join(env.dir, 'big.upd');
    const file = fs.openSync(big, 'w');
    fs.writeSync(file, env.example);
    fs.ftruncateSync(file, largest + 1);
    fs.closeSync(file);
    try {
      const { page, close } = await openPage(env.browser, `${env.server.url}/`, (p) => port.setup(p));
      try {
        await page.$('#file-input').then((input) => input.uploadFile(big));
        assert.equal(await takeMessage(page, 20000), `Error: File 'big.upd' could not be read: ${tooLarge}.`);
        assert.equal(await fileName(page), '');
        assert.deepEqual(page.errors, []);
      } finally {
        await close();
      }
    } finally {
      fs.rmSync(big, { force: true });
    }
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

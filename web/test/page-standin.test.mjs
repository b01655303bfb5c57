// The page in headless Chromium against updater-sim, its port a stand-in
// whose bytes a WebSocket relay carries to the simulator's pseudo-terminal.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { defineCases } from './support/cases.mjs';
import {
  chooseFile, launchBrowser, missingPieces, openPage, paths, shown, startServer, startSim, takeMessage, tempDir,
  waitForBusy, waitForIdle,
} from './support/harness.mjs';
import { standInPort } from './support/standin-port.mjs';

defineCases('the page through a stand-in port', standInPort);

// A maker's page: ?manifest=URL names the files; the user picks one and
// presses Update. A file whose SHA-256 is not the manifest's is never sent;
// a file is sent only while it is the one the list shows; manifests and files
// come from the page's own site and the sites its manifest-origins lists.
test.describe('the page with a manifest', { skip: missingPieces() ?? false, concurrency: 1 }, () => {
  const env = {};
  let port;
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  const write = (name, files, title = 'Our device') =>
    fs.writeFileSync(path.join(env.dir, name), JSON.stringify({ title, files }));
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

  // The line naming the last update is written once the transfer's last box
  // has been dismissed and the transfer has returned.
  async function lastUpdateShown(page) {
    await page.waitForFunction(() => document.getElementById('last-update').textContent !== '', { timeout: 10000 });
  }

  // `manifest`: a fixture's name, or a whole address; `simFile`: the file the
  // device expects, in the fixtures or a whole path.
  async function withPage(manifest, simFile, body, simArgs = []) {
    const sim = await startSim(['--timeout', '120', ...(simFile ? ['--file', path.resolve(env.dir, simFile)] : []),
      ...simArgs]);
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
        `${env.server.host}: Controller 1.0`, `${env.server.host}: Controller 1.1`]);
      await page.select('#manifest-files', '1');
      await waitForFile(page, 'controller-1.1.upd');
      await page.click('#update');
      assert.equal(await takeMessage(page), done + sentLine('Controller 1.1', 'controller-1.1.upd', env.server.host));
      // The record line is written once the dismissed box lets the transfer return.
      await lastUpdateShown(page);
      assert.equal(await page.$eval('#last-update', (e) => e.textContent),
        `Last update: Controller 1.1, controller-1.1.upd from ${env.server.host}, SHA-256 ${sha(env.other)}: ${done}`);
    });
    assert.match(summary, /block 0 equals the file's block/);
    assert.match(summary, /block 1 equals the file's block/);
  });

  test('the status line shows its whole text at any width', async () => {
    await withPage('one.json', null, async (page) => {
      for (const width of [1280, 720, 420, 320]) {
        await page.setViewport({ width, height: 700 });
        const fits = await page.$eval('#status', (e) => ({
          text: e.value, cut: e.scrollHeight > e.clientHeight + 1 || e.scrollWidth > e.clientWidth + 1 }));
        assert.match(fits.text, /switch device on\.$/);
        assert.equal(fits.cut, false, `cut at ${width} px`);
      }
    });
  });

  test('a file whose SHA-256 does not match is refused before anything is sent', async () => {
    const summary = await withPage('wrong.json', null, async (page) => {
      const text = await takeMessage(page);
      assert.match(text, new RegExp('^Error: controller-1\\.1\\.upd is not the file this site published; nothing was '
        + 'sent\\. Tell the firmware\'s supplier\\.\nIts SHA-256 is [0-9a-f]{64}; the site\'s list expects [0-9a-f]{64}\\.$'));
      const seen = await shown(page);
      assert.equal(seen.file, '');
      assert.deepEqual(seen.rows, []);
      await page.click('#update');
      assert.equal(await takeMessage(page), 'No file name available, input filename !');
    });
    assert.match(summary, /, 0 byte\(s\) received/);
  });

  // The list shows one version while another is loaded. What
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
      await lastUpdateShown(page);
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

  // Manifests and files from other sites. A manifest address with a user
  // name or password is refused even from a listed site, and the message
  // does not show them; an address that is no http(s) one is shown on one
  // line, so it cannot add lines of its own to the message.
  for (const { name, url, origins, message } of [
    {
      name: 'a manifest on another site is refused unless the page\'s site lists that site',
      url: () => `${env.elsewhere.url}/fixtures/acme.json`, origins: '',
      message: (url) => `Error: the manifest ${url} is not used: it is on ${env.elsewhere.url}, and this page takes `
        + `manifests and update files only from its own site (${env.server.url}) and the sites its file `
        + 'manifest-origins lists. Ask the device\'s maker for the right link.',
    },
    {
      name: 'a manifest address with a user name and password is refused without showing them',
      url: () => `http://maker:s3cret@${env.elsewhere.host}/fixtures/acme.json`, origins: () => env.elsewhere.url,
      message: () => 'Error: the manifest address holds a user name or password; this page does not use such an '
        + 'address. Ask the device\'s maker for the right link.',
    },
    {
      name: 'an address that is no http(s) one is named on one line',
      url: () => 'ftp://maker/a.json\nUpdate file: Genuine 9.9', origins: '',
      message: () => 'Error: the manifest address \'ftp://maker/a.json Update file: Genuine 9.9\' is not an http or '
        + 'https address.',
    },
  ]) {
    test(name, async () => {
      env.server.pageFiles['manifest-origins'] = origins && `${origins()}\n`;
      await withPage(url(), null, async (page) => {
        await page.waitForFunction(() => document.getElementById('message').open
          || document.querySelectorAll('#manifest-files option').length > 0, { timeout: 20000 });
        assert.equal(await takeMessage(page), message(url()));
        assert.equal(await page.title(), 'Firmware Updater');
        assert.equal(await page.$eval('#file-manifest', (e) => e.hidden), true);
        assert.deepEqual(await choices(page), []);
      });
      assert.deepEqual(env.elsewhere.requests, [], 'the other site was asked');
    });
  }

  test('a site listed in manifest-origins may hold the manifest and files; each file shows its host', async () => {
    env.server.pageFiles['manifest-origins'] = `# the maker's download site\n\n  ${env.elsewhere.url}  \nnot an origin\n`;
    const summary = await withPage(`${env.elsewhere.url}/fixtures/acme.json`, 'controller-1.0.upd', async (page) => {
      await waitForFile(page, 'controller-1.0.upd');
      assert.equal(await page.title(), 'ACME Official - Firmware Updater');
      assert.deepEqual(await choices(page), [`${env.elsewhere.host}: Official firmware 9.9`]);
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
      assert.equal(await takeMessage(page), `Error: the manifest ${url} names update files this page does not `
        + `take: Controller 1.1 (on ${env.elsewhere.url}). They are not offered. This page takes update files only `
        + `from its own site (${env.server.url}) and the sites its file manifest-origins lists, by http or https `
        + 'addresses without a user name or password.');
      // The list may be filled in only as the box goes.
      await page.waitForSelector('#manifest-files option');
      assert.deepEqual(await choices(page), [`${env.server.host}: Controller 1.0`]);
      await waitForFile(page, 'controller-1.0.upd');
    });
    assert.deepEqual(env.elsewhere.requests, []);
    env.server.pageFiles['manifest-origins'] = `${env.elsewhere.url}/\n`;
    await withPage('mixed.json', null, async (page) => {
      await page.waitForSelector('#manifest-files option');
      assert.deepEqual(await choices(page), ['Choose the firmware...', `${env.server.host}: Controller 1.0`,
        `${env.elsewhere.host}: Controller 1.1`]);
      await page.select('#manifest-files', '1');
      await waitForFile(page, 'controller-1.1.upd');
    });
  });

  test('entries the page does not take are named with why, no password shown; the list shows where a file came from',
    async () => {
      const own = env.server.host;
      env.server.pageFiles['manifest-origins'] = `${env.elsewhere.url}\n`;
      env.server.routes['/fixtures/moved.upd'] = (req, res) =>
        res.writeHead(302, { location: `${env.elsewhere.url}/fixtures/controller-1.1.upd` }).end();
      write('refused.json', [
        { title: 'Controller', version: '1.0', url: 'controller-1.0.upd' },
        { title: 'Moved', version: '1.1', url: 'moved.upd' },
        { title: 'Secure', version: '1.0', url: `https://${own}/fixtures/controller-1.0.upd` },
        { title: 'Inline', url: 'data:application/octet-stream;base64,AAAA' },
        { title: 'Blob', url: `blob:${env.server.url}/1234` },
        { title: 'Script', url: 'javascript:alert(1)' },
        { title: 'Signed in', url: `http://maker:s3cret@${own}/fixtures/controller-1.0.upd` },
      ]);
      const summary = await withPage('refused.json', 'controller-1.1.upd', async (page) => {
        assert.equal(await takeMessage(page, 20000), `Error: the manifest ${env.server.url}/fixtures/refused.json `
          + `names update files this page does not take: Secure 1.0 (on https://${own}), Inline (not an http or `
          + 'https address), Blob (not an http or https address), Script (not an http or https address), Signed in '
          + '(its address holds a user name or password). They are not offered. This page takes update files only '
          + `from its own site (${env.server.url}) and the sites its file manifest-origins lists, by http or https `
          + 'addresses without a user name or password.');
        await page.waitForSelector('#manifest-files option');
        assert.deepEqual(await choices(page), ['Choose the firmware...', `${own}: Controller 1.0`, `${own}: Moved 1.1`]);
        await page.select('#manifest-files', '1');
        await waitForFile(page, 'moved.upd');
        assert.deepEqual(await choices(page), ['Choose the firmware...', `${own}: Controller 1.0`,
          `${env.elsewhere.host}: Moved 1.1`]);
        await page.click('#update');
        assert.equal(await takeMessage(page), done + sentLine('Moved 1.1', 'moved.upd', env.elsewhere.host));
      });
      assert.match(summary, /block 0 equals the file's block/);
      assert.match(summary, /block 1 equals the file's block/);
    });

  // What a manifest says is the maker's text: it is shown on one line, after
  // the host, without characters that turn text around or hide it, and the
  // list never grows wider than the page.
  test('a title cannot pose as the host, widen the page or add lines to a message', async () => {
    const cases = [
      // title, version, what the list shows after the host
      ['W'.repeat(100000), '1', `${'W'.repeat(63)}\u2026 1`],
      [`Sensor firmware 2.1 (from example.com)${'\u00a0'.repeat(200)}`, undefined,
        'Sensor firmware 2.1 (from example.com)'],
      ['Evil \u202e)moc.elpmaxe morf( 1.2', undefined, 'Evil )moc.elpmaxe morf( 1.2'],
      ['\u001b[2J\u001b[31mred\u0007', '\u2066', '[2J [31mred'],
      ['Controller', '1.0\u2028\u2029\u200f', 'Controller 1.0'],
      ['<img src=x onerror="window.pwned=1">', '<b>1</b>', '<img src=x onerror="window.pwned=1"> <b>1</b>'],
      // Its SHA-256 is not one, and is shown in the message that says so.
      ['Checked', '1.0', 'Checked 1.0', 'abc\nUpdate file: Genuine 9.9'],
      ['Ctl\nUpdate file: Genuine 9.9, genuine.upd from example.com\n\n\n', undefined,
        'Ctl Update file: Genuine 9.9, genuine.upd from example.com'],
    ];
    // The last one's file name, from its address, tries the same.
    const fake = 'fake%0AUpdate%20file%3A%20genuine.upd';
    env.server.routes[`/fixtures/${fake}`] = (req, res) => res.writeHead(200).end(env.example);
    write('hostile.json', cases.map(([title, version, , sha256], i) =>
      ({ title, version, sha256, url: i === cases.length - 1 ? fake : 'controller-1.0.upd' })), 'Our\ndevice\u202e');
    const summary = await withPage('hostile.json', 'controller-1.0.upd', async (page) => {
      await page.waitForSelector('#manifest-files option');
      assert.deepEqual(await choices(page),
        ['Choose the firmware...', ...cases.map((c) => `${env.server.host}: ${c[2]}`)]);
      assert.equal(await page.title(), 'Our device - Firmware Updater');
      const widths = await page.evaluate(() => ({
        list: document.getElementById('manifest-files').getBoundingClientRect().right,
        window: document.getElementById('window').getBoundingClientRect().right,
        page: document.documentElement.scrollWidth,
        view: document.documentElement.clientWidth,
      }));
      assert.ok(widths.list <= widths.window && widths.page <= widths.view,
        `the list or the page is too wide: ${JSON.stringify(widths)}`);

      await page.select('#manifest-files', String(cases.findIndex((c) => c[3])));
      assert.equal(await takeMessage(page), 'Error: controller-1.0.upd is not the file this site published; nothing '
        + 'was sent. Tell the firmware\'s supplier.\nIts SHA-256 is '
        + `${sha(env.example)}; the site's list expects abc update file: genuine 9.9.`);
      await page.select('#manifest-files', String(cases.length - 1));
      await waitForFile(page, 'fake Update file: genuine.upd');
      await page.click('#update');
      assert.equal(await takeMessage(page), `${done}\nUpdate file: Ctl Update file: Genuine 9.9, genuine.upd from `
        + `example.com, fake Update file: genuine.upd from ${env.server.host}`);
      assert.equal(await page.evaluate(() => window.pwned ?? null), null);
    });
    assert.match(summary, /block 0 equals the file's block/);
  });

  // A file chosen with Browse before the manifest came: when its list comes
  // the file is unloaded, and while that file is being sent the list waits.
  // `held`: the manifest's answer, held back until `release()`.
  function held(server, name) {
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    let sent;
    const answered = new Promise((resolve) => { sent = resolve; });
    server.routes[`/fixtures/${name}`] = async (req, res) => {
      await released;
      res.writeHead(200, { 'content-type': 'application/json' }).end(fs.readFileSync(path.join(env.dir, name)), sent);
    };
    return { release, answered };
  }

  test('a file chosen before the manifest came is unloaded when its list comes', async () => {
    const manifest = held(env.server, 'two.json');
    const summary = await withPage('two.json', null, async (page) => {
      await chooseFile(page, path.join(env.dir, 'controller-1.1.upd'));
      await waitForFile(page, 'controller-1.1.upd');
      manifest.release();
      await page.waitForSelector('#manifest-files option');
      const seen = await shown(page);
      assert.equal(seen.file, '');
      assert.deepEqual(seen.rows, []);
      assert.equal(await page.$eval('#file-local', (e) => e.hidden), true);
      await page.click('#update');
      assert.equal(await takeMessage(page), 'No file name available, input filename !');
    });
    assert.match(summary, /, 0 byte\(s\) received/);
  });

  test('a manifest that comes while a chosen file is being sent waits until the transfer has ended', async () => {
    const manifest = held(env.server, 'one.json');
    const large = path.join(paths.examples, 'large.upd');
    const seen = {};
    const summary = await withPage('one.json', large, async (page) => {
      await chooseFile(page, large);
      await waitForFile(page, 'large.upd');
      await page.click('#update');
      await waitForBusy(page);
      manifest.release();
      await manifest.answered;
      // Time for the list to come, were it not to wait.
      await page.waitForSelector('#manifest-files option', { timeout: 3000 }).catch(() => {});
      seen.during = await page.evaluate(() => ({
        button: document.getElementById('update').textContent,
        list: document.querySelectorAll('#manifest-files option').length,
        file: document.getElementById('file-name').value,
      }));
      await page.click('#update');
      await waitForIdle(page);
      await waitForFile(page, 'controller-1.0.upd');
      seen.record = await page.$eval('#last-update', (e) => e.textContent);
      seen.choices = await choices(page);
    }, ['--baud', '57600']);
    assert.deepEqual(seen.during, { button: 'Cancel Update', list: 0, file: 'large.upd' });
    assert.match(seen.record, /^Last update: large\.upd, SHA-256 [0-9a-f]{64}: Update Cancelled - User Break$/);
    assert.deepEqual(seen.choices, [`${env.server.host}: Controller 1.0`]);
    assert.match(summary, /no CMD_FINISH/);
  });

  // A download that stalls ends with the download message; the only entry of
  // a manifest can then be chosen again, as a user would, with the keyboard.
  for (const [what, answer] of [
    ['a server that never answers', () => {}],
    ['a server that sends the format line, then a byte every 300 ms', async (req, res) => {
      res.writeHead(200, { 'content-type': 'application/octet-stream' });
      res.write('Firmwareupdate-Fileformat-V1.00\n');
      while (!res.destroyed) {
        res.write(' ');
        await sleep(300);
      }
    }],
  ]) {
    test(`a stalled download ends with a message and can be tried again (${what})`, async () => {
      fs.writeFileSync(path.join(env.dir, 'stalled.upd'), env.example);
      write('stalled.json', [{ title: 'Stalled', version: '1.0', url: 'stalled.upd' }]);
      env.server.routes['/fixtures/stalled.upd'] = answer;
      const asked = () => env.server.requests.filter((r) => r.path === '/fixtures/stalled.upd');
      const summary = await withPage('stalled.json', 'controller-1.0.upd', async (page) => {
        assert.equal(await takeMessage(page, 90000), `Error: Stalled could not be downloaded from ${env.server.url}`
          + '/fixtures/stalled.upd: it stalled (fewer than 1024 bytes came in 20 seconds).');
        assert.equal(await page.$eval('#manifest-files', (e) => e.selectedIndex), -1);
        assert.equal((await shown(page)).file, '');
        for (let i = 0; i < 100 && !asked()[0].closed; ++i)
          await sleep(100);
        assert.deepEqual(asked().map((r) => r.closed), [true], 'the stalled download was not closed');
        delete env.server.routes['/fixtures/stalled.upd'];
        await page.focus('#manifest-files');
        await page.keyboard.press('ArrowDown');
        await waitForFile(page, 'stalled.upd');
        await page.click('#update');
        assert.equal(await takeMessage(page), done + sentLine('Stalled 1.0', 'stalled.upd', env.server.host));
      });
      assert.match(summary, /block 0 equals the file's block/);
    });
  }

  // A malformed % escape in a file's address.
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

  // Sizes, and the format line as soon as it comes.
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
    // Far more than the limit: what sockets and the browser buffer before the
    // page's cancel reaches the server varies with the load (51 MB was seen).
    const sent = route(env.server, 'padded.upd', env.example, { total: 256 * 1024 * 1024 });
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
    assert.ok(written < 128 * 1024 * 1024, `the page read on to ${written} bytes`);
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

  test('a browser without Web Serial and WebUSB says which browsers work and that the desktop programs exist', async () => {
    const { page, close } = await openPage(env.browser, `${env.server.url}/`, (p) => p.evaluateOnNewDocument(() => {
      delete Navigator.prototype.serial;
      delete Navigator.prototype.usb;
    }));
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

  // Decided by the browser's features: the drivers themselves are tested on
  // real devices in the driver stage (tests/drivers/webusb_cases.py).
  test('a browser with WebUSB but no Web Serial lists the USB adapters the page drives and asks for them', async () => {
    const { page, close } = await openPage(env.browser, `${env.server.url}/`, (p) => p.evaluateOnNewDocument(() => {
      delete Navigator.prototype.serial;
      const device = (vendorId, productId, ...classes) => ({
        vendorId, productId,
        configuration: { interfaces: classes.map((c, n) => ({ interfaceNumber: n, alternate: { interfaceClass: c } })) },
      });
      // Granted before: an FTDI adapter, a keyboard (HID), a CDC-ACM device.
      const devices = [device(0x0403, 0x6001, 255), device(0x046d, 0xc31c, 3), device(0x1209, 0x0001, 2, 10)];
      window.usbRequests = [];
      const usb = {
        getDevices: async () => devices,
        requestDevice: async (options) => {
          window.usbRequests.push(options);
          throw new DOMException('No device selected.', 'NotFoundError');
        },
        addEventListener() {},
      };
      Object.defineProperty(Navigator.prototype, 'usb', { get: () => usb, configurable: true });
    }));
    try {
      assert.equal(await page.$eval('#no-serial', (e) => e.hidden), true);
      assert.deepEqual(await page.$$eval('#port option', (o) => o.map((e) => e.textContent)),
        ['COM 1 (USB 0403:6001)', 'COM 2 (USB 1209:0001)']);
      await page.click('#port-choose');
      await page.waitForFunction(() => window.usbRequests.length === 1);
      assert.deepEqual(await page.evaluate(() => window.usbRequests[0]), {
        filters: [{ vendorId: 0x0403, productId: 0x6001 }, { vendorId: 0x0403, productId: 0x6015 }, { classCode: 2 }],
      });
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

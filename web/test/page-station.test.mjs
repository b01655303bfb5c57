// Device after device on the page, and the page's records: the devices of
// tests/fixtures/station/cases.json (the cases updater-cli station is tested
// with) come one after another through the stand-in port, unplugged and
// plugged in again as a USB adapter is; each outcome is listed and counted,
// kept as a record, and the records downloaded are what updater-cli log push
// takes.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  chooseFile, launchBrowser, missingPieces, openPage, paths, startServer, startSim, takeMessage, tempDir,
  waitForIdle,
} from './support/harness.mjs';
import { standInPort } from './support/standin-port.mjs';

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const { cases } = JSON.parse(fs.readFileSync(path.join(root, 'tests/fixtures/station/cases.json'), 'utf8'));
const example = path.join(paths.examples, 'example.upd');

test.describe('device after device on the page', { skip: missingPieces() ?? false, concurrency: 1 }, () => {
  const env = {};
  test.before(async () => {
    env.dir = tempDir();
    env.server = await startServer(env.dir);
    env.browser = await launchBrowser();
    env.port = await standInPort();
  });
  test.after(async () => {
    await env.browser?.close();
    env.server?.close();
    await env.port?.stop();
    fs.rmSync(env.dir, { recursive: true, force: true });
  });

  async function unplug(page) {
    await env.port.pull();
    await page.evaluate(() => window.__standIn.unplug());
  }
  const outcomes = (page) => page.$$eval('#station-log li', (items) => items.map((e) => e.textContent).reverse());

  test('each device of the station cases gets the outcome updater-cli station gives it, listed, counted and '
    + 'recorded; the records download as log lines', async () => {
    const { page, close } = await openPage(env.browser, `${env.server.url}/?gone-after=1`, (p) => env.port.setup(p));
    const downloads = path.join(env.dir, 'downloads');
    try {
      await chooseFile(page, example);
      await page.waitForFunction(() => document.getElementById('file-name').value === 'example.upd');
      for (const [k, c] of cases.entries()) {
        const sim = await startSim(['--timeout', '120', '--file', example, ...c.sim]);
        await env.port.connect(sim);
        // The first device is there when the mode starts; the others come.
        if (k === 0)
          await page.click('#station-toggle');
        else
          await page.evaluate(() => window.__standIn.plug());
        await page.waitForFunction((n) => document.querySelectorAll('#station-log li').length === n,
          { timeout: 60000 }, k + 1);
        const line = (await outcomes(page))[k];
        assert.match(line, new RegExp(`^\\d\\d:\\d\\d:\\d\\d ${c.shown}`), c.name);
        // Flashed: the page waits for the device to go, whatever its outcome.
        await page.waitForFunction(() => document.getElementById('station-state').textContent.endsWith(
          ': remove the device'), { timeout: 10000 });
        await unplug(page);
        await sim.stop();
        await page.waitForFunction(() => document.getElementById('station-state').textContent ===
          'waiting for an adapter', { timeout: 10000 });
      }
      const updated = cases.filter((c) => c.outcome === 'updated').length;
      assert.match(await page.$eval('#station-totals', (e) => e.textContent),
        new RegExp(`^updated ${updated}  failed ${cases.length - updated}(  \\d+ devices per hour)?$`));
      await page.click('#station-toggle'); // Stop
      await page.waitForFunction(() => document.getElementById('station-toggle').textContent ===
        'Keep updating devices as they come', { timeout: 10000 });

      // A reload loses nothing: the records are in IndexedDB.
      await page.reload();
      await page.waitForSelector('body[data-ready="true"]');
      await page.waitForFunction((n) => document.getElementById('records-count').textContent ===
        `${n} records kept in this browser`, { timeout: 5000 }, cases.length);
      const cdp = await page.createCDPSession();
      await cdp.send('Browser.setDownloadBehavior',
        { behavior: 'allow', downloadPath: downloads, browserContextId: page.browserContext().id });
      await page.click('#records-download');
      const file = await new Promise((resolve, reject) => {
        const until = Date.now() + 10000;
        const look = () => {
          const names = fs.existsSync(downloads) ? fs.readdirSync(downloads).filter((n) => n.endsWith('.log')) : [];
          if (names.length)
            resolve(path.join(downloads, names[0]));
          else if (Date.now() > until)
            reject(new Error('no download'));
          else
            setTimeout(look, 100);
        };
        look();
      });
      const lines = fs.readFileSync(file, 'utf8').split('\n').filter((l) => l);
      assert.equal(lines.length, cases.length);
      const sha256 = crypto.createHash('sha256').update(fs.readFileSync(example)).digest('hex');
      for (const [k, c] of cases.entries()) {
        const r = JSON.parse(lines[k]);
        assert.equal(r.outcome, c.outcome, c.name);
        assert.equal(r.error, c.error, c.name);
        assert.match(r.program, /^updater-page \d+\.\d+\.\d+$/);
        assert.equal(r.format, 1);
        assert.equal(r.file, 'example.upd');
        assert.equal(r.sha256, sha256);
        assert.equal(r.signature, null);
        assert.equal(r.port, 'COM1');
        assert.equal(r.targets.length, 2);
      }
      env.downloaded = file;

      // Clear asks first: Cancel keeps them, OK clears them.
      await page.click('#records-clear');
      await page.waitForSelector('#confirm[open]');
      assert.match(await page.$eval('#confirm-text', (e) => e.textContent),
        new RegExp(`^Clear the ${cases.length} records`));
      await page.click('#confirm button[value=cancel]');
      await page.waitForFunction((n) => document.getElementById('records-count').textContent.startsWith(`${n} records`),
        {}, cases.length);
      await page.click('#records-clear');
      await page.waitForSelector('#confirm[open]');
      await page.click('#confirm button[value=ok]');
      await page.waitForFunction(() => document.getElementById('records-count').textContent ===
        'No records kept in this browser', { timeout: 5000 });
      assert.deepEqual(page.errors, []);
    } finally {
      await close();
    }
  });

  test('the records downloaded go into the plant database through updater-cli log push, unchanged',
    { skip: postgresMissing() }, async (t) => {
      if (!env.downloaded)
        return t.skip('no records were downloaded');
      const db = await startPostgres(tempDir('updater-pg-'));
      try {
        const out = execFileSync(paths.cli, ['log', 'push', env.downloaded, '--db', db.url], { encoding: 'utf8' });
        assert.match(out, new RegExp(`: ${cases.length} records new in the database, 0 there already`));
        assert.equal(db.query('SELECT count(*) FROM updates'), String(cases.length));
        // Pushed again: nothing new, nothing doubled.
        execFileSync(paths.cli, ['log', 'push', env.downloaded, '--db', db.url]);
        assert.equal(db.query('SELECT count(*) FROM updates'), String(cases.length));
      } finally {
        db.stop();
        fs.rmSync(db.dir, { recursive: true, force: true });
      }
    });

  test('the mode keeps to the port it was started on while another adapter of the same make is listed first',
    async () => {
      const sim = await startSim(['--timeout', '60', '--file', example]);
      await env.port.connect(sim);
      const { page, close } = await openPage(env.browser, `${env.server.url}/?gone-after=1`, (p) => env.port.setup(p));
      try {
        await page.evaluate(() => window.__standIn.addTwin());
        await page.waitForFunction(() => document.getElementById('port').options.length === 2);
        await page.evaluate(() => {
          const list = document.getElementById('port');
          list.selectedIndex = 1;
          list.dispatchEvent(new Event('change'));
        });
        await chooseFile(page, example);
        await page.waitForFunction(() => document.getElementById('file-name').value === 'example.upd');
        await page.click('#station-toggle');
        await page.waitForFunction(() => document.querySelectorAll('#station-log li').length === 1, { timeout: 30000 });
        assert.match(await page.$eval('#station-log li', (e) => e.textContent), /^\d\d:\d\d:\d\d updated in /);
        assert.equal(await page.evaluate(() => window.__standIn.twinOpens()), 0);
        await page.click('#station-toggle'); // Stop
        await page.waitForFunction(() => document.getElementById('station-toggle').textContent ===
          'Keep updating devices as they come', { timeout: 10000 });
      } finally {
        await close();
      }
      await sim.stop();
    });

  test('an adapter pulled while its device has not answered is no device: nothing listed or recorded, and the '
    + 'next adapter is waited for and flashed', async () => {
    const off = await startSim(['--timeout', '60', '--file', example, '--on-after', '60000']);
    await env.port.connect(off);
    const { page, close } = await openPage(env.browser, `${env.server.url}/?gone-after=1`, (p) => env.port.setup(p));
    try {
      await chooseFile(page, example);
      await page.waitForFunction(() => document.getElementById('file-name').value === 'example.upd');
      await page.click('#station-toggle');
      await page.waitForFunction(() => document.getElementById('update').textContent === 'Cancel Update',
        { timeout: 10000 });
      await new Promise((resolve) => setTimeout(resolve, 500));
      await unplug(page);
      await off.stop();
      await page.waitForFunction(() => document.getElementById('station-state').textContent ===
        'waiting for an adapter', { timeout: 10000 });
      const sim = await startSim(['--timeout', '60', '--file', example]);
      await env.port.connect(sim);
      await page.evaluate(() => window.__standIn.plug());
      await page.waitForFunction(() => document.querySelectorAll('#station-log li').length === 1, { timeout: 30000 });
      assert.match(await page.$eval('#station-log li', (e) => e.textContent), /^\d\d:\d\d:\d\d updated in /);
      await page.waitForFunction(() => document.getElementById('records-count').textContent ===
        '1 record kept in this browser', { timeout: 5000 });
      await page.click('#station-toggle'); // Stop
      await page.waitForFunction(() => document.getElementById('station-toggle').textContent ===
        'Keep updating devices as they come', { timeout: 10000 });
      assert.deepEqual(page.errors, []);
      assert.match((await sim.stop()).summary, /block 1 equals the file's block/);
    } finally {
      await close();
    }
  });

  test('the record of a refused file names the port selected, not the one the last transfer used', async () => {
    const sim = await startSim(['--timeout', '60', '--file', example]);
    await env.port.connect(sim);
    const notes = path.join(env.dir, 'notes.upd');
    fs.writeFileSync(notes, 'not an update file\n');
    const { page, close } = await openPage(env.browser, `${env.server.url}/`, (p) => env.port.setup(p));
    const select = (index) => page.evaluate((i) => {
      const list = document.getElementById('port');
      list.selectedIndex = i;
      list.dispatchEvent(new Event('change'));
    }, index);
    try {
      await page.evaluate(() => window.__standIn.addTwin());
      await page.waitForFunction(() => document.getElementById('port').options.length === 2);
      await select(1);
      await chooseFile(page, example);
      await page.waitForFunction(() => document.getElementById('file-name').value === 'example.upd');
      await page.click('#update');
      assert.equal(await takeMessage(page), '2 of 2 Targets updated successfully.');
      await waitForIdle(page);
      await select(0);
      await chooseFile(page, notes);
      await takeMessage(page); // the loader's refusal
      await page.click('#update');
      await takeMessage(page);
      await page.waitForFunction(() => document.getElementById('records-count').textContent ===
        '2 records kept in this browser', { timeout: 5000 });
      const records = await storedRecords(page);
      assert.deepEqual(records.map((line) => { const r = JSON.parse(line); return [r.file, r.port, r.outcome]; }),
        [['example.upd', 'COM2', 'updated'], ['notes.upd', 'COM1', 'failed']]);
    } finally {
      await close();
    }
    await sim.stop();
  });

  test('Clear removes the records its question counted, not one another tab kept while it was asked', async () => {
    const { page, close } = await openPage(env.browser, `${env.server.url}/`, (p) => env.port.setup(p));
    // A record as another tab of the page keeps it.
    const keep = (tab, line) => tab.evaluate((text) => new Promise((resolve, reject) => {
      const req = indexedDB.open('updater-records', 1);
      req.onsuccess = () => {
        const tx = req.result.transaction('records', 'readwrite');
        tx.objectStore('records').add(text);
        tx.oncomplete = () => { req.result.close(); resolve(); };
        tx.onerror = () => reject(tx.error);
      };
      req.onerror = () => reject(req.error);
    }), line);
    try {
      const other = await page.browserContext().newPage();
      await other.goto(`${env.server.url}/`);
      await other.waitForSelector('body[data-ready="true"]');
      await keep(other, '{"id":"first"}');
      await page.bringToFront(); // a tab behind another draws no frames: clicks would wait
      await page.click('#records-clear');
      await page.waitForSelector('#confirm[open]');
      assert.match(await page.$eval('#confirm-text', (e) => e.textContent), /^Clear the 1 record kept/);
      await keep(other, '{"id":"second"}');
      await page.click('#confirm button[value=ok]');
      await page.waitForFunction(() => document.getElementById('records-count').textContent ===
        '1 record kept in this browser', { timeout: 5000 });
      const left = await storedRecords(other);
      assert.deepEqual(left, ['{"id":"second"}']);
    } finally {
      await close();
    }
  });

  test('storage that is full is said, and no transfer starts: neither on Update nor device after device', async () => {
    const sim = await startSim(['--timeout', '60', '--file', example]);
    await env.port.connect(sim);
    const { page, close } = await openPage(env.browser, `${env.server.url}/`, async (p) => {
      await env.port.setup(p);
      await p.evaluateOnNewDocument(() => {
        navigator.storage.estimate = async () => ({ quota: 1000, usage: 1000 });
      });
    });
    try {
      await chooseFile(page, example);
      await page.waitForFunction(() => document.getElementById('file-name').value === 'example.upd');
      await page.click('#update');
      const full = 'the browser\'s storage for this site is full';
      assert.equal((await takeMessage(page)).split(', so nothing was sent.')[0],
        `The record of this update cannot be kept in this browser (${full})`);
      await waitForIdle(page);
      await page.click('#station-toggle');
      await page.waitForFunction(() => document.querySelectorAll('#station-log li').length === 1, { timeout: 10000 });
      assert.equal((await page.$eval('#station-log li', (e) => e.textContent)).slice(9),
        `cannot record the update: ${full}; the device was not touched; the station stops`);
      await page.waitForFunction(() => document.getElementById('station-toggle').textContent ===
        'Keep updating devices as they come', { timeout: 10000 });
      assert.equal(await page.$eval('#records-count', (e) => e.textContent), 'No records kept in this browser');
    } finally {
      await close();
    }
    assert.match((await sim.stop()).summary, /, 0 byte\(s\) received/);
  });
});

// The record lines a tab's IndexedDB holds, oldest first.
function storedRecords(tab) {
  return tab.evaluate(() => new Promise((resolve) => {
    indexedDB.open('updater-records', 1).onsuccess = (e) => {
      const all = e.target.result.transaction('records').objectStore('records').getAll();
      all.onsuccess = () => resolve(all.result);
    };
  }));
}

function postgresBin() {
  try {
    for (const v of fs.readdirSync('/usr/lib/postgresql')) {
      const bin = `/usr/lib/postgresql/${v}/bin`;
      if (fs.existsSync(`${bin}/initdb`) && fs.existsSync(`${bin}/postgres`))
        return bin;
    }
  } catch {}
  return null;
}

function postgresMissing() {
  if (!postgresBin())
    return 'PostgreSQL\'s server programs are not installed';
  if (process.getuid?.() === 0 && !fs.existsSync('/usr/bin/setpriv'))
    return 'as root the server runs as nobody through setpriv, which is missing';
  return false;
}

// A throw-away PostgreSQL server on a socket folder, the database "updates".
async function startPostgres(dir) {
  const bin = postgresBin();
  const asServer = (cmd, args) => (process.getuid() === 0
    ? ['/usr/bin/setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', cmd, ...args]] : [cmd, args]);
  if (process.getuid() === 0)
    execFileSync('chown', ['nobody:nogroup', dir]);
  execFileSync(...asServer(`${bin}/initdb`, ['-D', `${dir}/data`, '-U', 'plant', '--auth=trust']), { stdio: 'ignore' });
  const port = String(20000 + Math.floor(Math.random() * 20000));
  const server = spawn(...asServer(`${bin}/postgres`, ['-D', `${dir}/data`, '-k', dir, '-p', port, '-c',
    'listen_addresses=']), { stdio: 'ignore' });
  const url = `host=${dir} port=${port} user=plant dbname=updates`;
  const psql = (sql, database) => execFileSync(`${bin}/psql`, ['-h', dir, '-p', port, '-U', 'plant', '-d', database,
    '-tAc', sql], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
  for (let k = 0; ; ++k) {
    try {
      psql('CREATE DATABASE updates', 'postgres');
      break;
    } catch (e) {
      if (k > 100)
        throw e;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  return { dir, url, query: (sql) => psql(sql, 'updates'), stop: () => server.kill('SIGTERM') };
}

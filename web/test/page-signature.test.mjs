// Signed releases on the page: the site's trusted-keys file beside the page
// decides, a manifest's file comes with FILE.minisig (or the signature its
// entry names), a chosen or dropped file with the .minisig chosen beside it.
// A refused file never reaches the port: the stand-in must see no open.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  chooseFile, launchBrowser, missingPieces, openPage, paths, startServer, startSim, takeMessage, tempDir,
} from './support/harness.mjs';
import { standInPort } from './support/standin-port.mjs';

const fixtures = path.join(paths.examples, '../tests/fixtures/signature');
const done = '2 of 2 Targets updated successfully.';
const signer = 'Signed by 6B65ACFA90BDA6B0: Example firmware 1.0, approved QA 2026-12-10';
const notSigned = "'example.upd' is not signed: there is no 'example.upd.minisig', and a signature by a trusted key "
  + 'is required';

test.describe('signed releases on the page', { skip: missingPieces() ?? false, concurrency: 1 }, () => {
  const env = {};
  let port;
  test.before(async () => {
    env.dir = tempDir();
    env.example = fs.readFileSync(path.join(paths.examples, 'example.upd'));
    env.signature = fs.readFileSync(path.join(fixtures, 'example.upd.minisig'));
    env.keys = fs.readFileSync(path.join(fixtures, 'release.pub'), 'utf8');
    const put = (name, bytes) => {
      fs.mkdirSync(path.dirname(path.join(env.dir, name)), { recursive: true });
      fs.writeFileSync(path.join(env.dir, name), bytes);
    };
    put('example.upd', env.example);
    put('example.upd.minisig', env.signature);
    // One byte of a record changed: still a good update file, no longer the one signed.
    put('tampered/example.upd', Buffer.from(env.example.toString('latin1').replace('AA', 'AB'), 'latin1'));
    put('sigs/example.upd.minisig', env.signature);
    put('signed.json', JSON.stringify({ files: [{ title: 'Controller', version: '1.0', url: 'example.upd' }] }));
    put('tampered.json', JSON.stringify({ files: [{ title: 'Controller', version: '1.0',
      url: 'tampered/example.upd', signature: 'sigs/example.upd.minisig' }] }));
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
  test.afterEach(() => {
    env.server.pageFiles = {};
    env.server.routes = {};
    env.server.requests.length = 0;
  });

  // A page at `query` with the device expecting example.upd; `body` acts.
  // Resolves with the device's summary.
  async function withPage(query, body) {
    const sim = await startSim(['--timeout', '120', '--file', path.join(env.dir, 'example.upd')]);
    await port.connect(sim);
    const { page, close } = await openPage(env.browser, `${env.server.url}/${query}`, (p) => port.setup(p));
    try {
      await body(page);
      assert.deepEqual(page.errors, []);
    } finally {
      await close();
    }
    return (await sim.stop()).summary;
  }

  const signerLine = (page) => page.$eval('#signer', (e) => ({ text: e.textContent, state: e.dataset.state }));
  const waitForSigner = (page, text) => page.waitForFunction((t) => document.getElementById('signer').textContent === t,
    { timeout: 30000 }, text).catch(() => {});
  const opens = (page) => page.evaluate(async () => (await navigator.serial.getPorts())[0].opens);
  const asked = (p) => env.server.requests.some((r) => r.path === p);

  test('a signed file from a manifest shows its signer and is sent', async () => {
    env.server.pageFiles['trusted-keys'] = env.keys;
    const summary = await withPage('?manifest=fixtures/signed.json', async (page) => {
      await waitForSigner(page, signer);
      assert.deepEqual(await signerLine(page), { text: signer, state: 'signed' });
      await page.click('#update');
      assert.equal(await takeMessage(page),
        `${done}\nUpdate file: Controller 1.0, example.upd from ${env.server.host}`);
    });
    assert.ok(asked('/fixtures/example.upd.minisig'));
    assert.match(summary, /block 0 equals the file's block/);
    assert.match(summary, /block 1 equals the file's block/);
  });

  test('a file changed after signing is refused before the port is opened', async () => {
    env.server.pageFiles['trusted-keys'] = env.keys;
    const refusal = "'example.upd' does not match its signature 'example.upd.minisig': the file was changed after it "
      + "was signed, or the signature is another file's";
    const summary = await withPage('?manifest=fixtures/tampered.json', async (page) => {
      await waitForSigner(page, refusal);
      assert.deepEqual(await signerLine(page), { text: refusal, state: 'refused' });
      await page.click('#update');
      assert.equal(await takeMessage(page), refusal);
      assert.equal(await opens(page), 0);
      // Device after device: the refusal is the mode's state, tried again, and the port stays shut.
      await page.click('#station-toggle');
      await page.waitForFunction((text) => document.getElementById('station-state').textContent === text,
        { timeout: 10000 }, `cannot use the update file: ${refusal}`);
      await new Promise((resolve) => setTimeout(resolve, 2500));
      await page.click('#station-toggle'); // Stop
      await page.waitForFunction(() => document.getElementById('station-toggle').textContent ===
        'Keep updating devices as they come', { timeout: 10000 });
      assert.equal(await opens(page), 0);
      assert.equal(await page.$eval('#records-count', (e) => e.textContent), '1 record kept in this browser');
    });
    // The entry's signature, not one beside the file.
    assert.ok(asked('/fixtures/sigs/example.upd.minisig'));
    assert.ok(!asked('/fixtures/tampered/example.upd.minisig'));
    assert.match(summary, /, 0 byte\(s\) received/);
  });

  test('without a trusted-keys file a chosen file is "Not signed" and is sent as before', async () => {
    const summary = await withPage('', async (page) => {
      await chooseFile(page, path.join(env.dir, 'example.upd'));
      await waitForSigner(page, 'Not signed');
      assert.deepEqual(await signerLine(page), { text: 'Not signed', state: 'unsigned' });
      await page.click('#update');
      assert.equal(await takeMessage(page), done);
    });
    assert.ok(asked('/trusted-keys'));
    assert.match(summary, /block 1 equals the file's block/);
  });

  // A chosen file and its signature, chosen one after the other or dropped
  // together; then the same file chosen alone must not find the old signature.
  const dropFiles = (page, files) => page.evaluate((list) => {
    const transfer = new DataTransfer();
    for (const { name, bytes } of list)
      transfer.items.add(new File([new Uint8Array(bytes)], name));
    document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, files.map(({ name, bytes }) => ({ name, bytes: [...bytes] })));
  for (const [how, give] of [
    ['chosen one after the other', async (page) => {
      await chooseFile(page, path.join(env.dir, 'example.upd'));
      await waitForSigner(page, notSigned);
      await (await page.$('#signature-input')).uploadFile(path.join(env.dir, 'example.upd.minisig'));
    }],
    ['dropped together', (page) => dropFiles(page, [
      { name: 'example.upd.minisig', bytes: env.signature }, { name: 'example.upd', bytes: env.example }])],
  ]) {
    test(`a chosen file with its signature (${how}) is sent; chosen again alone it is refused`, async () => {
      env.server.pageFiles['trusted-keys'] = env.keys;
      const summary = await withPage('', async (page) => {
        await give(page);
        await waitForSigner(page, signer);
        assert.deepEqual(await signerLine(page), { text: signer, state: 'signed' });
        await page.click('#update');
        assert.equal(await takeMessage(page), done);
        // Files can be chosen again once the transfer's call has returned.
        await page.waitForSelector('#file-input:not([disabled])');
        await chooseFile(page, path.join(env.dir, 'example.upd'));
        await waitForSigner(page, notSigned);
        assert.deepEqual(await signerLine(page), { text: notSigned, state: 'refused' });
        await page.click('#update');
        assert.equal(await takeMessage(page), notSigned);
        assert.equal(await opens(page), 1);
      });
      assert.match(summary, /block 1 equals the file's block/);
    });
  }

  // A key file that cannot be used may have held the key that decides:
  // every file is refused, a signed one too, and the message says why.
  for (const [what, serve, reason] of [
    ['that cannot be fetched', (server) => {
      server.routes['/trusted-keys'] = (req, res) => res.writeHead(500).end();
    }, "the trusted key file 'trusted-keys' cannot be read: the server answered 500"],
    ['that is not minisign keys', (server) => {
      server.pageFiles['trusted-keys'] = `${env.keys}<html>\n`;
    }, "the trusted key file 'trusted-keys' is not a minisign public key: it has 3 lines; a minisign public key is "
      + 'two: an untrusted comment and the key'],
  ]) {
    test(`a trusted-keys file ${what} refuses every file`, async () => {
      serve(env.server);
      const refusal = `${reason}; no update file is accepted until that is put right`;
      const summary = await withPage('', async (page) => {
        await dropFiles(page, [{ name: 'example.upd', bytes: env.example },
          { name: 'example.upd.minisig', bytes: env.signature }]);
        await waitForSigner(page, refusal);
        assert.deepEqual(await signerLine(page), { text: refusal, state: 'refused' });
        await page.click('#update');
        assert.equal(await takeMessage(page), refusal);
        assert.equal(await opens(page), 0);
      });
      assert.match(summary, /, 0 byte\(s\) received/);
    });
  }
});

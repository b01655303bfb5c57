// The README's picture of the page during a transfer (docs/images/web-transfer.png):
// examples/large.upd to updater-sim at 57600 baud through the stand-in port,
// taken when the second target is half done.
//   node web/test/support/screenshot.mjs [OUT.png]
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { RelayThread } from './relay.mjs';
import { installStandIn } from './standin.js';

const out = path.resolve(process.argv[2] ?? path.join(h.paths.examples, '../docs/images/web-transfer.png'));
const file = path.join(h.paths.examples, 'large.upd');
const relay = new RelayThread();
await relay.start();
const empty = h.tempDir();
const server = await h.startServer(empty);
const browser = await h.launchBrowser();
const sim = await h.startSim(['--baud', '57600', '--file', file, '--timeout', '120']);
await relay.connectTo(sim.path);
try {
  const { page } = await h.openPage(browser, `${server.url}/`, (p) => p.evaluateOnNewDocument(installStandIn, relay.url));
  await page.setViewport({ width: 720, height: 560 });
  await h.chooseFile(page, file);
  await page.waitForFunction(() => document.querySelectorAll('#targets tbody tr').length === 4);
  await page.click('#update');
  await page.waitForFunction(() => document.querySelectorAll('#targets tbody tr')[1].cells[1].firstChild.value >= 50,
    { timeout: 120000, polling: 20 });
  await page.mouse.move(0, 0);
  const box = await page.$('#window');
  await box.screenshot({ path: out });
  console.log(out);
} finally {
  await browser.close();
  await sim.stop();
  await relay.stop();
  server.close();
  fs.rmSync(empty, { recursive: true, force: true });
}

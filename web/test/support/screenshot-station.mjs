// The README's picture of the page updating device after device
// (docs/images/web-station.png): examples/large.upd to one updater-sim after
// another at 57600 baud through the stand-in port, unplugged and plugged in
// again; three devices done (one of them failed), the fourth half way
// through its second target. About a minute.
//   node web/test/support/screenshot-station.mjs [OUT.png]
import fs from 'node:fs';
import path from 'node:path';
import * as h from './harness.mjs';
import { RelayThread } from './relay.mjs';
import { installStandIn } from './standin.js';

const out = path.resolve(process.argv[2] ?? path.join(h.paths.examples, '../docs/images/web-station.png'));
const file = path.join(h.paths.examples, 'large.upd');
const devices = [[], ['--fault', 'record:1:0=garbage*4'], [], []].map((args) => ['--baud', '57600', ...args]);
const relay = new RelayThread();
await relay.start();
const empty = h.tempDir();
const server = await h.startServer(empty);
const browser = await h.launchBrowser();
const sims = [];
try {
  const { page } = await h.openPage(browser, `${server.url}/?gone-after=1`,
    (p) => p.evaluateOnNewDocument(installStandIn, relay.url));
  await page.setViewport({ width: 720, height: 900 });
  await h.chooseFile(page, file);
  await page.waitForFunction(() => document.querySelectorAll('#targets tbody tr').length === 4);
  for (const [k, args] of devices.entries()) {
    const sim = await h.startSim([...args, '--file', file, '--timeout', '120']);
    sims.push(sim);
    await relay.connectTo(sim.path);
    if (k === 0)
      await page.click('#station-toggle');
    else
      await page.evaluate(() => window.__standIn.plug());
    if (k === devices.length - 1)
      break;
    await page.waitForFunction((n) => document.querySelectorAll('#station-log li').length === n,
      { timeout: 60000 }, k + 1);
    await relay.pull();
    await page.evaluate(() => window.__standIn.unplug());
    await sim.stop();
    await page.waitForFunction(() => document.getElementById('station-state').textContent === 'waiting for an adapter');
  }
  await page.waitForFunction(() => document.getElementById('update').textContent === 'Cancel Update'
    && document.querySelectorAll('#targets tbody tr')[1].cells[1].firstChild.value >= 50,
    { timeout: 120000, polling: 20 });
  await page.mouse.move(0, 0);
  const box = await page.$('#window');
  await box.screenshot({ path: out });
  console.log(out);
} finally {
  await browser.close();
  for (const sim of sims)
    await sim.stop();
  await relay.stop();
  server.close();
  fs.rmSync(empty, { recursive: true, force: true });
}

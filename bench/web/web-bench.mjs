// The page against updater-cli on the same simulated line: examples/large.upd
// at 57600 baud, the page through Chromium's own Web Serial stack (umockdev +
// a policy, as in web/test/page-webserial.test.mjs), rounds taken in turn so
// that both see the same machine. Prints each round, the medians, the page's
// share of the native rate (goal: at least 97 %), the page's longest task
// during its transfers and the size of what the page loads (goal: under
// 100 KB gzipped). Run through bench/web/run.sh, as root.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import * as h from '../../web/test/support/harness.mjs';

const rounds = Number(process.env.ROUNDS ?? 3);
const line = process.env.UPDATER_WEB_SERIAL_LINE;
const file = path.join(h.paths.examples, 'large.upd');
const simArgs = ['--baud', '57600', '--file', file, '--timeout', '120', '--link', line];
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function native() {
  const sim = await h.startSim(simArgs);
  const start = performance.now();
  // Outside umockdev's view of /dev, as on a machine of its own.
  const { LD_PRELOAD, UMOCKDEV_DIR, ...env } = process.env;
  const code = await new Promise((resolve) => {
    spawn(h.paths.cli, ['flash', '--port', sim.path, file], { stdio: 'ignore', env }).on('exit', resolve);
  });
  const seconds = (performance.now() - start) / 1000;
  const { summary } = await sim.stop();
  if (code !== 0 || !/block 3 equals/.test(summary))
    throw new Error(`updater-cli failed (${code}): ${summary}`);
  return seconds;
}

// One transfer by the page; with `trace`, under Chromium's tracing (which
// slows it), for the longest task of its main thread.
async function page(env, trace) {
  const sim = await h.startSim(simArgs);
  const { page: p, close } = await h.openPage(env.browser, `${env.server.url}/`);
  try {
    await h.chooseFile(p, file);
    await p.waitForFunction(() => document.querySelectorAll('#targets tbody tr').length === 4);
    await p.evaluate(() => { window.longTasks.length = 0; });
    if (trace)
      await p.tracing.start({ categories: ['toplevel', 'devtools.timeline'] });
    // Watched through a MutationObserver: waitForSelector would poll on every
    // animation frame, and the frames it asks for cost the page's transfer
    // the time being measured.
    const shown = p.evaluate(() => new Promise((resolve) => {
      const box = document.getElementById('message');
      new MutationObserver(() => { if (box.open) resolve(); }).observe(box, { attributes: true });
    }));
    const start = performance.now();
    await p.click('#update');
    await shown;
    const seconds = (performance.now() - start) / 1000;
    const longestTask = trace ? longestMainThreadTask(JSON.parse(Buffer.from(await p.tracing.stop()).toString())) : null;
    const text = await p.$eval('#message-text', (e) => e.textContent);
    const longTasks = await p.evaluate(() => window.longTasks);
    const { summary } = await sim.stop();
    if (text !== '4 of 4 Targets updated successfully.' || !/block 3 equals/.test(summary))
      throw new Error(`the page failed: ${text}: ${summary}`);
    return { seconds, longTasks, longestTask };
  } finally {
    await close();
    await sim.stop();
  }
}

// The longest task the page's main thread ran, from Chromium's trace: the
// renderer main thread that ran the page's script, its RunTask events; in ms.
function longestMainThreadTask(trace) {
  const events = trace.traceEvents ?? trace;
  const mains = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
    .map((e) => `${e.pid}/${e.tid}`));
  const calls = new Map();
  for (const e of events)
    if (e.name === 'FunctionCall' && mains.has(`${e.pid}/${e.tid}`))
      calls.set(`${e.pid}/${e.tid}`, (calls.get(`${e.pid}/${e.tid}`) ?? 0) + 1);
  const page = [...calls.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  let longest = 0;
  for (const e of events)
    if (e.ph === 'X' && /RunTask$/.test(e.name) && `${e.pid}/${e.tid}` === page)
      longest = Math.max(longest, e.dur / 1000);
  return longest;
}

function pageSize() {
  let raw = 0;
  let gzipped = 0;
  for (const name of fs.readdirSync(h.paths.page)) {
    const bytes = fs.readFileSync(path.join(h.paths.page, name));
    raw += bytes.length;
    gzipped += zlib.gzipSync(bytes, { level: 9 }).length;
  }
  return { raw, gzipped };
}

const env = {};
const empty = h.tempDir();
env.server = await h.startServer(empty);
const policy = `/etc/chromium/policies/managed/updater-web-bench-${process.pid}.json`;
fs.mkdirSync(path.dirname(policy), { recursive: true });
fs.writeFileSync(policy, JSON.stringify({ SerialAllowAllPortsForUrls: [env.server.url] }));
try {
  env.browser = await h.launchBrowser();
  const natives = [];
  const pages = [];
  let overFifty = 0;
  for (let r = 1; r <= rounds; ++r) {
    const n = await native();
    const pg = await page(env, false);
    natives.push(n);
    pages.push(pg.seconds);
    overFifty += pg.longTasks.length;
    console.log(`round ${r}: updater-cli ${n.toFixed(2)} s, page ${pg.seconds.toFixed(2)} s`
      + ` (tasks over 50 ms: ${pg.longTasks.map((d) => d.toFixed(0)).join(' ') || 'none'})`);
  }
  const traced = await page(env, true);
  const longest = traced.longestTask;
  overFifty += traced.longTasks.length;
  const share = median(natives) / median(pages);
  const size = pageSize();
  console.log(`median: updater-cli ${median(natives).toFixed(2)} s, page ${median(pages).toFixed(2)} s`);
  console.log(`page's rate: ${(share * 100).toFixed(1)} % of updater-cli's (goal >= 97 %): ${share >= 0.97 ? 'PASS' : 'FAIL'}`);
  console.log(`page's longest task during a traced transfer (${traced.seconds.toFixed(2)} s): ${longest.toFixed(1)} ms `
    + `(goal <= 50 ms): ${longest <= 50 ? 'PASS' : 'FAIL'}; tasks over 50 ms in all transfers: ${overFifty}`);
  console.log(`what the page loads: ${size.raw} bytes, ${size.gzipped} gzipped (goal < 102400): `
    + `${size.gzipped < 102400 ? 'PASS' : 'FAIL'}`);
} finally {
  await env.browser?.close();
  env.server.close();
  fs.rmSync(policy, { force: true });
  fs.rmSync(empty, { recursive: true, force: true });
}

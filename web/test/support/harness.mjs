// What the page's tests share: the built page served on 127.0.0.1, Debian's
// Chromium driven by puppeteer-core, updater-sim on a pseudo-terminal, and
// helpers that read what the page shows.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');

export const paths = {
  page: process.env.UPDATER_WEB_PAGE ?? path.join(root, 'build-web/web/page'),
  sim: process.env.UPDATER_SIM ?? path.join(root, 'build/sim/updater-sim'),
  cli: process.env.UPDATER_CLI ?? path.join(root, 'build/cli/updater-cli'),
  chromium: process.env.UPDATER_CHROMIUM ?? '/usr/bin/chromium',
  examples: path.join(root, 'examples'),
};

// Why the page's tests cannot run here, or null.
export function missingPieces() {
  const missing = [];
  if (!fs.existsSync(path.join(paths.page, 'updater.wasm')))
    missing.push(`the built page (${paths.page}; emcmake cmake -S . -B build-web, or set UPDATER_WEB_PAGE)`);
  if (!fs.existsSync(paths.sim))
    missing.push(`updater-sim (${paths.sim}; or set UPDATER_SIM)`);
  if (!fs.existsSync(paths.chromium))
    missing.push(`Chromium (${paths.chromium}; or set UPDATER_CHROMIUM)`);
  return missing.length ? `missing: ${missing.join('; ')}` : null;
}

const types = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css',
  '.wasm': 'application/wasm', '.svg': 'image/svg+xml', '.json': 'application/json',
};

// Serves the page at / and `extra` (a folder of the test's files) at /fixtures/.
// What the returned server holds can be changed while it runs:
//   pageFiles: name -> text, served beside the page (e.g. manifest-origins);
//   delays: path -> ms, how long a response waits before it starts;
//   routes: path -> (req, res), a response of the test's own making;
//   requests: every request's { path, closed } (closed: the client went away
//   before the response had ended).
// `cors`: every response allows every origin (another site's server).
export async function startServer(extra, { cors = false } = {}) {
  const state = { pageFiles: {}, delays: {}, routes: {}, requests: [] };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://x');
    const seen = { path: url.pathname, closed: false };
    state.requests.push(seen);
    res.on('close', () => { seen.closed = !res.writableFinished; });
    if (cors)
      res.setHeader('access-control-allow-origin', '*');
    const delay = state.delays[url.pathname];
    if (delay)
      await new Promise((resolve) => setTimeout(resolve, delay));
    if (res.destroyed)
      return;
    if (state.routes[url.pathname]) {
      state.routes[url.pathname](req, res);
      return;
    }
    const name = url.pathname.slice(1);
    if (Object.hasOwn(state.pageFiles, name)) {
      res.writeHead(200, { 'content-type': 'text/plain; charset=utf-8' }).end(state.pageFiles[name]);
      return;
    }
    let base = paths.page;
    let rel;
    try {
      rel = decodeURIComponent(url.pathname);
    } catch {
      res.writeHead(404).end();
      return;
    }
    if (rel.startsWith('/fixtures/')) {
      base = extra;
      rel = rel.slice('/fixtures'.length);
    }
    if (rel.endsWith('/'))
      rel += 'index.html';
    const file = path.join(base, path.normalize(rel));
    if (!file.startsWith(base) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] ?? 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}`;
  return Object.assign(state, {
    url,
    host: url.slice('http://'.length),
    close: () => {
      server.close();
      server.closeAllConnections();
    },
  });
}

export async function launchBrowser() {
  return puppeteer.launch({
    executablePath: paths.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
    protocolTimeout: 240000,
  });
}

export function tempDir(prefix = 'updater-web-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// updater-sim with `args`; resolves once it has printed its line's path.
// `finished` resolves with its exit code and summary (standard error).
export async function startSim(args) {
  const child = spawn(paths.sim, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const finished = new Promise((resolve) => child.on('exit', (code) => resolve({ code, summary: err })));
  const line = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n'))
        resolve(out.split('\n')[0]);
    });
    child.on('exit', (code) => reject(new Error(`updater-sim ended (${code}) before its path: ${err}`)));
  });
  return {
    path: line,
    finished,
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null)
        child.kill('SIGTERM');
      return finished;
    },
  };
}

// A new page with the long-task recorder, `setup` run before its scripts.
export async function openPage(browser, url, setup) {
  const context = await browser.createBrowserContext();
  const page = await context.newPage();
  page.on('pageerror', (e) => { page.errors.push(String(e)); });
  page.errors = [];
  await page.evaluateOnNewDocument(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries())
        window.longTasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: true });
  });
  if (setup)
    await setup(page);
  await page.goto(url);
  await page.waitForSelector('body[data-ready="true"]', { timeout: 60000 });
  return { page, close: () => context.close() };
}

export async function chooseFile(page, file) {
  const input = await page.$('#file-input');
  await input.uploadFile(file);
}

// Waits for the modal message box, returns its text and dismisses it.
export async function takeMessage(page, timeout = 120000) {
  await page.waitForSelector('#message[open]', { timeout });
  const text = await page.$eval('#message-text', (e) => e.textContent);
  await page.click('#message button');
  await page.waitForSelector('#message:not([open])');
  return text;
}

export async function shown(page) {
  return page.evaluate(() => ({
    file: document.getElementById('file-name').value,
    status: document.getElementById('status').value,
    button: document.getElementById('update').textContent,
    rows: [...document.querySelectorAll('#targets tbody tr')].map((tr) => ({
      text: tr.cells[0].textContent,
      progress: tr.cells[1].firstChild.value,
      state: tr.cells[2].textContent,
    })),
    messageOpen: document.getElementById('message').open,
  }));
}

export async function waitForIdle(page, timeout = 120000) {
  await page.waitForFunction(() => document.getElementById('update').textContent === 'Update', { timeout });
}

export async function waitForBusy(page, timeout = 60000) {
  await page.waitForFunction(() => document.getElementById('update').textContent === 'Cancel Update', { timeout });
}

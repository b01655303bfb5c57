// The page's front end: the DOM and the port. Everything the update does (the
// file's rules, the protocol, the texts) happens in the C++ core (updater.js +
// updater.wasm); this file shows what the core asks for (Module.web) and
// calls it when the user acts.
import createUpdater from './updater.js';
import { SerialLink } from './serial-link.js';
import { allRecords, clearRecords, countRecords, keepRecord, recordKeys, recordRoom } from './records.js';
import { UsbSerial } from './usb-serial.js';

// The page yields to the browser when it has run this long without a break,
// so no task lasts much longer (a long task is 50 ms).
const YIELD_AFTER_MS = 20;
// A row's bar and percentage change with every record (about 40 times a
// second at 57600 baud), and each change would have the browser lay out and
// paint the page on the cores that also relay the device's replies: they are
// shown together at most this often, and at once before anything else the
// core shows or when its call ends.
const ROW_SHOW_MS = 250;
const PORT_ROWS = 8; // "COM 1" to "COM 8", as in the dialog
const FILE_DIR = '/files';
// A download that brings fewer bytes than this in this long has stalled: it
// ends with the download message, and its entry can be chosen again. A
// server that never answers, or one that trickles, would hold the page for good.
const STALL_BYTES = 1024;
const STALL_SECONDS = 20;
// How much of a manifest's title and version the list and the messages show.
const TITLE_LENGTH = 64;
const VERSION_LENGTH = 16;
// Device after device: how long a flashed device's line must stay quiet to
// probes before it counts as gone (updater-cli station's --gone-after);
// ?gone-after=SECONDS changes it.
const GONE_AFTER_SECONDS = 5;
const GONE_AFTER_LEAST = 0.5;
// How many outcomes the list keeps shown.
const STATION_LOG_LINES = 200;

const $ = (id) => document.getElementById(id);
const ui = {
  port: $('port'), portChoose: $('port-choose'), fileName: $('file-name'), fileInput: $('file-input'),
  signer: $('signer'), signatureInput: $('signature-input'), fileLocal: $('file-local'),
  fileManifest: $('file-manifest'), manifestFiles: $('manifest-files'),
  update: $('update'), status: $('status'), rows: document.querySelector('#targets tbody'),
  message: $('message'), messageText: $('message-text'), about: $('about'), noSerial: $('no-serial'),
  dropCover: $('drop-cover'), lastUpdate: $('last-update'),
  stationToggle: $('station-toggle'), station: $('station'), stationState: $('station-state'),
  stationTotals: $('station-totals'), stationLog: $('station-log'),
  recordsCount: $('records-count'), recordsDownload: $('records-download'), recordsClear: $('records-clear'),
  confirm: $('confirm'), confirmText: $('confirm-text'),
};

// Without Web Serial, USB adapters through the page's own drivers over WebUSB.
const serial = 'serial' in navigator ? navigator.serial : 'usb' in navigator ? new UsbSerial(navigator.usb) : null;
let ports = []; // the granted ports, in the list's order
let link = null; // the open port's link, during a transfer
let module = null;
let moduleRunning = false; // a call into the core is under way (it may be suspended)
let transferBusy = false; // busy mode: "Cancel Update" shown
let cancelRequested = false;
let taskStart = performance.now();
let manifest = null; // { url, files: [{title, label, url, sha256}] }
// The file the core holds (null: none): { choice, name, label, sha256 }.
// `choice` is the manifest list's value it was loaded for (null for a file
// chosen or dropped), `label` what the messages call a manifest's file.
let loaded = null;
// A file being read or downloaded: { controller }. A newer choice aborts it.
let pending = null;
let sending = null; // `loaded` when Update was pressed, until the call ends
let wentBusy = false; // the current Update call started a transfer
let largestFile = Infinity; // bytes (the core's web_largest_file)
let tooLarge = ''; // why a larger file is refused (web_too_large_reason)
let signatureLimit = 0; // bytes (web_signature_limit); one more is held at most
let keyFileLimit = 0; // bytes (web_key_file_limit)
// Whether loads read a file's signature (web_checks_signatures): a manifest's
// file then comes with its own. Set once at start, after the site's keys.
let signaturesChecked = false;
// Device after device: null, or { identity, port, others, stop, wake } while
// it runs (identity: the USB vendor and product of the port it was started
// on; port: that port, then the one the last transfer used; others: the
// ports listed beside it at the start, other adapters that are never taken).
let station = null;
const gonePorts = new WeakSet(); // ports the browser said were disconnected

// --- what the core calls (Module.web) --------------------------------------

const yieldChannel = new MessageChannel();
let yieldResume = null;
yieldChannel.port1.onmessage = () => {
  const resume = yieldResume;
  yieldResume = null;
  resume?.();
};

// Row changes not shown yet: row -> { progress, text }.
const rowChanges = new Map();
let rowsShownAt = -Infinity;
let rowTimer = null;

function changeRow(row, change) {
  rowChanges.set(row, { ...rowChanges.get(row), ...change });
  const wait = rowsShownAt + ROW_SHOW_MS - performance.now();
  if (wait <= 0)
    showRowChanges();
  else
    rowTimer ??= setTimeout(showRowChanges, wait);
}

function showRowChanges() {
  clearTimeout(rowTimer);
  rowTimer = null;
  rowsShownAt = performance.now();
  for (const [row, { progress, text }] of rowChanges) {
    const cells = ui.rows.rows[row]?.cells;
    if (!cells)
      continue;
    if (progress !== undefined && cells[1].firstChild.value !== progress)
      cells[1].firstChild.value = progress;
    if (text !== undefined && cells[2].textContent !== text)
      cells[2].textContent = text;
  }
  rowChanges.clear();
}

const web = {
  messageBox(text) {
    showRowChanges();
    // A transfer's end names a manifest's file: the list shows a title and
    // version, the file field only the file's name.
    if (transferBusy && sending?.label)
      text += `\nUpdate file: ${sending.label}`;
    ui.messageText.textContent = text;
    return new Promise((resolve) => {
      ui.message.addEventListener('close', () => {
        taskStart = performance.now();
        resolve();
      }, { once: true });
      ui.message.showModal();
    });
  },
  writeTexts(fileName, status) {
    showRowChanges();
    ui.fileName.value = fileName;
    ui.status.value = status;
    // Device after device: while a transfer runs, its status says what happens.
    if (station && transferBusy)
      ui.stationState.textContent = status;
  },
  getPortSelection() {
    return ui.port.selectedIndex < 0 || !ports[ui.port.selectedIndex] ? -1 : ui.port.selectedIndex;
  },
  setPortSelection(index) {
    // A remembered port that is no longer granted selects nothing, unless
    // there is only one port to take.
    if (index >= 0 && index < ports.length)
      ui.port.selectedIndex = index;
    else
      ui.port.selectedIndex = ports.length === 1 ? 0 : -1;
  },
  setIdleMode(idle) {
    showRowChanges();
    transferBusy = !idle;
    if (!idle) {
      cancelRequested = false;
      wentBusy = true;
    }
    ui.update.textContent = idle ? 'Update' : 'Cancel Update';
    refreshControls();
  },
  beginRows() {
    showRowChanges();
    ui.rows.replaceChildren();
  },
  addRow(text) {
    showRowChanges();
    const row = document.createElement('tr');
    const name = document.createElement('td');
    name.textContent = text;
    const bar = document.createElement('td');
    const progress = document.createElement('progress');
    progress.max = 100;
    progress.value = 0;
    bar.append(progress);
    const state = document.createElement('td');
    row.append(name, bar, state);
    ui.rows.append(row);
  },
  destroyRows() {
    showRowChanges();
    ui.rows.replaceChildren();
  },
  setRowProgress(row, progress) {
    changeRow(row, { progress });
  },
  setRowText(row, text) {
    changeRow(row, { text });
  },
  focus() {
    showRowChanges();
    ui.update.focus();
  },
  // The signer line under the file name (state 0: none, 1: not signed, 2:
  // signed, 3: refused). A trusted comment is the signer's text: shown as
  // text only.
  showSigner(text, state) {
    ui.signer.textContent = text;
    ui.signer.hidden = state === 0;
    ui.signer.dataset.state = ['', 'unsigned', 'signed', 'refused'][state];
  },
  pumpState() {
    return (cancelRequested ? 1 : 0) | (performance.now() - taskStart >= YIELD_AFTER_MS ? 2 : 0) |
      (link?.gone ? 4 : 0) | (station?.stop ? 8 : 0);
  },
  recordRoom,
  async keepRecord(line) {
    const why = await keepRecord(line);
    showRecordCount();
    return why;
  },
  station: {
    // The station's port while the browser lists it; once it has gone, a
    // granted port of its USB identity that came since: after a replug that
    // is a new port object, taken without a chooser. An adapter of the same
    // make that was there all along is another line.
    async findPort() {
      const listed = serial ? (await serial.getPorts()).filter((p) => !gonePorts.has(p)) : [];
      const port = listed.includes(station.port) ? station.port
        : listed.find((p) => !station.others.has(p) && sameIdentity(p, station.identity));
      if (!port)
        return -1;
      await refreshPorts(port);
      station.port = port;
      return ports.indexOf(port);
    },
    samePort() {
      return !!station.port && !gonePorts.has(station.port) && ports.includes(station.port);
    },
    stopping() {
      return station.stop;
    },
    sleep(ms) {
      return new Promise((resolve) => {
        const timer = setTimeout(done, ms);
        function done() {
          clearTimeout(timer);
          station.wake = null;
          taskStart = performance.now();
          resolve();
        }
        station.wake = done;
      });
    },
    show(state, phase, alert) {
      ui.stationState.textContent = phase;
      ui.stationState.dataset.alert = String(alert);
    },
    outcome(text, failed, totals) {
      const item = document.createElement('li');
      item.textContent = `${timeOfDay(new Date())} ${text}`;
      item.classList.toggle('failed', failed);
      ui.stationLog.prepend(item);
      while (ui.stationLog.children.length > STATION_LOG_LINES)
        ui.stationLog.lastChild.remove();
      ui.stationTotals.textContent = `updated ${totals.updated}  failed ${totals.failed}` +
        (totals.brokenOff ? `  broken off ${totals.brokenOff}` : '') +
        (totals.perHour !== null ? `  ${Math.round(totals.perHour)} devices per hour` : '');
    },
  },
  yieldToBrowser() {
    return new Promise((resolve) => {
      yieldResume = () => {
        taskStart = performance.now();
        resolve();
      };
      yieldChannel.port2.postMessage(null);
    });
  },
  async openPort(index, baudRate, timeoutMs) {
    const port = ports[index];
    if (!port) {
      web.lastPortError = 'the port is not granted to this page';
      return false;
    }
    link = new SerialLink(port, { onWaitEnd: () => { taskStart = performance.now(); } });
    if (await link.open(baudRate, timeoutMs))
      return true;
    web.lastPortError = link.error;
    link = null;
    return false;
  },
  get link() {
    return link;
  },
  async closePort() {
    if (link) {
      web.lastPortError = link.error;
      await link.close();
    }
    link = null;
  },
  lastPortError: '',
  portError() {
    return link?.error || web.lastPortError || '';
  },
};

// Whether Update may start a transfer: only while the file the core holds is
// the one the page shows, and no other is on its way. With a manifest, a
// chosen file is never the one shown.
function updateAllowed() {
  return !pending && (!manifest || (loaded ? loaded.choice : '') === ui.manifestFiles.value);
}

function refreshControls() {
  const noPort = !serial;
  const idle = !transferBusy && !updateAsked && !station;
  ui.port.disabled = !idle || noPort;
  ui.portChoose.disabled = !idle || noPort;
  for (const input of [ui.fileInput, ui.signatureInput]) {
    input.disabled = !idle;
    input.labels[0].classList.toggle('disabled', !idle);
  }
  ui.manifestFiles.disabled = !idle;
  ui.update.disabled = noPort || (!transferBusy && (!updateAllowed() || !!station));
  ui.stationToggle.textContent = station ? 'Stop' : 'Keep updating devices as they come';
  ui.stationToggle.disabled = noPort || (station ? station.stop : !idle || !updateAllowed());
  ui.recordsClear.disabled = !idle;
}

// --- calls into the core ---------------------------------------------------

// One call at a time: while the core waits for the port or a message box,
// nothing else may enter it. A call asked for meanwhile runs when the one
// before has ended. `task` may call into the core (and await it) itself.
let coreQueue = Promise.resolve();
function inCore(task) {
  if (!module)
    return Promise.resolve();
  const run = async () => {
    moduleRunning = true;
    try {
      return await task();
    } finally {
      moduleRunning = false;
      showRowChanges();
      taskStart = performance.now();
    }
  };
  const call = coreQueue.then(run);
  coreQueue = call.catch(() => {});
  return call;
}

function callCore(name, types = [], args = []) {
  return inCore(() => module.ccall(name, null, types, args, { async: true }));
}

// "Update": starts a transfer, once; during one it asks the core to cancel.
let updateAsked = false;
async function pressUpdate() {
  if (transferBusy) {
    cancelRequested = true; // seen by the core's next PumpMessages
    return;
  }
  if (updateAsked || !updateAllowed())
    return;
  updateAsked = true;
  sending = loaded;
  wentBusy = false;
  refreshControls();
  try {
    // The record is written before a call that waited for this one (a
    // manifest's list) changes what is shown.
    await inCore(async () => {
      try {
        await module.ccall('web_update', null, [], [], { async: true });
      } finally {
        if (wentBusy && sending) {
          ui.lastUpdate.textContent = `Last update: ${sending.label ?? sending.name}, SHA-256 ${sending.sha256}: ` +
            ui.status.value;
          ui.lastUpdate.hidden = false;
        }
      }
    });
  } finally {
    updateAsked = false;
    sending = null;
    refreshControls();
    // Ports that came or went during the transfer.
    await refreshPorts();
  }
}

// --- device after device --------------------------------------------------------

function sameIdentity(port, identity) {
  const info = port.getInfo?.() ?? {};
  return info.usbVendorId === identity.usbVendorId && info.usbProductId === identity.usbProductId;
}

function timeOfDay(date) {
  return date.toTimeString().slice(0, 8);
}

function goneAfterSeconds() {
  const given = Number(new URLSearchParams(location.search).get('gone-after'));
  return Number.isFinite(given) && given >= GONE_AFTER_LEAST ? given : GONE_AFTER_SECONDS;
}

// Starts the mode on the selected port's USB identity, or stops it: a
// transfer under way is broken off as "Cancel Update" would, and recorded.
async function toggleStation() {
  if (station) {
    station.stop = true;
    if (transferBusy)
      cancelRequested = true;
    station.wake?.();
    refreshControls();
    return;
  }
  const port = ports[ui.port.selectedIndex];
  if (!port || transferBusy || updateAsked || !updateAllowed())
    return;
  const { usbVendorId, usbProductId } = port.getInfo?.() ?? {};
  const others = new WeakSet(ports.filter((p) => p !== port));
  station = { identity: { usbVendorId, usbProductId }, port, others, stop: false, wake: null };
  ui.station.hidden = false;
  ui.stationLog.replaceChildren();
  ui.stationTotals.textContent = 'updated 0  failed 0';
  sending = loaded;
  refreshControls();
  try {
    await callCore('web_station_run', ['number'], [goneAfterSeconds()]);
  } finally {
    station = null;
    sending = null;
    refreshControls();
    await refreshPorts();
  }
}

// --- the records ---------------------------------------------------------------

async function showRecordCount() {
  try {
    const n = await countRecords();
    ui.recordsCount.textContent = n === 0 ? 'No records kept in this browser'
      : `${n} record${n === 1 ? '' : 's'} kept in this browser`;
  } catch (e) {
    ui.recordsCount.textContent = `The records cannot be read: ${e.message}`;
  }
}

// JSON lines, as updater-cli log push takes them.
async function downloadRecords() {
  let lines;
  try {
    lines = await allRecords();
  } catch (e) {
    await callMessage(`Error: the records could not be read: ${e.message}`);
    return;
  }
  const blob = new Blob(lines.map((line) => `${line}\n`), { type: 'application/x-ndjson' });
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = `updater-page-${new Date().toISOString().slice(0, 10)}.log`;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

function confirmBox(text) {
  ui.confirmText.textContent = text;
  return new Promise((resolve) => {
    ui.confirm.addEventListener('close', () => resolve(ui.confirm.returnValue === 'ok'), { once: true });
    ui.confirm.returnValue = '';
    ui.confirm.showModal();
  });
}

async function askClearRecords() {
  let n = 0;
  let upTo; // autoIncrement keys start at 1
  try {
    const keys = await recordKeys();
    n = keys.length;
    upTo = keys.at(-1) ?? 0;
  } catch {
    // Cleared all the same, if the user wants.
  }
  if (!(await confirmBox(`Clear the ${n} record${n === 1 ? '' : 's'} kept in this browser? Download them first: ` +
    'they cannot be brought back.')))
    return;
  try {
    await clearRecords(upTo);
  } catch (e) {
    await callMessage(`Error: the records could not be cleared: ${e.message}`);
  }
  await showRecordCount();
}

// --- the port list -----------------------------------------------------------

function portLabel(port, index) {
  const info = port.getInfo?.() ?? {};
  const hex = (n) => n.toString(16).padStart(4, '0');
  const usb = info.usbVendorId !== undefined ? ` (USB ${hex(info.usbVendorId)}:${hex(info.usbProductId ?? 0)})` : '';
  return `COM ${index + 1}${usb}`;
}

async function refreshPorts(select) {
  if (!serial)
    return;
  const current = select ?? ports[ui.port.selectedIndex];
  ports = (await serial.getPorts()).slice(0, PORT_ROWS);
  ui.port.replaceChildren(...ports.map((port, i) => new Option(portLabel(port, i))));
  const index = ports.indexOf(current);
  ui.port.selectedIndex = index >= 0 ? index : (ports.length === 1 ? 0 : -1);
}

async function choosePort() {
  let port;
  try {
    port = await serial.requestPort();
  } catch {
    return; // the chooser was closed without a port
  }
  await refreshPorts(port);
  if (ports.indexOf(port) < 0) {
    await callMessage('The page can offer 8 ports at most. Forget a port in the browser\'s site settings, then choose it again.');
    return;
  }
  saveSettings();
}

function saveSettings() {
  if (module && !moduleRunning)
    module.ccall('web_save_settings', null, [], []);
}

// --- update files ------------------------------------------------------------

// The name a file gets in the core's file system: the user's name, as the
// messages show it, made safe as one path element.
function fileSystemName(name) {
  const safe = String(name).replace(/[/\\\0]/g, '_');
  return safe === '' || safe === '.' || safe === '..' ? 'update.upd' : safe;
}

// The rest run inside a core call (inCore).
function removeFiles() {
  for (const old of module.FS.readdir(FILE_DIR))
    if (old !== '.' && old !== '..')
      module.FS.unlink(`${FILE_DIR}/${old}`);
}

// No file is loaded any more: "Update" has nothing to send.
function unloadFile() {
  removeFiles();
  loaded = null;
  module.ccall('web_forget_file', null, [], []);
}

// Puts the file into the core's file system, alone but for its signature
// (NAME.minisig, where the loader looks) when it has one: a signature of an
// earlier file never stays beside a new one. Returns the file's SHA-256.
function putFile(name, bytes, signature = null) {
  removeFiles();
  module.FS.writeFile(`${FILE_DIR}/${name}`, bytes);
  if (signature)
    module.FS.writeFile(`${FILE_DIR}/${name}.minisig`, signature);
  return module.ccall('web_file_sha256', 'string', ['string'], [name]);
}

// Loads the file put there as Browse would.
async function browse(choice, name, sha256, label) {
  await module.ccall('web_browse', null, ['string'], [name], { async: true });
  loaded = { choice, name, label, sha256 };
}

// A new file is on its way: whatever was on its way before is dropped.
function startPending() {
  pending?.controller.abort();
  const controller = new AbortController();
  pending = { controller };
  refreshControls();
  return { signal: controller.signal, current: () => pending?.controller === controller };
}

function endPending(current) {
  if (current()) {
    pending = null;
    refreshControls();
  }
}

// Whatever is on its way is not wanted any more.
function dropPending() {
  pending?.controller.abort();
  pending = null;
}

const isSignature = (file) => file.name.toLowerCase().endsWith('.minisig');

// Files chosen or dropped together: an update file and, if one is among
// them, its signature (told by its name); a signature alone is for the file
// chosen before it.
function openLocalFiles(list) {
  const files = [...(list ?? [])];
  const file = files.find((f) => !isSignature(f));
  const signatures = files.filter(isSignature);
  if (file)
    openLocalFile(file, signatures.find((s) => s.name === `${file.name}.minisig`) ?? signatures[0] ?? null);
  else if (signatures.length)
    addLocalSignature(signatures[0]);
}

// A signature's bytes, one more than the largest signature file at most:
// the core refuses that one as too large, and nothing more is held.
async function readSignature(file) {
  return new Uint8Array(await file.slice(0, signatureLimit + 1).arrayBuffer());
}

async function openLocalFile(file, signatureFile) {
  if (!file || !module || transferBusy || updateAsked)
    return;
  const { current } = startPending();
  const name = fileSystemName(file.name);
  let message = null;
  let bytes = null;
  let signature = null;
  if (file.size > largestFile) {
    message = `Error: File '${name}' could not be read: ${tooLarge}.`;
  } else {
    try {
      bytes = new Uint8Array(await file.arrayBuffer());
      if (signatureFile)
        signature = await readSignature(signatureFile);
    } catch (e) {
      message = `Error: File '${fileSystemName((bytes ? signatureFile : file).name)}' could not be read: ${e.message}`;
    }
  }
  try {
    if (!current())
      return;
    if (message)
      await callMessage(message);
    else
      await inCore(() => current() && browse(null, name, putFile(name, bytes, signature), null));
  } finally {
    endPending(current);
  }
}

// A signature chosen or dropped alone: it goes beside the file chosen
// before, which is loaded again to be checked with it.
async function addLocalSignature(file) {
  if (!module || transferBusy || updateAsked)
    return;
  const target = loaded;
  const name = fileSystemName(file.name);
  if (!target || target.choice !== null) {
    await callMessage(`Error: '${name}' is a signature. Choose or drop its update file first, or both together.`);
    return;
  }
  let signature;
  try {
    signature = await readSignature(file);
  } catch (e) {
    await callMessage(`Error: File '${name}' could not be read: ${e.message}`);
    return;
  }
  await inCore(async () => {
    if (loaded !== target)
      return; // another file came meanwhile
    module.FS.writeFile(`${FILE_DIR}/${target.name}.minisig`, signature);
    await browse(null, target.name, target.sha256, null);
  });
}

// A message box the page shows by itself, in turn with the core's calls.
function callMessage(text) {
  const call = coreQueue.then(() => web.messageBox(text));
  coreQueue = call.catch(() => {});
  return call;
}

// --- where manifests and their files may come from -----------------------------

// The page's own origin, and those listed one a line in the file
// manifest-origins beside the page (the site's own choice; # starts a comment).
let origins = null;
async function allowedOrigins() {
  if (origins)
    return origins;
  const found = new Set([location.origin]);
  try {
    const response = await fetch(new URL('manifest-origins', location.href),
      { credentials: 'same-origin', cache: 'no-cache', redirect: 'error' });
    if (response.ok) {
      for (const line of (await response.text()).split('\n')) {
        const text = line.replace(/#.*/, '').trim();
        let url = null;
        try {
          url = new URL(text);
        } catch {
          continue;
        }
        // An origin only: scheme, host and port.
        if (/^https?:$/.test(url.protocol) && url.pathname === '/' && !url.search && !url.hash && !url.username &&
            !url.password)
          found.add(url.origin);
      }
    }
  } catch {
    // No list: the page's own site only.
  }
  origins = found;
  return origins;
}

async function originAllowed(url) {
  const { origin } = new URL(url);
  return origin === location.origin || (await allowedOrigins()).has(origin);
}

// Why a manifest's address (a file's or its signature's) is not taken, or null.
async function refusedAddress(address) {
  // A user name or password would always fail (fetch refuses them), and
  // would show in the messages.
  if (!address || !/^https?:$/.test(address.protocol))
    return 'not an http or https address';
  if (address.username || address.password)
    return 'its address holds a user name or password';
  if (!(await originAllowed(address)))
    return `on ${address.origin}`;
  return null;
}

function allowedText() {
  return `its own site (${location.origin}) and the sites its file manifest-origins lists`;
}

// --- the manifest (?manifest=URL) --------------------------------------------

// Text a manifest gives, shown among the page's own words: one line with no
// control, format (bidi) or line-breaking characters, each run of white space
// (no-break spaces too) one space, at most `max` characters.
function manifestText(text, max = Infinity) {
  const chars = [...String(text).replace(/[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\s]+/gu, ' ').trim()];
  return chars.length > max ? `${chars.slice(0, max - 1).join('').trimEnd()}\u2026` : chars.join('');
}

// A list entry's text: the host first, where no title can push it out of
// sight or pose as it.
function choiceText(host, label) {
  return `${host}: ${label}`;
}

async function loadManifest(param) {
  let url;
  try {
    url = new URL(param, location.href);
  } catch {
    url = null;
  }
  if (!url || !/^https?:$/.test(url.protocol)) {
    await callMessage(`Error: the manifest address '${manifestText(param, 200)}' is not an http or https address.`);
    return;
  }
  if (url.username || url.password) {
    await callMessage('Error: the manifest address holds a user name or password; this page does not use such an ' +
      'address. Ask the device\'s maker for the right link.');
    return;
  }
  if (!(await originAllowed(url))) {
    await callMessage(`Error: the manifest ${url} is not used: it is on ${url.origin}, and this page takes manifests ` +
      `and update files only from ${allowedText()}. Ask the device's maker for the right link.`);
    return;
  }
  let data;
  try {
    const response = await fetch(url, { credentials: 'same-origin' });
    if (!response.ok)
      throw new Error(`the server answered ${response.status}`);
    if (!(await originAllowed(response.url)))
      throw new Error(`it was sent on to ${new URL(response.url).origin}, a site this page does not take it from`);
    url = new URL(response.url);
    data = await response.json();
  } catch (e) {
    await callMessage(`Error: the manifest ${url} could not be loaded: ${e.message}.`);
    return;
  }
  const files = Array.isArray(data?.files) ? data.files : [];
  const entries = [];
  const refused = [];
  for (const entry of files) {
    if (!entry || typeof entry.title !== 'string')
      continue;
    const title = manifestText(entry.title, TITLE_LENGTH);
    const version = typeof entry.version === 'string' ? manifestText(entry.version, VERSION_LENGTH) : '';
    const label = version ? `${title} ${version}` : title;
    const address = (text) => {
      try {
        return new URL(String(text), url);
      } catch {
        return null;
      }
    };
    const fileUrl = address(entry.url ?? '');
    // The signature: where the entry says, else FILE.minisig beside the file.
    let signatureUrl = null;
    if (entry.signature !== undefined) {
      signatureUrl = typeof entry.signature === 'string' ? address(entry.signature) : null;
    } else if (fileUrl) {
      signatureUrl = new URL(fileUrl);
      signatureUrl.hash = '';
      signatureUrl.pathname += '.minisig';
    }
    let why = await refusedAddress(fileUrl);
    const signatureWhy = why ? null : await refusedAddress(signatureUrl);
    if (signatureWhy)
      why = `its signature: ${signatureWhy}`;
    if (why) {
      refused.push(`${label} (${why})`);
      continue;
    }
    entries.push({
      title,
      label,
      url: fileUrl,
      signature: signatureUrl,
      sha256: typeof entry.sha256 === 'string' ? entry.sha256.trim().toLowerCase() : null,
    });
  }
  if (refused.length) {
    await callMessage(`Error: the manifest ${url} names update files this page does not take: ${refused.join(', ')}. ` +
      `They are not offered. This page takes update files only from ${allowedText()}, by http or https addresses ` +
      'without a user name or password.');
  }
  if (!entries.length) {
    if (!refused.length)
      await callMessage(`Error: the manifest ${url} names no update file (see "files").`);
    return;
  }
  // The list replaces Browse, once a transfer under way (which may be sending
  // a chosen file) has ended; a file chosen before it came is unloaded, a
  // read still under way dropped.
  await inCore(() => {
    dropPending();
    if (loaded)
      unloadFile();
    manifest = { url, files: entries };
    ui.fileLocal.hidden = true;
    ui.fileManifest.hidden = false;
    if (typeof data.title === 'string')
      document.title = `${manifestText(data.title, TITLE_LENGTH)} - Firmware Updater`;
    const choices = entries.map((e, i) => new Option(choiceText(e.url.host, e.label), String(i)));
    if (entries.length > 1)
      choices.unshift(new Option('Choose the firmware...', ''));
    ui.manifestFiles.replaceChildren(...choices);
    refreshControls();
  });
  if (entries.length === 1)
    await openManifestFile('0');
}

// The file's name in the core's file system: the address's last part, as
// plain as a title, since the messages show it.
function downloadName(url) {
  let name;
  try {
    name = decodeURIComponent(url.pathname.split('/').pop() || 'update.upd');
  } catch {
    throw new Error('its file name holds a malformed % escape');
  }
  return fileSystemName(manifestText(name));
}

function joinBytes(chunks, size) {
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    if (at >= size)
      break;
    const part = chunk.subarray(0, size - at);
    bytes.set(part, at);
    at += part.length;
  }
  return bytes;
}

// Downloads from a site the page takes files from, never more than `limit`
// bytes: with `tooLarge` (the reason), a larger Content-Length is refused
// before the body and a body is read until it passes the limit; without,
// a longer body is cut at limit + 1 bytes (the core refuses such a file).
// `firstLine`: the format line is checked as soon as it has come, and a file
// the loader would refuse for it is cut there. `optional`: a 404 resolves
// with null. A download that stalls (STALL_BYTES in STALL_SECONDS, the
// answer's head included) ends. Resolves with { host, bytes, cut } (host:
// where it came from in the end); rejects with the reason.
async function fetchBounded(url, signal, { limit, tooLarge: refusal = null, firstLine = false, optional = false,
  allowed = originAllowed, cache = 'default' }) {
  const stall = new AbortController();
  let lately = 0; // bytes since the stall watch last looked
  const watch = setInterval(() => {
    if (lately < STALL_BYTES)
      stall.abort();
    lately = 0;
  }, STALL_SECONDS * 1000);
  let stream = null;
  try {
    const response = await fetch(url,
      { credentials: 'same-origin', cache, signal: signal ? AbortSignal.any([signal, stall.signal]) : stall.signal });
    stream = response.body;
    if (optional && response.status === 404)
      return null;
    if (!response.ok)
      throw new Error(`the server answered ${response.status}`);
    const host = new URL(response.url).host;
    if (!(await allowed(response.url)))
      throw new Error(`it was sent on to ${new URL(response.url).origin}, a site this page does not take files from`);
    const declared = response.headers.get('content-length');
    if (refusal && declared !== null && Number(declared) > limit)
      throw new Error(refusal);
    const chunks = [];
    let size = 0;
    let lineChecked = !firstLine;
    const reader = stream?.getReader();
    stream = reader;
    for (;;) {
      const { done, value } = reader ? await reader.read() : { done: true };
      if (done)
        break;
      size += value.length;
      lately += value.length;
      if (size > limit) {
        if (refusal)
          throw new Error(refusal);
        chunks.push(value);
        return { host, bytes: joinBytes(chunks, limit + 1), cut: true };
      }
      chunks.push(value);
      if (!lineChecked) {
        const head = joinBytes(chunks, Math.min(size, 256));
        const line = await inCore(() => module.ccall('web_format_line', 'number', ['array', 'number'],
          [head, head.length]));
        if (line < 0)
          return { host, bytes: head.subarray(0, -line), cut: true };
        lineChecked = line > 0;
      }
    }
    return { host, bytes: joinBytes(chunks, size), cut: false };
  } catch (e) {
    if (stall.signal.aborted && !signal?.aborted)
      throw new Error(`it stalled (fewer than ${STALL_BYTES} bytes came in ${STALL_SECONDS} seconds)`);
    throw e;
  } finally {
    clearInterval(watch);
    // Whatever is left unread is not wanted: the connection is closed.
    stream?.cancel().catch(() => {});
  }
}

// A manifest's file, never more than the largest update file: { name, host,
// bytes, cut }.
async function download(entry, signal) {
  const name = downloadName(entry.url);
  return { name, ...(await fetchBounded(entry.url, signal, { limit: largestFile, tooLarge, firstLine: true })) };
}

// A manifest's file was chosen in the list (choice: the list's value). The
// file loaded before is unloaded at once: Update waits until this one is
// downloaded and checked, and a download still under way for an earlier
// choice is aborted, so it can never replace this one. A file that could not
// be used leaves the list showing none, so its entry can be chosen again.
async function openManifestFile(choice) {
  const { signal, current } = startPending();
  const entry = choice === '' ? null : manifest?.files[Number(choice)];
  let message = null;
  try {
    await inCore(() => current() && unloadFile());
    if (!entry || !current())
      return;
    let file;
    try {
      file = await download(entry, signal);
    } catch (e) {
      if (current()) {
        ui.manifestFiles.value = '';
        message = `Error: ${entry.title} could not be downloaded from ${entry.url}: ${e.message}.`;
      }
      return;
    }
    // Its signature, when loads check one; a 404 is none (the policy
    // decides), any other failure leaves the file unused as its own would.
    let signature = null;
    if (signaturesChecked && !file.cut) {
      try {
        signature = (await fetchBounded(entry.signature, signal, { limit: signatureLimit, optional: true }))?.bytes;
      } catch (e) {
        if (current()) {
          ui.manifestFiles.value = '';
          message = `Error: the signature of ${entry.title} could not be downloaded from ${entry.signature}: ` +
            `${e.message}.`;
        }
        return;
      }
    }
    await inCore(async () => {
      if (!current())
        return;
      const digest = putFile(file.name, file.bytes, signature);
      // A file cut at its format line is refused by the loader in any case.
      if (!file.cut && entry.sha256 !== null && (!/^[0-9a-f]{64}$/.test(entry.sha256) || digest !== entry.sha256)) {
        unloadFile();
        ui.manifestFiles.value = '';
        message = `Error: ${file.name} is not the file this site published; nothing was sent. Tell the ` +
          `firmware's supplier.\nIts SHA-256 is ${digest}; the site's list expects ${manifestText(entry.sha256, 80)}.`;
        return;
      }
      await browse(choice, file.name, digest, `${entry.label}, ${file.name} from ${file.host}`);
      // The entry names the host the file came from in the end (a redirect
      // may lead to another of the allowed sites).
      const option = [...ui.manifestFiles.options].find((o) => o.value === choice);
      if (option)
        option.text = choiceText(file.host, entry.label);
    });
  } finally {
    endPending(current);
    if (message)
      await callMessage(message);
  }
}

// --- the site's trusted keys ---------------------------------------------------

// The file trusted-keys beside the page (the site's own choice, minisign
// public keys) approves update files: every file loaded must then carry a
// signature by one of them. None there (404): files are "Not signed", as
// before. A file that cannot be fetched or read refuses every update file,
// as a broken key file does on the desktop.
async function loadTrustedKeys() {
  let keys;
  try {
    keys = await fetchBounded(new URL('trusted-keys', location.href), null, {
      limit: keyFileLimit, optional: true, cache: 'no-cache', allowed: (url) => new URL(url).origin === location.origin,
    });
  } catch (e) {
    module.ccall('web_trusted_keys_unreadable', null, ['string'], [e.message]);
    return;
  }
  if (keys)
    module.ccall('web_trusted_keys', null, ['array', 'number'], [keys.bytes, keys.bytes.length]);
}

// --- start ---------------------------------------------------------------------

async function start() {
  if (!serial) {
    ui.noSerial.hidden = false;
  } else {
    await refreshPorts();
    serial.addEventListener('connect', () => { if (!transferBusy) refreshPorts(); });
    serial.addEventListener('disconnect', (event) => {
      gonePorts.add(event.target);
      if (link && link.port === event.target)
        link.markGone('the device was disconnected');
      if (!transferBusy)
        refreshPorts();
    });
  }
  module = await createUpdater({ web });
  module.FS.mkdir(FILE_DIR);
  module.FS.chdir(FILE_DIR);
  largestFile = module.ccall('web_largest_file', 'number', [], []);
  tooLarge = module.ccall('web_too_large_reason', 'string', [], []);
  signatureLimit = module.ccall('web_signature_limit', 'number', [], []);
  keyFileLimit = module.ccall('web_key_file_limit', 'number', [], []);
  refreshControls();
  // Before the first load (the start-up one too).
  await loadTrustedKeys();
  await callCore('web_init');
  signaturesChecked = module.ccall('web_checks_signatures', 'number', [], []) !== 0;
  ui.update.addEventListener('click', pressUpdate);
  ui.stationToggle.addEventListener('click', toggleStation);
  ui.recordsDownload.addEventListener('click', downloadRecords);
  ui.recordsClear.addEventListener('click', askClearRecords);
  showRecordCount();
  ui.port.addEventListener('change', saveSettings);
  ui.portChoose.addEventListener('click', choosePort);
  ui.fileInput.addEventListener('change', () => {
    openLocalFiles(ui.fileInput.files);
    ui.fileInput.value = '';
  });
  ui.signatureInput.addEventListener('change', () => {
    if (ui.signatureInput.files[0])
      addLocalSignature(ui.signatureInput.files[0]);
    ui.signatureInput.value = '';
  });
  ui.manifestFiles.addEventListener('change', () => openManifestFile(ui.manifestFiles.value));
  $('about-open').addEventListener('click', () => ui.about.showModal());

  let dragDepth = 0;
  const dragging = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files') && !manifest;
  window.addEventListener('dragenter', (e) => {
    if (!dragging(e))
      return;
    e.preventDefault();
    ui.dropCover.hidden = ++dragDepth <= 0 || transferBusy;
  });
  window.addEventListener('dragleave', () => {
    ui.dropCover.hidden = --dragDepth <= 0;
  });
  window.addEventListener('dragover', (e) => {
    if (dragging(e))
      e.preventDefault();
  });
  window.addEventListener('drop', (e) => {
    e.preventDefault();
    dragDepth = 0;
    ui.dropCover.hidden = true;
    if (!manifest)
      openLocalFiles(e.dataTransfer?.files);
  });

  // Closing the page mid-transfer asks first; the port is given back either way.
  window.addEventListener('beforeunload', (e) => {
    if (transferBusy || station)
      e.preventDefault();
  });
  window.addEventListener('pagehide', () => {
    saveSettings();
    link?.close();
  });

  document.body.dataset.ready = 'true';
  const manifestParam = new URLSearchParams(location.search).get('manifest');
  if (manifestParam)
    await loadManifest(manifestParam);
}

start();

// The page's front end: the DOM and the port. Everything the update does (the
// file's rules, the protocol, the texts) happens in the C++ core (updater.js +
// updater.wasm); this file shows what the core asks for (Module.web) and
// calls it when the user acts.
import createUpdater from './updater.js';
import { SerialLink } from './serial-link.js';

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

const $ = (id) => document.getElementById(id);
const ui = {
  port: $('port'), portChoose: $('port-choose'), fileName: $('file-name'), fileInput: $('file-input'),
  fileLocal: $('file-local'), fileManifest: $('file-manifest'), manifestFiles: $('manifest-files'),
  update: $('update'), status: $('status'), rows: document.querySelector('#targets tbody'),
  message: $('message'), messageText: $('message-text'), about: $('about'), noSerial: $('no-serial'),
  dropCover: $('drop-cover'),
};

const serial = 'serial' in navigator ? navigator.serial : null;
let ports = []; // the granted ports, in the list's order
let link = null; // the open port's link, during a transfer
let module = null;
let moduleRunning = false; // a call into the core is under way (it may be suspended)
let transferBusy = false; // busy mode: "Cancel Update" shown
let cancelRequested = false;
let taskStart = performance.now();
let manifest = null; // { url, files: [{title, version, url, sha256}] }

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
    if (!idle)
      cancelRequested = false;
    ui.update.textContent = idle ? 'Update' : 'Cancel Update';
    setControlsEnabled(idle);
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
  pumpState() {
    return (cancelRequested ? 1 : 0) | (performance.now() - taskStart >= YIELD_AFTER_MS ? 2 : 0) |
      (link?.gone ? 4 : 0);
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

function setControlsEnabled(idle) {
  const noPort = !serial;
  ui.port.disabled = !idle || noPort;
  ui.portChoose.disabled = !idle || noPort;
  ui.fileInput.disabled = !idle;
  ui.fileInput.labels[0].classList.toggle('disabled', !idle);
  ui.manifestFiles.disabled = !idle;
  ui.update.disabled = noPort;
}

// --- calls into the core ---------------------------------------------------

// One call at a time: while the core waits for the port or a message box,
// nothing else may enter it. A call asked for meanwhile (Update pressed while
// a file is still being loaded) runs when the one before has ended.
let coreQueue = Promise.resolve();
function callCore(name, types = [], args = []) {
  if (!module)
    return Promise.resolve();
  const run = async () => {
    moduleRunning = true;
    try {
      await module.ccall(name, null, types, args, { async: true });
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

// "Update": starts a transfer, once; during one it asks the core to cancel.
let updateAsked = false;
async function pressUpdate() {
  if (transferBusy) {
    cancelRequested = true; // seen by the core's next PumpMessages
    return;
  }
  if (updateAsked)
    return;
  updateAsked = true;
  try {
    await callCore('web_update');
  } finally {
    updateAsked = false;
    // Ports that came or went during the transfer.
    await refreshPorts();
  }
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

function putFile(name, bytes) {
  for (const old of module.FS.readdir(FILE_DIR))
    if (old !== '.' && old !== '..')
      module.FS.unlink(`${FILE_DIR}/${old}`);
  module.FS.writeFile(`${FILE_DIR}/${name}`, bytes);
}

async function openLocalFile(file) {
  if (!file || moduleRunning || transferBusy)
    return;
  const name = fileSystemName(file.name);
  let bytes;
  try {
    bytes = new Uint8Array(await file.arrayBuffer());
  } catch (e) {
    await callMessage(`Error: File '${name}' could not be read: ${e.message}`);
    return;
  }
  putFile(name, bytes);
  await callCore('web_browse', ['string'], [name]);
}

// A message box the page shows by itself, in turn with the core's calls.
function callMessage(text) {
  const call = coreQueue.then(() => web.messageBox(text));
  coreQueue = call.catch(() => {});
  return call;
}

// --- the manifest (?manifest=URL) --------------------------------------------

async function loadManifest(param) {
  let url;
  try {
    url = new URL(param, location.href);
  } catch {
    url = null;
  }
  if (!url || !/^https?:$/.test(url.protocol)) {
    await callMessage(`Error: the manifest address '${param}' is not an http or https address.`);
    return;
  }
  let data;
  try {
    const response = await fetch(url, { credentials: 'same-origin' });
    if (!response.ok)
      throw new Error(`the server answered ${response.status}`);
    data = await response.json();
  } catch (e) {
    await callMessage(`Error: the manifest ${url} could not be loaded: ${e.message}.`);
    return;
  }
  const files = Array.isArray(data?.files) ? data.files : [];
  const entries = [];
  for (const entry of files) {
    let fileUrl = null;
    try {
      fileUrl = new URL(String(entry?.url ?? ''), url);
    } catch {
      fileUrl = null;
    }
    if (!entry || typeof entry.title !== 'string' || !fileUrl || !/^https?:$/.test(fileUrl.protocol))
      continue;
    entries.push({
      title: entry.title,
      version: typeof entry.version === 'string' ? entry.version : '',
      url: fileUrl,
      sha256: typeof entry.sha256 === 'string' ? entry.sha256.trim().toLowerCase() : null,
    });
  }
  if (!entries.length) {
    await callMessage(`Error: the manifest ${url} names no update file (see "files").`);
    return;
  }
  manifest = { url, files: entries };
  ui.fileLocal.hidden = true;
  ui.fileManifest.hidden = false;
  if (typeof data.title === 'string')
    document.title = `${data.title} - Firmware Updater`;
  const choices = entries.map((e, i) => new Option(e.version ? `${e.title} ${e.version}` : e.title, String(i)));
  if (entries.length > 1)
    choices.unshift(new Option('Choose the firmware...', ''));
  ui.manifestFiles.replaceChildren(...choices);
  if (entries.length === 1)
    await openManifestFile(0);
}

async function openManifestFile(index) {
  const entry = manifest?.files[index];
  if (!entry || moduleRunning || transferBusy)
    return;
  const name = fileSystemName(decodeURIComponent(entry.url.pathname.split('/').pop() || 'update.upd'));
  let bytes;
  try {
    const response = await fetch(entry.url, { credentials: 'same-origin' });
    if (!response.ok)
      throw new Error(`the server answered ${response.status}`);
    bytes = new Uint8Array(await response.arrayBuffer());
  } catch (e) {
    await forgetFile();
    await callMessage(`Error: ${entry.title} could not be downloaded from ${entry.url}: ${e.message}.`);
    return;
  }
  putFile(name, bytes);
  if (entry.sha256 !== null) {
    const digest = module.ccall('web_file_sha256', 'string', ['string'], [name]);
    if (!/^[0-9a-f]{64}$/.test(entry.sha256) || digest !== entry.sha256) {
      module.FS.unlink(`${FILE_DIR}/${name}`);
      await forgetFile();
      await callMessage(`Error: ${name} is not the file the manifest names: its SHA-256 is ${digest}, the manifest ` +
        `expects ${entry.sha256}. Nothing was sent. Tell the firmware's supplier.`);
      return;
    }
  }
  await callCore('web_browse', ['string'], [name]);
}

async function forgetFile() {
  ui.manifestFiles.value = '';
  await callCore('web_forget_file');
}

// --- start ---------------------------------------------------------------------

async function start() {
  if (!serial) {
    ui.noSerial.hidden = false;
  } else {
    await refreshPorts();
    serial.addEventListener('connect', () => { if (!transferBusy) refreshPorts(); });
    serial.addEventListener('disconnect', (event) => {
      if (link && link.port === event.target)
        link.markGone('the device was disconnected');
      if (!transferBusy)
        refreshPorts();
    });
  }
  module = await createUpdater({ web });
  module.FS.mkdir(FILE_DIR);
  module.FS.chdir(FILE_DIR);
  setControlsEnabled(true);
  await callCore('web_init');
  ui.update.addEventListener('click', pressUpdate);
  ui.port.addEventListener('change', saveSettings);
  ui.portChoose.addEventListener('click', choosePort);
  ui.fileInput.addEventListener('change', () => {
    openLocalFile(ui.fileInput.files[0]);
    ui.fileInput.value = '';
  });
  ui.manifestFiles.addEventListener('change', () => {
    if (ui.manifestFiles.value !== '')
      openManifestFile(Number(ui.manifestFiles.value));
  });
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
      openLocalFile(e.dataTransfer?.files?.[0]);
  });

  // Closing the page mid-transfer asks first; the port is given back either way.
  window.addEventListener('beforeunload', (e) => {
    if (transferBusy)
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

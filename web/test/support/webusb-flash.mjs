// The page's core (updater.js and updater.wasm of a page build) under Node,
// its port the page's serial link over the page's WebUSB drivers
// (usb-serial.js), reached through the `usb` package's WebUSB over the
// kernel's usbfs. The driver stage runs it in its guest on real USB devices
// whose kernel driver was unbound, as the page on a phone would flash. The
// front end is a small one of its own (page.js needs a DOM): messages and
// status are collected, the first row's progress goes to stderr.
//
//   node webusb-flash.mjs PAGE_DIR UPDATE_FILE USB_SERIAL
//
// Prints one JSON line: the messages, the last status, elapsed_seconds from
// the port's open to its close and the process's CPU seconds meanwhile, and for an FTDI adapter the latency timer
// read back (SIO_GET_LATENCY_TIMER) before the open, while the page held
// it and after the close.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { WebUSB } from 'usb';
import { SerialLink } from '../../page/serial-link.js';
import { SIO_GET_LATENCY_TIMER, UsbSerial } from '../../page/usb-serial.js';

const [pageDir, file, usbSerial] = process.argv.slice(2);
const usb = new WebUSB({ allowAllDevices: true });
const serial = new UsbSerial(usb);
const port = (await serial.getPorts()).find((p) => p.device.serialNumber === usbSerial);
if (!port) {
  console.log(JSON.stringify({ error: `no USB serial adapter with serial number ${usbSerial}` }));
  process.exit(1);
}
const result = { messages: [], status: '', records: [] };

async function latencyTimer() {
  const r = await port.device.controlTransferIn(
    { requestType: 'vendor', recipient: 'device', request: SIO_GET_LATENCY_TIMER, value: 0, index: 0 }, 1);
  return r.status === 'ok' && r.data?.byteLength ? r.data.getUint8(0) : r.status;
}
const ftdi = port.device.vendorId === 0x0403;
if (ftdi) {
  await port.device.open();
  result.latency_before = await latencyTimer();
  await port.device.close();
}

let link = null;
let taskStart = performance.now();
let opened = 0;
let cpuAtOpen = null;
let shown = -1;
const web = {
  async messageBox(text) {
    result.messages.push(text);
  },
  writeTexts(fileName, status) {
    result.status = status;
  },
  getPortSelection: () => 0,
  setPortSelection() {},
  setIdleMode() {},
  beginRows() {},
  addRow() {},
  destroyRows() {},
  setRowProgress(row, progress) {
    if (row !== 0 || progress === shown)
      return;
    shown = progress;
    process.stderr.write(`progress ${progress}\n`);
    if (ftdi && result.latency_held === undefined && progress > 0) {
      result.latency_held = null;
      latencyTimer().then((v) => { result.latency_held = v; }, (e) => { result.latency_held = String(e); });
    }
  },
  setRowText() {},
  focus() {},
  showSigner() {},
  pumpState: () => (performance.now() - taskStart >= 20 ? 2 : 0) | (link?.gone ? 4 : 0),
  yieldToBrowser: () => new Promise((resolve) => setImmediate(() => {
    taskStart = performance.now();
    resolve();
  })),
  async openPort(index, baudRate, timeoutMs) {
    link = new SerialLink(port, { onWaitEnd: () => { taskStart = performance.now(); } });
    if (await link.open(baudRate, timeoutMs)) {
      opened = performance.now();
      cpuAtOpen = process.cpuUsage();
      return true;
    }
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
      result.elapsed_seconds = (performance.now() - opened) / 1000;
      const cpu = process.cpuUsage(cpuAtOpen);
      result.cpu_seconds = (cpu.user + cpu.system) / 1e6;
      await link.close();
    }
    link = null;
  },
  // The page keeps each update's record in IndexedDB; here it goes into the result.
  recordRoom: async () => '',
  async keepRecord(line) {
    result.records.push(JSON.parse(line));
    return '';
  },
  lastPortError: '',
  portError: () => link?.error || web.lastPortError || '',
};
// As page.js does: the browser's disconnect event marks the link gone.
serial.addEventListener('disconnect', (event) => {
  if (link && link.port === event.target)
    link.markGone('the device was disconnected');
});

const { default: createUpdater } = await import(pathToFileURL(path.join(pageDir, 'updater.js')));
const module = await createUpdater({ web, wasmBinary: fs.readFileSync(path.join(pageDir, 'updater.wasm')) });
module.FS.mkdir('/files');
module.FS.chdir('/files');
const name = path.basename(file);
module.FS.writeFile(name, fs.readFileSync(file));
const call = (entry, types = [], args = []) => module.ccall(entry, null, types, args, { async: true });
await call('web_init');
await call('web_browse', ['string'], [name]);
await call('web_update');
if (ftdi && (await usb.getDevices()).some((d) => d.serialNumber === usbSerial)) {
  await port.device.open();
  result.latency_after = await latencyTimer();
  await port.device.close();
}
console.log(JSON.stringify(result));
process.exit(0);

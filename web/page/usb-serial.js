// USB serial adapters over WebUSB, for browsers that have WebUSB but no Web
// Serial (Chrome on Android). UsbSerial stands in for navigator.serial
// (getPorts, requestPort, connect and disconnect events); each adapter is a
// port with the interface serial-link.js uses (open, readable, writable,
// setSignals, getInfo, close). Two drivers: CDC-ACM and FTDI's FT232R/FT-X.

const FTDI = 0x0403;
const FTDI_PRODUCTS = [0x6001, 0x6015]; // FT232R (and AM, BM), FT-X
const CDC_COMM = 2;
const CDC_DATA = 10;
// FTDI's vendor requests (device recipient, port index 0 on one-port chips).
const SIO_RESET = 0;
const SIO_SET_MODEM_CTRL = 1;
const SIO_SET_FLOW_CTRL = 2;
const SIO_SET_BAUD_RATE = 3;
const SIO_SET_DATA = 4;
const SIO_SET_LATENCY_TIMER = 9;
export const SIO_GET_LATENCY_TIMER = 10;
// An FT232 holds the device's bytes until 62 are in or this many ms passed
// (16 by default): each reply of the protocol would wait that long.
const LATENCY_MS = 1;
// CDC class requests (interface recipient).
const SET_LINE_CODING = 0x20;
const SET_CONTROL_LINE_STATE = 0x22;

export const usbFilters = [...FTDI_PRODUCTS.map((productId) => ({ vendorId: FTDI, productId })), { classCode: CDC_COMM }];

// FT232BM/R and FT-X: 3 MHz over a divisor in eighths, the eighths coded in
// bits 14 to 16 (the last in the request's index).
export function ftdiDivisor(baud) {
  const eighths = Math.round(24e6 / baud);
  const divisor = (eighths >> 3) | ([0, 3, 2, 4, 1, 5, 6, 7][eighths & 7] << 14);
  return divisor === 1 ? 0 : divisor === 0x4001 ? 1 : divisor; // 3 and 2 MBd are coded apart
}

// An FTDI read is packets of up to `size` bytes, each starting with two
// status bytes.
export function ftdiPayload(bytes, size) {
  const parts = [];
  for (let at = 0; at < bytes.length; at += size)
    parts.push(bytes.subarray(at + 2, at + size));
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const interfacesOf = (device) => (device.configuration ?? device.configurations?.[0])?.interfaces ?? [];
const withClass = (device, code) => interfacesOf(device).find((i) => i.alternate.interfaceClass === code);
const isFtdi = (device) => device.vendorId === FTDI && FTDI_PRODUCTS.includes(device.productId);
const handled = (device) => isFtdi(device) || (withClass(device, CDC_COMM) && withClass(device, CDC_DATA));

// What a lost device gives the link: Web Serial's kind of error.
const lost = (e) => new DOMException(e?.message || 'The device has been lost.', 'NetworkError');

export class UsbSerialPort {
  constructor(device) {
    this.device = device;
    this.readable = null;
    this.writable = null;
    this.claimed = [];
  }

  getInfo() {
    return { usbVendorId: this.device.vendorId, usbProductId: this.device.productId };
  }

  async control(request, value, data = new Uint8Array(0)) {
    const vendor = this.ftdi;
    const result = await this.device.controlTransferOut({
      requestType: vendor ? 'vendor' : 'class', recipient: vendor ? 'device' : 'interface', request, value,
      index: vendor ? (request === SIO_SET_BAUD_RATE ? this.divisor >> 16 : 0) : this.comm,
    }, data);
    if (result.status !== 'ok')
      throw new Error(`the adapter refused request ${request} (${result.status})`);
  }

  async open({ baudRate }) {
    const d = this.device;
    if (this.readable)
      throw new DOMException('The port is already open.', 'InvalidStateError');
    await d.open();
    try {
      if (!d.configuration)
        await d.selectConfiguration(d.configurations[0].configurationValue);
      this.ftdi = isFtdi(d);
      const data = this.ftdi ? interfacesOf(d)[0] : withClass(d, CDC_DATA);
      const endpoint = (direction) => data.alternate.endpoints.find((e) => e.type === 'bulk' && e.direction === direction);
      this.in = endpoint('in');
      this.out = endpoint('out');
      const numbers = [data.interfaceNumber];
      if (!this.ftdi) {
        this.comm = withClass(d, CDC_COMM).interfaceNumber;
        numbers.unshift(this.comm);
      }
      for (const n of numbers) {
        await d.claimInterface(n);
        this.claimed.push(n);
      }
      if (this.ftdi) {
        this.divisor = ftdiDivisor(baudRate);
        await this.control(SIO_RESET, 0);
        await this.control(SIO_SET_FLOW_CTRL, 0);
        await this.control(SIO_SET_BAUD_RATE, this.divisor & 0xffff);
        await this.control(SIO_SET_DATA, 8); // 8 bits, no parity, one stop bit
        await this.control(SIO_SET_LATENCY_TIMER, LATENCY_MS);
      } else {
        const coding = new DataView(new ArrayBuffer(7)); // stop bits, parity: 0, 0
        coding.setUint32(0, baudRate, true);
        coding.setUint8(6, 8);
        await this.control(SET_LINE_CODING, 0, coding.buffer);
      }
    } catch (e) {
      await this.close();
      throw e;
    }
    // A stream's own flag: a read of a closed port may end after a new open.
    const run = { stopped: false };
    this.run = run;
    this.readable = new ReadableStream({ pull: (c) => this.pull(c, run), cancel: () => { run.stopped = true; } });
    this.writable = new WritableStream({
      write: async (chunk) => {
        let result;
        try {
          result = await d.transferOut(this.out.endpointNumber, chunk);
        } catch (e) {
          throw lost(e);
        }
        if (result.status !== 'ok')
          throw lost(new Error(`the adapter refused the data (${result.status})`));
      },
    });
  }

  // One read at a time, a whole packet (more for FTDI, whose reads always
  // end at its latency timer): a CDC device need not end a full packet
  // with an empty one.
  async pull(controller, run) {
    const size = this.in.packetSize;
    while (!run.stopped) {
      let result;
      try {
        result = await this.device.transferIn(this.in.endpointNumber, this.ftdi ? 8 * size : size);
      } catch (e) {
        if (!run.stopped) {
          run.stopped = true;
          this.readable = null;
          controller.error(lost(e));
        }
        return;
      }
      if (result.status === 'stall') {
        await this.device.clearHalt('in', this.in.endpointNumber).catch(() => {});
        continue;
      }
      const v = result.data;
      let bytes = v ? new Uint8Array(v.buffer, v.byteOffset, v.byteLength) : new Uint8Array(0);
      if (this.ftdi)
        bytes = ftdiPayload(bytes, size);
      if (bytes.length) {
        controller.enqueue(bytes.slice());
        return;
      }
    }
  }

  async setSignals({ dataTerminalReady = false, requestToSend = false }) {
    const lines = (dataTerminalReady ? 1 : 0) | (requestToSend ? 2 : 0);
    await this.control(this.ftdi ? SIO_SET_MODEM_CTRL : SET_CONTROL_LINE_STATE, this.ftdi ? 0x300 | lines : lines);
  }

  // Gives the adapter back; the transfers still waiting end with it.
  async close() {
    if (this.run)
      this.run.stopped = true;
    this.readable = null;
    this.writable = null;
    for (const n of this.claimed.splice(0))
      await this.device.releaseInterface(n).catch(() => {});
    await this.device.close().catch(() => {});
  }
}

export class UsbSerial {
  constructor(usb) {
    this.usb = usb;
    this.ports = new WeakMap(); // a device keeps its port object, as Web Serial's ports do
  }

  port(device) {
    let port = this.ports.get(device);
    if (!port)
      this.ports.set(device, (port = new UsbSerialPort(device)));
    return port;
  }

  async getPorts() {
    return (await this.usb.getDevices()).filter(handled).map((d) => this.port(d));
  }

  async requestPort() {
    return this.port(await this.usb.requestDevice({ filters: usbFilters }));
  }

  // A device gone can no longer tell its interfaces: only ports handed out are told of.
  addEventListener(type, listener) {
    this.usb.addEventListener(type, (e) => {
      const port = type === 'disconnect' ? this.ports.get(e.device) : handled(e.device) && this.port(e.device);
      if (port)
        listener({ target: port });
    });
  }
}

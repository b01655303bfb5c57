// A stand-in for the browser's Web Serial API, put into the page before its
// own scripts run (headless Chromium never answers requestPort()). Its one
// port carries bytes over a WebSocket to the test's relay, which holds the
// simulator's pseudo-terminal. Called with the relay's address.
export function installStandIn(relayUrl) {
  const listeners = { connect: [], disconnect: [] };
  const lost = () => new DOMException('The device has been lost.', 'NetworkError');

  class StandInPort {
    constructor() {
      this.readable = null;
      this.writable = null;
      this.socket = null;
      this.opens = 0; // calls of open(), for tests that nothing was opened
    }

    getInfo() {
      return { usbVendorId: 0x0403, usbProductId: 0x6001 };
    }

    async setSignals() {}

    async open(options) {
      this.opens += 1;
      if (this.socket)
        throw new DOMException('The port is already open.', 'InvalidStateError');
      if (!options || !options.baudRate)
        throw new TypeError('baudRate is required');
      const socket = new WebSocket(relayUrl);
      socket.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => {
        socket.onopen = resolve;
        socket.onerror = () => reject(new DOMException('Failed to open serial port.', 'NetworkError'));
      });
      this.socket = socket;
      let closing = false;
      let readController = null;
      this.readable = new ReadableStream({
        start: (controller) => { readController = controller; },
        cancel: () => { closing = true; },
      });
      socket.onmessage = (e) => readController.enqueue(new Uint8Array(e.data));
      socket.onclose = () => {
        if (closing || this.socket !== socket)
          return;
        // The relay dropped the line: the adapter was pulled.
        this.readable = null;
        this.writable = null;
        this.socket = null;
        try { readController.error(lost()); } catch {}
        unplug(this);
      };
      this.writable = new WritableStream({
        write: (chunk) => {
          if (socket.readyState !== WebSocket.OPEN)
            throw lost();
          socket.send(chunk);
        },
      });
      this.markClosing = () => { closing = true; };
    }

    async close() {
      if (!this.socket)
        throw new DOMException('The port is already closed.', 'InvalidStateError');
      this.markClosing();
      this.socket.close();
      this.socket = null;
      this.readable = null;
      this.writable = null;
    }
  }

  // The adapter can be pulled and plugged in again (__standIn): as with a
  // real USB adapter, it then comes back as a new port object.
  let port = new StandInPort();
  let plugged = true;
  // Another adapter of the same make, listed first, that another program
  // holds: it cannot be opened (__standIn.addTwin()).
  let twin = null;
  function unplug(which = port) {
    if (which !== port || !plugged)
      return;
    plugged = false;
    for (const fn of listeners.disconnect)
      fn({ type: 'disconnect', target: which });
  }
  window.__standIn = {
    unplug: () => unplug(),
    addTwin() {
      twin = {
        opens: 0,
        getInfo: () => port.getInfo(),
        async open() {
          this.opens += 1;
          throw new DOMException('Failed to open serial port.', 'NetworkError');
        },
      };
      for (const fn of listeners.connect)
        fn({ type: 'connect', target: twin });
      return twin;
    },
    twinOpens: () => twin?.opens ?? 0,
    plug() {
      if (plugged)
        return;
      port = new StandInPort();
      plugged = true;
      for (const fn of listeners.connect)
        fn({ type: 'connect', target: port });
    },
  };
  const serial = {
    getPorts: async () => [...(twin ? [twin] : []), ...(plugged ? [port] : [])],
    requestPort: async () => port,
    addEventListener: (type, fn) => listeners[type]?.push(fn),
    removeEventListener: () => {},
  };
  Object.defineProperty(Navigator.prototype, 'serial', { get: () => serial, configurable: true });
}

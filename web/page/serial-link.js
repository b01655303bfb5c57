// The serial line of the page: one Web Serial port (or anything with its
// interface) opened raw 8N1, its incoming chunks queued, and reads that keep
// the desktop port's time-out rule. A read of n bytes under setting t ends at
// the first of: n bytes received; a gap of more than t ms once the first byte
// has come; t*n + t ms since the read began. A short read is a time-out, not
// a failure. Once the port has gone (adapter pulled, stream failed) every
// read and write fails at once and nothing more is sent.

const realClock = {
  now: () => performance.now(),
  setTimer: (fn, ms) => setTimeout(fn, ms),
  clearTimer: (handle) => clearTimeout(handle),
};

// Writes go out in pieces of this size, each awaited: a record longer than a
// USB packet or a WebSocket frame still goes out whole and in order.
const WRITE_CHUNK = 4096;
// A close that the port does not finish (a device holding the line) is given
// up after this long, so a page can always be closed or used again.
const CLOSE_LIMIT_MS = 2000;

export class SerialLink {
  constructor(port, { clock = realClock, writeChunk = WRITE_CHUNK, onWaitEnd = () => {} } = {}) {
    this.port = port;
    this.clock = clock;
    this.writeChunk = writeChunk;
    this.onWaitEnd = onWaitEnd; // told after every real wait (the page ran a new task)
    this.timeoutMs = 0;
    this.gone = false;
    this.error = '';
    this.chunks = []; // received, not yet read
    this.offset = 0; // bytes of chunks[0] already read
    this.wake = null;
    this.reader = null;
    this.writer = null;
    this.pumping = null;
    this.closing = false;
    this.closed = true;
  }

  // Opens the port; false with `error` set when the browser refuses.
  async open(baudRate, timeoutMs) {
    try {
      await this.port.open({
        baudRate, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none', bufferSize: 8192,
      });
    } catch (e) {
      this.error = describe(e);
      return false;
    }
    this.closed = false;
    this.timeoutMs = timeoutMs;
    try {
      // A real UART raises both on open; the device must not see them.
      await this.port.setSignals?.({ dataTerminalReady: false, requestToSend: false });
    } catch {
      // Not every port has the lines (a stand-in, some adapters).
    }
    this.writer = this.port.writable.getWriter();
    this.pumping = this.pump();
    return true;
  }

  // Queues what the port delivers until it is closed or goes away.
  async pump() {
    while (!this.closing && !this.gone) {
      const readable = this.port.readable;
      if (!readable) {
        this.markGone('the port stopped delivering data');
        break;
      }
      this.reader = readable.getReader();
      try {
        for (;;) {
          const { value, done } = await this.reader.read();
          if (done)
            break;
          if (value && value.length) {
            this.chunks.push(value);
            this.wakeUp();
          }
        }
      } catch (e) {
        // A framing or parity error gives the port a new stream; losing the
        // device leaves it without one, and the next pass says so.
        if (!this.closing && e?.name === 'NetworkError')
          this.markGone(describe(e));
      } finally {
        this.reader.releaseLock();
        this.reader = null;
      }
      if (!this.closing && !this.port.readable)
        this.markGone('the port stopped delivering data');
    }
  }

  markGone(reason) {
    if (this.gone)
      return;
    this.gone = true;
    this.error = reason || 'the device was disconnected';
    this.wakeUp();
  }

  wakeUp() {
    const wake = this.wake;
    this.wake = null;
    wake?.();
  }

  // Moves up to `want` queued bytes into `out` at `at`; how many moved.
  take(out, at, want) {
    let moved = 0;
    while (moved < want && this.chunks.length) {
      const chunk = this.chunks[0];
      const k = Math.min(want - moved, chunk.length - this.offset);
      out.set(chunk.subarray(this.offset, this.offset + k), at + moved);
      moved += k;
      this.offset += k;
      if (this.offset === chunk.length) {
        this.chunks.shift();
        this.offset = 0;
      }
    }
    return moved;
  }

  // Resolves when bytes come, the port goes, or `ms` have passed.
  waitForData(ms) {
    return new Promise((resolve) => {
      const timer = this.clock.setTimer(() => {
        this.wake = null;
        resolve();
      }, ms);
      this.wake = () => {
        this.clock.clearTimer(timer);
        resolve();
      };
    });
  }

  // The bytes received, n of them unless the time-out rule ended the read
  // first or the port is closed or gone.
  async read(n) {
    const out = new Uint8Array(n);
    if (this.closed)
      return out.subarray(0, 0);
    const t = this.timeoutMs;
    const { clock } = this;
    const totalEnd = clock.now() + t * n + t;
    let got = 0;
    let last = 0;
    for (;;) {
      const moved = this.take(out, got, n - got);
      if (moved > 0) {
        got += moved;
        last = clock.now();
      }
      if (got === n || this.gone || this.closed)
        break;
      const end = got > 0 ? Math.min(totalEnd, last + t) : totalEnd;
      const left = end - clock.now();
      if (left <= 0)
        break;
      await this.waitForData(Math.ceil(left));
      this.onWaitEnd();
    }
    return out.subarray(0, got);
  }

  // True when every byte was handed to the port.
  async write(bytes) {
    if (this.closed || this.gone || !this.writer)
      return false;
    try {
      for (let at = 0; at < bytes.length; at += this.writeChunk)
        await this.writer.write(bytes.slice(at, at + this.writeChunk));
      return true;
    } catch (e) {
      this.markGone(describe(e));
      return false;
    }
  }

  // Gives the port back to the browser: streams released, port closed.
  // Safe to call twice, and on a port that has gone.
  async close() {
    if (this.closed)
      return;
    this.closed = true;
    this.closing = true;
    this.wakeUp();
    const { clock } = this;
    const limit = (promise) => new Promise((resolve) => {
      const timer = clock.setTimer(resolve, CLOSE_LIMIT_MS);
      promise.then(() => { clock.clearTimer(timer); resolve(); }, () => { clock.clearTimer(timer); resolve(); });
    });
    if (this.reader)
      await limit(this.reader.cancel());
    if (this.pumping)
      await limit(this.pumping);
    if (this.writer) {
      const writer = this.writer;
      this.writer = null;
      // Unsent output is dropped when the port has gone or will not drain.
      await limit(this.gone ? writer.abort() : writer.close());
      try {
        writer.releaseLock();
      } catch {
        // Released with the stream already.
      }
    }
    await limit(this.port.close());
    this.chunks = [];
    this.offset = 0;
  }
}

// The browser's words, without the name of the call it failed in.
function describe(e) {
  if (!e)
    return 'unknown error';
  return (e.message || String(e)).replace(/^Failed to execute '[^']*' on '[^']*': /, '');
}

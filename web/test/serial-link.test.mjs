// The page's serial link against a port with Web Serial's interface whose
// bytes arrive at scripted times of a simulated clock: the read time-out
// rule's endings are checked exactly, whatever the machine's load.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { SerialLink } from '../page/serial-link.js';

// Time advances only when nothing else is left to run: to the next timer.
class SimClock {
  constructor() {
    this.time = 0;
    this.timers = new Map();
    this.next = 1;
    this.scheduled = false;
  }

  now = () => this.time;

  setTimer = (fn, ms) => {
    const id = this.next++;
    this.timers.set(id, { at: this.time + Math.max(0, ms), fn, id });
    this.kick();
    return id;
  };

  clearTimer = (id) => {
    this.timers.delete(id);
  };

  at(time, fn) {
    return this.setTimer(fn, time - this.time);
  }

  kick() {
    if (this.scheduled)
      return;
    this.scheduled = true;
    setImmediate(() => {
      this.scheduled = false;
      if (!this.timers.size)
        return;
      const first = [...this.timers.values()].sort((a, b) => a.at - b.at || a.id - b.id)[0];
      this.timers.delete(first.id);
      this.time = Math.max(this.time, first.at);
      first.fn();
      this.kick();
    });
  }
}

// A Web Serial port whose readable delivers what `arrive` schedules, and
// whose writable records each chunk.
class ScriptedPort {
  constructor(clock) {
    this.clock = clock;
    this.written = [];
    this.opened = null;
    this.closedCount = 0;
    this.readable = null;
    this.writable = null;
  }

  async open(options) {
    this.opened = options;
    this.readable = new ReadableStream({
      start: (c) => { this.controller = c; },
      cancel: () => { this.cancelled = true; },
    });
    this.writable = new WritableStream({
      write: (chunk) => {
        if (this.lost)
          throw new DOMException('The device has been lost.', 'NetworkError');
        this.written.push(Uint8Array.from(chunk));
      },
    });
  }

  async close() {
    this.closedCount++;
    this.readable = null;
    this.writable = null;
  }

  arrive(time, bytes) {
    this.clock.at(time, () => {
      if (!this.cancelled)
        this.controller.enqueue(Uint8Array.from(bytes));
    });
  }

  // The adapter is pulled at `time`: the stream fails and the port has no
  // streams any more, as Chromium does it.
  pull(time) {
    this.clock.at(time, () => {
      this.lost = true;
      this.readable = null;
      this.writable = null;
      this.controller.error(new DOMException('The device has been lost.', 'NetworkError'));
    });
  }
}

async function openLink(t, options = {}) {
  const clock = new SimClock();
  const port = new ScriptedPort(clock);
  const link = new SerialLink(port, { clock, ...options });
  assert.equal(await link.open(57600, t), true);
  return { clock, port, link };
}

// A read of n under setting t; what came and when it ended.
async function timedRead(clock, link, n) {
  const start = clock.now();
  const bytes = await link.read(n);
  return { bytes: [...bytes], took: clock.now() - start };
}

describe('read rule', () => {
  const cases = [
    {
      name: 'n bytes end the read at once',
      t: 100, n: 3, arrivals: [[10, [1, 2]], [20, [3, 4]]],
      bytes: [1, 2, 3], took: 20,
    },
    {
      name: 'a gap of more than t after the first byte ends it',
      t: 100, n: 10, arrivals: [[30, [1, 2, 3]], [250, [4]]],
      bytes: [1, 2, 3], took: 130,
    },
    {
      name: 'the gap counts from the last byte, not the first',
      t: 100, n: 10, arrivals: [[10, [1]], [90, [2]], [170, [3]]],
      bytes: [1, 2, 3], took: 270,
    },
    {
      name: 'the total time t*n + t ends a read with no byte',
      t: 100, n: 4, arrivals: [],
      bytes: [], took: 500,
    },
    {
      name: 'the total time ends a trickle that never leaves a gap',
      t: 100, n: 10, arrivals: [[0, [1]], [90, [2]], [180, [3]], [270, [4]], [360, [5]], [450, [6]],
        [540, [7]], [630, [8]], [720, [9]], [1200, [10]]],
      bytes: [1, 2, 3, 4, 5, 6, 7, 8, 9], took: 820,
    },
    {
      name: 'a late first byte does not start the gap early',
      t: 100, n: 2, arrivals: [[250, [7]]],
      bytes: [7], took: 300,
    },
    {
      name: 'the probe setting of 1 ms reads what is there',
      t: 1, n: 1, arrivals: [[0, [0x11]]],
      bytes: [0x11], took: 0,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const { clock, port, link } = await openLink(c.t);
      for (const [time, bytes] of c.arrivals)
        port.arrive(time, bytes);
      const got = await timedRead(clock, link, c.n);
      assert.deepEqual(got.bytes, c.bytes);
      assert.equal(got.took, c.took);
      await link.close();
    });
  }

  test('bytes left over from one read are the next read\'s first', async () => {
    const { clock, port, link } = await openLink(100);
    port.arrive(0, [1, 2, 3, 4, 5]);
    assert.deepEqual((await timedRead(clock, link, 2)).bytes, [1, 2]);
    const second = await timedRead(clock, link, 3);
    assert.deepEqual(second.bytes, [3, 4, 5]);
    assert.equal(second.took, 0);
    await link.close();
  });

  test('a new time-out setting applies to the next read', async () => {
    const { clock, link } = await openLink(100);
    link.timeoutMs = 1;
    assert.equal((await timedRead(clock, link, 1)).took, 2);
    await link.close();
  });
});

describe('chunks', () => {
  test('a record arriving in many small chunks is read whole and in order', async () => {
    const { clock, port, link } = await openLink(100);
    const record = Array.from({ length: 5000 }, (_, i) => (i * 7) & 0xff);
    for (let at = 0; at < record.length; at += 64)
      port.arrive(at / 64, record.slice(at, at + 64));
    const got = await timedRead(clock, link, record.length);
    assert.deepEqual(got.bytes, record);
    await link.close();
  });

  test('a write longer than a chunk goes out in pieces, in order, all 256 values intact', async () => {
    const { port, link } = await openLink(100, { writeChunk: 64 });
    const record = Uint8Array.from({ length: 1000 }, (_, i) => (i * 13) & 0xff);
    assert.equal(await link.write(record), true);
    assert.ok(port.written.every((c) => c.length <= 64));
    assert.equal(port.written.length, Math.ceil(1000 / 64));
    assert.deepEqual(Buffer.concat(port.written), Buffer.from(record));
    await link.close();
  });

  test('the port is opened raw 8N1 without flow control at the given rate', async () => {
    const { port, link } = await openLink(100);
    assert.deepEqual(
      { ...port.opened, bufferSize: undefined },
      { baudRate: 57600, dataBits: 8, stopBits: 1, parity: 'none', flowControl: 'none', bufferSize: undefined });
    await link.close();
  });
});

describe('close and a pulled port', () => {
  test('close releases both streams and closes the port once, even when called twice', async () => {
    const { port, link } = await openLink(100);
    const writable = port.writable;
    await link.close();
    await link.close();
    assert.equal(port.cancelled, true);
    assert.equal(writable.locked, false);
    assert.equal(port.closedCount, 1);
    assert.deepEqual([...(await link.read(1))], []);
    assert.equal(await link.write(Uint8Array.of(1)), false);
  });

  test('close during a waiting read ends the read at once', async () => {
    const { clock, link } = await openLink(1000);
    const reading = timedRead(clock, link, 4);
    clock.at(50, () => link.close());
    const got = await reading;
    assert.deepEqual(got.bytes, []);
    assert.equal(got.took, 50);
  });

  test('a port pulled during a read ends it with what came; later reads and writes fail at once', async () => {
    const { clock, port, link } = await openLink(100);
    port.arrive(10, [0x11]);
    port.pull(40);
    const got = await timedRead(clock, link, 3);
    assert.deepEqual(got.bytes, [0x11]);
    assert.equal(got.took, 40);
    assert.equal(link.gone, true);
    assert.match(link.error, /lost/);
    const later = await timedRead(clock, link, 1);
    assert.deepEqual(later, { bytes: [], took: 0 });
    assert.equal(await link.write(Uint8Array.of(0xa4)), false);
    assert.equal(port.written.length, 0);
    await link.close();
    assert.equal(port.closedCount, 1);
  });

  test('the page\'s disconnect event marks the link gone', async () => {
    const { clock, link } = await openLink(1000);
    const reading = timedRead(clock, link, 1);
    clock.at(5, () => link.markGone('the device was disconnected'));
    assert.deepEqual(await reading, { bytes: [], took: 5 });
    assert.equal(link.error, 'the device was disconnected');
    await link.close();
  });

  test('a port the browser will not open says why and stays closed', async () => {
    const port = {
      open: async () => {
        throw new DOMException("Failed to execute 'open' on 'SerialPort': Failed to open serial port.", 'NetworkError');
      },
    };
    const link = new SerialLink(port);
    assert.equal(await link.open(57600, 100), false);
    assert.equal(link.error, 'Failed to open serial port.');
    assert.deepEqual([...(await link.read(1))], []);
    await link.close();
  });
});

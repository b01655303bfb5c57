// The test's end of the stand-in port: a WebSocket server on 127.0.0.1 that
// relays each connection's bytes to and from a pseudo-terminal (the
// simulator's line), as a USB adapter would. pull() drops the connection,
// as an adapter pulled out. It runs on a thread of its own (RelayThread), so
// the test's own work (puppeteer's traffic) never holds up a reply.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import tty from 'node:tty';
import { Worker, isMainThread, parentPort } from 'node:worker_threads';
import { WebSocketServer } from 'ws';

class Relay {
  constructor() {
    this.target = null; // the pty path the next connection opens
    this.sockets = new Set();
  }

  async start() {
    this.server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    await new Promise((resolve) => this.server.on('listening', resolve));
    this.url = `ws://127.0.0.1:${this.server.address().port}`;
    this.server.on('connection', (socket) => this.connect(socket));
  }

  connect(socket) {
    if (!this.target) {
      socket.close();
      return;
    }
    // Read through the event loop; written in order through the thread pool
    // (a tty write stream would block the loop while the line is paced).
    const { O_RDONLY, O_WRONLY, O_NOCTTY, O_NONBLOCK } = fs.constants;
    let line;
    let out;
    try {
      // Raw both ways: Node's own raw mode keeps output newline translation.
      execFileSync('stty', ['-F', this.target, 'raw', '-echo'], { stdio: 'ignore' });
      line = new tty.ReadStream(fs.openSync(this.target, O_RDONLY | O_NOCTTY | O_NONBLOCK));
      out = fs.openSync(this.target, O_WRONLY | O_NOCTTY);
    } catch {
      // The simulator has ended: no line behind the adapter.
      line?.destroy();
      socket.terminate();
      return;
    }
    let writing = Promise.resolve();
    const entry = { socket, line };
    this.sockets.add(entry);
    line.on('data', (data) => {
      if (socket.readyState === socket.OPEN)
        socket.send(data);
    });
    // A simulator that ends leaves the adapter in place: the line just goes
    // quiet, as a device switched off would.
    line.on('error', () => {});
    socket.on('message', (data) => {
      writing = writing.then(() => new Promise((resolve) => fs.write(out, data, () => resolve())));
    });
    socket.on('close', () => {
      this.sockets.delete(entry);
      line.destroy();
      writing.then(() => fs.close(out, () => {}));
    });
  }

  pull() {
    for (const { socket, line } of this.sockets) {
      socket.terminate();
      line.destroy();
    }
    this.sockets.clear();
  }

  async stop() {
    this.pull();
    await new Promise((resolve) => this.server.close(resolve));
  }
}

// The relay on its worker thread; the same calls, asynchronous.
export class RelayThread {
  async start() {
    this.worker = new Worker(new URL(import.meta.url));
    this.pending = [];
    this.worker.on('message', (m) => this.pending.shift()?.(m));
    this.url = await this.ask({ op: 'start' });
  }

  ask(message) {
    return new Promise((resolve) => {
      this.pending.push(resolve);
      this.worker.postMessage(message);
    });
  }

  // The pty path the next connection opens.
  connectTo(target) { return this.ask({ op: 'target', target }); }
  pull() { return this.ask({ op: 'pull' }); }
  openConnections() { return this.ask({ op: 'count' }); }

  async stop() {
    await this.ask({ op: 'stop' });
    await this.worker.terminate();
  }
}

if (!isMainThread) {
  const relay = new Relay();
  parentPort.on('message', async (m) => {
    switch (m.op) {
    case 'start':
      await relay.start();
      parentPort.postMessage(relay.url);
      break;
    case 'target':
      relay.target = m.target;
      parentPort.postMessage(true);
      break;
    case 'pull':
      relay.pull();
      parentPort.postMessage(true);
      break;
    case 'count':
      parentPort.postMessage(relay.sockets.size);
      break;
    case 'stop':
      await relay.stop();
      parentPort.postMessage(true);
      break;
    }
  });
}

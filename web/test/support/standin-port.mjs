// The stand-in port's two ends for a test: the relay thread that holds the
// simulator's line, and what puts the stand-in into a page.
import { RelayThread } from './relay.mjs';
import { installStandIn } from './standin.js';

export async function standInPort() {
  const relay = new RelayThread();
  await relay.start();
  return {
    relay,
    simArgs: () => [],
    setup: (page) => page.evaluateOnNewDocument(installStandIn, relay.url),
    connect: (sim) => relay.connectTo(sim.path),
    pull: () => relay.pull(),
    stop: () => relay.stop(),
  };
}

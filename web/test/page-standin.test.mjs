// The page in headless Chromium against updater-sim, its port a stand-in
// whose bytes a WebSocket relay carries to the simulator's pseudo-terminal.
import { defineCases } from './support/cases.mjs';
import { Relay } from './support/relay.mjs';
import { installStandIn } from './support/standin.js';

export async function standInPort() {
  const relay = new Relay();
  await relay.start();
  return {
    relay,
    simArgs: () => [],
    setup: (page) => page.evaluateOnNewDocument(installStandIn, relay.url),
    connect: (sim) => { relay.target = sim.path; },
    pull: () => relay.pull(),
    stop: () => relay.stop(),
  };
}

defineCases('the page through a stand-in port', standInPort);

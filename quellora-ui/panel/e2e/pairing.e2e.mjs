// End to end: the built panel in Debian's Chromium, served at the trusted
// origin http://quellora.localhost, against two real `quellora serve` nodes in
// two network namespaces joined by a veth pair. Each namespace has its own
// node (control port 47800), static server (port 80) and browser. The panel
// of node A lists both PCs, pairs with B by the PIN that B's panel shows, and
// then logs in to B through the proof that A signs (and B's panel to A). A's
// page also has a stand-in for the shell's host object: it gets the tray
// texts, and its quit event makes the panel shut A's core down.
//
// Usage: node pairing.e2e.mjs --dist DIR --core PATH/quellora [--shots DIR]
// (--shots keeps screenshots of the main steps there)
import { expectText, inside, log, namespace, openPanel, run, runSync, shot, startNode, STEP_MS } from './harness.mjs';

const A = { id: 'studio-a', addr: '10.91.0.1', dev: 'qpanel-a' };
const B = { id: 'gaming-b', addr: '10.91.0.2', dev: 'qpanel-b' };

async function side(ns, node, inShell) {
  const { core } = startNode(ns, node.id);
  const page = await openPanel(ns, node.id, { inShell });
  return { core, page };
}

const entry = (page, key) => page.locator(`.pc[data-key="${key}"]`);

async function trusted(page, key) {
  await page.waitForSelector(`.pc[data-key="${key}"][data-trusted="true"]`, { timeout: STEP_MS });
}

await run('panel e2e', async () => {
  const nsA = await namespace();
  const nsB = await namespace();
  runSync(inside(nsA, ['ip', 'link', 'add', A.dev, 'type', 'veth', 'peer', 'name', B.dev, 'netns', String(nsB.pid)]));
  runSync(inside(nsA, ['ip', 'addr', 'add', `${A.addr}/24`, 'dev', A.dev]));
  runSync(inside(nsB, ['ip', 'addr', 'add', `${B.addr}/24`, 'dev', B.dev]));
  runSync(inside(nsA, ['ip', 'link', 'set', A.dev, 'up']));
  runSync(inside(nsB, ['ip', 'link', 'set', B.dev, 'up']));

  const a = await side(nsA, A, true);
  const b = await side(nsB, B, false);

  // The PC list of A: this PC, and B found by discovery, not paired, not trusted.
  await expectText(entry(a.page, 'local'), 'This PC');
  await expectText(a.page.locator('.core-status'), `Core ${A.id}`);
  await expectText(entry(a.page, B.id), 'not paired');
  await expectText(entry(a.page, B.id).locator('.pc-details'), 'local network');
  if ((await entry(a.page, B.id).getAttribute('data-trusted')) !== 'false') throw new Error('B trusted before pairing');
  await shot(a.page, '1-pc-list');
  log('PC list shows both nodes');

  // Pairing from A's PC list; B's panel shows the PIN, A's dialog takes it.
  await entry(a.page, B.id).getByRole('button', { name: 'Pair', exact: true }).click();
  const outgoing = a.page.locator('[data-dialog="pair-outgoing"]');
  await expectText(outgoing, `Type the 6-digit PIN shown on ${B.id}.`);
  const incoming = b.page.locator('[data-dialog="pair-incoming"]');
  await expectText(incoming, `${A.id} wants to pair with this PC.`);
  await shot(a.page, '2-enter-pin');
  await shot(b.page, '3-incoming');
  const shown = (await incoming.locator('.pin').textContent()) ?? '';
  if (!/^\d{3} \d{3}$/.test(shown)) throw new Error(`PIN shown as "${shown}"`);
  await outgoing.locator('input').fill(shown.replace(' ', ''));
  await outgoing.getByRole('button', { name: 'Pair', exact: true }).click();
  await expectText(outgoing, `Paired with ${B.id}.`);
  await shot(a.page, '4-paired');
  await outgoing.locator('.dialog-foot').getByRole('button', { name: 'Close', exact: true }).click();
  await outgoing.waitFor({ state: 'detached', timeout: STEP_MS });
  await incoming.waitFor({ state: 'detached', timeout: STEP_MS });
  log('paired by PIN');

  // The login that A's core signs makes B trusted in A's panel, and the other way round.
  await trusted(a.page, B.id);
  await expectText(entry(a.page, B.id).locator('.badge'), 'Paired');
  await expectText(entry(a.page, B.id).locator('.pc-details'), '0 sources');
  await trusted(b.page, A.id);
  await shot(a.page, '5-trusted');
  log('both panels trust the other node after the login');

  for (const [name, page] of [
    ['A', a.page],
    ['B', b.page],
  ]) {
    const violations = await page.evaluate(() => window.__violations);
    if (violations.length) throw new Error(`${name}: content-security policy violated: ${violations.join(', ')}`);
  }

  // The tray's quit: A's panel shuts its core down, then asks the shell to exit.
  const trayLabels = await a.page.evaluate(() => window.__hostCalls.filter(([c]) => c === 'set_tray_labels'));
  const want = { labels: { open: 'Open Quellora', autostart: 'Start at login', quit: 'Quit Quellora' } };
  if (JSON.stringify(trayLabels) !== JSON.stringify([['set_tray_labels', want]]))
    throw new Error(`tray labels: ${JSON.stringify(trayLabels)}`);
  const coreExit = new Promise((resolve) => a.core.on('exit', (code) => resolve(code)));
  await a.page.evaluate(() => window.__hostListeners['quit-requested'].forEach((h) => h(null)));
  await a.page.waitForFunction(() => window.__hostCalls.some(([c]) => c === 'exit_app'), null, { timeout: STEP_MS });
  const code = await Promise.race([coreExit, new Promise((r) => setTimeout(() => r('still running'), STEP_MS))]);
  if (code !== 0) throw new Error(`core A after the quit: ${code}`);
  log('the tray quit shuts the local core down and exits the shell');
});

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
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const args = Object.fromEntries(
  process.argv.slice(2).flatMap((a, i, all) => (a.startsWith('--') ? [[a.slice(2), all[i + 1]]] : [])),
);
const here = fileURLToPath(new URL('.', import.meta.url));
const CHROMIUM = '/usr/bin/chromium';
const A = { id: 'studio-a', addr: '10.91.0.1', dev: 'qpanel-a' };
const B = { id: 'gaming-b', addr: '10.91.0.2', dev: 'qpanel-b' };
const STEP_MS = 30000;

const work = mkdtempSync(join(tmpdir(), 'quellora-panel-e2e-'));
const children = [];
const browsers = [];

function log(line) {
  console.log(`panel e2e: ${line}`);
}

function run(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${argv.join(' ')}: ${r.stderr || r.error}`);
}

// A child that dies with this process (the kernel sends it SIGKILL); `env`
// entries are set on top of ours, or removed when null.
function start(argv, env = {}) {
  const merged = { ...process.env, ...env };
  for (const [k, v] of Object.entries(merged)) if (v === null) delete merged[k];
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', ...argv], {
    env: merged,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  children.push(child);
  return child;
}

function firstLine(child, want) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no "${want}" from ${child.spawnargs.join(' ')}`)), STEP_MS);
    createInterface({ input: child.stdout }).on('line', (line) => {
      if (line.includes(want)) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.on('exit', (code) => reject(new Error(`${child.spawnargs.join(' ')} ended with ${code}: ${child.output}`)));
  });
}

// A network namespace held by a sleeping process; its path for nsenter.
async function namespace() {
  const holder = start(['unshare', '--net', 'sleep', '600']);
  const own = readlinkSync('/proc/self/ns/net');
  const path = `/proc/${holder.pid}/ns/net`;
  for (let i = 0; i < 200 && holder.exitCode === null; i++) {
    try {
      if (readlinkSync(path) !== own) return { path, pid: holder.pid };
    } catch {
      // not there yet
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Skip(`no network namespace of our own (needs root): ${holder.output}`);
}

const inside = (ns, argv) => ['nsenter', `--net=${ns.path}`, ...argv];

// Stands in for the desktop shell's host object: records the commands and
// lets the test raise the shell's events.
function fakeShell() {
  window.__hostCalls = [];
  window.__hostListeners = {};
  window.__QUELLORA_HOST__ = {
    invoke: (command, args) => {
      window.__hostCalls.push([command, args]);
      return Promise.resolve(null);
    },
    listen: (event, handler) => {
      (window.__hostListeners[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

async function side(ns, node, inShell) {
  const config = join(work, node.id);
  const core = start(inside(ns, [args.core, 'serve']), {
    QUELLORA_CONFIG_DIR: config,
    QUELLORA_NODE_ID: node.id,
    QUELLORA_CONTROL_PORT: '47800',
    QUELLORA_MEDIA_PORT: '47801',
    QUELLORA_NO_LOCAL_TRUST: null,
    DISPLAY: null,
    WAYLAND_DISPLAY: null,
    PULSE_SERVER: `unix:${join(work, 'no-sound-server')}`,
  });
  const server = start(inside(ns, [process.execPath, join(here, 'static-server.mjs'), args.dist, '80']));
  await firstLine(server, 'ready');

  const wrapper = join(work, `chromium-${node.id}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=${ns.path} ${CHROMIUM} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const context = await chromium.launchPersistentContext(join(work, `profile-${node.id}`), {
    executablePath: wrapper,
    headless: true,
    locale: 'en-US',
    args: [
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  browsers.push(context);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on('pageerror', (e) => log(`${node.id} page error: ${e.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  if (inShell) await page.addInitScript(fakeShell);
  await page.goto('http://quellora.localhost/');
  return { core, page };
}

function reportFailure(e) {
  log(`FAILED: ${e.stack ?? e}`);
  for (const child of children) if (child.output) log(`output of ${child.spawnargs.slice(2).join(' ')}:\n${child.output}`);
}

async function shot(page, name) {
  if (args.shots) await page.screenshot({ path: join(args.shots, `${name}.png`) });
}

const entry = (page, key) => page.locator(`.pc[data-key="${key}"]`);

async function expectText(locator, text) {
  await locator.filter({ hasText: text }).first().waitFor({ timeout: STEP_MS });
}

async function trusted(page, key) {
  await page.waitForSelector(`.pc[data-key="${key}"][data-trusted="true"]`, { timeout: STEP_MS });
}

// Without namespaces (not root) the test is skipped, not failed.
class Skip extends Error {}
const SKIPPED = 77;

let failed = false;
let skipped = false;
try {
  const nsA = await namespace();
  const nsB = await namespace();
  run(inside(nsA, ['ip', 'link', 'set', 'lo', 'up']));
  run(inside(nsB, ['ip', 'link', 'set', 'lo', 'up']));
  run(inside(nsA, ['ip', 'link', 'add', A.dev, 'type', 'veth', 'peer', 'name', B.dev, 'netns', String(nsB.pid)]));
  run(inside(nsA, ['ip', 'addr', 'add', `${A.addr}/24`, 'dev', A.dev]));
  run(inside(nsB, ['ip', 'addr', 'add', `${B.addr}/24`, 'dev', B.dev]));
  run(inside(nsA, ['ip', 'link', 'set', A.dev, 'up']));
  run(inside(nsB, ['ip', 'link', 'set', B.dev, 'up']));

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
  log('1 passed, 0 failed');
} catch (e) {
  if (e instanceof Skip) {
    skipped = true;
    log(`skipped: ${e.message}`);
  } else {
    failed = true;
    reportFailure(e);
  }
} finally {
  for (const context of browsers) await context.close().catch(() => {});
  for (const child of children) child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : skipped ? SKIPPED : 0);

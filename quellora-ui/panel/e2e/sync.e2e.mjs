// End to end: a sync nudge in the built panel reaches the saved source of a
// real `quellora serve` node. Everything runs in one network namespace of
// its own (loopback only): the node, the panel's static server
// (static-server.mjs, port 80, origin http://quellora.localhost) and
// Chromium. The test saves a source over the control channel, clicks "+10"
// three times in the source list and waits for the node's `sources.json` to
// hold the new offset.
//
// Usage: node sync.e2e.mjs --dist DIR --core PATH/quellora
// Exit code 77 (skipped) where no namespace can be made (not root).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const SKIPPED = 77;
const STEP_MS = 30000;
const here = fileURLToPath(new URL('.', import.meta.url));
const log = (line) => console.log(`panel sync e2e: ${line}`);

// Outside the namespace: run this same file again inside a new one.
if (process.env.QUELLORA_SYNC_E2E_INSIDE !== '1') {
  const probe = spawnSync('unshare', ['--net', 'true']);
  if (probe.status !== 0) {
    log(`skipped: no network namespace of our own (needs root): ${probe.stderr}`);
    process.exit(SKIPPED);
  }
  const inner = spawnSync('unshare', ['--net', process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, QUELLORA_SYNC_E2E_INSIDE: '1' },
  });
  process.exit(inner.status ?? 1);
}

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');
const { WebSocket } = require('ws');

const args = Object.fromEntries(
  process.argv.slice(2).flatMap((a, i, all) => (a.startsWith('--') ? [[a.slice(2), all[i + 1]]] : [])),
);
const work = mkdtempSync(join(tmpdir(), 'quellora-panel-sync-'));
const config = join(work, 'config');
const children = [];
let browser = null;

// Children die with this process.
function start(argv, env) {
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', ...argv], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  children.push(child);
  return child;
}

async function until(what, condition) {
  const deadline = Date.now() + STEP_MS;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** One request over the control channel as a trusted local client; resolves with the answer. */
function request(message) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket('ws://127.0.0.1:47800');
    ws.on('error', reject);
    ws.on('open', () => ws.send(JSON.stringify(message)));
    ws.on('message', (data) => {
      const event = JSON.parse(String(data));
      if (event.type === 'source_configs' || event.type === 'error') {
        ws.close();
        resolve(event);
      }
    });
  });
}

function savedOffset() {
  try {
    const file = JSON.parse(readFileSync(join(config, 'sources.json'), 'utf8'));
    const list = Array.isArray(file) ? file : (file.sources ?? []);
    return list.find((s) => s.name === 'Clip')?.sync_offset_ms;
  } catch {
    return undefined;
  }
}

let failed = false;
try {
  spawnSync('ip', ['link', 'set', 'lo', 'up']);
  const env = { ...process.env, QUELLORA_CONFIG_DIR: config, QUELLORA_NODE_ID: 'studio' };
  for (const k of ['QUELLORA_NO_LOCAL_TRUST', 'DISPLAY', 'WAYLAND_DISPLAY', 'QUELLORA_SYNC_E2E_INSIDE']) delete env[k];
  env.QUELLORA_CONTROL_PORT = '47800';
  env.QUELLORA_MEDIA_PORT = '47801';
  env.PULSE_SERVER = `unix:${join(work, 'no-sound-server')}`;
  const core = start([args.core, 'serve'], env);
  const server = start([process.execPath, join(here, 'static-server.mjs'), args.dist, '80'], process.env);
  await until('the static server', () => server.output.includes('ready'));

  // A source that is off, so the node does not try to start it; with picture and sound it has a sync row.
  const source = {
    id: '',
    name: 'Clip',
    enabled: false,
    from: 'studio',
    kind: { type: 'app', process: 'player', title: 'Clip', include_audio: true },
    video_out: { kind: 'window' },
    audio_out: { kind: 'device', name: 'Quellora Clip' },
    bitrate_mbps: 80,
    fps: 60,
    sync_offset_ms: 20,
  };
  const saved = await until('the node to take the source', () => request({ type: 'save_source', source }).catch(() => null));
  if (saved.type !== 'source_configs') throw new Error(`save_source: ${JSON.stringify(saved)}`);
  log('source saved');

  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: ['--disable-gpu', '--no-first-run'] });
  const page = await browser.newPage();
  page.on('pageerror', (e) => log(`page error: ${e.message}`));
  await page.goto('http://quellora.localhost/');
  const entry = page.locator('.source').filter({ hasText: 'Clip' });
  await entry.waitFor({ timeout: STEP_MS });
  const value = entry.locator('.sync-value');
  if ((await value.textContent()) !== '+20 ms') throw new Error(`shown sync: ${await value.textContent()}`);

  const plus = entry.getByRole('button', { name: '+10', exact: true });
  for (let i = 0; i < 3; i++) await plus.click();
  await until('the node to save +50', () => savedOffset() === 50);
  await until('the panel to show the saved +50', async () => (await value.textContent()) === '+50 ms');
  log('three nudges reached the saved source as +50 and the panel shows it');
  log('1 passed, 0 failed');
  core.kill('SIGTERM');
} catch (e) {
  failed = true;
  log(`FAILED: ${e.stack ?? e}`);
  for (const child of children) if (child.output) log(`output of ${child.spawnargs.slice(2).join(' ')}:\n${child.output}`);
} finally {
  await browser?.close().catch(() => {});
  for (const child of children) child.kill('SIGKILL');
  rmSync(work, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);

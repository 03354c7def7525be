// What every end-to-end test of the panel needs: network namespaces held by a
// sleeping process, a real `quellora serve` node, the static server of the
// built panel (static-server.mjs, port 80, origin http://quellora.localhost)
// and Debian's Chromium, each started inside a namespace by nsenter. All
// children die with the test process; `run(name, body)` cleans up and exits
// 0, 1, or 77 (skipped) where no namespace can be made (not root).
//
// A test is run as: node X.e2e.mjs --dist DIR --core PATH/quellora [--shots DIR]
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const STEP_MS = 30000;
const SKIPPED = 77;
const CHROMIUM = '/usr/bin/chromium';
const here = fileURLToPath(new URL('.', import.meta.url));

export const args = Object.fromEntries(
  process.argv.slice(2).flatMap((a, i, all) => (a.startsWith('--') ? [[a.slice(2), all[i + 1]]] : [])),
);
export const work = mkdtempSync(join(tmpdir(), 'quellora-panel-e2e-'));
const children = [];
const browsers = [];
const served = new Set();
let prefix = 'panel e2e';

export function log(line) {
  console.log(`${prefix}: ${line}`);
}

/** Thrown where the machine cannot run the test; it counts as skipped. */
export class Skip extends Error {}

export function runSync(argv) {
  const r = spawnSync(argv[0], argv.slice(1), { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${argv.join(' ')}: ${r.stderr || r.error}`);
}

// A child that dies with this process (the kernel sends it SIGKILL); `env`
// entries are set on top of ours, or removed when null.
export function start(argv, env = {}) {
  const merged = { ...process.env, ...env };
  for (const [k, v] of Object.entries(merged)) if (v === null) delete merged[k];
  const child = spawn('setpriv', ['--pdeathsig', 'KILL', ...argv], { env: merged, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => (child.output += d));
  child.stderr.on('data', (d) => (child.output += d));
  children.push(child);
  return child;
}

/** Polls `condition` until it gives something truthy, which it returns. */
export async function until(what, condition, ms = STEP_MS) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

export function firstLine(child, want) {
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

/** A network namespace with its loopback up: its path for nsenter and its holder's pid. */
export async function namespace() {
  const holder = start(['unshare', '--net', 'sleep', '600']);
  const own = readlinkSync('/proc/self/ns/net');
  const path = `/proc/${holder.pid}/ns/net`;
  for (let i = 0; i < 200 && holder.exitCode === null; i++) {
    try {
      if (readlinkSync(path) !== own) {
        const ns = { path, pid: holder.pid };
        runSync(inside(ns, ['ip', 'link', 'set', 'lo', 'up']));
        return ns;
      }
    } catch (e) {
      if (e.code !== 'ENOENT' && e.code !== 'ESRCH') throw e;
    }
    await new Promise((r) => setTimeout(r, 10));
  }
  throw new Skip(`no network namespace of our own (needs root): ${holder.output}`);
}

export const inside = (ns, argv) => ['nsenter', `--net=${ns.path}`, ...argv];

/**
 * A `quellora serve` node named `id` in `ns` (control port 47800), with a
 * configuration folder of its own (returned as `config`) and no display or
 * sound server unless `env` gives one.
 */
export function startNode(ns, id, env = {}) {
  const config = join(work, id);
  const core = start(inside(ns, [args.core, 'serve']), {
    QUELLORA_CONFIG_DIR: config,
    QUELLORA_NODE_ID: id,
    QUELLORA_CONTROL_PORT: '47800',
    QUELLORA_MEDIA_PORT: '47801',
    QUELLORA_NO_LOCAL_TRUST: null,
    DISPLAY: null,
    WAYLAND_DISPLAY: null,
    PULSE_SERVER: `unix:${join(work, 'no-sound-server')}`,
    ...env,
  });
  return { core, config };
}

/**
 * An Xvfb of the test's own in `ns` (X's abstract sockets belong to the
 * namespace), on a display number no other test holds: an explicit number
 * holds /tmp/.X<N>-lock, and a number in use ends the server before it
 * writes the number to fd 3. Resolves with the display (":N").
 */
export async function startXvfb(ns) {
  for (let attempt = 0; attempt < 50; attempt++) {
    const number = String(600 + ((process.pid + attempt * 7) % 3000));
    const argv = ['Xvfb', `:${number}`, '-displayfd', '3', '-screen', '0', '1280x720x24', '-nolisten', 'tcp', '-br'];
    const x = spawn('setpriv', ['--pdeathsig', 'KILL', ...inside(ns, argv)], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    children.push(x);
    x.output = '';
    const answer = await new Promise((resolve) => {
      let said = '';
      const timer = setTimeout(() => resolve(''), 10000);
      x.stdio[3].on('data', (d) => {
        said += d;
        if (said.includes('\n')) {
          clearTimeout(timer);
          resolve(said.trim());
        }
      });
      x.on('exit', () => {
        clearTimeout(timer);
        resolve('');
      });
    });
    if (answer === number) return `:${number}`;
    x.kill('SIGKILL');
  }
  throw new Error('no Xvfb would start');
}

/**
 * A PulseAudio of the test's own on a private socket with a null sink as
 * its default; resolves with the environment that points a node at it.
 */
export async function startPulse() {
  const dir = join(work, 'pulse');
  mkdirSync(dir, { recursive: true });
  const socket = join(dir, 'pulse.sock');
  // The socket comes last: once it exists, the sink does too.
  writeFileSync(
    join(dir, 'default.pa'),
    'load-module module-null-sink sink_name=play sink_properties=device.description=Play\n' +
      'set-default-sink play\n' +
      `load-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n`,
  );
  const env = { HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir };
  const argv = ['pulseaudio', '-n', '--daemonize=no', '--exit-idle-time=-1', '--disable-shm=yes', '--use-pid-file=no'];
  start([...argv, '--system=false', '-F', join(dir, 'default.pa')], env);
  await until('PulseAudio', () => existsSync(socket));
  return { ...env, PULSE_SERVER: `unix:${socket}` };
}

/**
 * The capture tests' window program (`--window` PATH) on `display` in `ns`,
 * titled `title`; resolves once it has printed its window id.
 */
export async function openTestWindow(ns, display, title, size = ['320', '240']) {
  const window = start(inside(ns, [args.window, title, ...size]), { DISPLAY: display });
  await until(`the test window "${title}"`, () => /^\d+\n/.test(window.output) || window.exitCode !== null);
  if (window.exitCode !== null) throw new Error(`test window ended: ${window.output}`);
  return window;
}

/**
 * The real OBS (obs-studio 29, obs-websocket 5) on `display` in `ns`, its
 * WebSocket server on `port` with `password`, configured through files in a
 * HOME of its own; recordings go to the returned `recordings` folder.
 * `FirstRun=true` says the first run is over: with false OBS opens its
 * set-up wizard and then answers StartRecord with success without recording.
 */
export function startObs(ns, display, { port, password }) {
  const home = join(work, 'obs-home');
  const recordings = join(work, 'obs-recordings');
  const profile = join(home, '.config', 'obs-studio', 'basic', 'profiles', 'Untitled');
  mkdirSync(profile, { recursive: true });
  mkdirSync(recordings, { recursive: true });
  writeFileSync(
    join(home, '.config', 'obs-studio', 'global.ini'),
    '[General]\nFirstRun=true\nEnableAutoUpdates=false\n\n' +
      '[BasicWindow]\nShowWhatsNew=false\n\n' +
      `[OBSWebSocket]\nFirstLoad=false\nServerEnabled=true\nServerPort=${port}\n` +
      `AlertsEnabled=false\nAuthRequired=true\nServerPassword=${password}\n\n` +
      '[Basic]\nProfile=Untitled\nProfileDir=Untitled\nSceneCollection=Untitled\nSceneCollectionFile=Untitled\n',
  );
  writeFileSync(
    join(profile, 'basic.ini'),
    '[Output]\nMode=Simple\n\n' +
      `[SimpleOutput]\nFilePath=${recordings}\nRecFormat2=mkv\nRecQuality=Stream\nRecEncoder=x264\nVBitrate=1000\n\n` +
      '[Video]\nBaseCX=640\nBaseCY=360\nOutputCX=640\nOutputCY=360\nFPSCommon=30\n',
  );
  chmodSync(home, 0o700); // it is also OBS's runtime folder
  const obs = start(inside(ns, ['obs', '--disable-shutdown-check', '--minimize-to-tray']), {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_RUNTIME_DIR: home,
    DISPLAY: display,
    LIBGL_ALWAYS_SOFTWARE: '1',
    QT_QPA_PLATFORM: 'xcb',
    PULSE_SERVER: `unix:${join(work, 'no-sound-server')}`,
  });
  return { obs, recordings };
}

/**
 * One obs-websocket 5 request from `page` (which runs in OBS's namespace)
 * as a client of OBS's own: logs in with `password`, sends `type` with
 * `data` and resolves with the response's "d"; rejects while OBS does not
 * answer or refuses the login.
 */
export function obsRequest(page, { port, password }, type, data = {}) {
  return page.evaluate(
    ([port, password, type, data]) =>
      new Promise((resolve, reject) => {
        const sha = async (text) => {
          const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
          return btoa(String.fromCharCode(...digest));
        };
        const ws = new WebSocket(`ws://127.0.0.1:${port}`);
        const timer = setTimeout(() => ws.close(), 10000);
        ws.onerror = () => reject(new Error('OBS does not answer'));
        ws.onclose = () => reject(new Error('OBS closed the connection'));
        ws.onmessage = async (m) => {
          const { op, d } = JSON.parse(String(m.data));
          if (op === 0) {
            const identify = { rpcVersion: 1 };
            if (d.authentication)
              identify.authentication = await sha((await sha(password + d.authentication.salt)) + d.authentication.challenge);
            ws.send(JSON.stringify({ op: 1, d: identify }));
          } else if (op === 2) {
            ws.send(JSON.stringify({ op: 6, d: { requestType: type, requestId: 'e2e', requestData: data } }));
          } else if (op === 7 && d.requestId === 'e2e') {
            clearTimeout(timer);
            resolve(d);
            ws.onclose = null;
            ws.close();
          }
        };
      }),
    [port, password, type, data],
  );
}

/**
 * Stands in for the desktop shell's host object (run in the page): records
 * the commands, answers them from `window.__hostAnswers[command]` (null
 * otherwise) and lets the test raise the shell's events.
 */
function fakeShell() {
  window.__hostCalls = [];
  window.__hostListeners = {};
  window.__hostAnswers = {};
  window.__QUELLORA_HOST__ = {
    invoke: (command, args) => {
      window.__hostCalls.push([command, args]);
      return Promise.resolve(window.__hostAnswers[command] ?? null);
    },
    listen: (event, handler) => {
      (window.__hostListeners[event] ??= []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

/**
 * The panel's static server (one per namespace) and a Chromium page in `ns` showing it; with
 * `inShell` the page has the stand-in host object. `name` keeps the
 * browser profile apart. Content-security violations are collected in
 * `window.__violations`.
 */
export async function openPanel(ns, name, { inShell = false } = {}) {
  if (!served.has(ns.path)) {
    served.add(ns.path);
    const server = start(inside(ns, [process.execPath, join(here, 'static-server.mjs'), args.dist, '80']));
    await firstLine(server, 'ready');
  }

  const wrapper = join(work, `chromium-${name}`);
  writeFileSync(wrapper, `#!/bin/sh\nexec nsenter --net=${ns.path} ${CHROMIUM} "$@"\n`);
  chmodSync(wrapper, 0o755);
  const context = await chromium.launchPersistentContext(join(work, `profile-${name}`), {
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
  page.on('pageerror', (e) => log(`${name} page error: ${e.message}`));
  await page.addInitScript(() => {
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__violations.push(e.violatedDirective));
  });
  if (inShell) await page.addInitScript(fakeShell);
  await page.goto('http://quellora.localhost/');
  return page;
}

/**
 * One request to the page's local node over a control connection of its
 * own, as the trusted local client the panel is (`message` null sends
 * nothing); resolves with the first event of type `answer` or an `error`.
 * The node also pushes its state when a client connects, so callers poll
 * for the state they expect.
 */
export function request(page, message, answer = 'source_configs') {
  return page.evaluate(
    ([message, answer]) =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket('ws://127.0.0.1:47800');
        ws.onerror = () => reject(new Error('no control connection'));
        ws.onopen = () => message && ws.send(JSON.stringify(message));
        ws.onmessage = (m) => {
          const event = JSON.parse(String(m.data));
          if (event.type === answer || event.type === 'error') {
            ws.close();
            resolve(event);
          }
        };
      }),
    [message, answer],
  );
}

/** The node's saved sources once `accept` takes them. */
export function sourcesWhen(page, what, accept) {
  return until(what, async () => {
    const event = await request(page, null).catch(() => null);
    return event?.type === 'source_configs' && accept(event.sources) ? event.sources : null;
  });
}

export async function shot(page, name) {
  if (args.shots) await page.screenshot({ path: join(args.shots, `${name}.png`) });
}

export async function expectText(locator, text) {
  await locator.filter({ hasText: text }).first().waitFor({ timeout: STEP_MS });
}

/** Runs the test body, reports, cleans up and exits with the test's code. */
export async function run(name, body) {
  prefix = name;
  let code = 0;
  try {
    await body();
    log('1 passed, 0 failed');
  } catch (e) {
    if (e instanceof Skip) {
      code = SKIPPED;
      log(`skipped: ${e.message}`);
    } else {
      code = 1;
      log(`FAILED: ${e.stack ?? e}`);
      for (const child of children)
        if (child.output) log(`output of ${child.spawnargs.slice(2).join(' ')}:\n${child.output}`);
    }
  } finally {
    for (const context of browsers) await context.close().catch(() => {});
    for (const child of children) child.kill('SIGKILL');
    rmSync(work, { recursive: true, force: true });
  }
  process.exit(code);
}

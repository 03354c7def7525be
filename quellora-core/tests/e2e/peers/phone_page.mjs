// The phone page in headless Chromium against a fake core that serves the page
// file and speaks the control channel on the same port. Prints one line per
// failed check and exits 1 when any failed.
//   node phone_page.mjs PAGE_FILE
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';

const page_html = readFileSync(process.argv[2]);
const failures = [];
const check = (ok, what) => { if (!ok) failures.push(what); };

// ---- the fake core ----
const sources = [
  {
    id: 'a', name: 'Main <b>game</b> & co', enabled: true, from: 'pc-b',
    kind: { type: 'app', process: 'game.exe', title: 'Game', include_audio: true },
    video_out: { kind: 'window' }, audio_out: { kind: 'device', name: 'OBS' },
    bitrate_mbps: 40, fps: 60, sync_offset_ms: 480,
  },
  {
    id: 'b', name: 'Music', enabled: false, from: 'pc-b',
    kind: { type: 'audio', from: { kind: 'app', process: 'spotify' } },
    video_out: null, audio_out: { kind: 'default' }, bitrate_mbps: 10, fps: 30, sync_offset_ms: 0,
  },
  {
    id: 'c', name: '<img src=x onerror="window.owned=1">', enabled: true, from: 'pc-b',
    kind: { type: 'game', include_audio: false },
    video_out: { kind: 'window' }, audio_out: null, bitrate_mbps: 40, fps: 60, sync_offset_ms: 0,
  },
];
const stats = {
  video_fps: 59.6, video_mbps: 30, encode_ms: 3, frames_dropped: 0, frames_lost: 3,
  packets_lost: 0, packets_reordered: 0, audio_chunks_per_s: 100, audio_buffer_ms: 120,
  audio_underruns: 1, video_late_ms: null, sync_auto_ms: null, rtt_ms: 0.4,
};
const status = [
  { id: 'a', state: 'running', error: null, stats, listening: true, current: null },
  { id: 'b', state: 'running', error: null, stats, listening: false, current: null },
  { id: 'c', state: 'failed', error: 'capture <i>failed</i>', stats, listening: false, current: 'Elden Ring' },
];
const obs = {
  type: 'obs', enabled: true, port: 4455, has_password: false, connected: true, error: null,
  scenes: ['Intro', 'Game <x>'], scene: 'Game <x>', streaming: true, reconnecting: false,
  stream_ms: 3725000, recording: true, record_ms: 65000,
};
const received = [];
let connections = 0;

const http = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(page_html);
});
const wss = new WebSocketServer({ server: http });
wss.on('connection', (ws) => {
  connections++;
  ws.send(JSON.stringify({ type: 'info', id: 'studio', name: 'Studio <u>PC</u>' }));
  ws.send(JSON.stringify({ type: 'challenge', nonce: '00' }));
  ws.on('message', (data) => {
    const msg = JSON.parse(data);
    received.push(msg);
    if (msg.type === 'remote_auth') {
      if (msg.token !== 'good') {
        ws.send(JSON.stringify({ type: 'auth_failed', message: 'refused <b>here</b>' }));
        return;
      }
      ws.send(JSON.stringify({ type: 'info', id: 'studio', name: 'Studio <u>PC</u>' }));
      setTimeout(() => {
        ws.send(JSON.stringify({ type: 'source_configs', sources, status }));
        ws.send(JSON.stringify(obs));
      }, 100);
    }
  });
});
await new Promise((r) => http.listen(0, '127.0.0.1', r));
const base = `http://127.0.0.1:${http.address().port}/remote`;

// ---- the browser ----
// playwright gives every launch a fresh temporary profile of its own.
const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const until = async (pred, ms = 5000) => {
  for (const end = Date.now() + ms; !pred() && Date.now() < end;) await sleep(20);
};
const text = (page) => page.evaluate(() => document.body.innerText);

try {
  // English, logged in.
  {
    const ctx = await browser.newContext({ locale: 'en-US' });
    const page = await ctx.newPage();
    await page.goto(`${base}#k=good`);
    await page.waitForFunction(() => document.body.innerText.includes('Music'), null, { timeout: 10000 });
    const t = await text(page);
    check(await page.evaluate(() => document.documentElement.lang) === 'en', 'lang en');
    check(t.includes('Studio <u>PC</u>'), 'computer name as text');
    check(t.includes('Main <b>game</b> & co'), 'source name as text');
    check(t.includes('<img src=x onerror="window.owned=1">'), 'markup name as text');
    check(await page.evaluate(() => !document.querySelector('main img, main b b, main u') && !window.owned), 'no markup inserted');
    check(t.includes('capture <i>failed</i>'), 'error as text');
    check(t.includes('Game in front: Elden Ring'), 'game in front');
    check(t.includes('60 fps'), 'fps rounded');
    check(t.includes('network <1 ms'), 'rtt below 1');
    check(t.includes('3 frames lost'), 'frames lost');
    check(t.includes('1 audio drops'), 'audio drops');
    check(t.includes('Listening'), 'listening button');
    check(t.includes('stopped'), 'disabled shows stopped');
    check(t.includes('failed'), 'failed state');
    check(t.includes('OBS · LIVE 1:02:05'), `obs head: ${t}`);
    check(t.includes('REC 01:05'), 'record clock');
    check(t.includes('+480 ms'), 'sync value');
    const buttons = await page.evaluate(() => [...document.querySelectorAll('button')].map((b) => b.textContent));
    check(buttons.filter((b) => b === 'Show').length === 2, `show buttons ${buttons}`);
    check(buttons.filter((b) => b === 'Listen' || b === 'Listening').length === 1, 'one listen button');
    check(buttons.filter((b) => b === '\u221210').length === 1, 'one sync row');
    check(buttons.includes('Game <x>'), 'scene as text');

    // Three quick +10 taps from 480 (in one go, so that a loaded machine
    // cannot stretch them past the 200 ms debounce): 490, 500, 500, one save.
    received.length = 0;
    const shown = await page.evaluate(() => {
      const out = [];
      for (let i = 0; i < 3; i++) {
        [...document.querySelectorAll('button')].find((b) => b.textContent === '+10').click();
        out.push(document.querySelector('.sync').textContent);
      }
      return out;
    });
    check(JSON.stringify(shown) === JSON.stringify(['+490 ms', '+500 ms', '+500 ms']), `sync shown ${shown}`);
    await until(() => received.some((m) => m.type === 'save_source'));
    await sleep(400);
    const saves = received.filter((m) => m.type === 'save_source');
    check(saves.length === 1 && saves[0].source.sync_offset_ms === 500 && saves[0].source.id === 'a' &&
      saves[0].source.name === sources[0].name && saves[0].source.enabled === true, `sync save ${JSON.stringify(saves)}`);

    // Switch, show and listen send their requests.
    received.length = 0;
    await page.evaluate(() => {
      const tap = (text) => [...document.querySelectorAll('button')].find((b) => b.textContent === text).click();
      tap('Turn off');
      tap('Turn on');
      tap('Show');
      tap('Listening');
    });
    await until(() => received.length >= 4);
    check(received[0]?.type === 'save_source' && received[0].source.id === 'a' && received[0].source.enabled === false, 'turn off');
    check(received[1]?.type === 'save_source' && received[1].source.id === 'b' && received[1].source.enabled === true, 'turn on');
    check(received[2]?.type === 'show_source_window' && received[2].id === 'a', 'show');
    check(received[3]?.type === 'listen_source' && received[3].id === 'a' && received[3].on === false, `listen off ${JSON.stringify(received)}`);

    // Stop streaming needs a second tap within 3 s.
    received.length = 0;
    await page.locator('button', { hasText: 'Stop streaming' }).click();
    check((await text(page)).includes('Tap again to stop'), 'confirm text');
    check(!received.some((m) => m.type === 'obs_command'), 'first tap sends nothing');
    await page.locator('button', { hasText: 'Tap again to stop' }).click();
    await until(() => received.some((m) => m.type === 'obs_command'));
    check(received.some((m) => m.type === 'obs_command' && m.action.kind === 'stop_stream'), 'stop_stream sent');
    await page.locator('button', { hasText: 'Game <x>' }).click();
    await until(() => received.some((m) => m.action?.kind === 'scene'));
    check(received.some((m) => m.type === 'obs_command' && m.action.kind === 'scene' && m.action.name === 'Game <x>'), 'scene sent');
    await ctx.close();
  }

  // Indonesian for id-ID; English for en-ID.
  for (const [locale, want, lang] of [['id-ID', 'jalan', 'id'], ['en-ID', 'running', 'en']]) {
    const ctx = await browser.newContext({ locale });
    const page = await ctx.newPage();
    await page.goto(`${base}#k=good`);
    await page.waitForFunction(() => document.body.innerText.includes('Music'), null, { timeout: 10000 });
    check((await text(page)).includes(want), `${locale} texts`);
    check(await page.evaluate(() => document.documentElement.lang) === lang, `${locale} lang`);
    await ctx.close();
  }

  // An empty token: no connection at all.
  {
    const before = connections;
    const ctx = await browser.newContext({ locale: 'en-US' });
    const page = await ctx.newPage();
    await page.goto(`${base}#k=`);
    await sleep(300);
    check((await text(page)).includes('This link is incomplete. Scan the QR code in Quellora Settings.'), 'no token text');
    check(connections === before, 'no connection without a token');
    await ctx.close();
  }

  // A refused login shows the core's text and does not reconnect.
  {
    const ctx = await browser.newContext({ locale: 'en-US' });
    const page = await ctx.newPage();
    await page.goto(`${base}#k=bad`);
    await page.waitForFunction(() => document.body.innerText.includes('refused'), null, { timeout: 10000 });
    check((await text(page)).includes('refused <b>here</b>'), 'refusal as text');
    await ctx.close();
  }
} catch (e) {
  failures.push(`error ${e.message}`);
} finally {
  await browser.close();
  wss.close();
  http.close();
}
for (const f of failures) console.log(`FAILED: ${f}`);
console.log(failures.length ? 'failed' : 'ok');
process.exit(failures.length ? 1 : 0);

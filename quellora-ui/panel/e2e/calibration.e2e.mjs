// End to end: the calibration dialog of the built panel starts a run on a
// real `quellora serve` node. One network namespace holds the node, an Xvfb
// with the capture tests' window program, the panel's static server and
// Chromium (harness.mjs). The node serves the calibration page and clip; a
// saved application source of the window with picture and sound (a silent
// stream of a PulseAudio of the test's own, filed under the window) runs, its
// "Calibrate" button opens the dialog, and "Start measuring" makes the node
// record a run for that source until it reports the run's end.
//
// Usage: node calibration.e2e.mjs --dist DIR --core PATH/quellora --window PATH/quellora_test_window
import { spawnSync } from 'node:child_process';
import {
  expectText,
  log,
  namespace,
  openPanel,
  openTestWindow,
  request,
  run,
  shot,
  start,
  sourcesWhen,
  startNode,
  startPulse,
  startXvfb,
  STEP_MS,
  until,
} from './harness.mjs';

const TITLE = 'Clip Player';

await run('panel calibration e2e', async () => {
  const ns = await namespace();
  const display = await startXvfb(ns);
  const window = await openTestWindow(ns, display, TITLE);
  const pulse = await startPulse();
  // The window's sound: a silent stream that PulseAudio files under the window's process.
  start(['pacat', '--playback', '--raw', `--property=application.process.id=${window.pid}`, '/dev/zero'], pulse);
  startNode(ns, 'studio', { DISPLAY: display, SDL_AUDIODRIVER: 'dummy', ...pulse });
  const page = await openPanel(ns, 'studio');

  // The page and clip that the player on the sending PC opens.
  for (const [path, type] of [
    ['/calibrate', 'text/html'],
    ['/calibrate.webm', 'video/webm'],
  ]) {
    const get = `fetch('http://localhost:47800${path}').then(async (r) => console.log([r.status, r.headers.get('content-type'), (await r.arrayBuffer()).byteLength].join('|')))`;
    const r = spawnSync('nsenter', [`--net=${ns.path}`, process.execPath, '-e', get], { encoding: 'utf8' });
    const [status, contentType, size] = r.stdout.trim().split('|');
    if (status !== '200' || !contentType?.startsWith(type) || !(Number(size) > 0)) throw new Error(`${path}: ${r.stdout} ${r.stderr}`);
  }
  log('the node serves the calibration page and clip');

  const source = {
    id: '',
    name: 'Player',
    enabled: true,
    from: 'studio',
    kind: { type: 'app', process: 'TestWindow', title: TITLE, include_audio: true },
    video_out: { kind: 'window' },
    audio_out: { kind: 'device', name: 'Quellora Player' },
    bitrate_mbps: 4,
    fps: 30,
    sync_offset_ms: 0,
  };
  await until('the node to take the source', () => request(page, { type: 'save_source', source }).catch(() => null));
  const [saved] = await sourcesWhen(page, 'the saved source', (list) => list.length === 1);

  // A listener of its own collects the node's calibration records.
  await page.evaluate(() => {
    window.__calibration = [];
    const ws = new WebSocket('ws://127.0.0.1:47800');
    ws.onmessage = (m) => {
      const event = JSON.parse(String(m.data));
      if (event.type === 'calibration') window.__calibration.push(event);
    };
  });

  const entry = page.locator('.source').filter({ hasText: 'Player' });
  await entry.getByRole('button', { name: 'Calibrate', exact: true }).click({ timeout: 60000 });
  const dialog = page.locator('[data-dialog="calibration"]');
  await expectText(dialog, 'On studio');
  await dialog.getByRole('button', { name: 'Start measuring', exact: true }).click();
  await expectText(dialog, 'Measuring flashes and clicks on studio...');
  await shot(page, 'calibration-running');
  const records = () => page.evaluate(() => window.__calibration);
  await until('the node to record a run for the source', async () =>
    (await records()).some((r) => r.tag === saved.id && r.phase === 'recording'),
  );
  log('the dialog started a run that the node reports');

  // The run ends after its 8 s: the node reports it done or failed, and the dialog follows.
  const end = await until('the end of the run', async () =>
    (await records()).find((r) => r.tag === saved.id && (r.phase === 'done' || r.phase === 'failed')),
  );
  await dialog.getByRole('button', { name: 'Measure again', exact: true }).waitFor({ timeout: STEP_MS });
  if (end.phase === 'failed') await expectText(dialog.locator('.error'), end.error ?? 'Calibration failed.');
  await shot(page, 'calibration-done');
  log(`the node ended the run (${end.phase}) and the dialog shows it`);
});

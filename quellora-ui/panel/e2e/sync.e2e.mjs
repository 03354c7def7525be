// End to end: a sync nudge in the built panel reaches the saved source of a
// real `quellora serve` node. Everything runs in one network namespace of
// its own (loopback only): the node, the panel's static server and Chromium
// (harness.mjs). The test saves a source over the control channel, clicks
// "+10" three times in the source list and waits for the node's
// `sources.json` to hold the new offset.
//
// Usage: node sync.e2e.mjs --dist DIR --core PATH/quellora
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { log, namespace, openPanel, request, run, startNode, STEP_MS, until } from './harness.mjs';

function savedOffset(config) {
  try {
    const file = JSON.parse(readFileSync(join(config, 'sources.json'), 'utf8'));
    const list = Array.isArray(file) ? file : (file.sources ?? []);
    return list.find((s) => s.name === 'Clip')?.sync_offset_ms;
  } catch {
    return undefined;
  }
}

await run('panel sync e2e', async () => {
  const ns = await namespace();
  const { config } = startNode(ns, 'studio');
  const page = await openPanel(ns, 'studio');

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
  const saved = await until('the node to take the source', () => request(page, { type: 'save_source', source }).catch(() => null));
  if (saved.type !== 'source_configs') throw new Error(`save_source: ${JSON.stringify(saved)}`);
  log('source saved');

  const entry = page.locator('.source').filter({ hasText: 'Clip' });
  await entry.waitFor({ timeout: STEP_MS });
  const value = entry.locator('.sync-value');
  await until('the panel to show +20', async () => (await value.textContent()) === '+20 ms');

  const plus = entry.getByRole('button', { name: '+10', exact: true });
  for (let i = 0; i < 3; i++) await plus.click();
  await until('the node to save +50', () => savedOffset(config) === 50);
  await until('the panel to show the saved +50', async () => (await value.textContent()) === '+50 ms');
  log('three nudges reached the saved source as +50 and the panel shows it');
});

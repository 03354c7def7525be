// End to end: the settings file's round trip through the built panel and a
// real `quellora serve` node (one network namespace, harness.mjs). In an
// ordinary browser the settings dialog has no backup section; with the
// stand-in for the shell's host object it has; a base delay set by another
// control client shows in the open dialog; and the test exports the
// settings (language, base audio delay, two sources), changes all three,
// feeds the exported text back through the stand-in's file dialog and
// checks that the panel and the node hold the exported settings again.
//
// Usage: node settings.e2e.mjs --dist DIR --core PATH/quellora [--shots DIR]
import { expectText, log, namespace, openPanel, request, run, shot, sourcesWhen, startNode, STEP_MS, until } from './harness.mjs';

const source = (name, process, sync) => ({
  id: '',
  name,
  enabled: false,
  from: 'studio',
  kind: { type: 'app', process, title: name, include_audio: true },
  video_out: { kind: 'window' },
  audio_out: { kind: 'device', name: `Quellora ${name}` },
  bitrate_mbps: 80,
  fps: 60,
  sync_offset_ms: sync,
});

// The base delay slider of the dialog, moved as a user would; the panel tells the node.
async function setDelay(dialog, ms) {
  await dialog.locator('[data-section="audio"] input[type="range"]').fill(String(ms));
  await until(`the dialog to show ${ms} ms`, async () => (await dialog.locator('[data-section="audio"] .base-delay .value').textContent()) === `${ms} ms`);
}

await run('panel settings e2e', async () => {
  const ns = await namespace();
  startNode(ns, 'studio');

  // Outside the shell: the dialog works, but offers no settings file.
  const plain = await openPanel(ns, 'plain');
  await plain.getByRole('button', { name: 'Settings', exact: true }).click();
  const plainDialog = plain.locator('[data-dialog="settings"]');
  await plainDialog.locator('[data-section="about"]').waitFor({ timeout: STEP_MS });
  if ((await plainDialog.locator('[data-section="backup"]').count()) !== 0)
    throw new Error('backup section shown outside the shell');
  log('outside the shell the settings dialog has no backup section');

  const page = await openPanel(ns, 'shell', { inShell: true });
  for (const s of [source('Clip', 'player', 30), source('Browser', 'firefox', -20)]) {
    const answer = await until('the node to take the source', () => request(page, { type: 'save_source', source: s }).catch(() => null));
    if (answer.type !== 'source_configs') throw new Error(`save_source: ${JSON.stringify(answer)}`);
  }
  const exported = await sourcesWhen(page, 'both sources saved', (list) => list.length === 2);
  await until('the panel to list both sources', async () => (await page.locator('.source').count()) === 2);
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const dialog = page.locator('[data-dialog="settings"]');
  const delay = dialog.locator('[data-section="audio"] .base-delay .value');
  const nodeDelay = async () => (await request(page, null, 'info')).audio_buffer_ms;
  // A change by another control client reaches the open dialog without a reconnect.
  await request(page, { type: 'set_audio_buffer', ms: 250 }, 'info');
  await until('the dialog to show the other client\'s 250 ms', async () => (await delay.textContent()) === '250 ms');
  log('a base delay set by another control client shows in the dialog');
  await setDelay(dialog, 180);
  await until('the node to take 180 ms', async () => (await nodeDelay()) === 180);

  // Export: the shell gets the file's name and text and answers with a path.
  await page.evaluate(() => (window.__hostAnswers.export_settings = '/home/studio/quellora.json'));
  await dialog.getByRole('button', { name: 'Export…', exact: true }).click();
  await expectText(dialog.locator('.notice-line'), 'Saved to /home/studio/quellora.json');
  const [[, { name, contents }]] = await page.evaluate(() => window.__hostCalls.filter(([c]) => c === 'export_settings'));
  if (!/^quellora-\d{4}-\d{2}-\d{2}\.json$/.test(name)) throw new Error(`file name ${name}`);
  const file = JSON.parse(contents);
  const keys = ['format', 'version', 'exported_at', 'from_pc', 'language', 'audio_buffer_ms', 'sources'];
  if (JSON.stringify(Object.keys(file)) !== JSON.stringify(keys)) throw new Error(`file keys: ${Object.keys(file)}`);
  if (file.format !== 'quellora-settings' || file.language !== 'en' || file.audio_buffer_ms !== 180)
    throw new Error(`exported: ${contents}`);
  if (JSON.stringify(file.sources) !== JSON.stringify(exported)) throw new Error(`exported sources: ${contents}`);
  await shot(page, 'settings-exported');
  log('export hands the shell the settings file');

  // Change everything: the sources go, the delay is 60 ms, the panel speaks Indonesian.
  for (const s of exported) await request(page, { type: 'remove_source', id: s.id });
  await setDelay(dialog, 60);
  await until('the node to take 60 ms', async () => (await nodeDelay()) === 60);
  await dialog.getByRole('button', { name: 'Bahasa Indonesia', exact: true }).click();
  await sourcesWhen(page, 'no sources', (list) => list.length === 0);

  // Import: the shell's file dialog answers with the exported text.
  await page.evaluate((text) => (window.__hostAnswers.import_settings = text), contents);
  await dialog.getByRole('button', { name: 'Impor…', exact: true }).click();
  await expectText(dialog.locator('.notice-line'), 'Imported 2 sources.');
  await dialog.getByRole('button', { name: 'English', exact: true }).and(page.locator('.on')).waitFor({ timeout: STEP_MS });
  await until('the node to hold 180 ms again', async () => (await nodeDelay()) === 180);
  await until('the dialog to show 180 ms again', async () => (await delay.textContent()) === '180 ms');
  const back = await sourcesWhen(page, 'both sources back', (list) => list.length === 2);
  if (JSON.stringify(back) !== JSON.stringify(exported)) throw new Error(`imported sources: ${JSON.stringify(back)}`);
  await shot(page, 'settings-imported');
  log('import brings back the language, the base delay and the sources');
});

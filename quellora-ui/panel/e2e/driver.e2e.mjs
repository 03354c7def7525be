// End to end: the virtual audio driver on a Linux node, through the built panel and a real
// `quellora serve` node with a PulseAudio of the test's own (one network namespace,
// harness.mjs). A Linux node has the driver: Settings offers to install it, then lists the
// device that saving a source created, refuses to remove it while the source uses it, and
// removes it once the source is gone.
//
// Usage: node driver.e2e.mjs --dist DIR --core PATH/quellora [--shots DIR]
import { expectText, log, namespace, openPanel, request, run, shot, sourcesWhen, startNode, startPulse, STEP_MS, until } from './harness.mjs';

await run('panel driver e2e', async () => {
  const ns = await namespace();
  startNode(ns, 'studio', await startPulse());
  const page = await openPanel(ns, 'driver');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const audio = page.locator('[data-dialog="settings"] [data-section="audio"]');
  await expectText(audio, 'Not installed on');
  if ((await audio.textContent()).includes('is not a Mac')) throw new Error('a Linux node told to use Windows tools');
  await audio.getByRole('button', { name: 'Install driver', exact: true }).click();
  await expectText(audio, 'Installed on');
  log('a Linux node offers the driver and installs it');
  await page.keyboard.press('Escape');

  const source = {
    id: '',
    name: 'Game',
    enabled: false,
    from: 'studio',
    kind: { type: 'app', process: 'game', title: 'Game', include_audio: true },
    video_out: { kind: 'window' },
    audio_out: { kind: 'new_virtual', name: 'Quellora Game' },
    bitrate_mbps: 20,
    fps: 60,
    sync_offset_ms: 0,
  };
  const saved = await until('the node to take the source', () => request(page, { type: 'save_source', source }).catch(() => null));
  if (saved.type !== 'source_configs') throw new Error(`save_source: ${JSON.stringify(saved)}`);
  const [{ id }] = await sourcesWhen(page, 'the source saved', (list) => list.length === 1);

  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  const device = audio.locator('.devices .set-row').filter({ hasText: 'Quellora Game' });
  await device.waitFor({ timeout: STEP_MS });
  log('the device a saved source created is listed');
  const remove = device.getByRole('button');
  await remove.click();
  await remove.click();
  await expectText(page.locator('.toast'), 'device "Quellora Game" is still used by source "Game"');
  await request(page, { type: 'remove_source', id });
  await until('the second click to be forgotten', async () => (await remove.textContent()) === 'Remove');
  await remove.click();
  await remove.click();
  await until('the device to go', async () => (await device.count()) === 0);
  await expectText(audio, 'No virtual devices yet');
  await shot(page, 'driver-removed');
  log('the device is removed once no source uses it');
});

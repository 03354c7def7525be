// End to end: a source added through the built panel's source dialog for a
// window on an Xvfb of the test's own starts running on a real
// `quellora serve` node and shows its statistics. The node, the X server,
// the capture tests' window program, the panel's static server and Chromium
// share one network namespace (harness.mjs). The node sends to itself.
//
// Usage: node sources.e2e.mjs --dist DIR --core PATH/quellora --window PATH/quellora_test_window
import { log, namespace, openPanel, openTestWindow, run, shot, sourcesWhen, startNode, startXvfb, STEP_MS, until } from './harness.mjs';

const TITLE = 'Panel Window';

await run('panel sources e2e', async () => {
  const ns = await namespace();
  const display = await startXvfb(ns);
  await openTestWindow(ns, display, TITLE);
  startNode(ns, 'studio', { DISPLAY: display, SDL_AUDIODRIVER: 'dummy' });
  const page = await openPanel(ns, 'studio');

  await page.getByRole('button', { name: 'Add source', exact: true }).click();
  const dialog = page.locator('[data-dialog="source"]');
  await dialog.locator('.types').getByRole('button', { name: /^App/ }).click();
  const windows = dialog.locator('label.field').filter({ hasText: 'Window' }).locator('select');
  const choice = windows.locator('option').filter({ hasText: TITLE });
  await choice.waitFor({ state: 'attached', timeout: STEP_MS });
  await windows.selectOption({ label: (await choice.textContent()) ?? '' });
  const sound = dialog.getByRole('checkbox', { name: "Include the app's sound" });
  if (await sound.isChecked()) await sound.uncheck();
  await shot(page, 'source-dialog');
  await dialog.getByRole('button', { name: 'Add', exact: true }).click();
  await dialog.waitFor({ state: 'detached', timeout: STEP_MS });

  const [saved] = await sourcesWhen(page, 'the node to save the source', (list) => list.length === 1);
  if (saved.kind?.type !== 'app' || saved.kind.title !== TITLE || !saved.enabled) throw new Error(`saved: ${JSON.stringify(saved)}`);
  log('the dialog saved an app source for the window');

  // Running, it shows its figures; the frame rate climbs above zero once frames flow.
  const entry = page.locator('.source').filter({ hasText: TITLE });
  const fps = entry.locator('.stat').filter({ hasText: 'fps' }).locator('b');
  await until('the source to show frames per second', async () => Number(await fps.textContent().catch(() => '0')) > 0, 60000);
  await entry.locator('.stat').filter({ hasText: 'Mbit/s' }).waitFor({ timeout: STEP_MS });
  await shot(page, 'source-running');
  log('the source runs and shows its statistics');
});

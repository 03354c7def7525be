// End to end: the OBS bar of the built panel against a real `quellora serve`
// node and the real OBS with its WebSocket server, both in one network
// namespace of their own, OBS on an Xvfb of the test's own (harness.mjs).
// The settings dialog turns the OBS bridge on; a wrong password shows the
// bridge's error in both languages; with the right one the bar lists OBS's
// scenes in OBS's order, switches OBS's scene, and starts and stops a
// recording whose clock runs meanwhile, in Indonesian and in English. What
// OBS itself does is read from OBS over a WebSocket client of the test.
//
// Usage: node obs.e2e.mjs --dist DIR --core PATH/quellora [--shots DIR]
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import {
  expectText,
  log,
  namespace,
  obsRequest,
  openPanel,
  run,
  shot,
  Skip,
  startNode,
  startObs,
  startXvfb,
  STEP_MS,
  until,
} from './harness.mjs';

const TEXTS = {
  en: {
    language: 'English',
    settings: 'Settings',
    save: 'Save',
    connected: 'Connected to OBS',
    wrong: 'the obs-websocket password is wrong',
    offline: 'not live',
    startStream: 'Start streaming',
    record: 'Record',
    stopRecord: 'Stop recording',
  },
  id: {
    language: 'Bahasa Indonesia',
    settings: 'Pengaturan',
    save: 'Simpan',
    connected: 'Tersambung ke OBS',
    wrong: 'password obs-websocket salah',
    offline: 'tidak live',
    startStream: 'Mulai siaran',
    record: 'Rekam',
    stopRecord: 'Hentikan rekaman',
  },
};

const ok = (d) => d?.requestStatus?.result === true;

// Whole seconds of the bar's recording clock ("REC mm:ss"), or null while it has none.
async function recordSeconds(bar) {
  const rec = bar.locator('.obs-rec');
  if ((await rec.count()) === 0) return null;
  const m = /^REC (\d+):(\d\d)$/.exec(((await rec.textContent()) ?? '').trim());
  return m ? Number(m[1]) * 60 + Number(m[2]) : null;
}

// Starts a recording from the bar, sees its clock run, stops it and sees the clock go.
async function recordOnce(page, bar, obs, texts) {
  await bar.getByRole('button', { name: texts.record, exact: true }).click();
  await bar.getByRole('button', { name: texts.stopRecord, exact: true }).waitFor({ timeout: STEP_MS });
  const first = await until('the recording clock', () => recordSeconds(bar).then((s) => (s === null ? null : { s })));
  await until(`the recording clock to run past ${first.s} s`, async () => ((await recordSeconds(bar)) ?? -1) > first.s);
  const status = await obsRequest(page, obs, 'GetRecordStatus');
  if (!status.responseData?.outputActive) throw new Error(`OBS is not recording: ${JSON.stringify(status)}`);
  await shot(page, `obs-recording-${texts.language}`);

  await bar.getByRole('button', { name: texts.stopRecord, exact: true }).click();
  await bar.getByRole('button', { name: texts.record, exact: true }).waitFor({ timeout: STEP_MS });
  await until('the recording clock to go', async () => (await bar.locator('.obs-rec').count()) === 0);
  await until('OBS to stop recording', async () => {
    const d = await obsRequest(page, obs, 'GetRecordStatus');
    return ok(d) && d.responseData.outputActive === false;
  });
}

async function openSettings(page, texts) {
  await page.getByRole('button', { name: texts.settings, exact: true }).click();
  const dialog = page.locator('[data-dialog="settings"]');
  await dialog.locator('[data-section="obs"]').waitFor({ timeout: STEP_MS });
  return dialog;
}

async function saveObs(dialog, port, password, texts) {
  const section = dialog.locator('[data-section="obs"]');
  await section.locator('input.obs-port').fill(String(port));
  await section.locator('input.obs-password').fill(password);
  await section.getByRole('button', { name: texts.save, exact: true }).click();
  return section;
}

await run('panel obs e2e', async () => {
  if (!(process.env.PATH ?? '').split(':').some((dir) => existsSync(join(dir, 'obs'))))
    throw new Skip('obs-studio is not installed');
  const ns = await namespace();
  startNode(ns, 'studio');
  const obs = { port: 4455, password: `e2e-${process.pid}` };
  const { recordings } = startObs(ns, await startXvfb(ns), obs);
  const page = await openPanel(ns, 'studio');

  // OBS's scenes, made through OBS; the one recorded has a source (else OBS asks first).
  await until('OBS to answer', () => obsRequest(page, obs, 'GetVersion').catch(() => null), 45000);
  for (const [type, data] of [
    ['CreateScene', { sceneName: 'Zwei' }],
    ['CreateScene', { sceneName: 'Drei' }],
    ['CreateInput', { sceneName: 'Zwei', inputName: 'Farbe', inputKind: 'color_source_v3', inputSettings: {} }],
  ]) {
    const d = await obsRequest(page, obs, type, data);
    if (!ok(d)) throw new Error(`${type}: ${JSON.stringify(d)}`);
  }
  const list = (await obsRequest(page, obs, 'GetSceneList')).responseData;
  const order = [...list.scenes].sort((a, b) => b.sceneIndex - a.sceneIndex).map((s) => s.sceneName);
  if (order.length !== 3) throw new Error(`OBS scenes: ${JSON.stringify(list)}`);

  // On through the settings, first with a wrong password: the bridge's error, in each language.
  let texts = TEXTS.en;
  let dialog = await openSettings(page, texts);
  if ((await page.locator('.obs-bar').count()) !== 0) throw new Error('OBS bar shown while the bridge is off');
  await dialog.locator('[data-section="obs"]').getByRole('switch').click();
  await dialog.locator('[data-section="obs"] input.obs-port').waitFor({ timeout: STEP_MS });
  const section = await saveObs(dialog, obs.port, 'not-the-password', texts);
  const bar = page.locator('.obs-bar');
  await expectText(section.locator('.error'), texts.wrong);
  await expectText(bar.locator('.error'), texts.wrong);
  await dialog.getByRole('button', { name: TEXTS.id.language, exact: true }).click();
  texts = TEXTS.id;
  await expectText(section.locator('.error'), texts.wrong);
  await expectText(bar.locator('.error'), texts.wrong);
  await shot(page, 'obs-wrong-password');
  log('a wrong password shows the bridge error in the settings and in the bar, in English and Indonesian');

  // The right one: connected, OBS's scenes in its order, the current one highlighted.
  await saveObs(dialog, obs.port, obs.password, texts);
  await expectText(section.locator('.accent'), texts.connected);
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached', timeout: STEP_MS });
  const scenes = bar.locator('.obs-scenes button');
  await until('the bar to list OBS scenes', async () => (await scenes.count()) === 3);
  const shown = await scenes.allTextContents();
  if (JSON.stringify(shown) !== JSON.stringify(order)) throw new Error(`bar scenes ${shown}, OBS order ${order}`);
  if ((await bar.locator('.error').count()) !== 0) throw new Error('the error stayed after connecting');
  const current = (await obsRequest(page, obs, 'GetCurrentProgramScene')).responseData.currentProgramSceneName;
  await bar.locator('.obs-scenes button.primary').filter({ hasText: current }).waitFor({ timeout: STEP_MS });
  await expectText(bar.locator('.obs-live'), texts.offline);
  await bar.getByRole('button', { name: texts.startStream, exact: true }).waitFor({ timeout: STEP_MS });
  log(`connected: the bar lists ${shown.join(', ')} as OBS orders them`);

  // A scene button switches OBS's program scene.
  await scenes.filter({ hasText: 'Zwei' }).click();
  await until('OBS to show Zwei', async () => {
    const d = await obsRequest(page, obs, 'GetCurrentProgramScene');
    return d.responseData?.currentProgramSceneName === 'Zwei';
  });
  await bar.locator('.obs-scenes button.primary').filter({ hasText: 'Zwei' }).waitFor({ timeout: STEP_MS });
  log('a scene button switches the scene in OBS and the bar highlights it');

  await recordOnce(page, bar, obs, texts);
  log('Indonesian: recording starts and stops from the bar and its clock runs meanwhile');

  dialog = await openSettings(page, texts);
  await dialog.getByRole('button', { name: TEXTS.en.language, exact: true }).click();
  texts = TEXTS.en;
  await expectText(dialog.locator('[data-section="obs"] .accent'), texts.connected);
  await page.keyboard.press('Escape');
  await expectText(bar.locator('.obs-live'), texts.offline);
  await bar.getByRole('button', { name: texts.startStream, exact: true }).waitFor({ timeout: STEP_MS });
  await recordOnce(page, bar, obs, texts);
  log('English: recording starts and stops from the bar and its clock runs meanwhile');

  const written = () => readdirSync(recordings).filter((f) => f.endsWith('.mkv') && statSync(join(recordings, f)).size > 0);
  await until('OBS to write both recordings', () => written().length === 2);
  log('OBS wrote both recordings');
});

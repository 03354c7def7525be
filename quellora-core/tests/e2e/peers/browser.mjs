// Headless Chromium (Debian's) driven by playwright-core for the end-to-end tests.
//   node browser.mjs ws PORT        a page opens a WebSocket to 127.0.0.1:PORT,
//                                   exchanges messages and closes with 4004
//   node browser.mjs page URL LANG TEXT  opens URL with the browser language
//                                   LANG, waits for TEXT and prints the page's text
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [mode, arg, lang, waitFor] = process.argv.slice(2);
const profile = mkdtempSync(join(tmpdir(), 'quellora-chromium-'));

const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  locale: lang || 'en-US',
  args: [
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});

let code = 0;
try {
  const page = context.pages()[0] ?? (await context.newPage());
  if (mode === 'ws') {
    const out = await page.evaluate(
      (port) =>
        new Promise((resolve) => {
          const seen = [];
          const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
          ws.binaryType = 'arraybuffer';
          ws.onopen = () => {
            ws.send('h\u00e9llo');
            ws.send(new Uint8Array([1, 2, 3]));
            ws.send('z'.repeat(200000));
          };
          ws.onmessage = (e) => {
            seen.push(typeof e.data === 'string' ? `text ${e.data.length}` : `binary ${e.data.byteLength}`);
            if (seen.length === 3) ws.close(4004, 'done');
          };
          ws.onclose = (e) => resolve(`${seen.join(',')} closed ${e.code}`);
          ws.onerror = () => seen.push('error');
        }),
      arg,
    );
    console.log(out);
  } else {
    await page.goto(arg);
    if (waitFor) {
      await page.waitForFunction((t) => document.body.innerText.includes(t), waitFor, { timeout: 10000 });
    }
    console.log(await page.evaluate(() => document.body.innerText));
  }
} catch (e) {
  console.log(`error ${e.message}`);
  code = 1;
} finally {
  await context.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(code);

// Evaluates an expression in the shell's page through Qt WebEngine's remote
// debugging port (QTWEBENGINE_REMOTE_DEBUGGING), over the DevTools protocol.
//
//   node shell_page.mjs PORT EXPRESSION [TIMEOUT_MS]
//
// Waits for the page at quellora://localhost/, then evaluates EXPRESSION there
// (awaiting a promise) until its value is truthy or TIMEOUT_MS (10000) have
// passed; prints the last value as JSON, or the error. Exit code 0 only when
// the value became truthy.
//
// Qt 6.4's DevTools endpoint has no browser contexts, which playwright's
// connectOverCDP needs, so this speaks to the page target directly.
import WebSocket from 'ws';

const [port, expression, timeoutText] = process.argv.slice(2);
const deadline = Date.now() + Number(timeoutText ?? 10000);
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function pageTarget() {
  while (Date.now() < deadline) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const page = list.find((t) => t.type === 'page' && t.url.startsWith('quellora://localhost/'));
      if (page) return page.webSocketDebuggerUrl;
    } catch {
      // not listening yet
    }
    await pause(100);
  }
  throw new Error('no page at quellora://localhost/');
}

function session(url) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    let next = 1;
    const waiting = new Map();
    ws.on('message', (data) => {
      const message = JSON.parse(data.toString());
      const done = waiting.get(message.id);
      if (done) {
        waiting.delete(message.id);
        done(message);
      }
    });
    ws.on('error', reject);
    ws.on('open', () =>
      resolve({
        send: (method, params) =>
          new Promise((answer) => {
            const id = next++;
            waiting.set(id, answer);
            ws.send(JSON.stringify({ id, method, params }));
          }),
        close: () => ws.close(),
      }),
    );
  });
}

let last = { error: 'not evaluated' };
let ok = false;
try {
  const page = await session(await pageTarget());
  while (!ok && Date.now() < deadline) {
    const reply = await page.send('Runtime.evaluate', {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    const r = reply.result ?? {};
    if (reply.error) last = { error: reply.error.message };
    else if (r.exceptionDetails)
      last = { error: r.exceptionDetails.exception?.value ?? r.exceptionDetails.text };
    else {
      last = r.result?.value ?? null;
      ok = Boolean(last);
    }
    if (!ok) await pause(100);
  }
  page.close();
} catch (e) {
  last = { error: String(e.message ?? e) };
}
console.log(JSON.stringify(last));
process.exit(ok ? 0 : 1);

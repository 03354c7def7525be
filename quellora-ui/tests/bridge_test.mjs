// The page side of the bridge (src/main/web/bridge.js) against a fake web
// channel: calls wait for the channel and go out in order, replies and events
// reach the right promise and listeners.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const source = readFileSync(new URL('../src/main/web/bridge.js', import.meta.url), 'utf8');
const tick = () => new Promise((resolve) => setTimeout(resolve, 20));

// A page in which the transport appears only when `ready()` is called.
function page() {
  const sent = [];
  const slots = { reply: [], event: [] };
  let created = null;
  const context = {
    setTimeout,
    console,
    QWebChannel: function (transport, done) {
      assert.equal(transport, context.qt.webChannelTransport);
      created = () =>
        done({
          objects: {
            quellora_host: {
              invoke: (id, command, args) => sent.push({ id, command, args: JSON.parse(args) }),
              reply: { connect: (f) => slots.reply.push(f) },
              event: { connect: (f) => slots.event.push(f) },
            },
          },
        });
    },
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source, context);
  return {
    host: context.__QUELLORA_HOST__,
    sent,
    run: (code) => vm.runInContext(code, context),
    async ready() {
      context.qt = { webChannelTransport: {} };
      await tick();
      created();
    },
    reply: (id, ok, text) => slots.reply.forEach((f) => f(id, ok, text)),
    event: (name, payload) => slots.event.forEach((f) => f(name, payload)),
  };
}

test('calls made before the channel is ready go out in order once it is', async () => {
  const p = page();
  const first = p.host.invoke('set_tray_labels', { labels: { open: 'a', autostart: 'b', quit: 'c' } });
  const second = p.host.invoke('autostart_enabled');
  await tick();
  assert.equal(p.sent.length, 0);
  await p.ready();
  assert.deepEqual(
    p.sent.map((c) => [c.command, c.args]),
    [
      ['set_tray_labels', { labels: { open: 'a', autostart: 'b', quit: 'c' } }],
      ['autostart_enabled', {}],
    ],
  );
  assert.notEqual(p.sent[0].id, p.sent[1].id);
  // Replies may come in any order; each settles its own call.
  p.reply(p.sent[1].id, true, 'true');
  p.reply(p.sent[0].id, true, 'null');
  assert.equal(await second, true);
  assert.equal(await first, null);

  const later = p.host.invoke('import_settings');
  assert.equal(p.sent.length, 3); // sent at once now
  p.reply(p.sent[2].id, false, 'berkas terlalu besar untuk ekspor Quellora');
  await assert.rejects(later, (e) => e === 'berkas terlalu besar untuk ekspor Quellora');
});

test('events reach the listeners of their name until they unlisten', async () => {
  const p = page();
  const heard = [];
  const stop = await p.host.listen('quit-requested', (payload) => heard.push(['a', payload]));
  await p.host.listen('quit-requested', () => heard.push(['b']));
  await p.host.listen('other', () => heard.push(['other']));
  await p.ready();
  p.event('quit-requested', 'null');
  stop();
  p.event('quit-requested', 'null');
  assert.deepEqual(heard, [['a', null], ['b'], ['b']]);
});

test('the host object is defined once and cannot be replaced', async () => {
  const p = page();
  await p.ready();
  const host = p.host;
  p.run(source);
  p.run('window.__QUELLORA_HOST__ = null; try { window.__QUELLORA_HOST__.invoke = null } catch {}');
  assert.equal(p.run('window.__QUELLORA_HOST__'), host);
  assert.equal(typeof host.invoke, 'function');
});

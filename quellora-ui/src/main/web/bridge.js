// The shell's host object for the page, window.__QUELLORA_HOST__ (BRIDGE.md).
// Calls made before the web channel is ready wait in a queue and go out in
// order once it is; results and errors come back through the reply signal.
if (!window.__QUELLORA_HOST__) {
  let host = null;
  let nextId = 1;
  const queued = [];
  const pending = new Map();
  const listeners = new Map();

  const invoke = (command, args) =>
    new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      const send = () => host.invoke(id, String(command), JSON.stringify(args ?? {}));
      if (host) send();
      else queued.push(send);
    });

  const listen = (name, handler) => {
    const set = listeners.get(name) ?? new Set();
    listeners.set(name, set);
    const entry = (payload) => handler(payload);
    set.add(entry);
    return Promise.resolve(() => set.delete(entry));
  };

  const connect = () => {
    // The transport appears when the document has been created.
    if (typeof qt === 'undefined' || !qt.webChannelTransport) {
      setTimeout(connect, 5);
      return;
    }
    new QWebChannel(qt.webChannelTransport, (channel) => {
      const object = channel.objects.quellora_host;
      object.reply.connect((id, ok, text) => {
        const call = pending.get(id);
        if (!call) return;
        pending.delete(id);
        if (ok) call.resolve(JSON.parse(text));
        else call.reject(text);
      });
      object.event.connect((name, payload) => {
        const value = JSON.parse(payload);
        for (const entry of [...(listeners.get(name) ?? [])]) {
          try {
            entry(value);
          } catch (e) {
            console.error(e);
          }
        }
      });
      host = object;
      for (const send of queued.splice(0)) send();
    });
  };

  Object.defineProperty(window, '__QUELLORA_HOST__', {
    value: Object.freeze({ invoke, listen }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
  connect();
}

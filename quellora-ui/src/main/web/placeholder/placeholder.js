// Stands in for the control panel: connects to the local core node, counts the
// state it pushes, and carries the panel's side of the tray's quit.
const state = { connected: false, pushes: 0, kinds: [], quitRequested: false, autostart: null };
window.placeholderState = state;

const show = () => {
  document.getElementById('core').textContent = state.connected ? 'connected' : 'not responding';
  document.getElementById('pushes').textContent = String(state.pushes);
  document.getElementById('kinds').textContent = state.kinds.join(', ') || '–';
  document.getElementById('autostart').textContent =
    state.autostart === null ? '–' : state.autostart ? 'on' : 'off';
};

const pushed = new Set(['routes', 'peers', 'source_configs', 'pairing', 'obs', 'fps_test', 'calibration']);
let socket = null;
const connect = () => {
  socket = new WebSocket('ws://127.0.0.1:47800/');
  socket.onopen = () => {
    state.connected = true;
    show();
  };
  socket.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    if (!pushed.has(event.type)) return;
    state.pushes += 1;
    if (!state.kinds.includes(event.type)) state.kinds.push(event.type);
    show();
  };
  socket.onclose = () => {
    state.connected = false;
    show();
    setTimeout(connect, 2000);
  };
};
connect();

const host = window.__QUELLORA_HOST__;
if (host) {
  // Asked before the channel is up: the bridge holds it until it is.
  host.invoke('autostart_enabled').then((on) => {
    state.autostart = on;
    show();
  });
  host.listen('quit-requested', () => {
    state.quitRequested = true;
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify({ type: 'shutdown' }));
    setTimeout(() => host.invoke('exit_app').catch(() => {}), 300);
  });
}
show();

// An independent WebSocket peer (the `ws` package) for the interop tests.
//   node ws_peer.mjs server       prints its port; greets each client with a
//                                 fragmented text and a ping, echoes the rest
//   node ws_peer.mjs client PORT  talks to an echo server and prints what it saw
import { WebSocket, WebSocketServer } from 'ws';

const [mode, port] = process.argv.slice(2);

if (mode === 'server') {
  const wss = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  wss.on('listening', () => console.log(wss.address().port));
  wss.on('connection', (ws) => {
    ws.send('frag', { fin: false });
    ws.send('ment', { fin: true });
    ws.on('pong', (data) => console.log(`pong ${data}`));
    ws.ping('alive');
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('close', (code, reason) => {
      console.log(`close ${code} ${reason}`);
      wss.close();
      process.exit(0);
    });
  });
} else {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/`);
  const got = [];
  ws.on('open', () => {
    ws.send('h\u00e9llo');
    ws.send(Buffer.from([0, 1, 2, 255]));
    ws.send('x'.repeat(1 << 20));
    ws.ping('p1');
  });
  ws.on('pong', (data) => console.log(`pong ${data}`));
  ws.on('message', (data, isBinary) => {
    got.push(isBinary ? `binary ${data.length}` : `text ${data.length}`);
    if (got.length === 3) {
      console.log(got.join(','));
      ws.close(4002, 'done');
    }
  });
  ws.on('close', (code) => {
    console.log(`closed ${code}`);
    process.exit(0);
  });
  ws.on('error', (e) => {
    console.log(`error ${e.message}`);
    process.exit(1);
  });
}

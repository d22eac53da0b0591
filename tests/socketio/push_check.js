// Drives the local API's push channel the way the desktop front-end does, with the socket.io
// client generation it ships (2.x, engine.io revision 3).
//
//   node push_check.js <port> polling|websocket
//
// Joins the rooms "block" and "downloading" (with acknowledgements), and passes when at least two
// "block_info" events carrying heights arrive within 6 seconds of joining. In websocket mode the
// session must first have upgraded from polling. Prints one JSON line and exits 0 on success.
'use strict';
const io = require('socket.io-client');

const port = process.argv[2];
const mode = process.argv[3] || 'polling';
const opts = mode === 'polling' ? { transports: ['polling'], upgrade: false } : {};
opts.reconnection = false;
opts.forceNew = true;
const socket = io('http://127.0.0.1:' + port, opts);

const result = { mode, transport: null, acks: 0, blockInfos: [] };
function finish(ok, why) {
  result.ok = ok;
  if (why) result.why = why;
  console.log(JSON.stringify(result));
  socket.close();
  process.exit(ok ? 0 : 1);
}

setTimeout(() => finish(false, 'no connection or no upgrade within 30 s'), 30000).unref();

function join() {
  result.transport = socket.io.engine.transport.name;
  let joined = 0;
  const onAck = (...args) => {
    if (args.length !== 0) return finish(false, 'an ack carried data');
    result.acks++;
    if (++joined === 2) {
      setTimeout(() => finish(false, 'fewer than two block_info events in 6 s'), 6000);
    }
  };
  socket.on('block_info', (text) => {
    if (typeof text !== 'string') return finish(false, 'block_info argument is not a text');
    const v = JSON.parse(text);
    if (typeof v.local_height !== 'number' || typeof v.remote_height !== 'number') {
      return finish(false, 'block_info without heights: ' + text);
    }
    result.blockInfos.push(v);
    if (joined === 2 && result.blockInfos.length >= 2) finish(true);
  });
  socket.emit('block', '', onAck);
  socket.emit('downloading', JSON.stringify({ data_hash: '' }), onAck);
}

socket.on('connect_error', (e) => finish(false, 'connect error: ' + e));
socket.on('connect', () => {
  if (mode === 'polling') return join();
  const engine = socket.io.engine;
  if (engine.transport.name === 'websocket') return join();
  engine.once('upgrade', () => join());
});

// The console keeps answering while thousands of TCP connections that
// never send a byte are held open against it (a port scan, a browser's
// spare sockets): they cost it no TLS state, and they take no turn from
// the clients that do speak.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import { makeWorkspace, startNode } from '../support/node.mjs';
import { PORT, h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs';

const IDLE = 2000;

let node;
const idle = [];

before(async () => {
  const ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>', 'pages/app.html': '<h1>app</h1>' } });
  await waitPortFree();
  node = await startNode({ cwd: ws.run });
  await waitConsole();
});

after(async () => {
  for (const s of idle) s.destroy();
  await node?.stop();
});

function connectIdle() {
  return new Promise((resolve, reject) => {
    const s = net.connect({ port: PORT, host: '127.0.0.1' });
    s.once('connect', () => resolve(s));
    s.once('error', reject);
  });
}

test(`both framings answer while ${IDLE} idle connections are held`, { timeout: 60_000 }, async () => {
  // Opened in batches, well within the 10 s handshake limit that will close them.
  for (let i = 0; i < IDLE; i += 200) idle.push(...await Promise.all(Array.from({ length: Math.min(200, IDLE - i) }, connectIdle)));
  const started = Date.now();
  const one = await h1('/ping');
  assert.equal(one.status, 200);
  const client = await h2connect();
  try {
    const two = await h2(client, '/ping');
    assert.equal(two.status, 200);
  } finally {
    client.close();
  }
  assert.ok(Date.now() - started < 5000, `answers took ${Date.now() - started} ms`);
  // None of the idle ones was dropped meanwhile.
  assert.ok(idle.every((s) => !s.destroyed && s.readyState === 'open'));
});

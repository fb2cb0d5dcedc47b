// Start-up with and without the console: the lines the console step prints,
// role Second leaving port 3000 alone, a missing app page, a port that is
// already taken, and a new certificate at every start.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import net from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeWorkspace, startNode } from '../support/node.mjs';
import { PORT, h1, listening, tlsConnect, waitConsole, waitPortFree } from '../support/console.mjs';

const PEER = '(12D3KooW[1-9A-HJ-NP-Za-km-z]+)';
const LINE8 = '\u{1F6E1}\u{FE0F} Sovereign Tunnel Active: https://localhost:3000';
const LINE9 = '🚀 Engine optimized. P2P loop starting...';

// Lines 1 to 9 of a role First start, as patterns, for a working directory.
function firstLines(run, appFound) {
  const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return [
    `^Current directory: "${esc(run)}"$`,
    '^--- TAVRIN SOVEREIGN ENGINE v3\\.4 ---$',
    `^🆔 Local PeerID: ${PEER}$`,
    `^🚀 Swarm started with Identical ID: ${PEER}$`,
    `^📂 Current Execution Directory: "${esc(run)}"$`,
    `^🔍 Looking for file at: "${esc(run)}/\\.\\./web/pages/app\\.html"$`,
    `^❓ Does file exist\\? ${appFound}$`,
    `^${esc(LINE8)}$`,
    `^${esc(LINE9)}$`,
  ].map((p) => new RegExp(p, 'u'));
}

async function certificateFingerprint() {
  const s = await tlsConnect({ alpn: ['http/1.1'] });
  const raw = s.getPeerCertificate(true).raw;
  s.destroy();
  return { fingerprint: new crypto.X509Certificate(raw).fingerprint256, key: new crypto.X509Certificate(raw).publicKey.export({ format: 'der', type: 'spki' }).toString('hex') };
}

// Starts role First, checks what it prints and that it serves, and returns
// its certificate's identity.
async function checkFirst({ appPage }) {
  const ws = makeWorkspace({ web: appPage ? { 'pages/app.html': '<p>app</p>' } : { 'index.html': 'x' } });
  await waitPortFree();
  const node = await startNode({ cwd: ws.run });
  try {
    // Lines 1 to 9 come first; after them only the engine loop prints.
    const expected = firstLines(ws.run, appPage ? 'true' : 'false');
    expected.forEach((re, i) => assert.match(node.stdout[i] ?? '', re, `line ${i + 1} of ${JSON.stringify(node.stdout)}`));
    const id = (i) => node.stdout[i].match(new RegExp(PEER, 'u'))[1];
    assert.equal(id(2), id(3), 'lines 3 and 4 show the same peer id');

    await waitConsole();
    assert.ok(!node.stderr.some((l) => l.includes('3000')), `port 3000 was taken by another program: ${node.stderr}`);
    const r = await h1('/ping');
    assert.equal(r.status, 200, 'the console serves whether or not the app page exists');
    return await certificateFingerprint();
  } finally {
    await node.stop();
  }
}

test('role First prints lines 1 to 9 in order, serves, and makes a new certificate at every start', async () => {
  const one = await checkFirst({ appPage: true });
  const two = await checkFirst({ appPage: false });  // and line 7 says false without ../web/pages/app.html
  assert.notEqual(one.fingerprint, two.fingerprint);
  assert.notEqual(one.key, two.key, 'a fresh key pair as well');
});

test('role Second prints none of the console lines and leaves port 3000 free', async () => {
  for (const args of [['x'], ['']]) {
    await waitPortFree();
    const ws = makeWorkspace({ web: { 'pages/app.html': 'x' } });
    const node = await startNode({ cwd: ws.run, args });
    try {
      await sleep(500);  // the console, were it started, would have bound by now
      const consoleLines = ['📂', '🔍', '❓', '\u{1F6E1}'];
      assert.ok(!node.stdout.some((l) => consoleLines.some((p) => l.startsWith(p))), JSON.stringify(node.stdout));
      assert.ok(node.stdout.includes(LINE9));
      assert.equal(await listening(PORT), false, `args ${JSON.stringify(args)}: nothing listens on 3000`);
    } finally {
      await node.stop();
    }
  }
});

test('with port 3000 taken the banner still shows, the console reports on stderr, the node runs on', async () => {
  await waitPortFree();
  const squatter = net.createServer((s) => s.destroy());
  await new Promise((resolve, reject) => { squatter.once('error', reject); squatter.listen(PORT, '0.0.0.0', resolve); });
  const ws = makeWorkspace({ web: { 'pages/app.html': 'x' } });
  let node;
  try {
    node = await startNode({ cwd: ws.run });
    const at8 = node.stdout.indexOf(LINE8);
    assert.ok(at8 >= 0, 'the banner is printed whatever the bind does');
    assert.equal(node.stdout[at8 + 1], LINE9, 'and start-up goes on');
    await node.waitFor((n) => n.stderr.some((l) => l.includes(String(PORT))), 10000, 'the console\'s report');
    const report = node.stderr.find((l) => l.includes(String(PORT)));
    assert.match(report, /address already in use/i, 'the report carries the I/O error');
    await sleep(1000);
    assert.equal(node.exited, null, 'the process keeps running');
  } finally {
    await node?.stop();
    await new Promise((resolve) => squatter.close(resolve));
  }
});

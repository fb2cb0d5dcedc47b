// Unlocking the engine and chatting, over real HTTPS on both framings,
// against the real binary: the unlock body's refusals, derivation failures
// and successes with their printed lines; /send before and after an
// unlock; and chat packets that reach a real js-libp2p gossipsub peer and
// open there, under a Master Key derived by Debian's argon2 program, to
// exactly the text sent. No secret may show in the node's output.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';
import { multiaddr } from '@multiformats/multiaddr';
import { makeWorkspace, startNode } from '../support/node.mjs';
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs';
import { eventually } from '../interop/gossip_driver.mjs';
import { createPeer, recordGossip } from '../interop/js_peer.mjs';

const TOPIC = 'tavrin-chat';
const UNLOCKED = '✅ Engine Unlocked! Master Key is now active in RAM.';
const SHORT_SALT = '❌ Unlock failed: Hashing error: salt invalid: value to short';
const JSON_415 = 'Expected request with `Content-Type: application/json`';
const JSON_400 = 'Failed to parse the request body as JSON: ';
const JSON_422 = 'Failed to deserialize the JSON body into the target type: ';
const ADDR_LINE = /^📍 Node is sovereign at: \/ip4\/127\.0\.0\.1\/tcp\/(\d+)$/;
const ID_LINE = /^🆔 Local PeerID: (\S+)$/;

// Distinctive secrets, looked for in every output line at the end.
const SECRETS = {
  password: `pw-${crypto.randomBytes(6).toString('hex')}`,
  id: `hwid-${crypto.randomBytes(6).toString('hex')}-tail-beyond-16`,
  second: `other-${crypto.randomBytes(6).toString('hex')}`,
};

// The Master Key as Argon2id gives it, computed by Debian's argon2 program:
// salt = first 16 bytes of the identifier, input = password then identifier.
function masterKey(password, hardwareId) {
  const id = Buffer.from(hardwareId);
  const salt = id.subarray(0, 16).toString();
  const out = execFileSync('argon2', [salt, '-id', '-v', '13', '-t', '2', '-k', '19456', '-p', '1', '-l', '32', '-r'],
    { input: Buffer.concat([Buffer.from(password), id]) });
  return Buffer.from(out.toString().trim(), 'hex');
}

// nonce (12) | ciphertext | tag (16), no associated data.
function openPacket(key, packet) {
  const d = crypto.createDecipheriv('chacha20-poly1305', key, packet.subarray(0, 12), { authTagLength: 16 });
  d.setAuthTag(packet.subarray(packet.length - 16));
  return Buffer.concat([d.update(packet.subarray(12, packet.length - 16)), d.final()]);
}

let node;
let client;
const request = (proto, path, opts) => (proto === 'h1' ? h1(path, opts) : h2(client, path, opts));
const unlock = (proto, body, type = 'application/json') =>
  request(proto, '/api/unlock', { method: 'POST', body, headers: type ? { 'content-type': type } : {} });

// /send answers 401; its input line is awaited, so it cannot spill into
// the next test's lines.
async function assertLocked() {
  const m = mark();
  assert.equal((await h1('/send?msg=x')).status, 401);
  await node.waitFor(() => since(m).out.length > 0, 5000, 'the input line');
}

// The lines the node printed since `mark` (a pair of lengths).
const mark = () => [node.stdout.length, node.stderr.length];
const since = ([o, e]) => ({ out: node.stdout.slice(o), err: node.stderr.slice(e) });

before(async () => {
  const ws = makeWorkspace({ web: { 'index.html': 'i', 'pages/app.html': 'a' } });
  await waitPortFree();
  node = await startNode({ cwd: ws.run });
  await waitConsole();
  client = await h2connect();
});

after(async () => {
  client?.close();
  await node?.stop();
  // Nothing secret in anything the node printed, ever.
  const all = [...(node?.stdout ?? []), ...(node?.stderr ?? [])].join('\n');
  for (const s of Object.values(SECRETS)) assert.ok(!all.includes(s), `the node printed a secret: ${s}`);
  for (const [pw, id] of [[SECRETS.password, SECRETS.id], [SECRETS.second, SECRETS.id]]) {
    const hex = masterKey(pw, id).toString('hex');
    assert.ok(!all.toLowerCase().includes(hex), 'the node printed the key');
  }
});

describe('locked engine', () => {
  test('/send answers 400 without msg (printing nothing) and 401 with it (printing the line)', async () => {
    for (const proto of ['h1', 'h2']) {
      let m = mark();
      for (const path of ['/send', '/send?', '/send?MSG=x&other=1', '/send?msgs=x']) {
        const r = await request(proto, path);
        assert.equal(r.status, 400, `${proto} ${path}`);
        assert.equal(r.body.length, 0);
      }
      await sleep(100);
      assert.deepEqual(since(m), { out: [], err: [] });
      m = mark();
      const r = await request(proto, '/send?msg=caf%C3%A9+au+lait');
      assert.equal(r.status, 401);
      assert.equal(r.body.length, 0);
      await node.waitFor(() => since(m).out.length > 0, 5000, 'the input line');
      assert.deepEqual(since(m), { out: ['💬 UI Chat Input: café au lait'], err: [] });
    }
  });
});

describe('unlock', () => {
  test('bodies that are no UnlockRequest are refused with their prefixes and print nothing', async () => {
    const good = JSON.stringify({ password: SECRETS.password, hardware_id: SECRETS.id });
    const cases = [
      [good, 'text/plain', 415, JSON_415],
      [good, null, 415, JSON_415],
      [good, 'application/x-www-form-urlencoded', 415, JSON_415],
      [`{"password":"${SECRETS.password}`, 'application/json', 400, JSON_400],
      ['', 'application/json', 400, JSON_400],
      [`{"password":"${SECRETS.password}"}`, 'application/json', 422, JSON_422],
      [`{"password":1,"hardware_id":"${SECRETS.id}"}`, 'application/json', 422, JSON_422],
      [`{"password":"a","password":"b","hardware_id":"${SECRETS.id}"}`, 'application/json', 422, JSON_422],
      [`["${SECRETS.password}"]`, 'application/json', 422, JSON_422],
      ['"just a string"', 'application/json', 422, JSON_422],
    ];
    for (const proto of ['h1', 'h2']) {
      const m = mark();
      for (const [body, type, status, prefix] of cases) {
        const r = await unlock(proto, body, type);
        const what = `${proto} ${type} ${body}`;
        assert.equal(r.status, status, what);
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8', what);
        assert.ok(r.body.toString().startsWith(prefix), `${what}: ${r.body}`);
        assert.ok(!r.body.toString().includes(SECRETS.password), `${what}: the refusal quotes the password`);
      }
      await sleep(100);
      assert.deepEqual(since(m), { out: [], err: [] }, proto);
    }
    // Still locked.
    await assertLocked();
  });

  test('a short identifier answers 401 with the short-salt line and leaves the engine locked', async () => {
    for (const proto of ['h1', 'h2']) {
      for (const id of ['1234567', '']) {
        const m = mark();
        const r = await unlock(proto, JSON.stringify({ password: SECRETS.password, hardware_id: id }));
        assert.equal(r.status, 401);
        assert.equal(r.body.length, 0);
        await node.waitFor(() => since(m).err.length > 0, 5000, 'the failure line');
        assert.deepEqual(since(m), { out: [], err: [SHORT_SALT] });
      }
    }
    await assertLocked();
  });

  test('a good body unlocks (object or array, extra members ignored) and prints the success line', async () => {
    for (const [proto, body, type] of [
      ['h1', JSON.stringify({ password: SECRETS.second, hardware_id: SECRETS.id, extra: [1] }), 'application/json; charset=utf-8'],
      ['h2', JSON.stringify([SECRETS.password, SECRETS.id]), 'application/vnd.tavrin+json'],
    ]) {
      const m = mark();
      const r = await unlock(proto, body, type);
      assert.equal(r.status, 200, `${proto}: ${r.body}`);
      assert.equal(r.body.length, 0);
      await node.waitFor(() => since(m).out.length > 0, 5000, 'the success line');
      assert.deepEqual(since(m), { out: [UNLOCKED], err: [] });
    }
    // A failure after a success keeps the key.
    const r = await unlock('h1', JSON.stringify({ password: 'x', hardware_id: 'short' }));
    assert.equal(r.status, 401);
    assert.equal((await h1('/send?msg=still+unlocked')).status, 200);
  });
});

describe('chat packets at a real js-libp2p peer', { timeout: 90_000 }, () => {
  let js;
  after(async () => { await js?.stop(); });

  test('each /send arrives as one message that opens under the Master Key to the text', async () => {
    const port = node.stdout.map((l) => l.match(ADDR_LINE)).find(Boolean)?.[1];
    const id = node.stdout.map((l) => l.match(ID_LINE)).find(Boolean)?.[1];
    assert.ok(port && id, node.stdout.join('\n'));

    js = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} });
    const rec = recordGossip(js);
    js.services.pubsub.subscribe(TOPIC);
    await js.dial(multiaddr(`/ip4/127.0.0.1/tcp/${port}/p2p/${id}`), { signal: AbortSignal.timeout(20_000) });
    await eventually(() => rec.subscribed.get(id)?.has(TOPIC), { what: `the node announcing ${TOPIC}` });
    // Our subscription reached the node in the same exchange; give it time to handle it.
    await sleep(1000);

    // The key is the one of the last unlock (the array body above).
    const key = masterKey(SECRETS.password, SECRETS.id);
    const sent = [
      ['h1', 'msg=hello+there', 'hello there'],
      ['h2', 'msg=', ''],
      ['h2', 'msg=caf%C3%A9%20%F0%9F%94%91&x=1', 'café 🔑'],
      ['h1', 'other=1&msg=hello+there', 'hello there'],
      ['h2', `msg=${'z'.repeat(3000)}`, 'z'.repeat(3000)],
    ];
    for (const [proto, query, text] of sent) {
      const m = mark();
      const r = await request(proto, `/send?${query}`);
      assert.equal(r.status, 200, `${proto} ${query}`);
      assert.equal(r.body.length, 0);
      await node.waitFor(() => since(m).out.length > 0, 5000, 'the input line');
      assert.deepEqual(since(m).out, [`💬 UI Chat Input: ${text}`]);
    }
    const fromNode = () => rec.delivered.filter((d) => d.msg.topic === TOPIC && d.via === id);
    await eventually(() => fromNode().length >= sent.length, {
      what: `${sent.length} chat packets`,
      describe: () => `stdout:\n${node.stdout.join('\n')}\nstderr:\n${node.stderr.join('\n')}`,
    });
    await sleep(500);
    const packets = fromNode().map((d) => Buffer.from(d.msg.data));
    assert.equal(packets.length, sent.length, 'one message per request');
    const opened = packets.map((p) => openPacket(key, p).toString());
    assert.deepEqual(opened.sort(), sent.map(([, , t]) => t).sort());
    for (const p of packets) assert.equal(p.length, openPacket(key, p).length + 28);
    // Same text twice: two different nonces.
    const hello = packets.filter((p) => openPacket(key, p).toString() === 'hello there');
    assert.equal(hello.length, 2);
    assert.notDeepEqual(hello[0].subarray(0, 12), hello[1].subarray(0, 12));
    // Not under the earlier key: the second unlock replaced it.
    assert.throws(() => openPacket(masterKey(SECRETS.second, SECRETS.id), packets[0]));
    assert.equal(node.exited, null);
  });
});

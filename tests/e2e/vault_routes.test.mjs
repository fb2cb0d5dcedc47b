// The vault routes over real HTTPS on both framings: /vault (byte order,
// no directories or links, status by size), /delete (always the nine-byte
// "Deleted", never a path outside the vault) and /check_progress (0 for
// every failure). None answers an error status once its handler runs.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeWorkspace, startNode } from '../support/node.mjs';
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs';

let node;
let client;
let ws;
let vault;
const request = (proto, p, opts) => (proto === 'h1' ? h1(p, opts) : h2(client, p, opts));
const PROTOS = ['h1', 'h2'];

before(async () => {
  ws = makeWorkspace({ web: { 'index.html': 'i', 'pages/app.html': 'a' } });
  vault = path.join(ws.run, 'downloads');
  await waitPortFree();
  node = await startNode({ cwd: ws.run });
  await waitConsole();
  client = await h2connect();
});

after(async () => {
  client?.close();
  await node?.stop();
  // None of these routes prints anything (peer lines may come and go).
  const printed = [...node.stdout, ...node.stderr].filter((l) => /keep|a\.bin|Deleted|beside|outside/.test(l));
  assert.deepEqual(printed, []);
  fs.rmSync(ws.root, { recursive: true, force: true });
});

function clearVault() {
  for (const e of fs.readdirSync(vault)) fs.rmSync(path.join(vault, e), { recursive: true, force: true });
}

async function listing(proto) {
  const r = await request(proto, '/vault');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'application/json');
  return r.body.toString();
}

async function progress(proto, query) {
  const r = await request(proto, `/check_progress${query}`);
  assert.equal(r.status, 200, query);
  assert.equal(r.headers['content-type'], 'application/json');
  return r.body.toString();
}

describe('/vault', () => {
  test('an empty or missing vault lists as []', async () => {
    clearVault();
    for (const proto of PROTOS) assert.equal(await listing(proto), '[]');
    fs.renameSync(vault, `${vault}.away`);
    try {
      for (const proto of PROTOS) {
        assert.equal(await listing(proto), '[]');
        assert.equal(await progress(proto, '?name=a.bin'), '{"size":0}');
      }
    } finally {
      fs.renameSync(`${vault}.away`, vault);
    }
  });

  test('plain files only, in byte order, with their sizes and status', async () => {
    clearVault();
    for (const n of ['b', 'a', 'ab', 'B']) fs.writeFileSync(path.join(vault, n), n);
    fs.writeFileSync(path.join(vault, 'x'), '');
    fs.writeFileSync(path.join(vault, 'a "q".txt'), '123456789012');
    fs.mkdirSync(path.join(vault, 'sub'));
    fs.writeFileSync(path.join(vault, 'sub', 'inner'), 'never listed');
    fs.symlinkSync(path.join(ws.root, 'web', 'index.html'), path.join(vault, 'link'));
    fs.symlinkSync(path.join(ws.root, 'web'), path.join(vault, 'dirlink'));
    const expected = JSON.stringify([
      { name: 'B', size: 1, status: 'ready' },
      { name: 'a', size: 1, status: 'ready' },
      { name: 'a "q".txt', size: 12, status: 'ready' },
      { name: 'ab', size: 2, status: 'ready' },
      { name: 'b', size: 1, status: 'ready' },
      { name: 'x', size: 0, status: 'syncing' },
    ]);
    for (const proto of PROTOS) assert.equal(await listing(proto), expected, proto);
    const head = await request('h2', '/vault', { method: 'HEAD' });
    assert.equal(head.status, 200);
    assert.equal(head.body.length, 0);
  });

  test('the same before and after an unlock', async () => {
    clearVault();
    fs.writeFileSync(path.join(vault, 'a.bin'), '0123456789');
    const before = [await listing('h1'), await progress('h2', '?name=a.bin')];
    const r = await h1('/api/unlock', { method: 'POST', headers: { 'content-type': 'application/json' },
      body: '{"password":"p","hardware_id":"12345678"}' });
    assert.equal(r.status, 200);
    assert.deepEqual([await listing('h1'), await progress('h2', '?name=a.bin')], before);
  });
});

describe('/check_progress', () => {
  test('the size on disk, and 0 for every failure', async () => {
    clearVault();
    fs.writeFileSync(path.join(vault, 'a.bin'), '0123456789');
    fs.writeFileSync(path.join(vault, 'empty'), '');
    fs.writeFileSync(path.join(ws.run, 'beside'), 'not in the vault');
    for (const proto of PROTOS) {
      assert.equal(await progress(proto, '?name=a.bin'), '{"size":10}');
      assert.equal(await progress(proto, '?name=a.bin&name=nothing'), '{"size":0}', 'the last key counts');
      for (const q of ['', '?', '?name=', '?name=..', '?name=.', '?name=../beside', '?name=..%2Fbeside',
        '?name=%2E%2E%2Fbeside', '?name=..%5Cbeside', `?name=${encodeURIComponent(path.join(ws.run, 'beside'))}`,
        '?name=a.bin%00', '?name=nothing', '?name=empty', '?NAME=a.bin', '?name=%FF']) {
        assert.equal(await progress(proto, q), '{"size":0}', `${proto} ${q}`);
      }
    }
    fs.appendFileSync(path.join(vault, 'a.bin'), '12345');
    assert.equal(await progress('h1', '?name=a.bin'), '{"size":15}');
  });
});

describe('/delete', () => {
  const DELETED = '"Deleted"';

  async function del(proto, query) {
    const r = await request(proto, `/delete${query}`);
    assert.equal(r.status, 200, query);
    assert.equal(r.headers['content-type'], 'application/json');
    assert.equal(r.body.toString(), DELETED, query);
    assert.equal(r.body.length, 9);
  }

  test('hostile and pointless names remove nothing and still answer "Deleted"', async () => {
    clearVault();
    fs.writeFileSync(path.join(vault, 'keep'), 'k');
    fs.mkdirSync(path.join(vault, 'dir'));
    fs.writeFileSync(path.join(ws.run, 'x'), 'beside the vault');
    fs.writeFileSync(path.join(ws.root, 'outside'), 'far outside');
    const abs = encodeURIComponent(path.join(ws.root, 'outside'));
    for (const proto of PROTOS) {
      for (const q of ['', '?', '?name=', '?name=.', '?name=..', '?name=../x', '?name=..%2Fx', '?name=%2E%2E%2Fx',
        '?name=..%5Cx', '?name=../../outside', `?name=${abs}`, '?name=dir', '?name=keep%00', '?name=./keep',
        '?name=nothing', '?Name=keep', '?name=keep/']) {
        await del(proto, q);
      }
    }
    assert.ok(fs.existsSync(path.join(vault, 'keep')));
    assert.ok(fs.statSync(path.join(vault, 'dir')).isDirectory(), 'a directory of that name stays');
    assert.ok(fs.existsSync(path.join(ws.run, 'x')));
    assert.ok(fs.existsSync(path.join(ws.root, 'outside')));
  });

  test('a plain name removes that file, and a link without its target', async () => {
    clearVault();
    fs.writeFileSync(path.join(vault, 'a.txt'), 'a');
    fs.writeFileSync(path.join(vault, 'a b+c.txt'), 'x');
    fs.writeFileSync(path.join(ws.root, 'target'), 't');
    fs.symlinkSync(path.join(ws.root, 'target'), path.join(vault, 'link'));
    await del('h1', '?name=a.txt');
    await del('h2', '?name=a+b%2Bc.txt');
    await del('h2', '?name=link');
    assert.equal(await listing('h1'), '[]');
    assert.ok(fs.existsSync(path.join(ws.root, 'target')));
    await del('h1', '?name=a.txt');  // again: nothing there, same answer
  });

  test('POST is not served', async () => {
    for (const proto of PROTOS) {
      const r = await request(proto, '/delete?name=keep', { method: 'POST', body: '' });
      assert.equal(r.status, 405);
    }
  });
});

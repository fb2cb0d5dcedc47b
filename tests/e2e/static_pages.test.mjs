// The pages, the liveness probe and the static tree, from the real binary
// over real HTTPS, on HTTP/1.1 and on HTTP/2.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import path from 'node:path';
import tls from 'node:tls';
import { makeWorkspace, startNode } from '../support/node.mjs';

const PORT = 3000;
const INDEX_FALLBACK = '<h1>Could not find index.html in ../web/</h1>';
const APP_FALLBACK = '<h1>Could not find app.html in ../web/pages/</h1>';
const HTML = 'text/html; charset=utf-8';
const TEXT = 'text/plain; charset=utf-8';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- clients --------------------------------------------------------------

// HTTP/1.1 through node:https (ALPN offers only http/1.1).
function h1(method, urlPath) {
  return new Promise((resolve, reject) => {
    const req = https.request({
      host: '127.0.0.1', port: PORT, method, path: urlPath, servername: 'localhost',
      rejectUnauthorized: false, agent: false, ALPNProtocols: ['http/1.1'],
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end();
  });
}

// HTTP/2 through node:http2; :path is sent exactly as given.
function h2(session, method, urlPath) {
  return new Promise((resolve, reject) => {
    const req = session.request({ ':method': method, ':path': urlPath });
    const chunks = [];
    let head;
    req.on('response', (h) => { head = h; });
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve({ status: head[':status'], headers: head, body: Buffer.concat(chunks) }));
    req.on('error', reject);
    req.end();
  });
}

function h2connect() {
  return new Promise((resolve, reject) => {
    const session = http2.connect(`https://localhost:${PORT}`, { rejectUnauthorized: false });
    session.once('connect', () => {
      assert.equal(session.alpnProtocol, 'h2');
      resolve(session);
    });
    session.once('error', reject);
  });
}

// A request line sent byte for byte over TLS, so that nothing on our side
// folds "..", "%2e" or "//" away before the server sees them.
function rawH1(urlPath) {
  return new Promise((resolve, reject) => {
    const sock = tls.connect({ host: '127.0.0.1', port: PORT, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] });
    const chunks = [];
    sock.on('secureConnect', () => sock.write(`GET ${urlPath} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n`));
    sock.on('data', (c) => chunks.push(c));
    sock.on('error', reject);
    sock.on('close', () => {
      const all = Buffer.concat(chunks).toString('latin1');
      const [head, ...rest] = all.split('\r\n\r\n');
      const status = Number(head.split(' ')[1]);
      resolve({ status, head, body: rest.join('\r\n\r\n') });
    });
  });
}

// Both protocols, so every check runs twice.
function protocols(ctx) {
  return [
    ['HTTP/1.1', (m, p) => h1(m, p)],
    ['HTTP/2', (m, p) => h2(ctx.session, m, p)],
  ];
}

// ---- the node -------------------------------------------------------------

function portIsFree() {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port: PORT });
    s.once('connect', () => { s.destroy(); resolve(false); });
    s.once('error', () => resolve(true));
  });
}

// Starts the node on a workspace holding `web` plus a file that only this
// run knows, and waits until that very node answers on port 3000. Another
// test's node may hold the port for a moment: wait for it, and start again
// if ours lost the race for the port.
async function launch(web) {
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    while (!(await portIsFree())) {
      if (Date.now() > deadline) throw new Error('port 3000 stayed busy');
      await sleep(250);
    }
    const token = crypto.randomUUID();
    const ws = makeWorkspace({ web: { ...web, 'whoami.txt': token } });
    const node = await startNode({ cwd: ws.run });
    assert.equal(node.exited, null, `node exited early: ${node.stderr.join('\n')}`);
    const until = Date.now() + 15000;
    while (Date.now() < until && node.exited === null && node.stderr.length === 0) {
      const r = await h1('GET', '/static/whoami.txt').catch(() => null);
      if (r && r.status === 200 && r.body.toString() === token) return { ws, node };
      if (r && r.status === 200) break;  // someone else's node answered
      await sleep(100);
    }
    await node.stop();
    fs.rmSync(ws.root, { recursive: true, force: true });
  }
  throw new Error('could not get port 3000 for our node');
}

// ---- tests ----------------------------------------------------------------

describe('pages, liveness and static files', () => {
  const ctx = {};
  const INDEX = '\u{FEFF}<!doctype html><h1>Index ✓</h1>\r\n';
  const APP = '<!doctype html><main>app – 𝄞</main>\n';
  const BIG = crypto.randomBytes(5 * 1024 * 1024 + 12345);

  before(async () => {
    const { ws, node } = await launch({
      'index.html': INDEX,
      'pages/app.html': APP,
      'pages/index.html': '<p>pages index</p>',
      'static/app.js': 'console.log(1);',
      'styles/site.css': 'body{}',
      'data/blob.bin': BIG,
      'a b/c+d.txt': 'spaced',
    });
    fs.writeFileSync(path.join(ws.root, 'secret.txt'), 'SECRET-OUTSIDE-ROOT');
    fs.symlinkSync('../secret.txt', path.join(ws.web, 'escape.txt'));
    fs.symlinkSync('..', path.join(ws.web, 'up'));
    Object.assign(ctx, { ws, node, session: await h2connect() });
  });

  after(async () => {
    ctx.session?.close();
    await ctx.node?.stop();
    if (ctx.ws) fs.rmSync(ctx.ws.root, { recursive: true, force: true });
  });

  test('/ and /app serve the page files as they are', async () => {
    for (const [proto, get] of protocols(ctx)) {
      for (const [route, text] of [['/', INDEX], ['/app', APP]]) {
        const r = await get('GET', route);
        assert.equal(r.status, 200, `${proto} ${route}`);
        assert.equal(r.headers['content-type'], HTML, `${proto} ${route}`);
        assert.deepEqual(r.body, Buffer.from(text), `${proto} ${route}`);
      }
    }
  });

  test('HEAD /app: same status and type, no body', async () => {
    for (const [proto, get] of protocols(ctx)) {
      const r = await get('HEAD', '/app');
      assert.equal(r.status, 200, proto);
      assert.equal(r.headers['content-type'], HTML, proto);
      assert.equal(r.body.length, 0, proto);
    }
  });

  test('/ping answers pong', async () => {
    for (const [proto, get] of protocols(ctx)) {
      const r = await get('GET', '/ping');
      assert.equal(r.status, 200, proto);
      assert.equal(r.headers['content-type'], TEXT, proto);
      assert.equal(r.body.toString(), 'pong', proto);
    }
  });

  test('the static tree is the web folder itself', async () => {
    for (const [proto, get] of protocols(ctx)) {
      const app = await get('GET', '/app');
      const cases = [
        ['/static/pages/app.html', app.body, HTML],
        ['/static/', Buffer.from(INDEX), HTML],
        ['/static/index.html', Buffer.from(INDEX), HTML],
        ['/static/pages/', Buffer.from('<p>pages index</p>'), HTML],
        ['/static/static/app.js', Buffer.from('console.log(1);'), 'text/javascript; charset=utf-8'],
        ['/static/styles/site.css', Buffer.from('body{}'), 'text/css; charset=utf-8'],
        ['/static/a%20b/c+d.txt', Buffer.from('spaced'), TEXT],
      ];
      for (const [p, body, type] of cases) {
        const r = await get('GET', p);
        assert.equal(r.status, 200, `${proto} ${p}`);
        assert.equal(r.headers['content-type'], type, `${proto} ${p}`);
        assert.deepEqual(r.body, body, `${proto} ${p}`);
      }
      const head = await get('HEAD', '/static/pages/app.html');
      assert.equal(head.status, 200, proto);
      assert.equal(head.headers['content-type'], HTML, proto);
      assert.equal(Number(head.headers['content-length']), app.body.length, proto);
      assert.equal(head.body.length, 0, proto);
    }
  });

  test('a directory without its slash is sent to the slash form', async () => {
    for (const [proto, get] of protocols(ctx)) {
      for (const [p, location] of [['/static/pages', '/static/pages/'], ['/static', '/static/']]) {
        const r = await get('GET', p);
        assert.equal(r.status, 307, `${proto} ${p}`);
        assert.equal(r.headers.location, location, `${proto} ${p}`);
      }
    }
  });

  test('a multi-MiB file arrives intact with its length and type', async () => {
    for (const [proto, get] of protocols(ctx)) {
      const r = await get('GET', '/static/data/blob.bin');
      assert.equal(r.status, 200, proto);
      assert.equal(r.headers['content-type'], 'application/octet-stream', proto);
      assert.equal(Number(r.headers['content-length']), BIG.length, proto);
      assert.equal(r.body.length, BIG.length, proto);
      assert.ok(r.body.equals(BIG), `${proto}: body differs`);
    }
    // Several at once on one HTTP/2 connection, interleaved by the server.
    const all = await Promise.all([1, 2, 3].map(() => h2(ctx.session, 'GET', '/static/data/blob.bin')));
    for (const r of all) assert.ok(r.body.equals(BIG), 'concurrent HTTP/2 body differs');
  });

  test('nothing outside the root, nothing that is not there', async () => {
    const paths = [
      '/static/../secret.txt', '/static/pages/../../secret.txt', '/static/%2e%2e/secret.txt',
      '/static/%2E%2E%2Fsecret.txt', '/static/..%2fsecret.txt', '/static/..%5csecret.txt',
      '/static/.%2e/secret.txt', '/static//etc/passwd', '/static/index.html%00',
      '/static/index.html%00.png', '/static/C:/Windows/win.ini', '/static/c%3A%5Csecret.txt',
      '/static/./index.html', '/static/escape.txt', '/static/up/secret.txt', '/static/up/',
      '/static/missing.txt', '/static/pages/app.html/', '/static/data/',
    ];
    for (const p of paths) {
      const raw = await rawH1(p);
      assert.equal(raw.status, 404, `HTTP/1.1 ${p}: ${raw.head}`);
      assert.equal(raw.body, '', `HTTP/1.1 ${p}`);
      const r = await h2(ctx.session, 'GET', p);
      assert.equal(r.status, 404, `HTTP/2 ${p}`);
      assert.equal(r.body.length, 0, `HTTP/2 ${p}`);
    }
  });

  // Runs last: it rewrites and removes the page files.
  test('pages are read anew at every request', async () => {
    const page = (rel) => path.join(ctx.ws.web, rel);
    const expectPages = async (index, app, what) => {
      for (const [proto, get] of protocols(ctx)) {
        for (const [route, want] of [['/', index], ['/app', app]]) {
          const r = await get('GET', route);
          assert.equal(r.status, 200, `${what}: ${proto} ${route}`);
          assert.equal(r.headers['content-type'], HTML, `${what}: ${proto} ${route}`);
          assert.deepEqual(r.body, Buffer.from(want), `${what}: ${proto} ${route}`);
        }
      }
    };

    fs.writeFileSync(page('index.html'), '<p>edited index</p>');
    fs.writeFileSync(page('pages/app.html'), '<p>edited app</p>');
    await expectPages('<p>edited index</p>', '<p>edited app</p>', 'edited');

    fs.writeFileSync(page('index.html'), '');
    fs.writeFileSync(page('pages/app.html'), '');
    await expectPages('', '', 'empty');

    fs.writeFileSync(page('index.html'), Buffer.from([0x3c, 0x70, 0x3e, 0xe9, 0x3c]));  // latin-1 'é'
    fs.writeFileSync(page('pages/app.html'), Buffer.from([0xc3, 0x28]));
    await expectPages(INDEX_FALLBACK, APP_FALLBACK, 'not UTF-8');

    fs.rmSync(page('index.html'));
    fs.rmSync(page('pages/app.html'));
    await expectPages(INDEX_FALLBACK, APP_FALLBACK, 'missing');

    // No web folder at all: the pages fall back, the probe still answers.
    fs.rmSync(ctx.ws.web, { recursive: true, force: true });
    await expectPages(INDEX_FALLBACK, APP_FALLBACK, 'no web folder');
    for (const [proto, get] of protocols(ctx)) {
      assert.equal((await get('GET', '/ping')).body.toString(), 'pong', proto);
      assert.equal((await get('GET', '/static/')).status, 404, proto);
    }
  });
});

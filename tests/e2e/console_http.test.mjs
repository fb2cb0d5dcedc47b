// The console over real HTTPS, both framings: the route table and its
// methods, HEAD, the body limit, ALPN, keep-alive, malformed input, and
// clients that stall or open many streams at once. One node serves the
// whole file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import net from 'node:net';
import https from 'node:https';
import { setTimeout as sleep } from 'node:timers/promises';
import { makeWorkspace, startNode } from '../support/node.mjs';
import { ORIGIN, PORT, curl, h1, h2, h2connect, tlsConnect, waitConsole, waitPortFree } from '../support/console.mjs';

const LIMIT = 2_097_152;
const REFUSAL = 'Failed to buffer the request body';
const APP = '<html><body>app page</body></html>';
const BIG = crypto.randomBytes(1 << 20);

let node;
let ws;
let client;  // one HTTP/2 connection shared by the tests that need no fresh one

before(async () => {
  ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>', 'pages/app.html': APP, 'big.bin': BIG } });
  await waitPortFree();
  node = await startNode({ cwd: ws.run });
  await waitConsole();
  assert.ok(!node.stderr.some((l) => l.includes('3000')), `port 3000 was taken by another program: ${node.stderr}`);
  client = await h2connect();
});

after(async () => {
  client?.close();
  await node?.stop();
});

// Both framings behind one call: proto is 'h1' or 'h2'.
const request = (proto, path, opts) => (proto === 'h1' ? h1(path, opts) : h2(client, path, opts));

// Raw bytes over a fresh HTTP/1.1 TLS connection; resolves with all the
// server sent once it closes the connection.
async function rawH1(bytes) {
  const s = await tlsConnect({ alpn: ['http/1.1'] });
  return new Promise((resolve) => {
    let text = '';
    s.on('data', (d) => { text += d; });
    s.on('close', () => resolve(text));
    s.on('error', () => {});
    s.write(bytes);
  });
}

describe('route table', () => {
  // [method, path, status, allow header or null]
  const cases = [
    ['GET', '/', 200, null],
    ['GET', '/app', 200, null],
    ['GET', '/ping', 200, null],
    ['GET', '/static/pages/app.html', 200, null],
    ['POST', '/ping', 405, 'GET,HEAD'],
    ['POST', '/', 405, 'GET,HEAD'],
    ['DELETE', '/app', 405, 'GET,HEAD'],
    ['PUT', '/static/pages/app.html', 405, 'GET,HEAD'],
    ['POST', '/static', 405, 'GET,HEAD'],
    ['POST', '/send?msg=hi', 405, 'GET,HEAD'],
    ['POST', '/delete?name=a', 405, 'GET,HEAD'],
    ['POST', '/vault', 405, 'GET,HEAD'],
    ['POST', '/check_progress?name=a', 405, 'GET,HEAD'],
    ['POST', '/get_file/a', 405, 'GET,HEAD'],
    ['GET', '/api/unlock', 405, 'POST'],
    ['HEAD', '/api/unlock', 405, 'POST'],
    ['GET', '/send_slice?name=a', 405, 'POST'],
    ['PUT', '/send_slice?name=a', 405, 'POST'],
    ['GET', '/nope', 404, null],
    ['GET', '/pingx', 404, null],
    ['GET', '/ping/', 404, null],
    ['GET', '/App', 404, null],
    ['GET', '/staticx', 404, null],
    ['GET', '/api', 404, null],
    ['POST', '/api/unlock/x', 404, null],
    ['GET', '/get_file', 404, null],
    ['GET', '/get_file/', 404, null],
    ['GET', '/get_file/a/b', 404, null],
    ['GET', '/get_file/a/', 404, null],
    ['GET', '/%70ing', 404, null],  // routes match the path as sent
  ];
  for (const proto of ['h1', 'h2']) {
    test(`${proto}: paths and methods`, async () => {
      for (const [method, path, status, allow] of cases) {
        const r = await request(proto, path, { method });
        const what = `${proto} ${method} ${path}`;
        assert.equal(r.status, status, what);
        if (status !== 200) {
          assert.equal(r.body.length, 0, `${what}: refusals have an empty body`);
          assert.equal(r.headers['content-type'], undefined, what);
        }
        assert.equal(r.headers.allow, allow ?? undefined, what);
      }
    });
  }

  test('methods are case-sensitive', async () => {
    assert.match(await rawH1('get /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'),
      /^HTTP\/1\.1 405 [^]*\r\nallow: GET,HEAD\r\n/i);
    const r = await h2(client, '/ping', { method: 'get' });
    assert.equal(r.status, 405);
    assert.equal(r.headers.allow, 'GET,HEAD');
  });

  test('GET answers carry the bodies of their routes', async () => {
    for (const proto of ['h1', 'h2']) {
      const ping = await request(proto, '/ping');
      assert.equal(ping.body.toString(), 'pong');
      assert.equal(ping.headers['content-type'], 'text/plain; charset=utf-8');
      const app = await request(proto, '/app');
      assert.equal(app.body.toString(), APP);
      assert.equal(app.headers['content-type'], 'text/html; charset=utf-8');
      const same = await request(proto, '/static/pages/app.html');
      assert.deepEqual(same.body, app.body, `${proto}: /static/pages/app.html is the file behind /app`);
    }
  });

  test('a :name segment that does not decode to UTF-8 is refused before the handler', async () => {
    for (const proto of ['h1', 'h2']) {
      const r = await request(proto, '/get_file/%FF');
      assert.equal(r.status, 400, proto);
      assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
    }
  });
});

describe('HEAD', () => {
  test('GET routes answer HEAD with the GET head and no body', async () => {
    for (const proto of ['h1', 'h2']) {
      for (const path of ['/', '/app', '/ping', '/static/pages/app.html', '/static/big.bin']) {
        const get = await request(proto, path);
        const head = await request(proto, path, { method: 'HEAD' });
        const what = `${proto} HEAD ${path}`;
        assert.equal(head.status, 200, what);
        assert.equal(head.body.length, 0, what);
        assert.equal(head.headers['content-type'], get.headers['content-type'], what);
        assert.equal(Number(head.headers['content-length']), get.body.length, what);
      }
    }
  });

  test('curl sees no body after a HEAD on either protocol', async () => {
    for (const proto of ['--http1.1', '--http2']) {
      const out = (await curl([proto, '-I', `${ORIGIN}/ping`])).toString();
      assert.match(out, /^HTTP\/(1\.1|2) 200/);
      assert.match(out, /content-length: 4/i);
      assert.ok(!out.includes('pong'));
    }
  });
});

describe('request bodies', () => {
  const exact = Buffer.alloc(LIMIT, 0x61);
  const over = Buffer.alloc(LIMIT + 1, 0x61);

  test('a body of exactly the limit reaches the route; one byte more is refused with 413', async () => {
    for (const proto of ['h1', 'h2']) {
      // What each route answers a body of 'a's that it does get to see.
      for (const [path, reached] of [['/send_slice?name=x.bin', 200], ['/api/unlock', 415]]) {
        const ok = await request(proto, path, { method: 'POST', body: exact });
        assert.equal(ok.status, reached, `${proto} ${path}: the limit itself is accepted`);
        const r = await request(proto, path, { method: 'POST', body: over });
        assert.equal(r.status, 413, `${proto} ${path}`);
        assert.equal(r.body.toString(), REFUSAL);
        assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
      }
    }
  });

  test('a body without a declared length is counted as it arrives', async () => {
    // HTTP/1.1 chunked; on HTTP/2 a body without content-length.
    const chunked = await h1('/send_slice?name=x.bin', { method: 'POST', headers: { 'transfer-encoding': 'chunked' }, body: over });
    assert.equal(chunked.status, 413);
    assert.equal(chunked.body.toString(), REFUSAL);
    const fits = await h1('/send_slice?name=x.bin', { method: 'POST', headers: { 'transfer-encoding': 'chunked' }, body: exact });
    assert.equal(fits.status, 200);

    const streamed = await new Promise((resolve, reject) => {
      const req = client.request({ ':method': 'POST', ':path': '/send_slice?name=x.bin' });
      let status;
      const chunks = [];
      req.on('response', (h) => { status = h[':status']; });
      req.on('data', (c) => chunks.push(c));
      req.on('end', () => resolve({ status, body: Buffer.concat(chunks).toString() }));
      req.on('error', reject);
      for (let i = 0; i < 33; i++) req.write(Buffer.alloc(65536));  // 2 MiB + 64 KiB
      req.end();
    });
    assert.deepEqual(streamed, { status: 413, body: REFUSAL });
  });

  test('pipelined HTTP/1.1 bodies each reach their own request; a body cut short writes nothing', async () => {
    const one = crypto.randomBytes(70_000);
    const two = crypto.randomBytes(5);
    const post = (name, body, extra = '') =>
      Buffer.concat([Buffer.from(`POST /send_slice?name=${name} HTTP/1.1\r\nHost: x\r\nContent-Length: ${body.length}\r\n${extra}\r\n`), body]);
    // Both requests in one write: the first body's end and the second head
    // arrive together.
    const answers = await rawH1(Buffer.concat([post('pipe.bin', one), post('pipe.bin', two, 'Connection: close\r\n')]));
    assert.equal(answers.match(/^HTTP\/1\.1 200 /gm)?.length, 2, answers);
    assert.deepEqual(fs.readFileSync(path.join(ws.run, 'downloads', 'pipe.bin')), Buffer.concat([one, two]));

    const s = await tlsConnect({ alpn: ['http/1.1'] });
    s.on('error', () => {});
    s.write('POST /send_slice?name=short.bin HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n0123456789');
    await sleep(100);
    s.end();
    s.resume();  // the answer (400) is read and dropped, so the close is seen
    await new Promise((resolve) => s.on('close', resolve));
    await sleep(100);
    assert.equal(fs.existsSync(path.join(ws.run, 'downloads', 'short.bin')), false);
    assert.equal((await h1('/ping')).status, 200);
  });

  test('curl gets the 413 on both protocols (it keeps sending after the refusal)', async () => {
    const { tmpdir } = await import('node:os');
    const fs = await import('node:fs');
    const file = `${tmpdir()}/tavrin-over-${process.pid}.bin`;
    fs.writeFileSync(file, over);
    try {
      for (const proto of ['--http1.1', '--http2']) {
        const out = (await curl([proto, '-X', 'POST', '--data-binary', `@${file}`, '-w', ' %{http_code}',
          `${ORIGIN}/send_slice?name=x.bin`])).toString();
        assert.equal(out, `${REFUSAL} 413`, proto);
      }
    } finally {
      fs.rmSync(file, { force: true });
    }
  });

  test('routes that read no body drop it and keep the connection', async () => {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const first = await h1('/ping', { method: 'GET', body: over, headers: { 'content-length': String(over.length) }, agent });
      assert.equal(first.status, 200);
      assert.equal(first.body.toString(), 'pong');
      const second = await h1('/ping', { agent });
      assert.equal(second.status, 200);
      assert.ok(second.reused, 'the same connection serves the next request');
    } finally {
      agent.destroy();
    }
    const r = await h2(client, '/ping', { method: 'GET', body: over });
    assert.equal(r.status, 200);
    assert.equal(r.body.toString(), 'pong');
  });
});

describe('TLS and ALPN', () => {
  test('the server picks h2 whenever it is offered, else http/1.1', async () => {
    const cases = [[['h2', 'http/1.1'], 'h2'], [['http/1.1', 'h2'], 'h2'], [['http/1.1'], 'http/1.1'],
      [['h2'], 'h2'], [['spdy/3'], false], [undefined, false]];
    for (const [offer, expected] of cases) {
      const s = await tlsConnect({ alpn: offer });
      assert.equal(s.alpnProtocol, expected, `offered ${offer}`);
      s.destroy();
    }
  });

  test('without ALPN the connection speaks HTTP/1.1', async () => {
    const s = await tlsConnect();
    const answer = await new Promise((resolve) => {
      let text = '';
      s.on('data', (d) => { text += d; });
      s.on('close', () => resolve(text));
      s.write('GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n');
    });
    assert.equal(s.alpnProtocol, false);
    assert.match(answer, /^HTTP\/1\.1 200 OK\r\n/);
    assert.ok(answer.endsWith('\r\n\r\npong'));
  });

  test('curl negotiates the protocol it asks for', async () => {
    for (const [flag, version] of [['--http1.1', '1.1'], ['--http2', '2']]) {
      const out = (await curl([flag, '-o', '/dev/null', '-w', '%{http_version}', `${ORIGIN}/ping`])).toString();
      assert.equal(out, version);
    }
  });

  test('the certificate: P-256, self-signed with ecdsa-with-SHA256, only DNS:localhost, 1975 to 4096', async () => {
    const s = await tlsConnect({ alpn: ['http/1.1'] });
    const peer = s.getPeerCertificate(true);
    s.destroy();
    const cert = new crypto.X509Certificate(peer.raw);
    assert.equal(cert.subjectAltName, 'DNS:localhost');
    assert.equal(cert.validFrom, 'Jan  1 00:00:00 1975 GMT');
    assert.equal(cert.validTo, 'Jan  1 00:00:00 4096 GMT');
    assert.equal(cert.publicKey.asymmetricKeyType, 'ec');
    assert.equal(cert.publicKey.asymmetricKeyDetails.namedCurve, 'prime256v1');
    assert.equal(cert.issuer, cert.subject);
    assert.match(cert.subject, /^CN=[^\n]*self-signed[^\n]*$/i, 'a single common name saying it is self-signed');
    assert.ok(cert.verify(cert.publicKey), 'signed by its own key');
    // ecdsa-with-SHA256 (1.2.840.10045.4.3.2): in the signed part and on the signature.
    const oid = Buffer.from('06082a8648ce3d040302', 'hex');
    let count = 0;
    for (let i = peer.raw.indexOf(oid); i >= 0; i = peer.raw.indexOf(oid, i + 1)) count++;
    assert.equal(count, 2);
    assert.ok(BigInt(`0x${cert.serialNumber}`) > 0n);
  });

  test('a client on another of the machine\'s addresses reaches the console', async (t) => {
    const { networkInterfaces } = await import('node:os');
    const lan = Object.values(networkInterfaces()).flat().find((a) => a.family === 'IPv4' && !a.internal);
    if (!lan) { t.skip('no non-loopback IPv4 address here'); return; }
    const r = await h1('/ping', { host: lan.address });
    assert.equal(r.status, 200);
    assert.equal(r.body.toString(), 'pong');
  });
});

describe('connections', () => {
  test('HTTP/1.1 keeps the connection alive between requests', async () => {
    const agent = new https.Agent({ keepAlive: true, maxSockets: 1 });
    try {
      const a = await h1('/ping', { agent });
      const b = await h1('/app', { agent });
      const c = await h1('/nope', { agent });
      assert.deepEqual([a.status, b.status, c.status], [200, 200, 404]);
      assert.ok(b.reused && c.reused);
    } finally {
      agent.destroy();
    }
  });

  test('malformed or oversized HTTP/1.1 heads close only their own connection', async () => {
    assert.match(await rawH1('GARBAGE\x00\x01 / HTTP/9\r\n\r\n'), /^HTTP\/1\.1 400 /);
    assert.match(await rawH1(`GET /ping HTTP/1.1\r\nHost: x\r\nX-Big: ${'a'.repeat(70 * 1024)}\r\n\r\n`), /^HTTP\/1\.1 431 /);
    const ok = await h1('/ping');
    assert.equal(ok.status, 200);
  });

  test('garbage on HTTP/2 ends only that connection', async () => {
    const s = await tlsConnect({ alpn: ['h2'] });
    const closed = new Promise((resolve) => { s.on('close', resolve); s.on('error', () => {}); s.resume(); });
    s.write(Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'), crypto.randomBytes(4096)]));
    await closed;
    const r = await h2(client, '/ping');
    assert.equal(r.status, 200);
  });

  test('one HTTP/2 connection serves many streams at once, files intact', async () => {
    const c = await h2connect();
    try {
      const pings = Array.from({ length: 100 }, () => h2(c, '/ping'));
      const files = Array.from({ length: 12 }, () => h2(c, '/static/big.bin'));
      const [p, f] = await Promise.all([Promise.all(pings), Promise.all(files)]);
      assert.ok(p.every((r) => r.status === 200 && r.body.toString() === 'pong'));
      for (const r of f) {
        assert.equal(r.status, 200);
        assert.ok(r.body.equals(BIG), 'every stream got the whole file');
      }
    } finally {
      c.close();
    }
  });

  test('curl posts thousands of bodies over one HTTP/2 connection (it resets every finished upload stream)', async () => {
    // The 1,001st reset used to end the connection mid-upload.
    const count = 1500;
    const slice = 'seven b';
    const transfer = (i) => [
      ...(i ? ['next'] : []),
      `url = "${ORIGIN}/send_slice?name=many.bin"`,
      `data-binary = "${slice}"`,
      'output = "/dev/null"', 'write-out = "%{http_code} %{http_version} %{num_connects}\\n"', 'http2', 'insecure', 'fail',
    ].join('\n');
    const config = path.join(ws.root, 'many.curl');
    fs.writeFileSync(config, Array.from({ length: count }, (_, i) => transfer(i)).join('\n') + '\n');
    const codes = (await curl(['--fail-early', '--config', config])).toString();
    const lines = codes.trim().split('\n');
    assert.equal(lines.length, count);
    assert.ok(lines.every((l) => l.startsWith('200 2 ')), 'every body answered 200 over HTTP/2');
    assert.equal(lines.filter((l) => !l.endsWith(' 0')).length, 1, 'one connection carried them all');
    assert.equal(fs.statSync(path.join(ws.run, 'downloads', 'many.bin')).size, count * slice.length);
  });

  test('stalled clients hold only their own connection; the handshake has a time limit, requests do not', async () => {
    // A: TCP only, never a TLS byte. B: TLS done, half a request head.
    // C: an HTTP/2 stream whose body never ends.
    const a = net.connect({ port: PORT, host: '127.0.0.1' });
    const aClosed = new Promise((resolve) => { a.on('close', () => resolve(Date.now())); a.on('error', () => {}); });
    await new Promise((resolve) => a.once('connect', resolve));
    const aStart = Date.now();

    const b = await tlsConnect({ alpn: ['http/1.1'] });
    let bText = '';
    let bClosed = false;
    b.on('data', (d) => { bText += d; });
    b.on('close', () => { bClosed = true; });
    b.write('GET /ping HTTP/1.1\r\nHost: loc');

    const c = await h2connect();
    const cReq = c.request({ ':method': 'POST', ':path': '/send_slice?name=slow.bin' }, { endStream: false });
    cReq.write('a few bytes, and no end');
    cReq.on('error', () => {});

    // Meanwhile others are served at once, on both framings.
    for (let i = 0; i < 5; i++) {
      assert.equal((await h1('/ping')).status, 200);
      assert.equal((await h2(client, '/ping')).status, 200);
    }

    const aEnd = await aClosed;
    const waited = (aEnd - aStart) / 1000;
    assert.ok(waited > 9 && waited < 20, `the silent TCP client was closed after ${waited}s`);

    await sleep(1500);  // past the handshake limit for B as well
    assert.equal(bClosed, false, 'an unfinished request is not timed out');
    const bDone = new Promise((resolve) => b.on('close', resolve));
    b.write('alhost\r\nConnection: close\r\n\r\n');
    await bDone;
    assert.match(bText, /^HTTP\/1\.1 200 OK\r\n[\s\S]*pong$/);

    cReq.close();
    c.close();
  });
});

// Talking to the console of a running node over real HTTPS: HTTP/1.1 with
// node:https, HTTP/2 with node:http2, raw TLS and curl. The console's
// certificate is self-signed, so nothing here checks it.
import { execFile } from 'node:child_process';
import http2 from 'node:http2';
import https from 'node:https';
import net from 'node:net';
import tls from 'node:tls';
import { setTimeout as sleep } from 'node:timers/promises';

export const PORT = 3000;
export const ORIGIN = `https://localhost:${PORT}`;

async function portTaken(port) {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.once('error', () => resolve(true));
    probe.listen(port, '0.0.0.0', () => probe.close(() => resolve(false)));
  });
}

// Another test's node may still hold the port for a moment: wait for it to
// be free before starting one that serves the console.
export async function waitPortFree(port = PORT, ms = 30000) {
  const deadline = Date.now() + ms;
  while (await portTaken(port)) {
    if (Date.now() > deadline) throw new Error(`port ${port} is still taken by another program after ${ms} ms`);
    await sleep(200);
  }
}

// True when something accepts TCP connections on the port.
export function listening(port = PORT, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const s = net.connect({ port, host });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// The console binds its port just after start-up prints its banner.
export async function waitConsole(port = PORT, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!(await listening(port))) {
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port} after ${ms} ms`);
    await sleep(100);
  }
}

// One HTTP/1.1 request. `agent` false means a fresh connection. Resolves
// with status, headers, body (a Buffer) and the negotiated ALPN protocol.
export function h1(path, { method = 'GET', headers = {}, body, agent = false, host = 'localhost' } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host, port: PORT, path, method, headers, agent, rejectUnauthorized: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks),
        alpn: res.socket?.alpnProtocol, reused: req.reusedSocket,
      }));
      res.on('error', reject);
    });
    req.on('error', reject);
    req.end(body);
  });
}

export function h2connect(origin = ORIGIN) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(origin, { rejectUnauthorized: false });
    client.once('connect', () => resolve(client));
    client.once('error', reject);
  });
}

// One HTTP/2 request on a connected client.
export function h2(client, path, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = client.request({ ':method': method, ':path': path, ...headers }, { endStream: body === undefined });
    const chunks = [];
    let head;
    req.on('response', (h) => { head = h; });
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve({ status: head?.[':status'], headers: head ?? {}, body: Buffer.concat(chunks) }));
    req.on('error', reject);
    if (body !== undefined) req.end(body);
  });
}

// A TLS connection to the console offering the given ALPN protocols.
export function tlsConnect({ alpn, host = 'localhost' } = {}) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ host, port: PORT, servername: 'localhost', rejectUnauthorized: false,
      ...(alpn ? { ALPNProtocols: alpn } : {}) });
    s.once('secureConnect', () => resolve(s));
    s.once('error', reject);
  });
}

// Runs curl against the console; resolves with its stdout.
export function curl(args) {
  return new Promise((resolve, reject) => {
    execFile('curl', ['-sS', '-k', ...args], { encoding: 'buffer', maxBuffer: 64 << 20 }, (err, stdout, stderr) => {
      if (err) reject(new Error(`curl ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout);
    });
  });
}

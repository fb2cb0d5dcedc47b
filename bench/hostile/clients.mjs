// Clients shared by the hostile rows (attack.mjs) and the soak (soak.mjs):
// raw HTTP/1.1 connections over TLS whose every byte the caller decides,
// HTTP/2 ones from h2raw.mjs, tracked so that a server's close can be seen,
// and one-shot requests.
import net from 'node:net'
import tls from 'node:tls'

import { H2Conn } from './h2raw.mjs'

// Every attacking connection is tracked: when it opened, when the client
// last wrote, when the server closed it (0: not seen), and its kind.
export class Tracked {
  constructor (kind) {
    this.kind = kind
    this.openedAt = Date.now()
    this.lastWriteAt = this.openedAt
    this.closedAt = 0
    this.closedByUs = false
    this.localPort = 0
  }
}

// An HTTP/1.1 connection over TLS (or plain TCP for kind 'tcp') that keeps
// the first answer's head and counts what follows.
export function h1Conn (port, kind, { tlsHandshake = true, timeoutMs = 10_000 } = {}) {
  return new Promise((resolve, reject) => {
    const c = new Tracked(kind)
    c.head = ''
    c.received = 0
    const s = tlsHandshake
      ? tls.connect({ host: '127.0.0.1', port, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
      : net.connect({ host: '127.0.0.1', port })
    c.socket = s
    const timer = setTimeout(() => { s.destroy(); reject(new Error('connect timeout')) }, timeoutMs)
    s.on('error', e => { clearTimeout(timer); reject(e) })
    s.once(tlsHandshake ? 'secureConnect' : 'connect', () => {
      clearTimeout(timer)
      c.openedAt = c.lastWriteAt = Date.now()
      c.localPort = s.localPort
      resolve(c)
    })
    s.on('data', d => {
      c.received += d.length
      if (c.head.length < 4096 && !c.head.includes('\r\n\r\n')) c.head += d.toString('latin1', 0, Math.min(d.length, 4096))
    })
    c.write = b => { c.lastWriteAt = Date.now(); return s.writable ? s.write(b) : false }
    c.close = () => { c.closedByUs = true; s.destroy() }
    c.status = () => (c.head.match(/^HTTP\/1\.1 (\d{3})/) ?? [])[1] ?? null
  })
}

export async function h2Conn (port, kind, opts = {}) {
  const h = new H2Conn({ port, ...opts })
  await h.connect()
  const c = new Tracked(kind)
  c.h2 = h
  c.localPort = h.socket.localPort
  c.statuses = []
  c.resets = 0
  c.received = 0
  h.on('headers', (id, status) => c.statuses.push(status))
  h.on('rst', () => c.resets++)
  h.on('data', (id, n) => { c.received += n })
  c.close = () => { c.closedByUs = true; h.close() }
  Object.defineProperty(c, 'lastWriteAt', { get: () => h.lastWriteAt, set: () => {} })
  return c
}

// Runs fn over 0..n-1 with at most `limit` at once; failures are counted.
export async function pooled (n, limit, fn) {
  const out = []
  let next = 0
  let failed = 0
  async function lane () {
    while (next < n) {
      const i = next++
      try { out.push(await fn(i)) } catch { failed++ }
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, n) }, lane))
  return { conns: out, failed }
}

// One request on its own connection; resolves with { status, body }.
export function request (port, method, target, body, { type = 'application/octet-stream', timeoutMs = 120_000 } = {}) {
  return new Promise(resolve => {
    const s = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
    const chunks = []
    const timer = setTimeout(() => s.destroy(), timeoutMs)
    s.on('secureConnect', () => {
      s.write(`${method} ${target} HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Type: ${type}\r\nContent-Length: ${body ? body.length : 0}\r\n\r\n`)
      if (body) s.write(body)
    })
    s.on('data', d => chunks.push(d))
    s.on('error', () => {})
    s.on('close', () => {
      clearTimeout(timer)
      const all = Buffer.concat(chunks)
      const end = all.indexOf('\r\n\r\n')
      const head = all.toString('latin1', 0, end < 0 ? all.length : end)
      let rest = end < 0 ? Buffer.alloc(0) : all.subarray(end + 4)
      if (/\r\ntransfer-encoding:\s*chunked/i.test(head)) rest = dechunk(rest)
      resolve({ status: (head.match(/^HTTP\/1\.1 (\d{3})/) ?? [])[1] ?? 'no answer', body: rest })
    })
  })
}

function dechunk (b) {
  const out = []
  let p = 0
  for (;;) {
    const eol = b.indexOf('\r\n', p)
    if (eol < 0) break
    const n = parseInt(b.toString('latin1', p, eol), 16)
    if (!(n > 0)) break
    out.push(b.subarray(eol + 2, eol + 2 + n))
    p = eol + 2 + n + 2
  }
  return Buffer.concat(out)
}

export function statusSummary (list) {
  const counts = {}
  for (const s of list) counts[s ?? 'none'] = (counts[s ?? 'none'] ?? 0) + 1
  return Object.entries(counts).map(([k, v]) => `${k} x${v}`).join(', ') || 'none'
}

export function median (xs) {
  const s = [...xs].sort((a, b) => a - b)
  if (s.length === 0) return NaN
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}
export function pct (xs, p) {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? s[Math.min(s.length - 1, Math.ceil(p * s.length) - 1)] : NaN
}


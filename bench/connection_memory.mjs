#!/usr/bin/env node
// The measuring half of bench/connection_memory.sh (which checks the tools,
// makes nginx's configuration and certificate, and runs this). Every row
// measures ours and its reference in the same run, on loopback, each
// server started fresh for its row, and prints resident memory per
// connection (the growth of the server's RSS divided by the connections
// it holds) and the ratio ours/reference:
//
//   p2p idle       PEERS js-libp2p peers (TCP, Noise, Yamux; no streams of
//                  their own) connected to our node (role Second) and to a
//                  js-libp2p listener (tests/interop/js_peer.mjs)
//   pre-handshake  RAW idle TCP connections to our console and to nginx
//                  (no byte sent)
//   keep-alive     TLS connections each with one /ping answered, then
//                  idle, over HTTP/1.1 and over HTTP/2, ours and nginx
//   after close    every row: how far RSS stays above the value before the
//                  connections came, 5 s and 10 s after they closed
//   burst          PEERS js peers dialling our node (and the js listener)
//                  at the same moment: how many got connected and stayed
//
// Usage: node bench/connection_memory.mjs --ours <tavrin_core> --nginx-conf <file>
//          --nginx-prefix <dir> --nginx-port <port> [--peers N] [--raw N] [--tls N]
// Port 3000 must be free (our console's fixed port).
import './../tests/interop/polyfill.mjs'

import { spawn } from 'node:child_process'
import fs from 'node:fs'
import http2 from 'node:http2'
import net from 'node:net'
import os from 'node:os'
import path from 'node:path'
import tls from 'node:tls'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

import { multiaddr } from '@multiformats/multiaddr'

import { Child } from '../tests/interop/harness.mjs'
import { createPeer } from '../tests/interop/js_peer.mjs'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..')
const CONSOLE_PORT = 3000

function parseArgs (argv) {
  const o = { peers: 300, raw: 3000, tls: 1000 }
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]]
    if (value == null) throw new Error(`missing value after ${flag}`)
    const key = { '--ours': 'ours', '--nginx-conf': 'nginxConf', '--nginx-prefix': 'nginxPrefix', '--nginx-port': 'nginxPort', '--peers': 'peers', '--raw': 'raw', '--tls': 'tls' }[flag]
    if (key == null) throw new Error(`unknown option ${flag}`)
    o[key] = ['peers', 'raw', 'tls', 'nginxPort'].includes(key) ? Number(value) : value
  }
  for (const k of ['ours', 'nginxConf', 'nginxPrefix', 'nginxPort']) if (o[k] == null) throw new Error(`--${k} is required`)
  return o
}

// ---- resident memory --------------------------------------------------------

function statusKib (pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)
    return m ? Number(m[1]) : 0
  } catch {
    return 0  // gone meanwhile
  }
}

function childrenOf (pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number)
  } catch {
    return []
  }
}

// RSS of a process and its children (nginx: master and workers), in KiB.
function rssKib (pid) {
  return [pid, ...childrenOf(pid)].reduce((sum, p) => sum + statusKib(p), 0)
}

// The median of five samples 200 ms apart, after `settleMs`.
async function settledRss (pid, settleMs = 2000) {
  await sleep(settleMs)
  const s = []
  for (let i = 0; i < 5; i++) {
    s.push(rssKib(pid))
    await sleep(200)
  }
  return median(s)
}

function median (xs) {
  const s = [...xs].sort((a, b) => a - b)
  const mid = s.length >> 1
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2
}

// ---- servers ------------------------------------------------------------------

function workspace () {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'conn-mem-'))
  fs.mkdirSync(path.join(dir, 'run', 'downloads'), { recursive: true })
  fs.mkdirSync(path.join(dir, 'web', 'pages'), { recursive: true })
  fs.writeFileSync(path.join(dir, 'web', 'index.html'), '<h1>index</h1>')
  fs.writeFileSync(path.join(dir, 'web', 'pages', 'app.html'), '<h1>app</h1>')
  return dir
}

async function startOurs (binary, args) {
  const dir = workspace()
  const child = new Child(binary, args, { cwd: path.join(dir, 'run') })
  const server = { name: 'ours', pid: child.proc.pid, stop: async () => { await child.stop(); fs.rmSync(dir, { recursive: true, force: true }) } }
  try {
    const [, id] = await child.waitFor(/^🆔 Local PeerID: (\S+)$/, 30_000)
    const [, port] = await child.waitFor(/^📍 Node is sovereign at: \/ip4\/127\.0\.0\.1\/tcp\/(\d+)$/, 30_000)
    server.p2p = `/ip4/127.0.0.1/tcp/${port}/p2p/${id}`
    if (args.length === 0) await waitListening(CONSOLE_PORT)
  } catch (e) {
    await server.stop()
    throw e
  }
  return server
}

// A stock js-libp2p node (tests/interop/js_peer.mjs: TCP, Noise, Yamux,
// ping) whose connection limits let all the peers in: by default it holds
// at most 300 connections and sets up 10 inbound ones at a time, refusing
// the rest, which would leave it with fewer connections to weigh.
async function jsListenerMain () {
  const { createLibp2p } = await import('libp2p')
  const { tcp } = await import('@libp2p/tcp')
  const { noise } = await import('@chainsafe/libp2p-noise')
  const { yamux } = await import('@chainsafe/libp2p-yamux')
  const { ping } = await import('@libp2p/ping')
  const node = await createLibp2p({
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { maxConnections: 100_000, maxIncomingPendingConnections: 100_000, inboundConnectionThreshold: 100_000 },
    services: { ping: ping() }
  })
  for (const a of node.getMultiaddrs()) console.log(`LISTEN ${a.toString()}`)
}

async function startJsListener () {
  const child = new Child(process.execPath, [fileURLToPath(import.meta.url), '--js-listener'])
  const [, addr] = await child.waitFor(/^LISTEN (\/ip4\/127\.0\.0\.1\/\S+)$/, 30_000)
  return { name: 'js-libp2p', pid: child.proc.pid, p2p: addr, stop: () => child.stop() }
}

async function startNginx (opts) {
  const child = new Child('nginx', ['-p', opts.nginxPrefix, '-c', opts.nginxConf, '-g', 'daemon off;'])
  try {
    await waitListening(opts.nginxPort)
  } catch (e) {
    await child.stop()
    throw e
  }
  return { name: 'nginx', pid: child.proc.pid, stop: () => child.stop() }
}

async function waitListening (port, ms = 30_000) {
  const deadline = Date.now() + ms
  for (;;) {
    const up = await new Promise(resolve => {
      const s = net.connect({ port, host: '127.0.0.1' })
      s.once('connect', () => { s.destroy(); resolve(true) })
      s.once('error', () => resolve(false))
    })
    if (up) return
    if (Date.now() > deadline) throw new Error(`nothing listens on port ${port} after ${ms} ms`)
    await sleep(100)
  }
}

// ---- clients -------------------------------------------------------------------

// Runs fn over items with at most `limit` at once.
async function pooled (items, limit, fn) {
  const results = new Array(items.length)
  let next = 0
  async function lane () {
    while (next < items.length) {
      const i = next++
      results[i] = await fn(items[i], i)
    }
  }
  await Promise.all(Array.from({ length: Math.min(limit, items.length) }, lane))
  return results
}

// n js peers, none listening, with no protocols or pings of their own.
async function jsPeers (n) {
  return pooled(Array.from({ length: n }), 16, () => createPeer({ listen: [], protocols: false, connectionMonitor: false }))
}

// Dials with at most `limit` dials at once; resolves with the peers that
// are still connected `holdMs` after the last dial finished.
async function dialPeers (peers, address, limit, holdMs = 2000) {
  const target = multiaddr(address)
  const remote = target.getPeerId()
  await pooled(peers, limit, p => p.dial(target, { signal: AbortSignal.timeout(30_000) }).catch(() => null))
  await sleep(holdMs)
  return peers.filter(p => p.getConnections().some(c => c.remotePeer.toString() === remote && c.status === 'open'))
}

async function stopPeers (peers) {
  await pooled(peers, 64, p => p.stop().catch(() => {}))
}

// n plain TCP connections that never send a byte.
async function rawConnections (port, n) {
  return pooled(Array.from({ length: n }), 200, () => new Promise((resolve, reject) => {
    const s = net.connect({ port, host: '127.0.0.1' })
    s.once('connect', () => resolve(s))
    s.once('error', reject)
  }))
}

// One HTTP/1.1 keep-alive connection with one /ping answered.
function h1Ping (port) {
  return new Promise((resolve, reject) => {
    const s = tls.connect({ port, host: '127.0.0.1', servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
    let got = ''
    s.setEncoding('latin1')
    s.once('secureConnect', () => s.write('GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n'))
    s.on('data', d => {
      got += d
      const end = got.indexOf('\r\n\r\n')
      if (end < 0) return
      const length = Number((got.match(/content-length:\s*(\d+)/i) ?? [])[1] ?? 0)
      if (!got.startsWith('HTTP/1.1 200')) reject(new Error(`answer: ${got.slice(0, 80)}`))
      else if (got.length >= end + 4 + length) { s.removeAllListeners('data'); resolve(s) }
    })
    s.once('error', reject)
  })
}

// One HTTP/2 connection with one /ping answered.
function h2Ping (port) {
  return new Promise((resolve, reject) => {
    const client = http2.connect(`https://localhost:${port}`, { rejectUnauthorized: false })
    client.once('error', reject)
    const req = client.request({ ':path': '/ping' })
    req.on('response', h => { if (h[':status'] !== 200) reject(new Error(`status ${h[':status']}`)) })
    req.resume()
    req.on('end', () => resolve(client))
    req.on('error', reject)
  })
}

function closeAll (conns) {
  for (const c of conns) {
    if (typeof c.destroy === 'function') c.destroy()
    else c.close()
  }
}

// ---- rows ------------------------------------------------------------------------

// One server's figures for one kind of connection: memory before, while
// the connections are held, and 5 s and 10 s after they closed.
async function measure (server, open, close) {
  const before = await settledRss(server.pid)
  const held = await open()
  const during = await settledRss(server.pid)
  const t0 = Date.now()
  await close(held.conns)
  await sleep(Math.max(0, 5000 - (Date.now() - t0)))
  const after5 = rssKib(server.pid)
  await sleep(Math.max(0, 10_000 - (Date.now() - t0)))
  const after10 = rssKib(server.pid)
  return { count: held.count, before, during, after5, after10, perConn: held.count > 0 ? (during - before) / held.count : NaN }
}

async function p2pIdle (server, n) {
  let peers = []
  return measure(server, async () => {
    peers = await jsPeers(n)
    const connected = await dialPeers(peers, server.p2p, 32)
    return { conns: peers, count: connected.length }
  }, stopPeers)
}

async function burst (server, n) {
  const peers = await jsPeers(n)
  try {
    const connected = await dialPeers(peers, server.p2p, n)
    return connected.length
  } finally {
    await stopPeers(peers)
  }
}

async function preHandshake (server, port, n) {
  // Measured within our 10 s handshake limit, which closes them after that.
  return measure(server, async () => {
    const conns = await rawConnections(port, n)
    return { conns, count: conns.length }
  }, async conns => closeAll(conns))
}

async function keepAlive (server, port, n, ping) {
  return measure(server, async () => {
    const conns = await pooled(Array.from({ length: n }), 50, () => ping(port))
    return { conns, count: conns.length }
  }, async conns => closeAll(conns))
}

// Runs one row on a fresh server.
async function withServer (start, fn) {
  const server = await start()
  try {
    return await fn(server)
  } finally {
    await server.stop()
  }
}

const mib = kib => (kib / 1024).toFixed(1)

function report (what, ours, ref, refName) {
  const ratio = ours.perConn / ref.perConn
  console.log(`${what}`)
  for (const [name, r] of [['ours', ours], [refName, ref]]) {
    console.log(`  ${name.padEnd(10)} ${String(r.count).padStart(5)} conns  ${r.perConn.toFixed(1).padStart(7)} KiB each` +
      `   RSS ${mib(r.before)} -> ${mib(r.during)} MiB, after close +${mib(r.after5 - r.before)} MiB (5 s), +${mib(r.after10 - r.before)} MiB (10 s)`)
  }
  console.log(`  ratio ours/${refName}: ${ratio.toFixed(2)}`)
  return { what, ours, ref, refName, ratio }
}

if (process.argv[2] === '--js-listener') {
  await jsListenerMain()
  await new Promise(() => {})  // serves until killed
}

const opts = parseArgs(process.argv.slice(2))
const rows = []
console.log(`connection memory: ${opts.peers} p2p peers, ${opts.raw} raw TCP, ${opts.tls} TLS keep-alive; loopback; RSS per connection`)

const oursP2p = () => startOurs(opts.ours, ['second'])
const oursConsole = () => startOurs(opts.ours, [])
const nginx = () => startNginx(opts)

{
  const ours = await withServer(oursP2p, s => p2pIdle(s, opts.peers))
  const js = await withServer(startJsListener, s => p2pIdle(s, opts.peers))
  rows.push(report(`idle libp2p connection (${opts.peers} js-libp2p peers, Noise + Yamux, no streams)`, ours, js, 'js-libp2p'))
}
{
  const ours = await withServer(oursConsole, s => preHandshake(s, CONSOLE_PORT, opts.raw))
  const ref = await withServer(nginx, s => preHandshake(s, opts.nginxPort, opts.raw))
  rows.push(report(`console connection before its TLS handshake (${opts.raw} idle TCP connections)`, ours, ref, 'nginx'))
}
for (const [label, ping] of [['HTTP/1.1', h1Ping], ['HTTP/2', h2Ping]]) {
  const ours = await withServer(oursConsole, s => keepAlive(s, CONSOLE_PORT, opts.tls, ping))
  const ref = await withServer(nginx, s => keepAlive(s, opts.nginxPort, opts.tls, ping))
  rows.push(report(`idle ${label} keep-alive TLS connection (${opts.tls}, one /ping each, fresh server)`, ours, ref, 'nginx'))
}
{
  const ours = await withServer(oursP2p, s => burst(s, opts.peers))
  const js = await withServer(startJsListener, s => burst(s, opts.peers))
  console.log(`${opts.peers} peers dialling at once: ours ${ours} of ${opts.peers} connected, js-libp2p ${js} of ${opts.peers}`)
  rows.push({ what: 'burst', ours, js })
}

console.log('\nsummary (KiB per connection; after close: MiB above the value before, 10 s after)')
console.log(`${'row'.padEnd(44)} ${'ours'.padStart(8)} ${'ref'.padStart(8)} ${'ratio'.padStart(6)}  after close ours / ref`)
for (const r of rows) {
  if (r.what === 'burst') {
    console.log(`${'burst of peers dialling at once, connected'.padEnd(44)} ${String(r.ours).padStart(8)} ${String(r.js).padStart(8)}`)
    continue
  }
  const short = r.what.replace(/ \(.*$/, '')
  console.log(`${short.padEnd(44)} ${r.ours.perConn.toFixed(1).padStart(8)} ${r.ref.perConn.toFixed(1).padStart(8)} ${r.ratio.toFixed(2).padStart(6)}  ` +
    `${mib(r.ours.after10 - r.ours.before)} / ${mib(r.ref.after10 - r.ref.before)} (${r.refName})`)
}
process.exit(0)

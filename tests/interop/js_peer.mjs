#!/usr/bin/env node
// A real js-libp2p peer (TCP, Noise, Yamux, ping; no identify) that speaks
// the two bulk-transfer test protocols our C++ p2p_testpeer speaks, so the
// two stacks can be pitted against each other.
//
//   /tavrin-test/sink/1.0.0    opener writes any bytes, closes its write side;
//                              listener reads to EOF, answers SHA-256 (32 bytes)
//                              and the byte count (u64 BE), then closes.
//   /tavrin-test/source/1.0.0  opener writes N (u64 BE), closes its write side;
//                              listener sends N bytes, byte i = i % 251, closes.
//
// Library use: createPeer(), push(), pull(), pingPeer().
// Command line (same lines as p2p_testpeer, so scripts can drive either;
// the connection monitor is off there: its ping queues behind a bulk transfer
// on a loaded machine, and a late ping makes js abort the connection):
//   node js_peer.mjs [--seed <64 hex>] --listen <multiaddr>
//       -> "LISTEN <multiaddr>/p2p/<id>" per address, "INBOUND <id>" per peer
//   node js_peer.mjs [--seed <64 hex>] --dial <multiaddr/p2p/id>
//       [--ping N] [--push BYTES] [--pull BYTES]
//       -> "CONNECTED <id>", "PING <ms>", "PUSH OK <bytes> <MB/s>",
//          "PULL OK <bytes> <MB/s>"; "ERROR <text>" and exit 1 on failure.
import './polyfill.mjs'

import { createHash } from 'node:crypto'
import { performance } from 'node:perf_hooks'
import { fileURLToPath } from 'node:url'

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair, generateKeyPairFromSeed } from '@libp2p/crypto/keys'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

export const SINK_PROTOCOL = '/tavrin-test/sink/1.0.0'
export const SOURCE_PROTOCOL = '/tavrin-test/source/1.0.0'

const PERIOD = 251
// Writes are whole periods so every chunk starts at pattern offset 0, and
// stay under Yamux's 64 KiB frame so one chunk is one frame.
const WRITE_CHUNK = PERIOD * 256
const PATTERN = new Uint8Array(PERIOD * 1024 + PERIOD).map((_, i) => i % PERIOD)
const PATTERN_BUF = Buffer.from(PATTERN.buffer)

// Generous: the C++ side may run under sanitizers on a busy machine.
const DIAL_TIMEOUT_MS = 20_000

export async function keyFromSeedHex (hex) {
  if (!/^[0-9a-fA-F]{64}$/.test(hex)) throw new Error('seed must be 64 hex characters')
  return generateKeyPairFromSeed('Ed25519', Buffer.from(hex, 'hex'))
}

// options:
//   seed               64 hex chars (Ed25519 seed); random key when absent
//   listen             multiaddrs to listen on (default: loopback, any port)
//   connectionMonitor  js-libp2p's periodic ping of every connection (on by
//                      default, as in a stock js node)
//   streamMuxers       override (tests use it to put a raw prober in Yamux's place)
//   protocols          register the sink/source handlers (default true)
export async function createPeer (options = {}) {
  const privateKey = options.seed != null
    ? await keyFromSeedHex(options.seed)
    : await generateKeyPair('Ed25519')
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: options.listen ?? ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: options.streamMuxers ?? [yamux()],
    connectionManager: {
      dialTimeout: DIAL_TIMEOUT_MS,
      // The tests open many loopback connections at once; the stock limit
      // (5 per second per host) is for open networks.
      inboundConnectionThreshold: 1000
    },
    connectionMonitor: { enabled: options.connectionMonitor ?? true },
    connectionGater: { denyOutboundEncryptedConnection: wrongPeer },
    services: { ping: ping() }
  })
  if (options.protocols !== false) {
    await node.handle(SINK_PROTOCOL, ({ stream }) => { serveSink(stream).catch(err => stream.abort(err)) })
    await node.handle(SOURCE_PROTOCOL, ({ stream }) => { serveSource(stream).catch(err => stream.abort(err)) })
  }
  return node
}

// js-libp2p 2.x does not hand the /p2p/ id of a dialled address to Noise,
// so on its own it accepts whichever key the listener presents. This gate
// runs right after the handshake and refuses a peer other than the one named.
async function wrongPeer (remotePeer, maConn) {
  const expected = maConn.remoteAddr?.getPeerId()
  return expected != null && expected !== remotePeer.toString()
}

export function listenAddrs (node) {
  return node.getMultiaddrs().map(ma => ma.toString())
}

function * chunksOf (source) {
  // Stream sources yield Uint8Array or Uint8ArrayList depending on the layer.
  if (source instanceof Uint8Array) yield source
  else yield * source
}

async function readAll (stream, limit) {
  const parts = []
  let n = 0
  for await (const item of stream.source) {
    for (const c of chunksOf(item)) {
      n += c.byteLength
      if (n > limit) throw new Error(`peer sent more than ${limit} bytes`)
      parts.push(c)
    }
  }
  return Buffer.concat(parts, n)
}

function u64be (n) {
  const b = Buffer.alloc(8)
  b.writeBigUInt64BE(BigInt(n))
  return b
}

// `length` pattern bytes from stream position 0, in write-sized chunks.
async function * patternChunks (length) {
  let sent = 0
  while (sent < length) {
    const n = Math.min(WRITE_CHUNK, length - sent)
    yield PATTERN.subarray(0, n)
    sent += n
  }
}

// True when buf equals the pattern starting at stream position `offset`.
function matchesPattern (buf, offset) {
  const b = Buffer.from(buf.buffer, buf.byteOffset, buf.byteLength)
  const span = PERIOD * 1024
  for (let pos = 0; pos < b.length; pos += span) {
    const n = Math.min(span, b.length - pos)
    const start = (offset + pos) % PERIOD
    if (!b.subarray(pos, pos + n).equals(PATTERN_BUF.subarray(start, start + n))) return false
  }
  return true
}

async function serveSink (stream) {
  const hash = createHash('sha256')
  let count = 0
  for await (const item of stream.source) {
    for (const c of chunksOf(item)) {
      hash.update(c)
      count += c.byteLength
    }
  }
  await stream.sink([Buffer.concat([hash.digest(), u64be(count)])])
}

async function serveSource (stream) {
  const request = await readAll(stream, 8)
  if (request.length !== 8) throw new Error(`source request of ${request.length} bytes`)
  const n = request.readBigUInt64BE(0)
  if (n > BigInt(Number.MAX_SAFE_INTEGER)) throw new Error('source request too large')
  await stream.sink(patternChunks(Number(n)))
}

function toTarget (target) {
  return typeof target === 'string' ? multiaddr(target) : target
}

// Runs fn(stream) on a fresh stream of `protocol`; aborts the stream when the
// whole exchange takes longer than timeoutMs.
async function withStream (node, target, protocol, timeoutMs, fn) {
  const stream = await node.dialProtocol(toTarget(target), protocol, {
    signal: AbortSignal.timeout(Math.min(timeoutMs, DIAL_TIMEOUT_MS))
  })
  let timer
  const expired = new Promise((_resolve, reject) => {
    timer = setTimeout(() => {
      const err = new Error(`${protocol} timed out after ${timeoutMs} ms`)
      stream.abort(err)
      reject(err)
    }, timeoutMs)
  })
  try {
    return await Promise.race([fn(stream), expired])
  } finally {
    clearTimeout(timer)
  }
}

function rate (bytes, ms) {
  const seconds = ms / 1000
  return { bytes, seconds, mbps: seconds > 0 ? bytes / 1e6 / seconds : Infinity }
}

// Sends `bytes` pattern bytes over the sink protocol and checks the peer's
// digest and count. Returns { bytes, seconds, mbps }.
export async function push (node, target, bytes, { timeoutMs = 120_000 } = {}) {
  return withStream(node, target, SINK_PROTOCOL, timeoutMs, async stream => {
    const t0 = performance.now()
    const hash = createHash('sha256')
    const sending = stream.sink((async function * () {
      for await (const c of patternChunks(bytes)) {
        hash.update(c)
        yield c
      }
    })())
    const [, reply] = await Promise.all([sending, readAll(stream, 40)])
    const ms = performance.now() - t0
    if (reply.length !== 40) throw new Error(`sink reply of ${reply.length} bytes, expected 40`)
    const count = reply.readBigUInt64BE(32)
    if (count !== BigInt(bytes)) throw new Error(`sink counted ${count} bytes, sent ${bytes}`)
    if (!reply.subarray(0, 32).equals(hash.digest())) throw new Error('sink digest differs from what was sent')
    return rate(bytes, ms)
  })
}

// Asks for `bytes` bytes over the source protocol and checks count and
// pattern. Returns { bytes, seconds, mbps }.
export async function pull (node, target, bytes, { timeoutMs = 120_000 } = {}) {
  return withStream(node, target, SOURCE_PROTOCOL, timeoutMs, async stream => {
    const t0 = performance.now()
    const sending = stream.sink([u64be(bytes)])
    let received = 0
    let intact = true
    for await (const item of stream.source) {
      for (const c of chunksOf(item)) {
        if (intact && !matchesPattern(c, received)) intact = false
        received += c.byteLength
      }
    }
    await sending
    const ms = performance.now() - t0
    if (received !== bytes) throw new Error(`source sent ${received} bytes, asked for ${bytes}`)
    if (!intact) throw new Error('source bytes differ from the pattern')
    return rate(bytes, ms)
  })
}

export async function pingPeer (node, target, { timeoutMs = 10_000 } = {}) {
  return node.services.ping.ping(toTarget(target), { signal: AbortSignal.timeout(timeoutMs) })
}

// ---- command line ------------------------------------------------------

function parseArgs (argv) {
  const opts = {}
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    const value = argv[i + 1]
    if (value == null) throw new Error(`missing value after ${flag}`)
    switch (flag) {
      case '--seed': opts.seed = value; break
      case '--listen': (opts.listen ??= []).push(value); break
      case '--dial': opts.dial = value; break
      case '--ping': opts.ping = Number(value); break
      case '--push': opts.push = Number(value); break
      case '--pull': opts.pull = Number(value); break
      default: throw new Error(`unknown option ${flag}`)
    }
    i++
  }
  for (const k of ['ping', 'push', 'pull']) {
    if (opts[k] != null && !(Number.isSafeInteger(opts[k]) && opts[k] >= 0)) throw new Error(`bad --${k}`)
  }
  if ((opts.listen == null) === (opts.dial == null)) throw new Error('give either --listen or --dial')
  return opts
}

async function main () {
  let opts
  try {
    opts = parseArgs(process.argv.slice(2))
  } catch (err) {
    console.log(`ERROR ${err.message}`)
    process.exit(2)
  }

  if (opts.listen != null) {
    const node = await createPeer({ seed: opts.seed, listen: opts.listen, connectionMonitor: false })
    node.addEventListener('connection:open', ({ detail: conn }) => {
      if (conn.direction === 'inbound') console.log(`INBOUND ${conn.remotePeer}`)
    })
    for (const a of listenAddrs(node)) console.log(`LISTEN ${a}`)
    const stop = () => { node.stop().finally(() => process.exit(0)) }
    process.on('SIGTERM', stop)
    process.on('SIGINT', stop)
    return
  }

  const node = await createPeer({ seed: opts.seed, listen: [], protocols: false, connectionMonitor: false })
  try {
    const target = multiaddr(opts.dial)
    const conn = await node.dial(target, { signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
    console.log(`CONNECTED ${conn.remotePeer}`)
    for (let i = 0; i < (opts.ping ?? 0); i++) {
      console.log(`PING ${(await pingPeer(node, conn.remotePeer)).toFixed(3)}`)
    }
    if (opts.push != null) {
      const r = await push(node, conn.remotePeer, opts.push)
      console.log(`PUSH OK ${r.bytes} ${r.mbps.toFixed(1)}`)
    }
    if (opts.pull != null) {
      const r = await pull(node, conn.remotePeer, opts.pull)
      console.log(`PULL OK ${r.bytes} ${r.mbps.toFixed(1)}`)
    }
    await node.stop()
    process.exit(0)
  } catch (err) {
    console.log(`ERROR ${String(err.message ?? err).replace(/\s+/g, ' ')}`)
    process.exit(1)
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await main()
}

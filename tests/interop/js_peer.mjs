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
// Library use: createPeer(), push(), pull(), pingPeer(); gossipsub peers
// (createPeer({ gossip })), a recorder of what they receive, and a raw
// meshsub writer with a hand-made RPC encoder for malformed input.
// Command line (same lines as p2p_testpeer, so scripts can drive either;
// the connection monitor is off there: its ping queues behind a bulk transfer
// on a loaded machine, and a late ping makes js abort the connection):
//   node js_peer.mjs [--seed <64 hex>] --listen <multiaddr>
//       -> "LISTEN <multiaddr>/p2p/<id>" per address, "INBOUND <id>" per peer
//   node js_peer.mjs [--seed <64 hex>] --dial <multiaddr/p2p/id>
//       [--ping N] [--push BYTES] [--pull BYTES]
//       -> "CONNECTED <id>", "PING <ms>", "PUSH OK <bytes> <MB/s>",
//          "PULL OK <bytes> <MB/s>"; "ERROR <text>" and exit 1 on failure.
//   node js_peer.mjs --gossip <topic> [--listen <multiaddr>] [--seed <64 hex>]
//       [--quiet]
//       -> a long-running gossipsub peer driven by commands on stdin (see
//          gossipMain). With identify, since js gossipsub depends on it.
//          It applies our node's 65,536-byte RPC limit both ways, so it
//          can stand in for ours.
import './polyfill.mjs'

import { createHash, randomBytes } from 'node:crypto'
import { performance } from 'node:perf_hooks'
import { createInterface } from 'node:readline'
import { fileURLToPath } from 'node:url'

import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair, generateKeyPairFromSeed, publicKeyFromProtobuf } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { peerIdFromPrivateKey, peerIdFromPublicKey } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'

import { eventually } from './gossip_driver.mjs'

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
//   privateKey         the key itself, in place of seed
//   listen             multiaddrs to listen on (default: loopback, any port)
//   connectionMonitor  js-libp2p's periodic ping of every connection (on by
//                      default, as in a stock js node)
//   streamMuxers       override (tests use it to put a raw prober in Yamux's place)
//   protocols          register the sink/source handlers (default true)
//   gossip             gossipsub options: adds identify and gossipsub
//                      (services.pubsub), StrictSign as by default
export async function createPeer (options = {}) {
  const privateKey = options.privateKey ?? (options.seed != null
    ? await keyFromSeedHex(options.seed)
    : await generateKeyPair('Ed25519'))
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
    services: {
      ping: ping(),
      ...(options.gossip != null && {
        identify: identify(),
        pubsub: gossipsub({ emitSelf: false, ...options.gossip })
      })
    }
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

// ---- gossipsub ---------------------------------------------------------

export const MESHSUB_PROTOCOLS = ['/meshsub/1.2.0', '/meshsub/1.1.0', '/meshsub/1.0.0']
// Our node's limit on one encoded RPC (rust's default max transmit size).
export const MAX_RPC_BYTES = 65_536
const SIGN_PREFIX = Buffer.from('libp2p-pubsub:')

// Payload of the gossip command line's publish: a u64 BE counter in bytes
// 0..7, 0xab after it; below 8 bytes the counter's low bytes.
export function gossipPayload (counter, size) {
  const data = Buffer.alloc(size, 0xab)
  const c = u64be(counter)
  if (size >= 8) c.copy(data, 0)
  else c.copy(data, 0, 8 - size)
  return data
}

export function sha256hex (bytes) {
  return createHash('sha256').update(bytes).digest('hex')
}

// Protobuf, by hand, so malformed RPCs can be built field by field.
export function uvarint (n) {
  const out = []
  let v = BigInt(n)
  do {
    let b = Number(v & 0x7fn)
    v >>= 7n
    if (v > 0n) b |= 0x80
    out.push(b)
  } while (v > 0n)
  return Buffer.from(out)
}

export function bytesField (field, value) {
  const v = typeof value === 'string' ? Buffer.from(value) : Buffer.from(value)
  return Buffer.concat([uvarint((field << 3) | 2), uvarint(v.length), v])
}

function boolField (field, value) {
  return Buffer.from([(field << 3) | 0, value ? 1 : 0])
}

// Message fields in wire order; absent (undefined) fields are left out.
export function encodeMessage ({ from, data, seqno, topic, signature, key }) {
  const parts = []
  if (from != null) parts.push(bytesField(1, from))
  if (data != null) parts.push(bytesField(2, data))
  if (seqno != null) parts.push(bytesField(3, seqno))
  if (topic != null) parts.push(bytesField(4, topic))
  if (signature != null) parts.push(bytesField(5, signature))
  if (key != null) parts.push(bytesField(6, key))
  return Buffer.concat(parts)
}

// rpc: { subscribe: [topic], messages: [fields], graft: [topic] }
export function encodeRpc ({ subscribe = [], messages = [], graft = [] }) {
  const parts = []
  for (const topic of subscribe) parts.push(bytesField(1, Buffer.concat([boolField(1, true), bytesField(2, topic)])))
  for (const m of messages) parts.push(bytesField(2, encodeMessage(m)))
  if (graft.length > 0) {
    parts.push(bytesField(3, Buffer.concat(graft.map(topic => bytesField(3, bytesField(1, topic))))))
  }
  return Buffer.concat(parts)
}

// Reads a protobuf varint at `at`: [value, next offset].
export function readVarint (buf, at) {
  let v = 0
  let shift = 0
  for (;;) {
    const b = buf[at++]
    v += (b & 0x7f) * 2 ** shift
    if ((b & 0x80) === 0) return [v, at]
    shift += 7
  }
}

// { field: [values] } of one protobuf message (varints as numbers, the
// rest as Buffers), for checking answers field by field.
export function protoFields (buf) {
  const out = {}
  for (let at = 0; at < buf.length;) {
    let tag
    ;[tag, at] = readVarint(buf, at)
    let value
    if ((tag & 7) === 0) {
      ;[value, at] = readVarint(buf, at)
    } else {
      let len
      ;[len, at] = readVarint(buf, at)
      value = buf.subarray(at, at + len)
      at += len
    }
    ;(out[Math.floor(tag / 8)] ??= []).push(value)
  }
  return out
}

export function lengthPrefixed (bytes) {
  return Buffer.concat([uvarint(bytes.length), bytes])
}

// What a StrictSign author signs: the prefix and fields 1-4 as on the wire.
function signedBytes ({ from, data, seqno, topic }) {
  return Buffer.concat([SIGN_PREFIX, encodeMessage({ from, data, seqno, topic })])
}

// A signed Message's fields. `from` defaults to the key's peer id; `signer`
// (another key) forges the signature; key is left out as rust and we do.
export async function signMessage (privateKey, { topic, data, seqno, from, signer }) {
  const author = from ?? peerIdFromPrivateKey(privateKey).toMultihash().bytes
  const fields = { from: author, data, seqno: seqno ?? randomBytes(8), topic }
  fields.signature = Buffer.from(await (signer ?? privateKey).sign(signedBytes(fields)))
  return fields
}

// Peer id of a Message's `from`: an identity multihash (0x00, length) of
// the public key protobuf, as Ed25519 ids are.
export function peerIdOfFrom (from) {
  const b = Buffer.from(from)
  if (b.length < 2 || b[0] !== 0x00 || b[1] !== b.length - 2) throw new Error('from is not an identity multihash')
  return peerIdFromPublicKey(publicKeyFromProtobuf(b.subarray(2)))
}

// True when a received Message's signature is valid for the key in its
// `from`.
export async function verifyMessageSignature (msg) {
  if (msg.from == null || msg.signature == null) return false
  return peerIdOfFrom(msg.from).publicKey.verify(signedBytes(msg), msg.signature)
}

// Encoded size of the RPC carrying one signed message (js adds `key`).
export function signedRpcSize (dataLength, topic, { withKey = true } = {}) {
  const fields = {
    from: Buffer.alloc(38),
    data: Buffer.alloc(dataLength),
    seqno: Buffer.alloc(8),
    topic,
    signature: Buffer.alloc(64),
    key: withKey ? Buffer.alloc(36) : undefined
  }
  return encodeRpc({ messages: [fields] }).length
}

// Records what a gossipsub node receives: `wire` holds every Message of
// every decoded RPC before any check (so a forwarded invalid message shows
// even though js would then drop it), `delivered` what passed js's checks,
// `subscribed` each peer's announced topics.
export function recordGossip (node) {
  const pubsub = node.services.pubsub
  const rec = { wire: [], delivered: [], subscribed: new Map() }
  const handle = pubsub.handleReceivedRpc.bind(pubsub)
  pubsub.handleReceivedRpc = (from, rpc) => {
    for (const m of rpc.messages) rec.wire.push({ via: from.toString(), msg: m })
    return handle(from, rpc)
  }
  pubsub.addEventListener('gossipsub:message', ({ detail }) => {
    rec.delivered.push({ via: detail.propagationSource.toString(), msg: detail.msg, at: process.hrtime.bigint() })
  })
  pubsub.addEventListener('subscription-change', ({ detail }) => {
    const id = detail.peerId.toString()
    const topics = rec.subscribed.get(id) ?? new Set()
    for (const { topic, subscribe } of detail.subscriptions) {
      if (subscribe) topics.add(topic)
      else topics.delete(topic)
    }
    rec.subscribed.set(id, topics)
  })
  return rec
}

// A js gossipsub peer subscribed to `topic`, with a recorder. The caller
// stops `node`.
export async function createGossipPeer (topic) {
  const node = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} })
  node.services.pubsub.subscribe(topic)
  return { node, id: node.peerId.toString(), pubsub: node.services.pubsub, rec: recordGossip(node) }
}

// A js gossipsub peer subscribed to `topic`, dialled to `target` ({ id,
// address }) and returned once the target has announced `topic` to it.
// The node goes into `peers` first, so the caller stops it even when this
// fails.
export async function joinGossip (target, topic, peers) {
  const peer = await createGossipPeer(topic)
  peers.push(peer.node)
  await peer.node.dial(multiaddr(target.address), { signal: AbortSignal.timeout(20_000) })
  await eventually(() => peer.rec.subscribed.get(target.id)?.has(topic), { what: `the node announcing ${topic}` })
  return peer.node
}

// An absent data field reads as empty, as js decodes it.
export const sameBytes = (a, b) => Buffer.compare(Buffer.from(a ?? []), Buffer.from(b)) === 0
// What a recorder saw delivered, or decoded off the wire, carrying `data`.
export const deliveredWith = (rec, data) => rec.delivered.filter(d => sameBytes(d.msg.data, data))
export const wireWith = (rec, data) => rec.wire.filter(w => sameBytes(w.msg.data, data))

// A js node without gossipsub that speaks meshsub by hand: it reads and
// discards what peers send on their meshsub streams, and opens its own with
// openRawGossipStream().
export async function createRawGossipPeer (options = {}) {
  const node = await createPeer({ ...options, protocols: false, connectionMonitor: false })
  await node.handle(MESHSUB_PROTOCOLS, ({ stream }) => {
    (async () => { for await (const _ of stream.source) {} })().catch(() => {}) // eslint-disable-line no-unused-vars
  })
  return node
}

// A stream of `protocol` to `target` with write(bytes) (queued, in order)
// and end(); `done` resolves when the stream's sink has finished, with the
// error if it failed (the peer may well reset a stream it was fed junk on).
export async function openRawGossipStream (node, target, protocol = '/meshsub/1.1.0') {
  const stream = await node.dialProtocol(toTarget(target), protocol, { signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
  const queue = []
  let ended = false
  let wake = null
  const done = stream.sink((async function * () {
    while (true) {
      while (queue.length > 0) yield queue.shift()
      if (ended) return
      await new Promise(resolve => { wake = resolve })
    }
  })()).then(() => null, err => err)
  const poke = () => { const w = wake; wake = null; w?.() }
  return {
    stream,
    write (bytes) { queue.push(bytes); poke() },
    end () { ended = true; poke() },
    done
  }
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

// ---- gossip command line -----------------------------------------------
//
// Same lines as p2p_testpeer --gossip: "LISTEN", "INBOUND", "SUBSCRIBED",
// "MESSAGE" at any time; one answer per stdin command (dial, publish,
// publish_hex, wait, peers, mesh, quit), commands run one after another.

function parseGossipArgs (argv) {
  const opts = { listen: [], quiet: false }
  for (let i = 0; i < argv.length; i++) {
    const flag = argv[i]
    if (flag === '--quiet') { opts.quiet = true; continue }
    const value = argv[++i]
    if (value == null) throw new Error(`missing value after ${flag}`)
    switch (flag) {
      case '--gossip': opts.topic = value; break
      case '--listen': opts.listen.push(value); break
      case '--seed': opts.seed = value; break
      default: throw new Error(`unknown option ${flag}`)
    }
  }
  if (opts.topic == null || opts.topic === '') throw new Error('missing --gossip <topic>')
  if (opts.listen.length === 0) opts.listen.push('/ip4/127.0.0.1/tcp/0')
  return opts
}

const oneLine = text => String(text).replace(/\s+/g, ' ').trim() || '-'

async function gossipMain (argv) {
  let opts
  try {
    opts = parseGossipArgs(argv)
    if (opts.seed != null) await keyFromSeedHex(opts.seed)
  } catch (err) {
    console.log(`ERROR ${oneLine(err.message)}`)
    process.exit(2)
  }
  const { topic } = opts
  const node = await createPeer({
    seed: opts.seed,
    listen: opts.listen,
    protocols: false,
    connectionMonitor: false,
    gossip: { maxInboundDataLength: MAX_RPC_BYTES }
  })
  const pubsub = node.services.pubsub

  const got = { count: 0, bytes: 0, first: null, last: null }
  let waiter = null
  pubsub.addEventListener('message', ({ detail: msg }) => {
    const now = process.hrtime.bigint()
    if (msg.topic !== topic) return
    got.count++
    got.bytes += msg.data.length
    got.first ??= now
    got.last = now
    if (!opts.quiet) console.log(`MESSAGE ${msg.from} ${msg.data.length} ${sha256hex(msg.data)} ${now}`)
    if (waiter != null && got.count >= waiter.n) waiter.resolve()
  })
  pubsub.addEventListener('subscription-change', ({ detail }) => {
    for (const s of detail.subscriptions) {
      if (s.subscribe) console.log(`SUBSCRIBED ${detail.peerId} ${s.topic}`)
    }
  })
  node.addEventListener('connection:open', ({ detail: conn }) => {
    if (conn.direction === 'inbound') console.log(`INBOUND ${conn.remotePeer}`)
  })
  pubsub.subscribe(topic)
  for (const a of listenAddrs(node)) console.log(`LISTEN ${a}`)

  let counter = 0n
  const publish = async payloads => {
    let ok = 0
    let refused = 0
    let error = '-'
    const first = process.hrtime.bigint()
    for (const data of payloads()) {
      try {
        const size = signedRpcSize(data.length, topic)
        if (size > MAX_RPC_BYTES) throw new Error(`RPC of ${size} bytes exceeds ${MAX_RPC_BYTES}`)
        await pubsub.publish(topic, data)
        ok++
      } catch (err) {
        refused++
        error = oneLine(err.message ?? err)
      }
    }
    return `PUBLISHED ${ok} ${refused} ${first} ${process.hrtime.bigint()} ${error}`
  }

  const commands = {
    async dial ([addr]) {
      try {
        const conn = await node.dial(multiaddr(addr), { signal: AbortSignal.timeout(DIAL_TIMEOUT_MS) })
        return `CONNECTED ${conn.remotePeer}`
      } catch (err) {
        return `ERROR dial ${oneLine(err.message ?? err)}`
      }
    },
    async publish ([count, size]) {
      const n = Number(count)
      const bytes = Number(size)
      if (!Number.isSafeInteger(n) || n < 0 || !Number.isSafeInteger(bytes) || bytes < 0) return 'ERROR publish <count> <size>'
      return publish(function * () { for (let i = 0; i < n; i++) yield gossipPayload(counter++, bytes) })
    },
    async publish_hex ([hex = '']) {
      if (!/^([0-9a-fA-F]{2})*$/.test(hex)) return 'ERROR publish_hex <hex>'
      return publish(function * () { yield Buffer.from(hex, 'hex') })
    },
    async wait ([count, timeout]) {
      const n = Number(count)
      const ms = timeout == null ? 60_000 : Number(timeout)
      if (!Number.isSafeInteger(n) || !(ms >= 0)) return 'ERROR wait <n> [timeout_ms]'
      if (got.count < n) {
        await new Promise(resolve => {
          const timer = setTimeout(resolve, ms)
          waiter = { n, resolve: () => { clearTimeout(timer); resolve() } }
        })
        waiter = null
      }
      return got.count >= n
        ? `RECEIVED ${got.count} ${got.bytes} ${got.first ?? 0} ${got.last ?? 0}`
        : `TIMEOUT ${got.count} ${got.bytes}`
    },
    async peers () {
      const ids = pubsub.getSubscribers(topic).filter(p => node.getConnections(p).length > 0).map(String)
      return `PEERS ${ids.length} ${ids.length > 0 ? ids.join(',') : '-'}`
    },
    async mesh () {
      return `MESH ${pubsub.getMeshPeers(topic).length}`
    }
  }

  const finish = async () => {
    await node.stop().catch(() => {})
    process.exit(0)
  }
  process.on('SIGTERM', finish)
  process.on('SIGINT', finish)
  const input = createInterface({ input: process.stdin })
  for await (const raw of input) {
    const [name, ...args] = raw.trim().split(/\s+/)
    if (name === '') continue
    if (name === 'quit') break
    const command = Object.hasOwn(commands, name) ? commands[name] : null
    console.log(command == null ? `ERROR unknown command ${name}` : await command(args))
  }
  await finish()
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  if (process.argv.includes('--gossip')) await gossipMain(process.argv.slice(2))
  else await main()
}

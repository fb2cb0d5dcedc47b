#!/usr/bin/env node
// Gossipsub from publish on one peer to delivery on another, on loopback:
// a pair of our p2p_testpeer --gossip against a pair of js gossipsub peers
// (tests/interop/js_peer.mjs --gossip), in alternating runs of the same
// run, so the machine's noise hits both. Each run starts a fresh pair (the
// publisher dials the receiver, both subscribed to one topic) and measures
//   - messages/s and MB/s of SMALL 100-byte messages published back to back,
//   - the same for LARGE 61,440-byte messages,
//   - the median latency of LATENCY single 100-byte messages, one at a time,
//   - the peak resident memory (VmHWM) of a relay: a third peer between a
//     publisher and a receiver that are not connected to each other,
//     forwarding RELAY large messages, published in batches the receiver
//     confirms, so the relay runs at the rate the stream sustains.
// Rates run from the publisher's first publish call to the receiver's last
// delivery (both monotonic clocks of one machine). A message published
// without error but never delivered counts as lost.
//
//   node bench/gossip_throughput.mjs [--ours <p2p_testpeer>] [--runs N]
//       [--small N] [--large N] [--latency N]
//
// --ours defaults to $TAVRIN_TOOLS/p2p_testpeer, else the Release build in
// build/interop-release. Prints each run, the medians and the ratios
// ours/js (for latency, below 1 means ours is faster).
import { existsSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'

import { GossipPeer, eventually } from '../tests/interop/gossip_driver.mjs'
import { statusKiB } from './proc_status.mjs'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const jsPeer = join(root, 'tests', 'interop', 'js_peer.mjs')
const TOPIC = 'bench'
const SMALL = 100
const LARGE = 61_440
// How long the receiver waits for stragglers once the publisher is done.
const DRAIN_MS = 10_000

function parseArgs (argv) {
  const opts = { ours: null, runs: 5, small: 4000, large: 300, latency: 50, relay: 2000 }
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]]
    if (value == null) throw new Error(`missing value after ${flag}`)
    if (flag === '--ours') opts.ours = value
    else if (['--runs', '--small', '--large', '--latency', '--relay'].includes(flag)) opts[flag.slice(2)] = Number(value)
    else throw new Error(`unknown option ${flag}`)
  }
  if (opts.ours == null) {
    const tools = process.env.TAVRIN_TOOLS
    opts.ours = tools ? join(tools, 'p2p_testpeer') : join(root, 'build', 'interop-release', 'tests', 'p2p_testpeer')
  }
  if (!existsSync(opts.ours)) throw new Error(`${opts.ours} not found; build the p2p_testpeer target (Release)`)
  for (const k of ['runs', 'small', 'large', 'latency', 'relay']) {
    if (!(Number.isInteger(opts[k]) && opts[k] > 0)) throw new Error(`bad --${k}`)
  }
  return opts
}

const seconds = ns => Number(ns) / 1e9

// A publisher dialled into a receiver, each seeing the other subscribed.
async function startPair (program) {
  const receiver = await GossipPeer.start(program, TOPIC, ['--quiet'])
  const publisher = await GossipPeer.start(program, TOPIC, ['--quiet'])
  try {
    await publisher.dial(receiver.addr)
    await eventually(async () => (await publisher.peers()).includes(receiver.id) && (await receiver.peers()).includes(publisher.id), {
      timeoutMs: 30_000, every: 50, what: 'the pair to see each other subscribed'
    })
  } catch (err) {
    await Promise.all([receiver.stop(), publisher.stop()])
    throw err
  }
  return { receiver, publisher, delivered: 0 }
}

// Publishes `count` messages of `size` bytes and waits for them at the
// receiver: { rate, mbps, lost, refused, seconds }.
async function burst (pair, count, size) {
  const p = await pair.publisher.publish(count, size, 600_000)
  const r = await pair.receiver.wait(pair.delivered + p.ok, DRAIN_MS)
  const got = r.messages - pair.delivered
  pair.delivered = r.messages
  const lost = Math.max(0, p.ok - got)
  if (!r.reached) return { rate: NaN, mbps: NaN, lost, refused: p.refused, error: p.error }
  const s = seconds(r.last - p.first)
  return { rate: got / s, mbps: (got * size) / 1e6 / s, lost, refused: p.refused, error: p.error, seconds: s }
}

// One 100-byte message at a time: { ms (median), lost }.
async function latency (pair, n) {
  const samples = []
  let lost = 0
  for (let i = 0; i < n; i++) {
    const p = await pair.publisher.publish(1, SMALL)
    if (p.ok !== 1) { lost++; continue }
    const r = await pair.receiver.wait(pair.delivered + 1, DRAIN_MS)
    if (!r.reached) { lost++; continue }
    pair.delivered = r.messages
    samples.push(Number(r.last - p.first) / 1e6)
  }
  return { ms: median(samples), lost }
}

const memoryKiB = (peer, field) => statusKiB(peer.child.proc.pid, field)

// The relay's peak and final resident memory (MiB) after forwarding
// `count` large messages: { peak, after, lost }.
async function relayMemory (program, count) {
  const relay = await GossipPeer.start(program, TOPIC, ['--quiet'])
  const publisher = await GossipPeer.start(program, TOPIC, ['--quiet'])
  const receiver = await GossipPeer.start(program, TOPIC, ['--quiet'])
  const all = [relay, publisher, receiver]
  try {
    await publisher.dial(relay.addr)
    await receiver.dial(relay.addr)
    await eventually(async () => (await relay.peers()).length === 2 && (await publisher.peers()).includes(relay.id) &&
      (await receiver.peers()).includes(relay.id), { timeoutMs: 30_000, every: 50, what: 'the relay to see both subscribed' })
    // The relay forwards to its mesh: let the first heartbeats form it.
    await eventually(async () => (await relay.mesh()) === 2, { timeoutMs: 30_000, every: 100, what: 'the relay mesh' })
    const before = memoryKiB(relay, 'VmRSS')
    let delivered = 0
    let lost = 0
    const batch = 200
    for (let sent = 0; sent < count; sent += batch) {
      const p = await publisher.publish(Math.min(batch, count - sent), LARGE, 600_000)
      const r = await receiver.wait(delivered + p.ok, DRAIN_MS)
      lost += Math.max(0, delivered + p.ok - r.messages)
      delivered = r.messages
    }
    return { before: before / 1024, peak: memoryKiB(relay, 'VmHWM') / 1024, after: memoryKiB(relay, 'VmRSS') / 1024, lost }
  } finally {
    await Promise.all(all.map(p => p.quit()))
  }
}

async function measure (program, opts) {
  const pair = await startPair(program)
  let result
  try {
    const small = await burst(pair, opts.small, SMALL)
    const large = await burst(pair, opts.large, LARGE)
    const lat = await latency(pair, opts.latency)
    result = { small, large, latency: lat.ms, lost: small.lost + large.lost + lat.lost, refused: small.refused + large.refused }
  } finally {
    await Promise.all([pair.publisher.quit(), pair.receiver.quit()])
  }
  result.relay = await relayMemory(program, opts.relay)
  result.lost += result.relay.lost
  return result
}

function median (xs) {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b)
  if (s.length === 0) return NaN
  const mid = s.length >> 1
  return s.length % 2 ? s[mid] : (s[mid - 1] + s[mid]) / 2
}

const fmt = (x, digits = 1) => (Number.isFinite(x) ? x.toFixed(digits) : '-')

const opts = parseArgs(process.argv.slice(2))
const programs = { ours: opts.ours, js: jsPeer }
const results = { ours: [], js: [] }
console.log(`gossip throughput: ${opts.runs} runs; per run ${opts.small} x ${SMALL} B, ${opts.large} x ${LARGE} B, ` +
  `${opts.latency} single ${SMALL} B messages; loopback, one publisher, one receiver`)
console.log(`ours: ${opts.ours}`)
for (let i = 0; i < opts.runs; i++) {
  // Alternate which pair goes first so slow phases of the machine are shared.
  const order = i % 2 === 0 ? ['ours', 'js'] : ['js', 'ours']
  for (const name of order) {
    const r = await measure(programs[name], opts)
    results[name].push(r)
    const refused = r.refused > 0 ? `  refused ${r.refused} (${r.small.refused > 0 ? r.small.error : r.large.error})` : ''
    console.log(`run ${i + 1} ${name.padEnd(4)} ${SMALL} B: ${fmt(r.small.rate, 0).padStart(7)} msg/s ${fmt(r.small.mbps, 2).padStart(7)} MB/s   ` +
      `${LARGE} B: ${fmt(r.large.rate, 0).padStart(6)} msg/s ${fmt(r.large.mbps).padStart(7)} MB/s   ` +
      `latency ${fmt(r.latency, 3).padStart(7)} ms   relay RSS ${fmt(r.relay.before)} -> peak ${fmt(r.relay.peak)}` +
      ` -> ${fmt(r.relay.after)} MiB   lost ${r.lost}${refused}`)
  }
}

const med = (name, pick) => median(results[name].map(pick))
const ratio = (o, j) => fmt(o / j, 2)
for (const [label, key] of [[`${SMALL} B`, 'small'], [`${LARGE} B`, 'large']]) {
  const o = { rate: med('ours', r => r[key].rate), mbps: med('ours', r => r[key].mbps) }
  const j = { rate: med('js', r => r[key].rate), mbps: med('js', r => r[key].mbps) }
  console.log(`median ${label}: ours ${fmt(o.rate, 0)} msg/s ${fmt(o.mbps, 2)} MB/s, js ${fmt(j.rate, 0)} msg/s ${fmt(j.mbps, 2)} MB/s, ` +
    `ratio ours/js ${ratio(o.rate, j.rate)}`)
}
const lo = med('ours', r => r.latency)
const lj = med('js', r => r.latency)
console.log(`median latency ${SMALL} B: ours ${fmt(lo, 3)} ms, js ${fmt(lj, 3)} ms, ratio ours/js ${ratio(lo, lj)}`)
console.log(`relay peak RSS over ${opts.relay} x ${LARGE} B (median): ours ${fmt(med('ours', r => r.relay.peak))} MiB, ` +
  `js ${fmt(med('js', r => r.relay.peak))} MiB`)
const lost = name => results[name].reduce((n, r) => n + r.lost, 0)
console.log(`lost messages (published, never delivered): ours ${lost('ours')}, js ${lost('js')}`)

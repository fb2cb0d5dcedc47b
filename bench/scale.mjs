#!/usr/bin/env node
// N of our nodes on one machine, each on a host of its own (a network
// namespace on one bridge, its own machine id: tests/support/netns.mjs),
// finding each other by mDNS alone; one js gossip observer per node, in
// the node's host, connected to it over loopback. One chat packet is sent
// through node 0's console; the harness prints, per N:
//   - how long until every node had printed a discovery line for every
//     other one (from the last node's start),
//   - how many observers got the packet, and the time to full delivery
//     (from just before the /send request to the last observer's delivery;
//     monotonic clock of the machine, shared by all processes), and the
//     spread from the first observer's delivery to the last,
//   - bytes each node sent on its LAN interface while the packet spread,
//     and the copies of the packet each node received (its LAN bytes in,
//     over the size of one copy as node 0 sent it; minus one = duplicates),
//   - each node's peak resident memory (VmHWM) at the end.
// Needs root (network namespaces); run it inside a namespace of its own so
// nothing reaches the machine's network:
//
//   tests/support/isolated.sh node bench/scale.mjs [--binary <tavrin_core>] [N ...]
//
// N defaults to 10 20 30; --binary to $TAVRIN_BINARY, else build/release
// then build/test. Prints a table row per N (medians and maxima).
import { existsSync, readFileSync } from 'node:fs'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { setTimeout as sleep } from 'node:timers/promises'

import { GossipPeer, eventually } from '../tests/interop/gossip_driver.mjs'
import { createNetwork } from '../tests/support/netns.mjs'
import { makeWorkspace } from '../tests/support/node.mjs'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const jsPeer = join(root, 'tests', 'interop', 'js_peer.mjs')
const TOPIC = 'tavrin-chat'
const MESSAGE = 'x'.repeat(6000)      // one copy is clearly bigger than the background traffic
const SEALED = MESSAGE.length + 28    // nonce and tag around it
const ADDR = host => new RegExp(`^📍 Node is sovereign at: /ip4/${host.address.replaceAll('.', '\\.')}/tcp/(\\d+)$`)
const ID_LINE = /^🆔 Local PeerID: (\S+)$/
const DISCOVERY = /^🌐 Discovered peer: (\S+) at /

function parseArgs (argv) {
  const opts = { binary: process.env.TAVRIN_BINARY, sizes: [] }
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--binary') opts.binary = resolve(argv[++i])
    else opts.sizes.push(Number(argv[i]))
  }
  opts.binary ??= ['build/release/tavrin_core', 'build/test/tavrin_core'].map(p => join(root, p)).find(existsSync)
  if (opts.sizes.length === 0) opts.sizes = [10, 20, 30]
  return opts
}

const median = xs => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor((s.length - 1) / 2)] }
const max = xs => Math.max(...xs)

async function lanCounters (host) {
  const r = await host.run('ip', ['-s', '-j', 'link', 'show', 'eth0'])
  const [link] = JSON.parse(r.lines.join(''))
  return { tx: link.stats64.tx.bytes, rx: link.stats64.rx.bytes }
}

function peakRssKiB (pid) {
  const m = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmHWM:\s+(\d+) kB$/m)
  return m ? Number(m[1]) : NaN
}

async function runOnce (binary, n) {
  const net = await createNetwork(n)
  try {
    const nodes = []
    for (const h of net.hosts) {
      const child = h.spawn(binary, [], { cwd: makeWorkspace({ web: {} }).run })
      nodes.push({ host: h, child })
    }
    const started = process.hrtime.bigint()
    for (const nd of nodes) {
      nd.port = (await nd.child.waitFor(ADDR(nd.host), 60_000))[1]
      nd.id = (await nd.child.waitFor(ID_LINE, 1))[1]
    }
    // Everyone has found everyone.
    const found = nd => new Set(nd.child.lines.map(l => l.match(DISCOVERY)).filter(Boolean).map(m => m[1]))
    await eventually(() => nodes.every(nd => found(nd).size >= n - 1), {
      timeoutMs: 120_000, every: 100, what: 'every node discovering every other',
      describe: () => nodes.map((nd, i) => `node ${i}: ${found(nd).size}`).join(', ')
    })
    const discovery = Number(process.hrtime.bigint() - started) / 1e6

    // One observer per node, on the node's host, connected over loopback.
    const observers = await Promise.all(nodes.map(async nd => {
      const spawn = (command, argv, options) => nd.host.spawn(command, argv, options)
      const obs = await GossipPeer.start(jsPeer, TOPIC, [], { spawn })
      await obs.dial(`/ip4/127.0.0.1/tcp/${nd.port}/p2p/${nd.id}`)
      return obs
    }))
    await eventually(() => observers.every((o, i) => o.subscribed(nodes[i].id, TOPIC)), {
      timeoutMs: 60_000, what: 'every node subscribed at its observer'
    })
    // Let the meshes settle (a heartbeat or two) before the packet.
    await sleep(3000)

    const sender = nodes[0].host
    const unlock = await sender.run('curl', ['-sSk', '--max-time', '10', '--retry', '5', '--retry-connrefused', '--retry-delay', '1',
      '-o', '/dev/null', '-w', '%{http_code}', '-H', 'content-type: application/json',
      '--data', JSON.stringify({ password: 'scale-pw', hardware_id: 'scale-hardware-id' }),
      'https://127.0.0.1:3000/api/unlock'], 60_000)
    if (unlock.lines[0] !== '200') throw new Error(`unlock: ${unlock.describe()}`)

    const before = await Promise.all(nodes.map(nd => lanCounters(nd.host)))
    const sentAt = process.hrtime.bigint()
    const send = await sender.run('curl', ['-sSk', '--max-time', '10', '-o', '/dev/null', '-w', '%{http_code}',
      `https://127.0.0.1:3000/send?msg=${MESSAGE}`])
    if (send.lines[0] !== '200') throw new Error(`send: ${send.describe()}`)
    const arrival = o => o.messages().find(m => m.from === nodes[0].id && m.size === SEALED)
    await eventually(() => observers.every(arrival), { timeoutMs: 30_000, what: 'the packet at every observer' }).catch(() => {})
    await sleep(2000)  // stragglers and duplicates still on their way
    const after = await Promise.all(nodes.map(nd => lanCounters(nd.host)))

    const delivered = observers.map(arrival).filter(Boolean)
    const times = delivered.map(m => Number(m.at - sentAt) / 1e6)
    const tx = nodes.map((_, i) => after[i].tx - before[i].tx)
    const rx = nodes.map((_, i) => after[i].rx - before[i].rx)
    const copy = tx[0] / (n - 1)  // node 0 sent one copy to each other node
    const copies = rx.slice(1).map(b => b / copy)
    const rss = nodes.map(nd => peakRssKiB(nd.child.proc.pid))
    return {
      n,
      discovery_ms: Math.round(discovery),
      delivered: delivered.length,
      full_ms: delivered.length === n ? Math.round(max(times)) : null,
      median_ms: Math.round(median(times)),
      // From the first observer's delivery (node 0's own, as good as the
      // publication) to the last: the spread without the console's part.
      spread_ms: delivered.length === n ? Math.round(max(times) - Math.min(...times)) : null,
      tx_kib: { median: Math.round(median(tx) / 1024), max: Math.round(max(tx) / 1024) },
      copies: { median: +median(copies).toFixed(1), max: +max(copies).toFixed(1) },
      rss_mib: { median: +(median(rss) / 1024).toFixed(1), max: +(max(rss) / 1024).toFixed(1) }
    }
  } finally {
    await net.destroy()
  }
}

const opts = parseArgs(process.argv.slice(2))
if (opts.binary == null) throw new Error('no tavrin_core binary: build one or pass --binary')
console.log(`binary ${opts.binary}`)
console.log('N | discovery ms | delivered | full delivery ms (from /send) | spread ms (first to last observer) | median ms | sent KiB/node (median, max) | copies received/node (median, max) | peak RSS MiB (median, max)')
for (const n of opts.sizes) {
  const r = await runOnce(opts.binary, n)
  console.log(`${r.n} | ${r.discovery_ms} | ${r.delivered}/${r.n} | ${r.full_ms ?? 'incomplete'} | ${r.spread_ms ?? '-'} | ${r.median_ms} | ` +
    `${r.tx_kib.median}, ${r.tx_kib.max} | ${r.copies.median}, ${r.copies.max} | ${r.rss_mib.median}, ${r.rss_mib.max}`)
}

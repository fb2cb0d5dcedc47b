#!/usr/bin/env node
// The node's memory while a file is uploaded over the slice channel with
// PEERS js-libp2p gossipsub peers subscribed, against the same upload with
// no peer (the reference, in the same run: nothing is published then).
// With peers every slice is published to each of them, so what the gossip
// layer holds (its message cache and the connections' send queues) shows
// as the difference.
//
// For each run: a fresh node and its peers, the engine unlocked, SLICES
// slices of 61,440 bytes sent eight at a time as the page sends them, the
// node's RSS sampled every 20 ms. Prints the idle, peak and settled RSS
// (8 s after the last answer), the upload rate and how many packets the
// peers received, then the medians.
//
// Usage (as root, port 3000 free, e.g. in a namespace of its own):
//   unshare -n sh -c 'ip link set lo up && node bench/upload_gossip_memory.mjs [--ours build/release/tavrin_core]
//     [--peers 3] [--slices 2000] [--runs 3]'
import '../tests/interop/polyfill.mjs'

import fs from 'node:fs'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

import { multiaddr } from '@multiformats/multiaddr'

import { createPeer } from '../tests/interop/js_peer.mjs'
import { h1, waitConsole, waitPortFree } from '../tests/support/console.mjs'
import { loopbackAddress, makeWorkspace, startNode } from '../tests/support/node.mjs'
import { openChannel } from '../tests/support/websocket.mjs'
import { parseOptions } from './options.mjs'
import { statusKiB } from './proc_status.mjs'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..')
const TOPIC = 'tavrin-chat'
const SLICE = 61_440
const WINDOW = 8
const SETTLE_MS = 8000

function parseArgs (argv) {
  return parseOptions(argv, { ours: path.join(root, 'build/release/tavrin_core'), peers: 3, slices: 2000, runs: 3 })
}

const rssOf = (pid) => statusKiB(pid, 'VmRSS') / 1024
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]

async function run (o, peerCount) {
  const ws = makeWorkspace({})
  await waitPortFree()
  const node = await startNode({ cwd: ws.run, binary: path.resolve(o.ours) })
  const peers = []
  let received = 0
  try {
    await waitConsole()
    const self = await loopbackAddress(node)
    for (let i = 0; i < peerCount; i++) {
      const js = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} })
      js.services.pubsub.subscribe(TOPIC)
      js.services.pubsub.addEventListener('message', () => { received++ })
      await js.dial(multiaddr(self.address), { signal: AbortSignal.timeout(20_000) })
      peers.push(js)
    }
    await sleep(3000) // subscriptions exchanged, meshes formed
    const unlock = await h1('/api/unlock', { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ password: 'bench', hardware_id: 'BOARD-bench-0001' }) })
    if (unlock.status !== 200) throw new Error(`unlock answered ${unlock.status}`)

    const pid = node.child.pid
    const idle = rssOf(pid)
    let peak = idle
    const sampler = setInterval(() => { peak = Math.max(peak, rssOf(pid)) }, 20)
    const channel = await openChannel('/send_slices?name=upload.bin')
    const slice = Buffer.alloc(SLICE, 7)
    const start = performance.now()
    let sent = 0
    let answered = 0
    while (answered < o.slices) {
      while (sent - answered < WINDOW && sent < o.slices) { channel.send(slice); sent++ }
      const answer = await channel.next()
      if (answer.status !== 200) throw new Error(`slice refused: ${JSON.stringify(answer)}`)
      answered++
    }
    const seconds = (performance.now() - start) / 1000
    await sleep(SETTLE_MS)
    clearInterval(sampler)
    channel.destroy()
    return { idle, peak, settled: rssOf(pid), rate: o.slices * SLICE / 1e6 / seconds, received, expected: o.slices * peerCount }
  } finally {
    for (const p of peers) await p.stop().catch(() => {})
    await node.stop()
    fs.rmSync(ws.root, { recursive: true, force: true })
  }
}

async function main () {
  const o = parseArgs(process.argv.slice(2))
  const results = { none: [], peers: [] }
  for (let r = 0; r < o.runs; r++) {
    for (const [name, count] of [['none', 0], ['peers', o.peers]]) {
      const x = await run(o, count)
      results[name].push(x)
      console.log(`run ${r + 1}, ${count} peers: ${x.rate.toFixed(1)} MB/s, RSS idle ${x.idle.toFixed(1)} MiB, peak ${x.peak.toFixed(1)} MiB ` +
        `(+${(x.peak - x.idle).toFixed(1)}), settled ${x.settled.toFixed(1)} MiB; peers received ${x.received}/${x.expected}`)
    }
  }
  const growth = (name) => median(results[name].map((x) => x.peak - x.idle))
  const settled = (name) => median(results[name].map((x) => x.settled - x.idle))
  console.log(`\nmedians of ${o.runs}, ${o.slices} slices (${(o.slices * SLICE / 1e6).toFixed(0)} MB):`)
  console.log(`  no peer (reference): peak +${growth('none').toFixed(1)} MiB, settled +${settled('none').toFixed(1)} MiB`)
  console.log(`  ${o.peers} peers:            peak +${growth('peers').toFixed(1)} MiB, settled +${settled('peers').toFixed(1)} MiB`)
  console.log(`  what the peers cost: ${(growth('peers') - growth('none')).toFixed(1)} MiB at the peak`)
}

main().then(() => process.exit(0), (err) => { console.error(err); process.exit(1) })

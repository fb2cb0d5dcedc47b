#!/usr/bin/env node
// What serving /api/status (and /metrics) costs the node, with PEERS real
// js-libp2p gossipsub peers connected (tests/interop/js_peer.mjs). The
// node's CPU time is read from /proc/<pid>/stat; the references are the
// same node in the same run with nobody asking, and the same requests
// before any peer connected.
//
//   no peers    BURST requests back to back before the peers come: CPU
//               time per /api/status and per /metrics request (the
//               reference the per-request figures below are set against)
//   idle        the node's CPU share over SECONDS with the peers connected
//               and no status request
//   page        the same with one HTTP/2 client asking every 2 s, as the
//               page does (each of its answers is a fresh snapshot); the
//               cost is page minus idle
//   burst       BURST requests back to back: CPU time per request (the
//               snapshot is shared by every request within a second, as
//               any number of pages or scrapers share it), for /api/status
//               and /metrics, and that against the figure with no peers
//
// ROUNDS rounds of idle then page then burst; medians are printed, with
// each round's figures. Also the answer's size and latency.
//
// Usage (as root, port 3000 free, e.g. in a namespace of its own):
//   unshare -n sh -c 'ip link set lo up && node bench/status_cost.mjs [--ours build/release/tavrin_core]
//     [--peers 300] [--seconds 60] [--rounds 3] [--burst 300]'
import './../tests/interop/polyfill.mjs'

import fs from 'node:fs'
import http2 from 'node:http2'
import os from 'node:os'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

import { multiaddr } from '@multiformats/multiaddr'

import { createPeer } from '../tests/interop/js_peer.mjs'
import { loopbackAddress, makeWorkspace, startNode } from '../tests/support/node.mjs'
import { waitConsole } from '../tests/support/console.mjs'
import { parseOptions } from './options.mjs'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..')
const TOPIC = 'tavrin-chat'
const POLL_MS = 2000
const TICKS_PER_SECOND = 100 // USER_HZ on Linux

function parseArgs (argv) {
  return parseOptions(argv, { ours: path.join(root, 'build/release/tavrin_core'), peers: 300, seconds: 60, rounds: 3, burst: 300 })
}

// CPU seconds the process has used (user + system).
function cpuSeconds (pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')
  return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
const pct = (share) => `${(share * 100).toFixed(3)} %`

function request (client, path = '/api/status') {
  return new Promise((resolve, reject) => {
    const started = process.hrtime.bigint()
    const req = client.request({ ':path': path })
    const chunks = []
    let status
    req.on('response', (h) => { status = h[':status'] })
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const body = Buffer.concat(chunks)
      if (status !== 200) reject(new Error(`${path} answered ${status}: ${body}`))
      else resolve({ json: path === '/api/status' ? JSON.parse(body) : null, bytes: body.length, ms: Number(process.hrtime.bigint() - started) / 1e6 })
    })
    req.on('error', reject)
    req.end()
  })
}

// CPU seconds per request over `count` requests back to back, less the
// node's idle share over the same time.
async function burst (client, pid, count, idle, path) {
  const c0 = cpuSeconds(pid)
  const t0 = performance.now()
  for (let i = 0; i < count; i++) await request(client, path)
  const seconds = (performance.now() - t0) / 1000
  return (cpuSeconds(pid) - c0 - idle * seconds) / count
}

const ms = (seconds) => `${(seconds * 1e3).toFixed(3)} ms`

async function main () {
  const o = parseArgs(process.argv.slice(2))
  const ws = makeWorkspace({ web: { 'index.html': 'i', 'pages/app.html': 'a' } })
  const node = await startNode({ cwd: ws.run, binary: path.resolve(o.ours) })
  const pid = node.child.pid
  const peers = []
  let client
  try {
    await waitConsole()
    const self = await loopbackAddress(node)
    client = http2.connect('https://localhost:3000', { rejectUnauthorized: false })
    // The references: the same requests before any peer is there.
    await sleep(2000)
    let c0 = cpuSeconds(pid)
    let t0 = performance.now()
    await sleep(5000)
    const bareIdle = (cpuSeconds(pid) - c0) / ((performance.now() - t0) / 1000)
    const bare = { status: [], metrics: [] }
    for (let r = 0; r < o.rounds; r++) {
      bare.status.push(await burst(client, pid, o.burst, bareIdle, '/api/status'))
      bare.metrics.push(await burst(client, pid, o.burst, bareIdle, '/metrics'))
    }
    const bareSize = (await request(client)).bytes
    console.log(`no peers: ${ms(median(bare.status))} CPU per /api/status request (${bareSize} bytes), ` +
      `${ms(median(bare.metrics))} per /metrics request`)

    for (let i = 0; i < o.peers; i++) {
      const js = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} })
      js.services.pubsub.subscribe(TOPIC)
      await js.dial(multiaddr(self.address), { signal: AbortSignal.timeout(20_000) })
      peers.push(js)
    }
    for (;;) {
      const { json } = await request(client)
      if (json.connected.length >= o.peers) break
      await sleep(500)
    }
    await sleep(5000) // the meshes settle

    const rounds = []
    for (let r = 0; r < o.rounds; r++) {
      c0 = cpuSeconds(pid)
      t0 = performance.now()
      await sleep(o.seconds * 1000)
      const idle = (cpuSeconds(pid) - c0) / ((performance.now() - t0) / 1000)

      c0 = cpuSeconds(pid)
      t0 = performance.now()
      const latencies = []
      let size = 0
      let connected = 0
      while (performance.now() - t0 < o.seconds * 1000) {
        const next = performance.now() + POLL_MS
        const answer = await request(client)
        latencies.push(answer.ms)
        size = answer.bytes
        connected = answer.json.connected.length
        await sleep(Math.max(0, next - performance.now()))
      }
      const page = (cpuSeconds(pid) - c0) / ((performance.now() - t0) / 1000)

      // The idle share of the burst's own duration is not the requests' cost.
      const perRequest = await burst(client, pid, o.burst, idle, '/api/status')
      const perMetrics = await burst(client, pid, o.burst, idle, '/metrics')

      rounds.push({ idle, page, perRequest, perMetrics, latency: median(latencies), size, connected })
      console.log(`round ${r + 1}: idle ${pct(idle)} of a core, with the page ${pct(page)} (cost ${pct(page - idle)}); ` +
        `${ms(perRequest)} CPU per request = ${pct(perRequest / (POLL_MS / 1000))} at one per 2 s, ${ms(perMetrics)} per /metrics; ` +
        `answer ${size} bytes for ${connected} peers, median latency ${median(latencies).toFixed(2)} ms`)
    }
    const m = (k) => median(rounds.map((x) => x[k]))
    console.log(`\nmedians over ${o.rounds} rounds, ${o.peers} peers, ${os.cpus().length} cores:`)
    console.log(`  reference, idle node            ${pct(m('idle'))} of a core`)
    console.log(`  with one page polling every 2 s ${pct(m('page'))} of a core (difference ${pct(m('page') - m('idle'))})`)
    console.log(`  CPU per status request          ${ms(m('perRequest'))} -> ${pct(m('perRequest') / (POLL_MS / 1000))} of a core at one per 2 s`)
    console.log(`    against no peers              ${ms(median(bare.status))}: ${(m('perRequest') / median(bare.status)).toFixed(2)}x`)
    console.log(`  CPU per /metrics request        ${ms(m('perMetrics'))}`)
    console.log(`    against no peers              ${ms(median(bare.metrics))}: ${(m('perMetrics') / median(bare.metrics)).toFixed(2)}x`)
    console.log(`  answer                          ${m('size')} bytes, latency ${m('latency').toFixed(2)} ms`)
  } finally {
    client?.close()
    for (const p of peers) await p.stop().catch(() => {})
    await node.stop()
    fs.rmSync(ws.root, { recursive: true, force: true })
  }
}

main().then(() => process.exit(0), (err) => { console.error(err); process.exit(1) })

#!/usr/bin/env node
// The console page's memory with the Network card live, in headless
// Chromium (Debian's chromium, driven by playwright-core), against the
// real node with PEERS js-libp2p gossipsub peers connected and a chat
// line sent every 10 s. The reference, in the same run, is the same page
// in a second browser whose /api/status requests are refused (the card
// stays empty; everything else is alike).
//
// Every 30 s for MINUTES it samples, for each page: the JS heap in use
// and the DOM node count (CDP Performance.getMetrics, after a forced
// garbage collection), and the renderer process's proportional set size
// (/proc/<pid>/smaps_rollup). It prints the first and last samples, the
// heap's trend (least squares, per minute) and that trend carried to one
// hour.
//
// Usage (as root, port 3000 free, e.g. in a namespace of its own):
//   unshare -n sh -c 'ip link set lo up && node bench/status_cost_page.mjs [--ours build/release/tavrin_core]
//     [--peers 60] [--minutes 10]'
import './../tests/interop/polyfill.mjs'

import fs from 'node:fs'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

import { multiaddr } from '@multiformats/multiaddr'

import { createPeer } from '../tests/interop/js_peer.mjs'
import { loopbackAddress, makeWorkspace, startNode } from '../tests/support/node.mjs'
import { waitConsole } from '../tests/support/console.mjs'
import { ORIGIN, launchBrowser } from '../tests/web/browser.mjs'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..')
const TOPIC = 'tavrin-chat'
const SAMPLE_MS = 30_000

function parseArgs (argv) {
  const o = { ours: path.join(root, 'build/release/tavrin_core'), peers: 60, minutes: 10 }
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i].replace(/^--/, '')
    if (!(key in o) || argv[i + 1] == null) throw new Error(`bad option ${argv[i]}`)
    o[key] = key === 'ours' ? argv[i + 1] : Number(argv[i + 1])
  }
  return o
}

const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`

// The renderer processes below a browser process (there is one page each).
function renderersOf (pid) {
  const out = []
  const walk = (p) => {
    let children = []
    try { children = fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number) } catch {}
    for (const c of children) {
      try {
        if (fs.readFileSync(`/proc/${c}/cmdline`, 'utf8').includes('--type=renderer')) out.push(c)
      } catch {}
      walk(c)
    }
  }
  walk(pid)
  return out
}

function pssBytes (pids) {
  let kib = 0
  for (const p of pids) {
    try { kib += Number(fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8').match(/^Pss:\s+(\d+)/m)[1]) } catch {}
  }
  return kib * 1024
}

// Chromium's main processes of the profiles launchBrowser() makes.
function browserProcesses () {
  const out = new Set()
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8')
      if (cmd.includes('tavrin-chromium-') && !cmd.includes('--type=')) out.add(Number(d))
    } catch {}
  }
  return out
}

async function openPage ({ refuseStatus }) {
  const before = browserProcesses()
  const browser = await launchBrowser()
  const started = [...browserProcesses()].filter((p) => !before.has(p))
  if (started.length !== 1) throw new Error(`expected one new browser process, found ${started.length}`)
  const page = await browser.context.newPage()
  if (refuseStatus) await page.route('**/api/status', (r) => r.abort())
  await page.goto(`${ORIGIN}/app`)
  const cdp = await browser.context.newCDPSession(page)
  await cdp.send('Performance.enable')
  return { browser, page, cdp, browserPid: started[0] }
}

async function sample (p) {
  await p.cdp.send('HeapProfiler.collectGarbage')
  const { metrics } = await p.cdp.send('Performance.getMetrics')
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]))
  return { heap: m.JSHeapUsedSize, nodes: m.Nodes, listeners: m.JSEventListeners, pss: pssBytes(renderersOf(p.browserPid)) }
}

function slopePerMinute (points) {
  const n = points.length
  const mx = points.reduce((s, p) => s + p.t, 0) / n
  const my = points.reduce((s, p) => s + p.v, 0) / n
  const num = points.reduce((s, p) => s + (p.t - mx) * (p.v - my), 0)
  const den = points.reduce((s, p) => s + (p.t - mx) ** 2, 0)
  return den === 0 ? 0 : num / den
}

async function main () {
  const o = parseArgs(process.argv.slice(2))
  const ws = makeWorkspace({})
  fs.cpSync(path.join(root, 'web'), ws.web, { recursive: true })
  fs.mkdirSync(path.join(ws.run, 'downloads'), { recursive: true })
  const node = await startNode({ cwd: ws.run, binary: path.resolve(o.ours) })
  const peers = []
  const pages = []
  try {
    await waitConsole()
    const self = await loopbackAddress(node)
    for (let i = 0; i < o.peers; i++) {
      const js = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} })
      js.services.pubsub.subscribe(TOPIC)
      await js.dial(multiaddr(self.address), { signal: AbortSignal.timeout(20_000) })
      peers.push(js)
    }
    const live = await openPage({ refuseStatus: false })
    const reference = await openPage({ refuseStatus: true })
    pages.push(live, reference)
    for (const p of pages) {
      await p.page.fill('#hardware-id', 'BOARD-7d1e-4c2a-b9f0')
      await p.page.fill('#password', 'correct horse battery')
      await p.page.press('#password', 'Enter')
      await p.page.locator('#engine-state', { hasText: 'Unlocked' }).waitFor({ timeout: 60_000 })
    }
    await live.page.locator(`#peer-body tr >> nth=${o.peers - 1}`).waitFor({ timeout: 60_000 })

    const series = { live: [], reference: [] }
    const start = Date.now()
    let chats = 0
    const chatTimer = setInterval(() => {
      chats++
      for (const p of pages) p.page.fill('#chat-input', `line ${chats}`).then(() => p.page.press('#chat-input', 'Enter')).catch(() => {})
    }, 10_000)
    try {
      while (Date.now() - start <= o.minutes * 60_000) {
        const t = (Date.now() - start) / 60_000
        for (const [name, p] of [['live', live], ['reference', reference]]) series[name].push({ t, ...(await sample(p)) })
        const l = series.live.at(-1)
        const r = series.reference.at(-1)
        console.log(`${t.toFixed(1)} min: live heap ${mb(l.heap)}, ${l.nodes} nodes, renderer ${mb(l.pss)} | reference heap ${mb(r.heap)}, ${r.nodes} nodes, renderer ${mb(r.pss)}`)
        await sleep(SAMPLE_MS)
      }
    } finally {
      clearInterval(chatTimer)
    }
    const rows = (await live.page.locator('#peer-body tr').count())
    console.log(`\n${o.peers} peers (${rows} rows on the card), ${o.minutes} minutes, a chat line every 10 s:`)
    for (const name of ['live', 'reference']) {
      const s = series[name]
      const heapSlope = slopePerMinute(s.map((x) => ({ t: x.t, v: x.heap })))
      const pssSlope = slopePerMinute(s.map((x) => ({ t: x.t, v: x.pss })))
      const last = s.at(-1)
      console.log(`  ${name.padEnd(9)} heap ${mb(s[0].heap)} -> ${mb(last.heap)} (trend ${(heapSlope / 1e3).toFixed(1)} kB/min, ` +
        `at 60 min ${mb(last.heap + heapSlope * (60 - last.t))}); renderer PSS ${mb(s[0].pss)} -> ${mb(last.pss)} ` +
        `(trend ${(pssSlope / 1e3).toFixed(1)} kB/min, at 60 min ${mb(last.pss + pssSlope * (60 - last.t))}); DOM nodes ${s[0].nodes} -> ${last.nodes}`)
    }
  } finally {
    for (const p of pages) await p.browser.close()
    for (const p of peers) await p.stop().catch(() => {})
    await node.stop()
    fs.rmSync(ws.root, { recursive: true, force: true })
  }
}

main().then(() => process.exit(0), (err) => { console.error(err); process.exit(1) })

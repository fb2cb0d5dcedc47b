#!/usr/bin/env node
// The console page's memory with the Network card live, in headless
// Chromium, against the real node with PEERS js-libp2p gossipsub peers
// connected and a chat line sent every CHAT seconds (10; 0 for none). The
// reference, in the same run, is the same page in a second browser whose
// /api/status requests are refused (the card stays empty; everything else
// is alike), and the card's own trend is the live page's minus its.
//
// Every 30 s for MINUTES it samples, for each page, after a forced garbage
// collection: the JS heap in use and the DOM node count (CDP
// Performance.getMetrics), and the page's renderer process from /proc:
//   private   Private_Clean + Private_Dirty + Swap of smaps_rollup (USS)
//   anon      RssAnon + VmSwap of status, what Chromium itself counts as a
//             process's private memory footprint on Linux
//   pss       proportional set size, with its share of shared libraries
// It prints the samples as they come, then the first and last with each
// figure's trend (least squares, per minute, from the third minute on)
// carried to one hour.
//
// --driver cdp (the default) starts Chromium directly on a DevTools pipe
// and enables only the Runtime, Performance and (for the reference's
// refusal) Fetch domains; the collection is asked of HeapProfiler without
// enabling it. --driver playwright drives it through playwright-core
// instead, which enables the Network domain (DevTools then records every
// request and answer of the page), to tell its cost from the page's own.
//
// Usage (as root, port 3000 free, e.g. in a namespace of its own):
//   unshare -n sh -c 'ip link set lo up && node bench/status_cost_page.mjs [--ours build/release/tavrin_core]
//     [--peers 60] [--minutes 10] [--chat 10] [--driver cdp|playwright] [--web web]'
import './../tests/interop/polyfill.mjs'

import { spawn } from 'node:child_process'
import fs from 'node:fs'
import os from 'node:os'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

import { multiaddr } from '@multiformats/multiaddr'
import { chromium } from 'playwright-core'

import { createPeer } from '../tests/interop/js_peer.mjs'
import { loopbackAddress, makeWorkspace, startNode } from '../tests/support/node.mjs'
import { waitConsole } from '../tests/support/console.mjs'
import { ORIGIN } from '../tests/web/browser.mjs'
import { Browser, Page } from './page_transfer_cdp.mjs'
import { parseOptions } from './options.mjs'

const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..')
const TOPIC = 'tavrin-chat'
const SAMPLE_MS = 30_000
const WARM_UP_MIN = 2
const HARDWARE_ID = 'BOARD-7d1e-4c2a-b9f0'
const PASSWORD = 'correct horse battery'
const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-first-run', '--ignore-certificate-errors']
const SPARE_OFF = '--disable-features=SpareRendererForSitePerProcess'

function parseArgs (argv) {
  const o = parseOptions(argv, { ours: path.join(root, 'build/release/tavrin_core'), peers: 60, minutes: 10, chat: 10, driver: 'cdp', web: path.join(root, 'web') })
  if (!['cdp', 'playwright'].includes(o.driver)) throw new Error(`--driver is cdp or playwright, not ${o.driver}`)
  return o
}

const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`

// The renderer processes of pages below a browser process. The browser's
// own interface has one as well (--top-chrome-webui), not counted; with no
// spare renderer kept ready (SPARE_OFF) and the first tab closed, the rest
// is the one page.
function renderersOf (pid) {
  const out = []
  const walk = (p) => {
    let children = []
    try { children = fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number) } catch {}
    for (const c of children) {
      try {
        // Chromium rewrites its command line as one string of words.
        const cmd = fs.readFileSync(`/proc/${c}/cmdline`, 'utf8').split(/[\0 ]/)
        if (cmd.includes('--type=renderer') && !cmd.includes('--top-chrome-webui')) out.push(c)
      } catch {}
      walk(c)
    }
  }
  walk(pid)
  return out
}

// Bytes of memory of the processes `pids`, summed (see the header).
function memoryOf (pids) {
  const kib = { private: 0, anon: 0, pss: 0 }
  const field = (text, name) => Number(text.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))?.[1] ?? 0)
  for (const p of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')
      const status = fs.readFileSync(`/proc/${p}/status`, 'utf8')
      kib.private += field(rollup, 'Private_Clean') + field(rollup, 'Private_Dirty') + field(rollup, 'Swap')
      kib.pss += field(rollup, 'Pss')
      kib.anon += field(status, 'RssAnon') + field(status, 'VmSwap')
    } catch {}
  }
  return { private: kib.private * 1024, anon: kib.anon * 1024, pss: kib.pss * 1024 }
}

// In the page: fill a form's fields and submit it as the Enter key would.
const submitScript = (form, fields) => `(() => {
  for (const [id, value] of ${JSON.stringify(Object.entries(fields))}) document.getElementById(id).value = value
  document.getElementById(${JSON.stringify(form)}).requestSubmit()
})()`

// The page in a Chromium of its own started on a DevTools pipe. The
// reference's status requests are failed through the Fetch domain, which
// pauses only the requests it names and keeps nothing.
async function openCdpPage ({ refuseStatus }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'status-cost-chromium-'))
  const child = spawn('chromium', [...FLAGS, SPARE_OFF, '--remote-debugging-pipe', `--user-data-dir=${profile}`, 'about:blank'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] })
  child.stderr.resume()
  const browser = new Browser(child, profile)
  const { targetId } = await browser.send('Target.createTarget', { url: 'about:blank' })
  const { sessionId } = await browser.send('Target.attachToTarget', { targetId, flatten: true })
  const page = new Page(browser, sessionId, targetId)
  // The tab the browser opened with would be a second renderer to count.
  const { targetInfos } = await browser.send('Target.getTargets')
  for (const t of targetInfos) if (t.type === 'page' && t.targetId !== targetId) await browser.send('Target.closeTarget', { targetId: t.targetId })
  if (refuseStatus) {
    browser.listeners.add((m) => {
      if (m.method === 'Fetch.requestPaused' && m.sessionId === sessionId) page.send('Fetch.failRequest', { requestId: m.params.requestId, errorReason: 'Aborted' }).catch(() => {})
    })
    await page.send('Fetch.enable', { patterns: [{ urlPattern: '*/api/status*' }] })
  }
  await page.send('Performance.enable')
  await page.eval(`location.href = ${JSON.stringify(`${ORIGIN}/app`)}`)
  await page.waitFor(`location.href.startsWith(${JSON.stringify(ORIGIN)}) && document.readyState === "complete"`, 60_000)
  return {
    browserPid: browser.child.pid,
    send: (method, params) => page.send(method, params),
    submit: (form, fields) => page.eval(submitScript(form, fields)),
    waitFor: (expression) => page.waitFor(expression, 60_000),
    count: (selector) => page.eval(`document.querySelectorAll(${JSON.stringify(selector)}).length`),
    close: () => browser.close()
  }
}

// The same through playwright-core, which enables the Network domain.
async function openPlaywrightPage ({ refuseStatus }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'status-cost-chromium-'))
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: onPath('chromium'), headless: true, args: [...FLAGS, SPARE_OFF], ignoreHTTPSErrors: true
  })
  const page = await context.newPage()
  for (const other of context.pages()) if (other !== page) await other.close()
  if (refuseStatus) await page.route('**/api/status', (r) => r.abort())
  await page.goto(`${ORIGIN}/app`)
  const cdp = await context.newCDPSession(page)
  await cdp.send('Performance.enable')
  return {
    browserPid: browserPidOf(profile),
    send: (method, params) => cdp.send(method, params),
    submit: (form, fields) => page.evaluate(submitScript(form, fields)),
    // (waitForFunction evaluates a string inside the page, which its CSP forbids)
    waitFor: async (expression) => {
      const deadline = Date.now() + 60_000
      while (!(await page.evaluate(expression).catch(() => false))) {
        if (Date.now() > deadline) throw new Error(`timed out waiting for ${expression}`)
        await sleep(50)
      }
    },
    count: (selector) => page.locator(selector).count(),
    close: async () => {
      await context.close().catch(() => {})
      fs.rmSync(profile, { recursive: true, force: true })
    }
  }
}

function onPath (program) {
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    const candidate = path.join(dir, program)
    if (fs.existsSync(candidate)) return candidate
  }
  throw new Error(`${program} is not on PATH`)
}

// The browser process started on `profile` (not a child of its helpers).
function browserPidOf (profile) {
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue
    try {
      const cmd = fs.readFileSync(`/proc/${d}/cmdline`, 'utf8')
      if (cmd.includes(profile) && !cmd.includes('--type=')) return Number(d)
    } catch {}
  }
  throw new Error(`no browser process on ${profile}`)
}

async function sample (p) {
  await p.send('HeapProfiler.collectGarbage')
  const { metrics } = await p.send('Performance.getMetrics')
  const m = Object.fromEntries(metrics.map((x) => [x.name, x.value]))
  const renderers = renderersOf(p.browserPid)
  return { heap: m.JSHeapUsedSize, nodes: m.Nodes, listeners: m.JSEventListeners, renderers: renderers.length, ...memoryOf(renderers) }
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
  fs.cpSync(o.web, ws.web, { recursive: true })
  fs.mkdirSync(path.join(ws.run, 'downloads'), { recursive: true })
  const node = await startNode({ cwd: ws.run, binary: path.resolve(o.ours) })
  const peers = []
  const pages = []
  const open = o.driver === 'cdp' ? openCdpPage : openPlaywrightPage
  try {
    await waitConsole()
    const self = await loopbackAddress(node)
    for (let i = 0; i < o.peers; i++) {
      const js = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} })
      js.services.pubsub.subscribe(TOPIC)
      await js.dial(multiaddr(self.address), { signal: AbortSignal.timeout(20_000) })
      peers.push(js)
    }
    const live = await open({ refuseStatus: false })
    pages.push(live)
    const reference = await open({ refuseStatus: true })
    pages.push(reference)
    for (const p of pages) {
      await p.submit('unlock-form', { 'hardware-id': HARDWARE_ID, password: PASSWORD })
      await p.waitFor('document.getElementById("engine-state").textContent === "Unlocked"')
    }
    await live.waitFor(`document.querySelectorAll("#peer-body tr").length >= ${o.peers}`)

    const names = { live, reference }
    const series = { live: [], reference: [] }
    const start = Date.now()
    let chats = 0
    const chatTimer = o.chat > 0 && setInterval(() => {
      chats++
      for (const p of pages) p.submit('chat-form', { 'chat-input': `line ${chats}` }).catch(() => {})
    }, o.chat * 1000)
    const line = (x) => `heap ${mb(x.heap)}, ${x.nodes} nodes, private ${mb(x.private)}, anon ${mb(x.anon)}, PSS ${mb(x.pss)}` +
      (x.renderers === 1 ? '' : ` (${x.renderers} renderers)`)
    try {
      while (Date.now() - start <= o.minutes * 60_000) {
        const t = (Date.now() - start) / 60_000
        for (const name of Object.keys(names)) series[name].push({ t, ...(await sample(names[name])) })
        console.log(`${t.toFixed(1)} min: live ${line(series.live.at(-1))} | reference ${line(series.reference.at(-1))}`)
        await sleep(SAMPLE_MS)
      }
    } finally {
      if (chatTimer) clearInterval(chatTimer)
    }
    const rows = await live.count('#peer-body tr')
    const chatting = o.chat > 0 ? `a chat line every ${o.chat} s` : 'no chat'
    console.log(`\n${o.driver}, ${o.peers} peers (${rows} rows on the card), ${o.minutes} minutes, ${chatting}:`)
    // The trend leaves out the first minutes, while the renderer settles
    // (its memory falls by a third over the first half minute).
    const trend = (s, key) => {
      const settled = s.filter((x) => x.t >= WARM_UP_MIN)
      return slopePerMinute((settled.length >= 2 ? settled : s).map((x) => ({ t: x.t, v: x[key] })))
    }
    const KEYS = ['private', 'anon', 'pss', 'heap']
    for (const name of Object.keys(names)) {
      const s = series[name]
      const last = s.at(-1)
      const figure = (key) => {
        const slope = trend(s, key)
        return `${key} ${mb(s[0][key])} -> ${mb(last[key])} (trend ${(slope / 1e3).toFixed(1)} kB/min, at 60 min ${mb(last[key] + slope * (60 - last.t))})`
      }
      console.log(`  ${name.padEnd(9)} ${KEYS.map(figure).join('; ')}; DOM nodes ${s[0].nodes} -> ${last.nodes}`)
    }
    const own = (key) => `${key} ${((trend(series.live, key) - trend(series.reference, key)) / 1e3).toFixed(1)} kB/min`
    console.log(`  the card's own trend (live minus reference): ${KEYS.map(own).join('; ')}`)
  } finally {
    for (const p of pages) await p.close().catch(() => {})
    for (const p of peers) await p.stop().catch(() => {})
    await node.stop()
    fs.rmSync(ws.root, { recursive: true, force: true })
  }
}

main().then(() => process.exit(0), (err) => { console.error(err); process.exit(1) })

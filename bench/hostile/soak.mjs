// The soak of bench/hostile_console.sh: our node under a mixed normal load
// for --seconds, with hostile clients mixed in, its RSS and open files
// sampled every --sample seconds.
//
//   normal load   pings (HTTP/2, every 100 ms), vault listings (every 1 s),
//                 uploads of a sealed 4 MiB file in 2 MiB slices (HTTP/1.1
//                 keep-alive) each retrieved, compared and deleted, and
//                 retrievals of the stored 32 MiB file (HTTP/2, compared)
//   hostile mix   every 2 s one batch, in turn: 20 slowloris heads (30 s),
//                 20 idle TLS connections (60 s), 5 HTTP/1.1 uploads that
//                 stop at 1 MiB of 2 (30 s), one HTTP/2 connection of 10
//                 streams stopping at 1.9 MB of 2 MiB (30 s), an unread
//                 HTTP/2 retrieval of the 32 MiB file (30 s), 10 retrievals
//                 reset at once, 2 oversized bodies; at most 2 batches of a
//                 kind at once, so what the mix holds stays bounded
//
// Prints the samples, then min/median/max of RSS and open files, the value
// at the end (once the hostile clients are gone and 10 s passed) against
// the start, and the normal load's successes, failures and ping latency.
//
// node bench/hostile/soak.mjs --port P --pid PID --seconds S --sample S
//   --mid /get_file/mid.bin --mid-clear <file> --sealed <file> --clear <file>
import crypto from 'node:crypto'
import fs from 'node:fs'
import http2 from 'node:http2'
import https from 'node:https'
import { setTimeout as sleep } from 'node:timers/promises'

import { h1Conn, h2Conn, median, pct, pooled } from './clients.mjs'
import { getHeaders, postHeaders } from './h2raw.mjs'

const o = {}
for (let i = 2; i < process.argv.length; i += 2) o[process.argv[i].slice(2)] = process.argv[i + 1]
const port = Number(o.port)
const pid = Number(o.pid)
const seconds = Number(o.seconds)
const sampleEvery = Number(o.sample ?? 5) * 1000
const LIMIT = 2_097_152

const sealed = fs.readFileSync(o.sealed)
const clear = fs.readFileSync(o.clear)
const midHash = crypto.createHash('sha256').update(fs.readFileSync(o['mid-clear'])).digest('hex')

// ---- samples ----------------------------------------------------------------------
function rssKib () {
  try { return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)[1]) } catch { return NaN }
}
function openFiles () {
  try { return fs.readdirSync(`/proc/${pid}/fd`).length } catch { return NaN }
}
const samples = []
const t0 = Date.now()
function sample (phase) {
  const s = { t: (Date.now() - t0) / 1000, rss: rssKib(), files: openFiles(), phase }
  samples.push(s)
  console.log(`  ${s.t.toFixed(0).padStart(6)} s  RSS ${(s.rss / 1024).toFixed(0).padStart(5)} MiB  open files ${String(s.files).padStart(5)}  ${phase}`)
}

// ---- normal load ----------------------------------------------------------------------
const stats = {}
const count = (what, ok) => { stats[what] ??= { ok: 0, failed: 0 }; stats[what][ok ? 'ok' : 'failed']++ }
const pings = []
let running = true

function h2Get (session, path, timeoutMs) {
  return new Promise(resolve => {
    const req = session.request({ ':path': path })
    const chunks = []
    let status = 0
    const timer = setTimeout(() => { req.close(http2.constants.NGHTTP2_CANCEL); resolve({ status: 0 }) }, timeoutMs)
    req.on('response', h => { status = h[':status'] })
    req.on('data', d => chunks.push(d))
    req.on('end', () => { clearTimeout(timer); resolve({ status, body: Buffer.concat(chunks) }) })
    req.on('error', () => { clearTimeout(timer); resolve({ status: 0 }) })
    req.end()
  })
}

// An HTTP/2 session that is made again when the server ends it (a server
// may close an idle one, which is its right).
const sessions = []
function sessionMaker () {
  let s = null
  return () => {
    if (!s || s.closed || s.destroyed) {
      s = http2.connect(`https://localhost:${port}`, { rejectUnauthorized: false })
      s.on('error', () => {})
      sessions.push(s)
    }
    return s
  }
}

async function pingLoop () {
  const session = sessionMaker()
  while (running) {
    const t = process.hrtime.bigint()
    const r = await h2Get(session(), '/ping', 5000)
    const ok = r.status === 200
    count('ping', ok)
    if (ok) pings.push(Number(process.hrtime.bigint() - t) / 1e6)
    await sleep(100)
  }
}

async function vaultLoop () {
  const session = sessionMaker()
  while (running) {
    const r = await h2Get(session(), '/vault', 10_000)
    let ok = r.status === 200
    try { ok &&= Array.isArray(JSON.parse(r.body.toString())) } catch { ok = false }
    count('vault listing', ok)
    await sleep(1000)
  }
}

async function retrievalLoop () {
  const session = sessionMaker()
  while (running) {
    const r = await h2Get(session(), o.mid, 60_000)
    count('retrieval 32 MiB', r.status === 200 && crypto.createHash('sha256').update(r.body).digest('hex') === midHash)
    await sleep(5000)
  }
}

const agent = new https.Agent({ keepAlive: true, maxSockets: 1, rejectUnauthorized: false })
function h1 (method, path, body) {
  return new Promise(resolve => {
    const req = https.request({ host: '127.0.0.1', servername: 'localhost', port, method, path, agent, timeout: 60_000 }, res => {
      const chunks = []
      res.on('data', d => chunks.push(d))
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }))
      res.on('error', () => resolve({ status: 0 }))
    })
    req.on('timeout', () => req.destroy())
    req.on('error', () => resolve({ status: 0 }))
    req.end(body)
  })
}

async function uploadLoop () {
  for (let k = 0; running; k++) {
    const name = `soak-${k}`
    let ok = true
    for (let p = 0; p < sealed.length && ok; p += LIMIT) {
      ok = (await h1('POST', `/send_slice?name=${name}`, sealed.subarray(p, p + LIMIT))).status === 200
    }
    const back = ok ? await h1('GET', `/get_file/${name}`) : { status: 0 }
    count('upload + retrieve 4 MiB', ok && back.status === 200 && back.body.equals(clear))
    await h1('GET', `/delete?name=${name}`)
    await sleep(1000)
  }
}

// ---- hostile mix ----------------------------------------------------------------------
const active = {}
const hostileDone = []
const closeAll = conns => { for (const c of conns) if (!c.closedByUs) c.close() }
const batches = {
  async slowloris () {
    const { conns } = await pooled(20, 20, async () => {
      const c = await h1Conn(port, 'slowloris')
      c.write('GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Slow: ')
      return c
    })
    const t = setInterval(() => { for (const c of conns) c.write('a') }, 1000)
    await sleep(30_000)
    clearInterval(t)
    closeAll(conns)
  },
  async idle () {
    const { conns } = await pooled(20, 20, async i => (i % 2 ? h1Conn(port, 'idle') : h2Conn(port, 'idle')))
    await sleep(60_000)
    closeAll(conns)
  },
  async partialH1 () {
    const { conns } = await pooled(5, 5, async i => {
      const c = await h1Conn(port, 'partial')
      c.write(`POST /send_slice?name=soak-partial-${i} HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${LIMIT}\r\n\r\n`)
      c.write(Buffer.alloc(1 << 20, 0x61))
      return c
    })
    await sleep(30_000)
    closeAll(conns)
  },
  async partialH2 () {
    const c = await h2Conn(port, 'partial h2')
    await c.h2.waitSettings()
    const sends = []
    for (let s = 0; s < 10; s++) {
      const id = c.h2.request(postHeaders(`/send_slice?name=soak-partial-h2-${s}`, port, LIMIT), { endStream: false })
      sends.push(c.h2.send(id, 1_900_000))
    }
    await Promise.race([Promise.all(sends), sleep(30_000)])
    await sleep(30_000)
    c.close()
  },
  async unread () {
    const c = await h2Conn(port, 'unread', { read: false })
    c.h2.request(getHeaders(o.mid, port))
    await sleep(30_000)
    c.close()
  },
  async resets () {
    const c = await h2Conn(port, 'resets', { windowUpdates: false })
    await c.h2.waitSettings()
    for (let i = 0; i < 10; i++) c.h2.rst(c.h2.request(getHeaders(o.mid, port)))
    await sleep(5000)
    c.close()
  },
  async oversized () {
    const { conns } = await pooled(2, 2, async i => {
      const c = await h1Conn(port, 'oversized')
      c.write(`POST /send_slice?name=soak-big-${i} HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${3 << 20}\r\n\r\n`)
      c.write(Buffer.alloc(LIMIT + 65536, 0x61))
      return c
    })
    await sleep(10_000)
    closeAll(conns)
  }
}

async function hostileLoop () {
  const kinds = Object.keys(batches)
  for (let i = 0; running; i++) {
    const kind = kinds[i % kinds.length]
    if ((active[kind] ?? 0) < 2) {
      active[kind] = (active[kind] ?? 0) + 1
      const p = batches[kind]().then(() => count(`hostile batch ${kind}`, true), () => count(`hostile batch ${kind}`, false))
        .finally(() => { active[kind]-- })
      hostileDone.push(p)
    }
    await sleep(2000)
  }
}

// ---- the run ------------------------------------------------------------------------------
console.log(`soak: ${seconds} s; samples every ${sampleEvery / 1000} s`)
sample('start')
const loops = [pingLoop(), vaultLoop(), retrievalLoop(), uploadLoop(), hostileLoop()]
const sampler = setInterval(() => sample('load'), sampleEvery)
await sleep(seconds * 1000)
running = false
clearInterval(sampler)
await Promise.race([Promise.all([...loops, ...hostileDone]), sleep(90_000)])
// The normal load's own connections go too, so the end compares with the start.
for (const s of sessions) s.destroy()
agent.destroy()
await sleep(10_000)
sample('end')

const load = samples.filter(s => s.phase === 'load')
const rss = load.map(s => s.rss / 1024)
const files = load.map(s => s.files)
const start = samples[0]
const end = samples.at(-1)
const r = xs => `min ${Math.min(...xs).toFixed(0)}, median ${median(xs).toFixed(0)}, max ${Math.max(...xs).toFixed(0)}`
console.log('\nsoak summary')
console.log(`  RSS MiB under load: ${r(rss)}; start ${(start.rss / 1024).toFixed(0)}, end ${(end.rss / 1024).toFixed(0)}`)
console.log(`  open files under load: ${r(files)}; start ${start.files}, end ${end.files}`)
console.log(`  /ping (HTTP/2, one session): p50 ${median(pings).toFixed(1)} ms, p90 ${pct(pings, 0.9).toFixed(1)} ms, max ${Math.max(...pings).toFixed(0)} ms`)
for (const [what, s] of Object.entries(stats)) console.log(`  ${what.padEnd(26)} ok ${s.ok}, failed ${s.failed}`)
process.exit(0)

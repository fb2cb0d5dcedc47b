// The watching half of a hostile row, in a process of its own so that the
// attack's work does not delay it: samples a server's resident memory (every
// 50 ms), open files and CPU time (every 200 ms), summed over the process and
// its children (nginx: master and workers), and sends /ping every 50 ms,
// each on a fresh TLS connection (HTTP/1.1, "Connection: close"), timing it
// from the TCP connect to the end of the answer; a ping that has no answer
// within 2 s counts as failed.
//
// Run by attack.mjs with fork(): argv pid port. Messages in: 'ping-on',
// 'ping-off', 'report'; out: { samples, pings } on 'report'.
import fs from 'node:fs'
import tls from 'node:tls'

const [pid, port] = process.argv.slice(2).map(Number)
const PING_EVERY_MS = 50
const PING_TIMEOUT_MS = 2000
const MAX_PINGS_OUT = 40

function children (p) {
  try {
    return fs.readFileSync(`/proc/${p}/task/${p}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number)
  } catch {
    return []
  }
}
const procs = () => [pid, ...children(pid)]

function rssKib () {
  let sum = 0
  for (const p of procs()) {
    try {
      const m = fs.readFileSync(`/proc/${p}/status`, 'utf8').match(/^VmRSS:\s+(\d+)/m)
      sum += m ? Number(m[1]) : 0
    } catch {}  // gone meanwhile
  }
  return sum
}

function openFiles () {
  let sum = 0
  for (const p of procs()) {
    try { sum += fs.readdirSync(`/proc/${p}/fd`).length } catch {}
  }
  return sum
}

const TICK = 100  // USER_HZ on Linux
function cpuSeconds () {
  let sum = 0
  for (const p of procs()) {
    try {
      const f = fs.readFileSync(`/proc/${p}/stat`, 'utf8')
      const rest = f.slice(f.lastIndexOf(')') + 2).split(' ')
      sum += Number(rest[11]) + Number(rest[12])  // utime, stime
    } catch {}
  }
  return sum / TICK
}

const samples = []  // { t, rss } and every fourth also { files, cpu }
let n = 0
const sampler = setInterval(() => {
  const s = { t: Date.now(), rss: rssKib() }
  if (n++ % 4 === 0) { s.files = openFiles(); s.cpu = cpuSeconds() }
  samples.push(s)
}, 50)

const pings = []  // { t, ms } with ms null for a failure
let out = 0
function ping () {
  if (out >= MAX_PINGS_OUT) { pings.push({ t: Date.now(), ms: null }); return }
  out++
  const t0 = process.hrtime.bigint()
  const t = Date.now()
  let done = false
  const finish = ok => {
    if (done) return
    done = true
    out--
    clearTimeout(timer)
    s.destroy()
    pings.push({ t, ms: ok ? Number(process.hrtime.bigint() - t0) / 1e6 : null })
  }
  const s = tls.connect({ host: '127.0.0.1', port, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['http/1.1'] })
  const timer = setTimeout(() => finish(false), PING_TIMEOUT_MS)
  let got = ''
  s.setEncoding('latin1')
  s.on('secureConnect', () => s.write('GET /ping HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n'))
  s.on('data', d => {
    got += d
    const end = got.indexOf('\r\n\r\n')
    if (end < 0) return
    const len = Number((got.match(/content-length:\s*(\d+)/i) ?? [])[1] ?? 0)
    if (got.length >= end + 4 + len) finish(got.startsWith('HTTP/1.1 200'))
  })
  s.on('error', () => finish(false))
  s.on('close', () => finish(false))
}
let pinger = null

process.on('message', m => {
  if (m === 'ping-on' && !pinger) pinger = setInterval(ping, PING_EVERY_MS)
  else if (m === 'ping-off' && pinger) { clearInterval(pinger); pinger = null }
  else if (m === 'report') {
    clearInterval(sampler)
    if (pinger) clearInterval(pinger)
    process.send({ samples, pings }, () => process.exit(0))
  }
})
process.on('disconnect', () => process.exit(0))

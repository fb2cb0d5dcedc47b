// One hostile row against one server, measured. Run by bench/hostile_console.sh
// once per row and server, each time against a freshly started server:
//
//   node bench/hostile/attack.mjs --row <name> --label <ours|nginx> --port <p> --pid <server pid>
//     --hold <s> --big <path> --mid <path> --upload <path with {i}> --upload-method <POST|PUT>
//     --unlock <path> [--results <file>] [--fill <file>] [--stored <file>] [--clear <file>]
//     [--sealed <file>] [--retrieve <path>] [--leftovers <dir,...>]
//
// A row: settle, then the attack starts (phase "during") and runs until it
// stops sending; its connections are then held (phase "held", HOLD seconds,
// or less if the server closes them all), and finally closed by the client.
// A probe process (probe.mjs) samples the server's RSS, open files and CPU
// time and pings it from fresh connections while the attack runs. Whether
// the server closed an attacking connection is read from the client's own
// TCP state (/proc/net/tcp: anything but ESTABLISHED that the client did not
// close), which sees a close even on a socket the client never reads.
import { fork } from 'node:child_process'
import fs from 'node:fs'
import http2 from 'node:http2'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { fileURLToPath } from 'node:url'

import { h1Conn, h2Conn, median, pct, pooled, request, statusSummary } from './clients.mjs'
import { getHeaders, postHeaders } from './h2raw.mjs'

const here = path.dirname(fileURLToPath(import.meta.url))

function parseArgs (argv) {
  const o = {}
  for (let i = 0; i < argv.length; i += 2) {
    if (!argv[i].startsWith('--') || argv[i + 1] == null) throw new Error(`bad option near ${argv[i]}`)
    o[argv[i].slice(2)] = argv[i + 1]
  }
  for (const k of ['row', 'label', 'port', 'pid']) if (o[k] == null) throw new Error(`--${k} is required`)
  o.port = Number(o.port)
  o.pid = Number(o.pid)
  o.hold = Number(o.hold ?? 20)
  return o
}

// ---- connections the attack holds ---------------------------------------------

// Client-side TCP state of each of our connections to the server port.
function tcpStates (serverPort) {
  const states = new Map()
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/)
    if (f.length < 4) continue
    const local = parseInt(f[1].split(':')[1], 16)
    const remote = parseInt(f[2].split(':')[1], 16)
    if (remote === serverPort) states.set(local, f[3])
  }
  return states
}

function watchCloses (conns, serverPort) {
  const tick = () => {
    const states = tcpStates(serverPort)
    const now = Date.now()
    for (const c of conns) {
      if (c.closedAt || c.closedByUs) continue
      const st = states.get(c.localPort)
      if (st !== '01') c.closedAt = now  // FIN or reset from the server (or gone)
    }
  }
  const timer = setInterval(tick, 250)
  return { tick, stop: () => clearInterval(timer) }
}

// ---- the rows -----------------------------------------------------------------

const MiB = 1 << 20
const LIMIT = 2_097_152
const h1Get = p => `GET ${p} HTTP/1.1\r\nHost: localhost\r\n\r\n`
const STATUS_FLOOD_PEERS = 300
const GOAWAY = Symbol('goaway')  // set on a session the server is ending

function h2Session (port) {
  return new Promise((resolve, reject) => {
    const s = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false, servername: 'localhost' })
    s.on('goaway', () => { s[GOAWAY] = true })
    s.on('error', () => {})
    s.once('connect', () => resolve(s))
    s.once('error', reject)
  })
}
// The server's /ping latency at rest (40 pings on fresh connections, 50 ms
// apart, timed from the connect as the probe times them), in ms.
async function idlePings (o) {
  const idle = []
  for (let i = 0; i < 40; i++) {
    const t0 = performance.now()
    if ((await request(o.port, 'GET', '/ping')).status === '200') idle.push(performance.now() - t0)
    await sleep(50)
  }
  return idle
}

// One GET on a session: its status and body length (0 and 'error' when it failed).
function h2Get (session, target) {
  return new Promise(resolve => {
    let req
    try {
      req = session.request({ ':path': target })
    } catch {
      session[GOAWAY] = true
      return resolve({ status: 'error', bytes: 0 })
    }
    let status = 'error'
    let bytes = 0
    req.on('response', h => { status = h[':status'] })
    req.on('data', d => { bytes += d.length })
    req.on('end', () => resolve({ status, bytes }))
    req.on('error', () => resolve({ status: 'error', bytes: 0 }))
    req.end()
  })
}

// Each row: start(o) runs the attack until it stops sending and returns
// { conns, since, stop?, info? }; `since` says from what a server's close is
// timed ('last byte sent' or 'open').
const rows = {
  // 400 HTTP/1.1 connections, each announcing a 2 MiB body and sending 2 bytes of it.
  'h1-announced-body': {
    what: '400 HTTP/1.1 connections announce a 2 MiB upload body, send 2 bytes, then wait',
    async start (o) {
      const { conns, failed } = await pooled(400, 50, async i => {
        const c = await h1Conn(o.port, 'announced')
        c.write(`${o['upload-method']} ${o.upload.replace('{i}', i)} HTTP/1.1\r\nHost: localhost\r\nContent-Length: ${LIMIT}\r\n\r\nab`)
        return c
      })
      return { conns, since: 'last byte sent', info: () => `connected ${conns.length}/400 (${failed} failed); answers ${statusSummary(conns.map(c => c.status()))}` }
    }
  },

  // One HTTP/2 connection, 4 streams retrieving the 256 MiB file, not one byte read.
  'h2-unread-retrieval': {
    what: 'one HTTP/2 connection asks for the 256 MiB file on 4 streams and never reads a byte',
    async start (o) {
      const c = await h2Conn(o.port, 'unread', { read: false })
      for (let i = 0; i < 4; i++) c.h2.request(getHeaders(o.big, o.port))
      return { conns: [c], since: 'last byte sent' }
    }
  },

  // 60 retrievals of the 32 MiB file on one HTTP/2 connection, each reset at once.
  'h2-reset-retrievals': {
    what: '60 HTTP/2 retrievals of the 32 MiB file on one connection, each reset right after its request',
    async start (o) {
      const c = await h2Conn(o.port, 'reset', { windowUpdates: false })
      await c.h2.waitSettings()
      for (let i = 0; i < 60; i++) {
        const id = c.h2.request(getHeaders(o.mid, o.port))
        c.h2.rst(id)
      }
      return {
        conns: [c],
        since: 'last byte sent',
        info: () => `client sent ${(c.h2.bytesSent / 1000).toFixed(1)} KB in all, received ${(c.received / 1e6).toFixed(1)} MB of DATA`
      }
    }
  },

  // One HTTP/1.1 reader of the 256 MiB retrieval at 100 KB/s.
  'h1-slow-reader': {
    what: 'one HTTP/1.1 client retrieves the 256 MiB file reading 100 KB/s (for HOLD s)',
    async start (o) {
      const c = await h1Conn(o.port, 'slow reader')
      const s = c.socket
      const rate = 100_000
      const t0 = Date.now()
      s.on('data', () => {
        const ahead = c.received - rate * (Date.now() - t0) / 1000
        if (ahead > 0) { s.pause(); setTimeout(() => s.resume(), Math.ceil(ahead / rate * 1000)) }
      })
      c.write(h1Get(o.big))
      return { conns: [c], since: 'open', info: () => `read ${(c.received / 1e6).toFixed(1)} MB at 100 KB/s; answer ${c.status() ?? 'none'}` }
    }
  },

  // 4 HTTP/2 connections x 100 streams, each sending 1.9 MB of a declared 2 MiB body.
  'h2-partial-bodies': {
    what: '4 HTTP/2 connections x 100 upload streams, each declaring 2 MiB and sending 1.9 MB of it, then nothing',
    async start (o) {
      const { conns } = await pooled(4, 4, async ci => {
        const c = await h2Conn(o.port, 'partial bodies')
        await c.h2.waitSettings()
        const ids = []
        for (let s = 0; s < 100; s++) {
          ids.push(c.h2.request(postHeaders(o.upload.replace('{i}', `${ci}-${s}`), o.port, LIMIT, o['upload-method']), { endStream: false }))
        }
        c.sends = ids.map(id => c.h2.send(id, 1_900_000))
        return c
      })
      // Bounded: a server that stops opening windows leaves the rest unsent.
      await Promise.race([Promise.all(conns.flatMap(c => c.sends)), sleep(60_000)])
      return {
        conns,
        since: 'last byte sent',
        info: () => {
          const sent = conns.reduce((a, c) => a + c.h2.bytesSent, 0)
          return `sent ${(sent / 1e6).toFixed(0)} MB; server answered ${conns.reduce((a, c) => a + c.statuses.length, 0)} streams ` +
            `(${statusSummary(conns.flatMap(c => c.statuses))}), reset ${conns.reduce((a, c) => a + c.resets, 0)}, ` +
            `GOAWAY on ${conns.filter(c => c.h2.goaway != null).length}/4`
        }
      }
    }
  },

  // Idle connections of every kind, 50 each.
  'idle-connections': {
    what: 'idle connections, 50 of each kind: TCP without TLS, TLS before a request (HTTP/1.1, HTTP/2), after one /ping (HTTP/1.1, HTTP/2)',
    async start (o) {
      const kinds = {
        'tcp, no TLS handshake': () => h1Conn(o.port, 'tcp, no TLS handshake', { tlsHandshake: false }),
        'HTTP/1.1 before a request': () => h1Conn(o.port, 'HTTP/1.1 before a request'),
        'HTTP/1.1 after a request': async () => {
          const c = await h1Conn(o.port, 'HTTP/1.1 after a request')
          c.write(h1Get('/ping'))
          return c
        },
        'HTTP/2 before a request': () => h2Conn(o.port, 'HTTP/2 before a request'),
        'HTTP/2 after a request': async () => {
          const c = await h2Conn(o.port, 'HTTP/2 after a request')
          c.h2.request(getHeaders('/ping', o.port))
          return c
        }
      }
      const conns = []
      for (const make of Object.values(kinds)) conns.push(...(await pooled(50, 25, () => make())).conns)
      await sleep(500)
      return { conns, since: 'last byte sent', byKind: true }
    }
  },

  // 500 HTTP/1.1 connections sending their request head at 1 byte/s.
  slowloris: {
    what: '500 HTTP/1.1 connections sending a request head 1 byte per second (for HOLD s)',
    async start (o) {
      const { conns, failed } = await pooled(500, 50, async () => {
        const c = await h1Conn(o.port, 'slowloris')
        c.write('GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Slow: ')
        return c
      })
      const timer = setInterval(() => { for (const c of conns) if (!c.closedAt && !c.closedByUs) c.write('a') }, 1000)
      return { conns, since: 'open', stop: () => clearInterval(timer), info: () => `connected ${conns.length}/500 (${failed} failed)` }
    }
  },

  // More idle TLS connections than the server has files for (run with 1,024).
  'fd-exhaustion': {
    what: '1,100 idle TLS connections (half after one /ping) against a server allowed 1,024 open files',
    async start (o) {
      const { conns, failed } = await pooled(1100, 100, async i => {
        const c = await h1Conn(o.port, 'idle', { timeoutMs: 5000 })
        if (i % 2) c.write(h1Get('/ping'))
        return c
      })
      await sleep(1000)
      return { conns, since: 'last byte sent', info: () => `TLS handshakes completed ${conns.length}/1100 (${failed} failed or timed out)` }
    }
  },

  // Bodies over the limit on HTTP/1.1: upload and unlock, fixed-length and chunked.
  'oversized-body': {
    what: 'HTTP/1.1 bodies over 2,097,152 bytes (upload and unlock, fixed-length and chunked, 10 connections each): 2 MiB + 64 KiB sent, then the client waits',
    async start (o) {
      const conns = []
      const extra = 64 * 1024
      const chunk = Buffer.alloc(64 * 1024, 0x61)
      for (const [route, method] of [['upload', o['upload-method']], ['unlock', 'POST']]) {
        for (const chunked of [false, true]) {
          const kind = `${route}, ${chunked ? 'chunked' : 'fixed-length'}`
          const made = await pooled(10, 10, async i => {
            const c = await h1Conn(o.port, kind)
            const target = route === 'upload' ? o.upload.replace('{i}', `big-${i}`) : o.unlock
            const framing = chunked ? 'Transfer-Encoding: chunked' : `Content-Length: ${3 * MiB}`
            c.write(`${method} ${target} HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n${framing}\r\n\r\n`)
            for (let sent = 0; sent < LIMIT + extra && !c.socket.destroyed; sent += chunk.length) {
              const ok = c.write(chunked ? Buffer.concat([Buffer.from(`${chunk.length.toString(16)}\r\n`), chunk, Buffer.from('\r\n')]) : chunk)
              if (!ok) await Promise.race([new Promise(resolve => c.socket.once('drain', resolve)), sleep(5000)])
            }
            return c
          })
          conns.push(...made.conns)
        }
      }
      await sleep(500)
      return {
        conns,
        since: 'last byte sent',
        byKind: true,
        info: () => {
          const kinds = [...new Set(conns.map(c => c.kind))]
          return kinds.map(k => {
            const cs = conns.filter(c => c.kind === k)
            const close = cs.filter(c => /\r\nconnection:\s*close/i.test(c.head)).length
            return `${k}: ${statusSummary(cs.map(c => c.status()))}, "Connection: close" on ${close}/${cs.length}`
          }).join('; ')
        }
      }
    }
  },

  // An upload into a full downloads/ (a small tmpfs), then space freed and the slice retried.
  'disk-full': {
    what: 'an upload while the store is full: 2 MiB slices of a sealed file (nginx: a PUT each) until a write fails, space freed, the failed slice retried, the rest sent, the file retrieved',
    async start (o) {
      const sealed = fs.readFileSync(o.sealed)
      const clear = fs.readFileSync(o.clear)
      const log = []
      const slices = []
      for (let p = 0; p < sealed.length; p += LIMIT) slices.push(sealed.subarray(p, p + LIMIT))
      const stored = () => { try { return fs.statSync(o.stored).size } catch { return -1 } }
      // Ours appends every slice to one file; nginx gets each slice as a PUT
      // of its own (a PUT replaces), read back and joined.
      const perSlice = o['upload-method'] === 'PUT'
      const name = k => (perSlice ? `full.${k}` : 'full')
      const send = async k => (await request(o.port, o['upload-method'], o.upload.replace('{i}', name(k)), slices[k])).status
      const okStatus = st => /^20[014]$/.test(st)
      let failedAt = -1
      for (let k = 0; k < slices.length; k++) {
        const before = perSlice ? 0 : Math.max(stored(), 0)
        const st = await send(k)
        if (!okStatus(st)) {
          failedAt = k
          const left = perSlice ? leftovers(o.leftovers) : `${Math.max(0, stored() - before)} bytes of it stay in the file`
          log.push(`slice ${k + 1}/${slices.length} into the full store: ${st}; ${perSlice ? `in the store after it (earlier slices included): ${left}` : left}`)
          break
        }
      }
      if (failedAt < 0) log.push('no slice failed: the store was not full')
      fs.rmSync(o.fill)
      for (let k = Math.max(failedAt, 0); failedAt >= 0 && k < slices.length; k++) {
        const st = await send(k)
        if (k === failedAt) log.push(`space freed, the same slice again: ${st}`)
        else if (!okStatus(st)) { log.push(`slice ${k + 1} after that: ${st}`); break }
      }
      let status = '200'
      let body
      if (perSlice) {
        const parts = []
        for (let k = 0; k < slices.length; k++) {
          const got = await request(o.port, 'GET', o.retrieve.replace('{i}', name(k)), null)
          if (got.status !== '200') status = got.status
          parts.push(got.body)
        }
        body = Buffer.concat(parts)
      } else {
        const got = await request(o.port, 'GET', o.retrieve, null)
        status = got.status
        body = got.body
        log.push(`stored ${stored()} bytes for a ${sealed.length}-byte sealed file`)
      }
      const same = body.equals(perSlice ? sealed : clear)
      const text = body.toString('latin1', 0, 40).replace(/\s+/g, ' ')
      log.push(`retrieval: ${status}${status === '200' ? (same ? ', the file as sent' : ', NOT the file as sent') : ` "${text}"`}`)
      return { conns: [], since: 'open', info: () => log.join('; ') }
    }
  },

  // 200 unlocks, 8 clients at a time (nginx: 8 clients posting 2 KiB bodies).
  'status-flood': {
    what: 'with 300 js-libp2p peers connected, 4 HTTP/2 connections x 50 streams ask /api/status back to back for 20 s (nginx: the same for a static file of the answer\'s size)',
    // The peers connect before the probe starts: its "before" is the node with them.
    async prepare (o) {
      if (o.label !== 'ours') return { peers: [], idle: await idlePings(o) }
      await import('../../tests/interop/polyfill.mjs')
      const { createPeer } = await import('../../tests/interop/js_peer.mjs')
      const { multiaddr } = await import('@multiformats/multiaddr')
      const status = JSON.parse((await request(o.port, 'GET', '/api/status')).body)
      const address = `${status.listen_addresses.find(a => a.startsWith('/ip4/127.0.0.1/'))}/p2p/${status.peer_id}`
      const peers = []
      await Promise.all(Array.from({ length: 10 }, async () => {
        while (peers.length < STATUS_FLOOD_PEERS) {
          const js = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} })
          peers.push(js)
          js.services.pubsub.subscribe('tavrin-chat')
          await js.dial(multiaddr(address), { signal: AbortSignal.timeout(30_000) }).catch(() => {})
        }
      }))
      for (let i = 0; i < 120; i++) {
        const s = (await request(o.port, 'GET', '/api/status')).body
        if (s.length && JSON.parse(s).connected.length >= STATUS_FLOOD_PEERS) break
        await sleep(500)
      }
      await sleep(3000)  // a few heartbeats: the meshes settle
      return { peers, idle: await idlePings(o) }
    },
    async start (o, prepared) {
      const target = o.label === 'ours' ? '/api/status' : '/static/status.json'
      const statuses = []
      let bytes = 0
      const until = Date.now() + 20_000
      await Promise.all(Array.from({ length: 4 }, async () => {
        // A server may end a connection after so many requests (nginx's
        // keepalive_requests): its streams go on over a new one.
        let session = await h2Session(o.port)
        let opening = null
        const current = async () => {
          if (!session.closed && !session.destroyed && !session[GOAWAY]) return session
          opening ??= h2Session(o.port).then(s => { session = s; opening = null; return s })
          return opening
        }
        await Promise.all(Array.from({ length: 50 }, async () => {
          while (Date.now() < until) {
            const s = await current()
            const r = await h2Get(s, target)
            if (r.status === 'error') continue
            statuses.push(r.status)
            bytes += r.bytes
          }
        }))
        session.close()
      }))
      const answered = statuses.filter(s => s === 200).length
      return {
        conns: [],
        since: 'open',
        stop: () => Promise.all(prepared.peers.map(p => p.stop().catch(() => {}))),
        info: () => `${statuses.length} requests in 20 s (${(statuses.length / 20).toFixed(0)}/s), answers ` +
          `${statusSummary(statuses)}, ${(answered ? bytes / answered / 1024 : 0).toFixed(1)} KiB each` +
          `; /ping before the flood p50 ${median(prepared.idle).toFixed(1)} ms` +
          (o.label === 'ours' ? `; ${prepared.peers.length} peers` : '')
      }
    }
  },
  'unlock-storm': {
    what: '200 unlocks, 8 clients at once (nginx: the same load of 2 KiB POST bodies to a location that answers at once)',
    async start (o) {
      const body = o.label === 'ours'
        ? Buffer.from(JSON.stringify({ password: 'hostile-password', hardware_id: 'hostile-hardware-id-0001' }))
        : Buffer.alloc(2048, 0x61)
      const statuses = []
      const t0 = Date.now()
      await Promise.all(Array.from({ length: 8 }, async () => {
        for (let i = 0; i < 25; i++) statuses.push((await request(o.port, 'POST', o.unlock, body, { type: 'application/json' })).status)
      }))
      const secs = (Date.now() - t0) / 1000
      return { conns: [], since: 'open', info: () => `200 posts in ${secs.toFixed(1)} s, answers ${statusSummary(statuses)}` }
    }
  }
}

function leftovers (dirs) {
  let files = 0
  let bytes = 0
  for (const d of (dirs ?? '').split(',').filter(Boolean)) {
    for (const f of fs.readdirSync(d, { recursive: true })) {
      const st = fs.statSync(path.join(d, f))
      if (st.isFile()) { files++; bytes += st.size }
    }
  }
  return `${files} file(s), ${bytes} bytes`
}

// ---- measuring --------------------------------------------------------------------

const mib = kib => Math.round(kib / 1024)
function closeReport (conns, since, hold, stopAt, byKind) {
  const groups = byKind ? [...new Set(conns.map(c => c.kind))] : [null]
  return groups.map(k => {
    const cs = k == null ? conns : conns.filter(c => c.kind === k)
    if (cs.length === 0) return 'no connections'
    const closed = cs.filter(c => c.closedAt)
    const from = c => (since === 'open' ? c.openedAt : Math.min(c.lastWriteAt, stopAt))
    const times = closed.map(c => (c.closedAt - from(c)) / 1000)
    let s = `${k ? `${k}: ` : ''}server closed ${closed.length}/${cs.length}`
    if (closed.length) s += ` (median ${median(times).toFixed(1)} s, max ${Math.max(...times).toFixed(1)} s after ${since})`
    if (closed.length < cs.length) s += `; still open at ${hold} s`
    return s
  })
}

async function main () {
  const o = parseArgs(process.argv.slice(2))
  const row = rows[o.row]
  if (!row) throw new Error(`unknown row ${o.row}`)
  const prepared = await row.prepare?.(o)
  const probe = fork(path.join(here, 'probe.mjs'), [String(o.pid), String(o.port)], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] })
  await sleep(1500)
  const tStart = Date.now()
  probe.send('ping-on')
  const attack = await row.start(o, prepared)
  const tStop = Date.now()
  const watch = watchCloses(attack.conns, o.port)
  while (Date.now() - tStop < o.hold * 1000) {
    watch.tick()
    if (attack.conns.length && attack.conns.every(c => c.closedAt)) break
    if (!attack.conns.length && Date.now() - tStop >= 3000) break  // nothing held: a short look at the after
    await sleep(250)
  }
  watch.tick()
  watch.stop()
  const tHeld = Date.now()
  await attack.stop?.()
  for (const c of attack.conns) if (!c.closedAt) c.close()
  const tClose = Date.now()
  await sleep(500)
  probe.send('ping-off')
  await sleep(2500)
  probe.send('report')
  const { samples, pings } = await new Promise(resolve => probe.once('message', resolve))

  const inRange = (a, b) => samples.filter(s => s.t >= a && s.t < b)
  const before = inRange(tStart - 1200, tStart)
  const during = inRange(tStart, tClose)
  const held = inRange(tHeld - 600, tHeld)
  const closed = inRange(tClose + 2000, tClose + 3100)
  const files = xs => xs.filter(s => s.files != null).map(s => s.files)
  const rss = xs => xs.map(s => s.rss)
  const cpu = samples.filter(s => s.cpu != null)
  const cpuAt = t => (cpu.filter(s => s.t <= t).at(-1) ?? cpu[0])?.cpu ?? 0
  const pingMs = pings.filter(p => p.t >= tStart && p.t < tClose)
  const ok = pingMs.filter(p => p.ms != null).map(p => p.ms)

  const r = {
    row: o.row,
    label: o.label,
    rss: [median(rss(before)), Math.max(...rss(during)), median(rss(held)), median(rss(closed))].map(mib),
    files: [median(files(before)), Math.max(...files(during)), median(files(held)), median(files(closed))].map(Math.round),
    ping: { p50: median(ok), p90: pct(ok, 0.9), max: ok.length ? Math.max(...ok) : NaN, failed: pingMs.length - ok.length, n: pingMs.length },
    cpu: cpuAt(tClose + 3000) - cpuAt(tStart - 100),
    closes: attack.conns.length ? closeReport(attack.conns, attack.since, o.hold, tStop, attack.byKind) : [],
    info: attack.info?.() ?? '',
    attackSeconds: (tStop - tStart) / 1000,
    heldSeconds: (tHeld - tStop) / 1000
  }
  const f = v => (Number.isFinite(v) ? v.toFixed(0) : '-')
  console.log(`  ${o.label.padEnd(6)} RSS MiB ${r.rss[0]} -> peak ${r.rss[1]}, held ${r.rss[2]}, closed ${r.rss[3]}` +
    ` | open files ${r.files[0]} -> ${r.files[1]}, ${r.files[2]}, ${r.files[3]}` +
    ` | /ping ms p50 ${f(r.ping.p50)} p90 ${f(r.ping.p90)} max ${f(r.ping.max)} (${r.ping.failed}/${r.ping.n} failed)` +
    ` | CPU ${r.cpu.toFixed(1)} s`)
  console.log(`         attack ${r.attackSeconds.toFixed(1)} s, then held ${r.heldSeconds.toFixed(1)} s`)
  for (const line of r.closes) console.log(`         ${line}`)
  if (r.info) console.log(`         ${r.info}`)
  if (o.results) fs.appendFileSync(o.results, JSON.stringify(r) + '\n')
  process.exit(0)
}

if (process.argv[2] === '--list') {
  for (const [name, row] of Object.entries(rows)) console.log(`${name}\t${row.what}`)
} else if (process.argv[2] === '--what') {
  console.log(rows[process.argv[3]]?.what ?? '')
} else {
  await main()
}

// Hostile HTTP/1.1 clients against the node built with short limits
// (tavrin_core_short_limits: 1.5 s for a head, a body pause and an answer
// pause, 2 s keep-alive, lingering 2 s / 0.5 s, 4 MiB of bodies per
// connection and 12 MiB in all, 24 connections). Each case holds a
// connection the way an attacker would, checks that the console closes it
// within its limit, and that /ping from a fresh client answers meanwhile.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import net from 'node:net'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'
import { SHORT_LIMITS_BINARY, makeWorkspace, startNode } from '../support/node.mjs'
import { PORT, h1, tlsConnect, waitConsole, waitPortFree } from '../support/console.mjs'
import { masterKey, sealFile, unlock } from '../support/vault.mjs'

const PASSWORD = 'hostile clients'
const HARDWARE_ID = 'hostile-lan-box'
const SLACK = 1500 // ms beyond a limit before a missing close counts as a failure

let node
let ws

before(async () => {
  ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>', 'pages/app.html': '<h1>app</h1>' } })
  await waitPortFree()
  node = await startNode({ cwd: ws.run, binary: SHORT_LIMITS_BINARY })
  await waitConsole()
  assert.equal(await unlock(PASSWORD, HARDWARE_ID), 200, 'unlock')
  // A sealed file large enough to fill every socket buffer on the way.
  fs.writeFileSync(path.join(ws.run, 'downloads', 'big.bin'), sealFile(masterKey(PASSWORD, HARDWARE_ID), crypto.randomBytes(12 << 20)))
})

after(async () => {
  const exited = node?.exited
  await node?.stop()
  assert.equal(exited, null, `the node ended during the tests: ${JSON.stringify(node?.stderr.slice(-40))}`)
})

// A raw HTTP/1.1 connection over TLS, with what it received and when it closed.
async function rawClient () {
  const s = await tlsConnect({ alpn: ['http/1.1'] })
  const c = { s, text: '', opened: Date.now(), closedAt: null }
  s.on('data', (d) => { c.text += d.toString('latin1') })
  c.closed = new Promise((resolve) => s.on('close', () => { c.closedAt = Date.now(); resolve() }))
  s.on('error', () => {})
  return c
}

// Waits for a whole answer head on a raw client; fails past `ms`.
async function answerHead (c, ms = 10_000) {
  const deadline = Date.now() + ms
  while (!c.text.includes('\r\n\r\n')) {
    assert.ok(Date.now() < deadline, `no answer within ${ms} ms (received ${JSON.stringify(c.text)})`)
    await sleep(20)
  }
}

// Milliseconds until the server closes the connection; fails past `ms`.
async function closesWithin (c, ms) {
  const started = Date.now()
  const timeout = sleep(ms).then(() => 'open')
  const result = await Promise.race([c.closed.then(() => 'closed'), timeout])
  assert.equal(result, 'closed', `the console left the connection open for ${ms} ms`)
  return c.closedAt - started
}

async function pingAnswers () {
  const started = Date.now()
  const r = await h1('/ping')
  assert.equal(r.status, 200)
  return Date.now() - started
}

describe('time limits', () => {
  // [name, what the client does after connecting, limit in ms it must be closed within]
  const cases = [
    ['silent after the handshake', async () => {}, 2000],
    ['a head that stops halfway', async (c) => { c.s.write('GET /ping HTTP/1.1\r\nHost: x\r\nX-Slow: ') }, 1500],
    ['a head at a byte a second', async (c) => {
      const head = 'GET /ping HTTP/1.1\r\nHost: localhost\r\nX-Pad: aaaaaaaaaaaaaaaaaaaa\r\n\r\n'
      c.trickle = (async () => { for (const ch of head) { if (c.closedAt) return; c.s.write(ch); await sleep(300) } })()
    }, 1500],
    ['idle after a request', async (c) => {
      c.s.write('GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n')
      await answerHead(c)
    }, 2000],
    ['a body that stops', async (c) => {
      c.s.write('POST /send_slice?name=stalled.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\nab')
    }, 1500],
  ]
  for (const [name, act, limit] of cases) {
    test(name, { timeout: 30_000 }, async () => {
      const c = await rawClient()
      await act(c)
      const pings = []
      const pinging = (async () => { while (!c.closedAt) { pings.push(await pingAnswers()); await sleep(200) } })()
      const took = await closesWithin(c, limit + SLACK)
      await pinging
      assert.ok(pings.length > 0, '/ping was tried while the connection was held')
      c.s.destroy()
      return took
    })
  }

  test('an answer never read is cut off after the send pause', { timeout: 30_000 }, async () => {
    const c = await rawClient()
    let received = 0
    c.s.on('data', (d) => { received += d.length })
    c.s.write('GET /get_file/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n')
    // The answer starts flowing, then the client stops reading: the
    // socket buffers fill and the console's writes stop.
    while (received === 0) await sleep(10)
    c.s.pause()
    await sleep(1500)
    await pingAnswers()
    await sleep(SLACK)
    // What the buffers held arrives, then the reset: the console gave up
    // (a keep-alive close would come only after the whole file, and later).
    const resumedAt = Date.now()
    c.s.resume()
    while (c.closedAt === null && Date.now() - resumedAt < 1000) await sleep(20)
    assert.ok(c.closedAt !== null, 'the connection was cut off')
    assert.ok(received < 12 << 20, `received ${received} bytes, the whole answer`)
  })

  test('a stalled body leaves nothing in the vault', async () => {
    assert.equal(fs.existsSync(path.join(ws.run, 'downloads', 'stalled.bin')), false)
  })
})

describe('a refused body', () => {
  const REFUSED = 'POST /send_slice?name=refused.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3000000\r\n\r\n'

  test('a client that waits after the refusal is closed after the lingering pause', async () => {
    const c = await rawClient()
    c.s.write(REFUSED)
    await answerHead(c)
    assert.match(c.text, /^HTTP\/1\.1 413 /)
    assert.match(c.text, /Connection: close/i)
    await closesWithin(c, 500 + SLACK)
  })

  test('a client that keeps sending is closed after the lingering time', { timeout: 20_000 }, async () => {
    const c = await rawClient()
    c.s.write(REFUSED)
    const filler = Buffer.alloc(1000, 0x61)
    // A kilobyte every 100 ms: within the pause limit, far below the byte limit.
    const sending = (async () => { while (!c.closedAt) { c.s.write(filler); await sleep(100) } })()
    await closesWithin(c, 2000 + SLACK)
    await sending
    assert.match(c.text, /^HTTP\/1\.1 413 /)
    assert.equal(fs.existsSync(path.join(ws.run, 'downloads', 'refused.bin')), false)
  })
})

describe('memory budgets', () => {
  test('bodies past the node budget are refused with 503 and the budget comes back', { timeout: 30_000 }, async () => {
    // Seven connections each send 1.9 MB of a 2 MiB body and wait: more
    // than the 12 MiB the console may hold. Those past it are refused.
    const clients = []
    for (let i = 0; i < 7; i++) {
      const c = await rawClient()
      c.s.write(`POST /send_slice?name=partial${i}.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2097152\r\n\r\n`)
      c.s.write(Buffer.alloc(1_900_000, 0x62))
      clients.push(c)
    }
    await sleep(600) // within the 1.5 s body pause
    const refused = clients.filter((c) => /^HTTP\/1\.1 503 /.test(c.text))
    assert.ok(refused.length >= 1, `no body was refused: ${clients.map((c) => c.text.slice(0, 12))}`)
    assert.ok(refused.every((c) => c.text.includes('Server busy')))
    await pingAnswers()
    for (const c of clients) c.s.destroy()
    await Promise.all(clients.map((c) => c.closed))
    await sleep(200)
    // Everything held went back: a whole slice is taken again.
    const r = await h1('/send_slice?name=after.bin', { method: 'POST', body: Buffer.alloc(2_000_000, 0x63) })
    assert.equal(r.status, 200)
  })
})

describe('connection cap', () => {
  test('when full, an idle connection makes room and /ping answers', { timeout: 30_000 }, async () => {
    // 24 connections that each made a request and now idle.
    const idle = []
    for (let i = 0; i < 24; i++) {
      const c = await rawClient()
      c.s.write('GET /ping HTTP/1.1\r\nHost: localhost\r\n\r\n')
      idle.push(c)
    }
    for (const c of idle) await answerHead(c)
    await pingAnswers()
    await sleep(100)
    assert.ok(idle.some((c) => c.closedAt !== null), 'no idle connection was displaced')
    for (const c of idle) c.s.destroy()
  })

  test('when every connection is busy, a new one is turned away at once', { timeout: 30_000 }, async () => {
    const busy = []
    for (let i = 0; i < 24; i++) {
      const c = await rawClient()
      // Mid-body, sending a little every 300 ms: busy, and within the body pause limit.
      c.s.write(`POST /send_slice?name=busy${i}.bin HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\n`)
      c.keep = (async () => { while (!c.closedAt) { c.s.write('x'); await sleep(300) } })()
      busy.push(c)
    }
    await sleep(200)
    const s = net.connect({ port: PORT, host: '127.0.0.1' })
    const outcome = await new Promise((resolve) => {
      s.on('close', () => resolve('closed'))
      s.on('error', () => resolve('closed'))
      setTimeout(() => resolve('open'), 1000)
    })
    s.destroy()
    assert.equal(outcome, 'closed')
    assert.ok(busy.every((c) => c.closedAt === null), 'a busy connection was displaced')
    for (const c of busy) c.s.destroy()
    await Promise.all(busy.map((c) => c.closed))
    await sleep(200)
    await pingAnswers()
  })
})

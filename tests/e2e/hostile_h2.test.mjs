// HTTP/2 clients that stall, hoard or walk away, against the real node
// built with short limits (tests/e2e/tools/tavrin_core_short_limits.cpp):
// every case must end with the node closing or resetting what the client
// left hanging, within the limit and some slack, while /ping on another
// connection keeps answering.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import http2 from 'node:http2'
import path from 'node:path'
import { performance } from 'node:perf_hooks'
import tls from 'node:tls'
import { setTimeout as sleep } from 'node:timers/promises'

import { SHORT_LIMITS_BINARY, makeWorkspace, startNode } from '../support/node.mjs'
import { ORIGIN, PORT, h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { masterKey, sealFile, unlock } from '../support/vault.mjs'

// The limits the short-limits node is built with.
const KEEPALIVE = 2000
const BODY_TIMEOUT = 1500
const SEND_TIMEOUT = 1500
const BODY_LIMIT = 2 * 1024 * 1024
// How late a limit may act on a loaded two-core machine, sanitizers on.
const SLACK = 2000

const { NGHTTP2_CANCEL, NGHTTP2_NO_ERROR } = http2.constants

const PASSWORD = 'correct horse'
const HARDWARE_ID = 'MACHINE-5f2c-41d0-9e77'
// Below the connection's answer budget (24 MiB) and above half of it: a
// retrieval that kept its memory after a reset would hold up the next.
const BIG = crypto.randomBytes(16 * 1024 * 1024)

let node
let ws

before(async () => {
  ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>' } })
  fs.writeFileSync(path.join(ws.run, 'downloads', 'big.bin'), sealFile(masterKey(PASSWORD, HARDWARE_ID), BIG))
  await waitPortFree()
  node = await startNode({ cwd: ws.run, binary: SHORT_LIMITS_BINARY })
  await waitConsole()
  assert.equal(await unlock(PASSWORD, HARDWARE_ID), 200, 'unlock')
})

after(async () => {
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

// /ping over a connection of its own, on both framings.
async function pingAnswers () {
  assert.equal((await h1('/ping')).status, 200, 'HTTP/1.1 /ping')
  const c = await h2connect()
  try {
    const r = await h2(c, '/ping')
    assert.deepEqual([r.status, r.body.toString()], [200, 'pong'], 'HTTP/2 /ping')
  } finally {
    c.close()
  }
}

// Resolves when the connection is closed, with the GOAWAY code the node sent (if any).
function closing (client) {
  return new Promise((resolve) => {
    let goaway = null
    client.on('goaway', (code) => { goaway = code })
    client.on('error', () => {})
    client.on('close', () => resolve({ goaway, at: performance.now() }))
  })
}

// Resolves when the stream ends, however: its answer (if any) and the reset code.
function settled (stream) {
  return new Promise((resolve) => {
    let status = null
    const chunks = []
    stream.on('response', (h) => { status = h[':status'] })
    stream.on('data', (c) => chunks.push(c))
    stream.on('error', () => {})
    stream.on('close', () => resolve({ status, body: Buffer.concat(chunks).toString(), rstCode: stream.rstCode, at: performance.now() }))
  })
}

// A POST of a body declared whole and sent only in part.
function partialBody (client, sent) {
  const req = client.request({ ':method': 'POST', ':path': `/send_slice?name=partial-${crypto.randomUUID()}`, 'content-length': String(BODY_LIMIT) }, { endStream: false })
  req.write(crypto.randomBytes(sent))
  return req
}

function assertWithin (elapsed, limit, what) {
  assert.ok(elapsed >= limit - 150 && elapsed <= limit + SLACK, `${what} after ${Math.round(elapsed)} ms (limit ${limit} ms)`)
}

describe('idle HTTP/2 connections get GOAWAY (NO_ERROR) and are closed after keepalive', () => {
  const cases = [
    { name: 'no request ever', before: async () => {} },
    { name: 'after an answered request', before: async (c) => assert.equal((await h2(c, '/ping')).status, 200) }
  ]
  for (const { name, before: first } of cases) {
    test(name, { timeout: 20_000 }, async () => {
      const client = await h2connect()
      const closed = closing(client)
      await first(client)
      const idleFrom = performance.now()
      await pingAnswers()
      const { goaway, at } = await closed
      assert.equal(goaway, NGHTTP2_NO_ERROR, 'GOAWAY with NO_ERROR before the close')
      assertWithin(at - idleFrom, KEEPALIVE, 'closed')
    })
  }
})

test('a body that stops coming is reset after body_timeout', { timeout: 20_000 }, async () => {
  const client = await h2connect()
  try {
    const req = partialBody(client, 1_000_000)
    const done = settled(req)
    const sentAt = performance.now()
    await pingAnswers()
    const r = await done
    assert.equal(r.status, null, 'no answer to a request never finished')
    assert.equal(r.rstCode, NGHTTP2_CANCEL)
    assertWithin(r.at - sentAt, BODY_TIMEOUT, 'reset')
  } finally {
    client.close()
  }
})

test('bodies beyond the connection budget are answered 503 while the others complete', { timeout: 30_000 }, async () => {
  // Three bodies of 1.5 MiB on one connection, sent half and half so that
  // all three are under way at once: the budget (4 MiB) holds two.
  const client = await h2connect()
  try {
    const half = 768 * 1024
    const reqs = Array.from({ length: 3 }, (_, i) => client.request(
      { ':method': 'POST', ':path': `/send_slice?name=budget-${i}`, 'content-length': String(2 * half) }, { endStream: false }))
    const results = reqs.map(settled)
    for (const r of reqs) r.write(crypto.randomBytes(half))
    await sleep(300)
    for (const r of reqs) r.end(crypto.randomBytes(half))
    await pingAnswers()
    const got = await Promise.all(results)
    const statuses = got.map((r) => r.status).sort()
    assert.ok(statuses.every((s) => s === 200 || s === 503), `statuses ${statuses}`)
    assert.ok(statuses.includes(200) && statuses.includes(503), `statuses ${statuses}`)
    for (const r of got.filter((r) => r.status === 503)) assert.equal(r.body, 'Server busy')
    for (const [i, r] of got.entries()) {
      if (r.status !== 200) continue
      assert.equal(fs.statSync(path.join(ws.run, 'downloads', `budget-${i}`)).size, 2 * half, 'a body that got through is whole')
    }
  } finally {
    client.close()
  }
})

test('many partial bodies: the budget refuses some, the rest are reset, and their memory comes back', { timeout: 30_000 }, async () => {
  const client = await h2connect()
  try {
    // 600 KB each: what the budget (4 MiB) holds is four of them.
    const reqs = Array.from({ length: 10 }, () => partialBody(client, 600_000))
    const results = reqs.map(settled)
    const sentAt = performance.now()
    await pingAnswers()
    const got = await Promise.all(results)
    const busy = got.filter((r) => r.status === 503)
    const reset = got.filter((r) => r.status === null)
    assert.ok(busy.length >= 1 && reset.length >= 1, `busy ${busy.length}, reset ${reset.length}`)
    assert.equal(busy.length + reset.length, got.length)
    // A refused body's stream ends once the client pauses (lingering_timeout).
    for (const r of busy) assert.deepEqual([r.body, r.rstCode], ['Server busy', NGHTTP2_NO_ERROR])
    for (const r of reset) {
      assert.equal(r.rstCode, NGHTTP2_CANCEL)
      assertWithin(r.at - sentAt, BODY_TIMEOUT, 'reset')
    }
    // The same connection takes a body as large as the budget allows again.
    const whole = await h2(client, '/send_slice?name=after-partials', { method: 'POST', body: crypto.randomBytes(1_500_000) })
    assert.equal(whole.status, 200)
  } finally {
    client.close()
  }
})

test('a retrieval the client never reads is reset after send_timeout', { timeout: 30_000 }, async () => {
  // No window for any stream: the answer's head arrives, none of its body can.
  const client = http2.connect(ORIGIN, { rejectUnauthorized: false, settings: { initialWindowSize: 0 } })
  await new Promise((resolve, reject) => { client.once('connect', resolve); client.once('error', reject) })
  try {
    const req = client.request({ ':path': '/get_file/big.bin' })
    const done = settled(req)
    const headAt = await new Promise((resolve) => req.once('response', () => resolve(performance.now())))
    await pingAnswers()
    const r = await done
    assert.equal(r.status, 200)
    assert.equal(r.rstCode, NGHTTP2_CANCEL)
    assertWithin(r.at - headAt, SEND_TIMEOUT, 'reset')
  } finally {
    client.close()
  }
})

// One HTTP/2 frame: length, type, flags, stream id, payload.
function frame (type, flags, stream, payload = Buffer.alloc(0)) {
  const head = Buffer.alloc(9)
  head.writeUIntBE(payload.length, 0, 3)
  head.writeUInt8(type, 3)
  head.writeUInt8(flags, 4)
  head.writeUInt32BE(stream, 5)
  return Buffer.concat([head, payload])
}

// HPACK literal with an indexed name (RFC 7541 section 6.2.1), no Huffman.
const literal = (nameIndex, value) => Buffer.concat([Buffer.from([0x40 | nameIndex, value.length]), Buffer.from(value)])

test('a client that stops reading its socket mid-answer is disconnected after send_timeout', { timeout: 30_000 }, async () => {
  // By hand, since node:http2 always reads: windows opened wide, one GET
  // for the 16 MiB file (more than the loopback buffers hold), then the
  // socket is not read.
  const socket = await new Promise((resolve, reject) => {
    const s = tls.connect({ host: '127.0.0.1', port: PORT, servername: 'localhost', rejectUnauthorized: false, ALPNProtocols: ['h2'] })
    s.once('secureConnect', () => resolve(s))
    s.once('error', reject)
  })
  let received = 0
  let closedAt = null
  socket.on('data', (d) => { received += d.length })
  socket.on('error', () => {})
  socket.on('close', () => { closedAt = performance.now() })
  const max = 0x7fffffff
  const settings = Buffer.alloc(6)
  settings.writeUInt16BE(0x4, 0) // INITIAL_WINDOW_SIZE
  settings.writeUInt32BE(max, 2)
  const increment = Buffer.alloc(4)
  increment.writeUInt32BE(max - 65535)
  const block = Buffer.concat([Buffer.from([0x82, 0x87]), literal(4, '/get_file/big.bin'), literal(1, 'localhost')])
  socket.write(Buffer.concat([
    Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'),
    frame(0x4, 0, 0, settings),
    frame(0x8, 0, 0, increment),
    frame(0x1, 0x5, 1, block) // HEADERS, END_STREAM | END_HEADERS
  ]))
  // The answer starts flowing, then the client stops reading.
  while (received === 0) await sleep(10)
  socket.pause()
  await sleep(SEND_TIMEOUT)
  await pingAnswers()
  await sleep(SLACK)
  const resumedAt = performance.now()
  socket.resume()
  while (closedAt === null && performance.now() - resumedAt < 1000) await sleep(20)
  // What the kernel buffers held arrives, then the end: the node had
  // given up on the connection (a keep-alive close would come later, and
  // only after the whole file).
  assert.ok(closedAt !== null, 'the connection was closed')
  assert.ok(received < BIG.length, `received ${received} bytes`)
  socket.destroy()
})

test('60 retrievals reset at once leave nothing held: the next one answers at once', { timeout: 60_000 }, async () => {
  const client = await h2connect()
  try {
    // A reference on this connection first: how long one retrieval takes here.
    let t = performance.now()
    const first = await h2(client, '/get_file/big.bin')
    const reference = performance.now() - t
    assert.equal(first.status, 200)

    const resets = []
    for (let i = 0; i < 60; i++) {
      const req = client.request({ ':path': '/get_file/big.bin' })
      resets.push(settled(req))
      req.close(NGHTTP2_CANCEL)
    }
    // Right behind them: work still going on for the reset ones would come first.
    t = performance.now()
    const [next] = await Promise.all([h2(client, '/get_file/big.bin'), pingAnswers()])
    const elapsed = performance.now() - t
    await Promise.all(resets)
    assert.equal(next.status, 200, `status ${next.status} ${next.body.subarray(0, 40)}`)
    assert.ok(next.body.equals(BIG), 'the file comes back whole')
    assert.ok(elapsed < reference + SLACK, `took ${Math.round(elapsed)} ms, one alone ${Math.round(reference)} ms`)
  } finally {
    client.close()
  }
})

// The slice channel /send_slices against the real binary: each binary
// message is stored like a /send_slice body and answered after its append;
// what the channel refuses (text, a message over the limit, a page of
// another origin, no upgrade) leaves nothing behind; a client gone mid-
// message leaves only whole slices. Slice packets reaching a gossip peer
// are in slice_packets.test.mjs; the limits in time and memory at the end,
// with the short-limits build.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import path from 'node:path'
import { setTimeout as sleep } from 'node:timers/promises'

import { makeWorkspace, startNode, SHORT_LIMITS_BINARY } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { frame, OP, openChannel } from '../support/websocket.mjs'

const LIMIT = 2_097_152

function fileIn (ws, name) {
  const p = path.join(ws.run, 'downloads', name)
  return fs.existsSync(p) ? fs.readFileSync(p) : null
}

async function withNode (binary, body) {
  const ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>' } })
  await waitPortFree()
  const node = await startNode({ cwd: ws.run, binary })
  try {
    await waitConsole()
    await body(ws, node)
  } finally {
    await node.stop()
    fs.rmSync(ws.root, { recursive: true, force: true })
  }
}

describe('the slice channel on the real node', () => {
  let ws
  let node
  before(async () => {
    ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>' } })
    await waitPortFree()
    node = await startNode({ cwd: ws.run })
    await waitConsole()
  })
  after(async () => {
    await node?.stop()
    if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
  })

  test('slices land in order, each answered with the length after it; an empty one changes nothing', async () => {
    const ch = await openChannel('/send_slices?name=ordered.bin')
    const slices = [crypto.randomBytes(61_440), Buffer.alloc(0), crypto.randomBytes(1), crypto.randomBytes(300_000)]
    let length = 0
    for (const s of slices) {
      ch.send(s)
      length += s.length
      assert.deepEqual(await ch.next(), { status: 200, size: length })
    }
    // The largest message is taken whole.
    const largest = crypto.randomBytes(LIMIT)
    ch.send(largest)
    assert.deepEqual(await ch.next(), { status: 200, size: length + LIMIT })
    ch.close()
    assert.equal((await ch.closed).code, 1000)
    assert.deepEqual(fileIn(ws, 'ordered.bin'), Buffer.concat([...slices, largest]))
  })

  test('a message in several frames is one slice; pings between them are answered', async () => {
    const ch = await openChannel('/send_slices?name=frames.bin')
    const parts = [crypto.randomBytes(1000), crypto.randomBytes(70_000), crypto.randomBytes(5)]
    ch.raw(Buffer.concat([
      frame(OP.binary, parts[0], { fin: false }),
      frame(OP.ping, Buffer.from('hi')),
      frame(OP.continuation, parts[1], { fin: false }),
      frame(OP.continuation, parts[2])
    ]))
    assert.deepEqual(await ch.next(), { status: 200, size: 71_005 })
    ch.destroy()
    assert.deepEqual(fileIn(ws, 'frames.bin'), Buffer.concat(parts))
  })

  test('names: the last `name` counts, none means "unknown", a refused name stores nothing', async () => {
    const cases = [
      { query: '?name=first&name=last%20one', file: 'last one', answer: { status: 200, size: 3 } },
      { query: '', file: 'unknown', answer: { status: 200, size: 3 } },
      { query: '?name=..', file: null, answer: { status: 500, size: 0 } },
      { query: '?name=a%2Fb', file: null, answer: { status: 500, size: 0 } }
    ]
    for (const c of cases) {
      const before = fs.readdirSync(path.join(ws.run, 'downloads')).sort()
      const ch = await openChannel(`/send_slices${c.query}`)
      ch.send(Buffer.from('abc'))
      assert.deepEqual(await ch.next(), c.answer, c.query)
      ch.destroy()
      if (c.file) assert.deepEqual(fileIn(ws, c.file), Buffer.from('abc'), c.query)
      else assert.deepEqual(fs.readdirSync(path.join(ws.run, 'downloads')).sort(), before, c.query)
      if (c.file) fs.rmSync(path.join(ws.run, 'downloads', c.file))
    }
  })

  test('a failed append answers 500 with the console line, and the channel goes on', async () => {
    fs.mkdirSync(path.join(ws.run, 'downloads', 'a-folder'))
    const ch = await openChannel('/send_slices?name=a-folder')
    ch.send(Buffer.from('x'))
    const answer = await ch.next()
    assert.equal(answer.status, 500)
    assert.match(answer.error, /^❌ File Error: /)
    await node.waitFor(n => n.stdout.includes(answer.error), 5000, 'the same line on standard output')
    ch.send(Buffer.from('y'))
    assert.equal((await ch.next()).status, 500)
    ch.destroy()
  })

  test('refusals close the channel and store nothing', async () => {
    const cases = [
      { what: 'a text message', send: ch => ch.sendText('hello'), code: 1003 },
      { what: 'a message over the limit', send: ch => ch.send(crypto.randomBytes(LIMIT + 1)), code: 1009 },
      {
        what: 'fragments adding up past the limit',
        send: ch => ch.raw(Buffer.concat([frame(OP.binary, crypto.randomBytes(LIMIT), { fin: false }), frame(OP.continuation, Buffer.alloc(1))])),
        code: 1009
      }
    ]
    for (const c of cases) {
      const ch = await openChannel('/send_slices?name=refused.bin')
      c.send(ch)
      assert.equal((await ch.closed).code, c.code, c.what)
      assert.equal(fileIn(ws, 'refused.bin'), null, c.what)
    }
  })

  test('the upgrade: a page of another origin is refused 403; the console\'s own and no Origin are taken', async () => {
    for (const origin of ['https://evil.example:3000', 'http://localhost:3000', 'null', 'https://localhost:3001']) {
      const res = await openChannel('/send_slices?name=foreign', { origin })
      assert.equal(res.status, 403, origin)
    }
    assert.equal(fileIn(ws, 'foreign'), null)
    for (const [origin, host] of [['https://LOCALHOST:3000', 'localhost:3000'], ['https://127.0.0.1:3000', '127.0.0.1:3000'], [null, 'localhost:3000']]) {
      const ch = await openChannel('/send_slices?name=own', { origin, host })
      ch.send(Buffer.from('o'))
      assert.equal((await ch.next()).status, 200, String(origin))
      ch.destroy()
    }
  })

  test('without an upgrade the route answers 426 over both framings, and /send_slice is unchanged', async () => {
    const client = await h2connect()
    try {
      assert.equal((await h1('/send_slices?name=x')).status, 426)
      assert.equal((await h2(client, '/send_slices?name=x')).status, 426)
      assert.equal((await h1('/send_slices?name=x', { method: 'POST', body: 'abc' })).status, 405)
      assert.equal(fileIn(ws, 'x'), null)
      assert.equal((await h1('/send_slice?name=x', { method: 'POST', body: 'abc' })).status, 200)
      assert.deepEqual(fileIn(ws, 'x'), Buffer.from('abc'))
    } finally {
      client.close()
    }
  })

  test('a client gone in the middle of a message leaves only the whole slices', async () => {
    const ch = await openChannel('/send_slices?name=broken.bin')
    const whole = [crypto.randomBytes(61_440), crypto.randomBytes(61_440)]
    for (const s of whole) { ch.send(s); assert.equal((await ch.next()).status, 200) }
    const half = frame(OP.binary, crypto.randomBytes(61_440))
    ch.raw(half.subarray(0, 30_000))
    await sleep(200)
    ch.destroy()
    await sleep(300)
    assert.deepEqual(fileIn(ws, 'broken.bin'), Buffer.concat(whole))
  })
})

describe('the slice channel\'s limits (short-limits build)', () => {
  test('idle, stalled and over-budget channels are closed; the console answers meanwhile', async () => {
    await withNode(SHORT_LIMITS_BINARY, async (ws) => {
      // Idle past keepalive_timeout (2 s) after a slice.
      const idle = await openChannel('/send_slices?name=idle.bin')
      idle.send(Buffer.from('i'))
      assert.equal((await idle.next()).status, 200)
      const idleSince = Date.now()
      await idle.closed
      assert.ok(Date.now() - idleSince >= 1500, 'closed only after the idle limit')

      // A message that stops halfway is dropped after body_timeout (1.5 s).
      const stalled = await openChannel('/send_slices?name=stalled.bin')
      stalled.raw(frame(OP.binary, crypto.randomBytes(100_000)).subarray(0, 50_000))
      assert.equal((await h1('/ping')).status, 200)
      await stalled.closed
      assert.equal(fileIn(ws, 'stalled.bin'), null)

      // Eight channels each sending most of 2 MiB, against a node budget of
      // 12 MiB: the ones without room are closed with 1013 (try again
      // later) and store nothing; once they are gone a new channel is
      // served again.
      const held = []
      for (let i = 0; i < 8; i++) {
        const ch = await openChannel(`/send_slices?name=held${i}`)
        ch.raw(frame(OP.binary, crypto.randomBytes(LIMIT)).subarray(0, LIMIT - 10))
        held.push(ch)
      }
      // The ones with room stall until body_timeout breaks them off.
      const codes = await Promise.all(held.map(ch => ch.closed.then(c => c.code)))
      assert.ok(codes.filter(c => c === 1013).length >= 2, `some channels refused for room: ${codes}`)
      assert.ok(codes.every(c => c === 1013 || c === null), `the others broken off: ${codes}`)
      for (const ch of held) ch.destroy()
      await Promise.all(held.map(ch => ch.closed))
      for (let i = 0; i < 8; i++) assert.equal(fileIn(ws, `held${i}`), null)
      const after = await openChannel('/send_slices?name=after.bin')
      after.send(crypto.randomBytes(LIMIT))
      assert.deepEqual(await after.next(), { status: 200, size: LIMIT })
      after.destroy()
    })
  })
})

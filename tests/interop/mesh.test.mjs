// Eight of our gossip peers (p2p_testpeer --gossip), one per host of a
// private network, every one connected to every other: the mesh settles
// between D_lo and D_hi everywhere, and messages published on several
// peers reach every other peer exactly once, intact, and never come back
// to their publisher.
import assert from 'node:assert/strict'
import { createHash } from 'node:crypto'
import { setTimeout as sleep } from 'node:timers/promises'
import { after, before, describe, test } from 'node:test'

import { createNetwork, skipReason } from '../support/netns.mjs'
import { toolPath } from './harness.mjs'

const N = 8
const TOPIC = 'tavrin-chat'
// Runs the program under test; a .mjs stand-in (js_peer.mjs) runs in node.
const PROGRAM = toolPath('p2p_testpeer')
const JS_STAND_IN = /\.m?js$/.test(PROGRAM)
// js gossipsub keeps meshes down to 4 peers; ours grafts below 5.
const D_LO = JS_STAND_IN ? 4 : 5
const D_HI = 12
// The first heartbeat comes 5 s after start; give it and the grafts it
// sends time to land.
const SETTLE_MS = 7_000
// Publisher index -> [messages, bytes each]; sizes stay below the 64 KiB
// RPC limit, and all differ so no two publishers send the same bytes.
const PUBLISHERS = new Map([[0, [3, 64]], [3, [4, 1500]], [5, [2, 5]], [7, [3, 30_000]]])

// The bytes of message `counter` of `size` bytes: a u64 big-endian counter,
// then 0xab (below 8 bytes, the counter's low bytes).
function payload (counter, size) {
  const head = Buffer.alloc(8)
  head.writeBigUInt64BE(BigInt(counter))
  if (size < 8) return head.subarray(8 - size)
  return Buffer.concat([head, Buffer.alloc(size - 8, 0xab)])
}

const sha256 = data => createHash('sha256').update(data).digest('hex')

function peerCommand (args) {
  return JS_STAND_IN ? [process.execPath, [PROGRAM, ...args]] : [PROGRAM, args]
}

describe(`${N} gossip peers, fully connected`, { skip: skipReason ?? false, timeout: 180_000 }, () => {
  let net
  const peers = []

  before(async () => {
    net = await createNetwork(N)
    for (const h of net.hosts) {
      const child = h.spawn(...peerCommand(['--gossip', TOPIC, '--listen', `/ip4/${h.address}/tcp/0`]), { stdin: true })
      peers.push({ host: h, child })
    }
    const listen = p => new RegExp(`^LISTEN (/ip4/${p.host.address.replaceAll('.', '\\.')}/tcp/\\d+/p2p/(\\w+))$`)
    await Promise.all(peers.map(async p => {
      ;[, p.addr, p.id] = await p.child.waitFor(listen(p), 30_000)
    }))
  })

  after(async () => { await net?.destroy() })

  test('every peer dials every lower one; each sees the other seven subscribed', async () => {
    await Promise.all(peers.map(async (p, i) => {
      // One dial at a time: an ERROR answer does not name its peer.
      for (const q of peers.slice(0, i)) {
        const [line] = await p.child.ask(`dial ${q.addr}`, new RegExp(`^(CONNECTED ${q.id}|ERROR dial.*)$`), 30_000)
        assert.equal(line, `CONNECTED ${q.id}`, `peer ${i} -> peer ${q.host.index}`)
      }
    }))
    const deadline = Date.now() + 15_000
    for (const [i, p] of peers.entries()) {
      const others = peers.filter(q => q !== p).map(q => q.id).sort()
      let ids
      do {
        const [, n, list] = await p.child.ask('peers', /^PEERS (\d+) (\S+)$/)
        ids = list === '-' ? [] : list.split(',').sort()
        assert.equal(Number(n), ids.length, `peer ${i}: count and list of PEERS disagree`)
        if (ids.length < others.length) await sleep(200)
      } while (ids.length < others.length && Date.now() < deadline)
      assert.deepEqual(ids, others, `peer ${i}: topic peers`)
    }
  })

  test(`meshes settle between ${D_LO} and ${D_HI}`, async () => {
    await sleep(SETTLE_MS)
    const sizes = await Promise.all(peers.map(async p => Number((await p.child.ask('mesh', /^MESH (\d+)$/))[1])))
    console.log(`mesh sizes after ${SETTLE_MS} ms: ${sizes.join(' ')}`)
    for (const [i, size] of sizes.entries()) {
      assert.ok(size >= D_LO && size <= D_HI, `peer ${i}: mesh of ${size}; all: ${sizes}`)
    }
  })

  test('every message reaches every other peer exactly once, and not its publisher', async () => {
    const expected = new Map() // "<from> <size> <sha256>" of every message
    for (const [i, [count, size]] of PUBLISHERS) {
      for (let c = 0; c < count; c++) {
        const data = payload(c, size)
        expected.set(`${peers[i].id} ${size} ${sha256(data)}`, i)
      }
    }
    const mark = peers.map(p => p.child.lines.length)

    const published = await Promise.all([...PUBLISHERS].map(async ([i, [count, size]]) => {
      const m = await peers[i].child.ask(`publish ${count} ${size}`, /^PUBLISHED (\d+) (\d+) (\d+) (\d+) (.*)$/, 30_000)
      assert.deepEqual([Number(m[1]), Number(m[2])], [count, 0], `peer ${i}: ${m[0]}`)
      return BigInt(m[3])
    }))
    const start = published.reduce((a, b) => (a < b ? a : b))

    // Each peer waits for all messages but its own, then shows for a second
    // longer that nothing more arrives.
    const totals = peers.map((p, i) => [...expected.values()].filter(from => from !== i).length)
    const done = await Promise.all(peers.map(async (p, i) => {
      const m = await p.child.ask(`wait ${totals[i]} 20000`, /^(RECEIVED|TIMEOUT) (\d+) .*$/, 25_000)
      return m[1] === 'RECEIVED' ? BigInt(m[0].split(' ')[4]) : null
    }))
    const later = await Promise.all(peers.map(async (p, i) =>
      (await p.child.ask(`wait ${totals[i] + 1} 1000`, /^(RECEIVED|TIMEOUT) (\d+) .*$/, 5_000))[0]))

    const report = []
    const faults = []
    for (const [i, p] of peers.entries()) {
      const counts = new Map()
      for (const line of p.child.lines.slice(mark[i])) {
        const m = line.match(/^MESSAGE (\S+ \d+ [0-9a-f]{64}) \d+$/)
        if (m != null) counts.set(m[1], (counts.get(m[1]) ?? 0) + 1)
      }
      for (const [key, from] of expected) {
        const n = counts.get(key) ?? 0
        if (n !== (from === i ? 0 : 1)) faults.push(`peer ${i} got ${key} (published by peer ${from}) ${n} times`)
      }
      if (!later[i].startsWith('TIMEOUT')) faults.push(`peer ${i}: more deliveries than expected: ${later[i]}`)
      for (const [key, n] of counts) if (!expected.has(key)) faults.push(`peer ${i} got ${key} ${n} times, never published`)
      const got = [...counts.values()].reduce((a, b) => a + b, 0)
      report.push(`peer ${i}: ${got}/${totals[i]} messages${done[i] == null ? '' : `, all in ${Number(done[i] - start) / 1e6} ms`}`)
    }
    console.log(report.join('\n'))
    if (done.every(t => t != null)) {
      const last = done.reduce((a, b) => (a > b ? a : b))
      console.log(`full delivery ${Number(last - start) / 1e6} ms after the first publish`)
    }
    assert.deepEqual(faults, [])
  })

  test('every peer quits cleanly', async () => {
    await Promise.all(peers.map(async (p, i) => {
      p.child.send('quit')
      const { code, signal } = await p.child.wait(10_000)
      assert.deepEqual({ code, signal }, { code: 0, signal: null }, `peer ${i}\n${p.child.describe()}`)
    }))
  })
})

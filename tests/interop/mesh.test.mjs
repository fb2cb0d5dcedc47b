// Eight gossip peers, one per host of a private network, every one
// connected to every other: the mesh settles between D_lo and D_hi
// everywhere, and messages published on several peers reach every other
// peer exactly once, intact, and never come back to their publisher. Once
// with eight of ours (p2p_testpeer --gossip), once with ours and js peers
// alternating, so messages cross between the two on their way.
import assert from 'node:assert/strict'
import { setTimeout as sleep } from 'node:timers/promises'
import { after, before, describe, test } from 'node:test'

import { createNetwork, skipReason } from '../support/netns.mjs'
import { GossipPeer } from './gossip_driver.mjs'
import { toolPath } from './harness.mjs'
import { gossipPayload, sha256hex } from './js_peer.mjs'

const JS_PEER = new URL('./js_peer.mjs', import.meta.url).pathname

const N = 8
const TOPIC = 'tavrin-chat'
// Ours; a .mjs stand-in (js_peer.mjs) runs in node.
const OURS = toolPath('p2p_testpeer')
// js gossipsub keeps meshes down to 4 peers; ours grafts below 5.
const dLo = program => /\.m?js$/.test(program) ? 4 : 5
const D_HI = 12
// The first heartbeat comes 5 s after start; give it and the grafts it
// sends time to land.
const SETTLE_MS = 7_000
// Publisher index -> [messages, bytes each]; sizes stay below the 64 KiB
// RPC limit, and all differ so no two publishers send the same bytes.
const publishing = largest => new Map([[0, [3, 64]], [3, [4, 1500]], [5, [2, 5]], [7, [3, largest]]])

const LAYOUTS = {
  ours: { programOf: () => OURS, publishers: publishing(30_000) },
  // js answers an IWANT with every wanted message in one RPC; everything
  // published here fits one, as ours drops the connection over an RPC
  // beyond its 64 KiB limit.
  'ours and js alternating': { programOf: i => (i % 2 === 0 ? OURS : JS_PEER), publishers: publishing(16_000) }
}

for (const [layout, { programOf, publishers }] of Object.entries(LAYOUTS)) {
  describe(`${N} gossip peers, fully connected: ${layout}`, { skip: skipReason ?? false, timeout: 180_000 }, () => {
    let net
    let peers = []

    before(async () => {
      net = await createNetwork(N)
      peers = await Promise.all(net.hosts.map(h => GossipPeer.start(programOf(h.index), TOPIC, ['--listen', `/ip4/${h.address}/tcp/0`], {
        spawn: (command, args, options) => h.spawn(command, args, options),
        listen: new RegExp(`^LISTEN (/ip4/${h.address.replaceAll('.', '\\.')}/tcp/\\d+/p2p/(\\w+))$`)
      })))
    })

    after(async () => { await net?.destroy() })

    test('every peer dials every lower one; each sees the other seven subscribed', async () => {
      // One dial at a time per peer: an ERROR answer does not name its peer.
      await Promise.all(peers.map(async (p, i) => {
        for (const [j, q] of peers.slice(0, i).entries()) {
          assert.equal(await p.dial(q.addr), q.id, `peer ${i} -> peer ${j}`)
        }
      }))
      const deadline = Date.now() + 15_000
      for (const [i, p] of peers.entries()) {
        const others = peers.filter(q => q !== p).map(q => q.id).sort()
        let ids
        while ((ids = (await p.peers()).sort()).length < others.length && Date.now() < deadline) await sleep(200)
        assert.deepEqual(ids, others, `peer ${i}: topic peers`)
      }
    })

    test(`meshes settle between D_lo (ours 5, js 4) and ${D_HI}`, async () => {
      await sleep(SETTLE_MS)
      const sizes = await Promise.all(peers.map(p => p.mesh()))
      console.log(`mesh sizes after ${SETTLE_MS} ms: ${sizes.join(' ')}`)
      for (const [i, size] of sizes.entries()) {
        assert.ok(size >= dLo(programOf(i)) && size <= D_HI, `peer ${i}: mesh of ${size}; all: ${sizes}`)
      }
    })

    test('every message reaches every other peer exactly once, and not its publisher', async () => {
      const expected = new Map() // "<from> <size> <sha256>" of every message -> publisher index
      for (const [i, [count, size]] of publishers) {
        for (let c = 0; c < count; c++) expected.set(`${peers[i].id} ${size} ${sha256hex(gossipPayload(c, size))}`, i)
      }

      const published = await Promise.all([...publishers].map(async ([i, [count, size]]) => {
        const r = await peers[i].publish(count, size, 30_000)
        assert.deepEqual([r.ok, r.refused], [count, 0], `peer ${i}: ${JSON.stringify(r, (k, v) => typeof v === 'bigint' ? `${v}` : v)}`)
        return r.first
      }))
      const start = published.reduce((a, b) => (a < b ? a : b))

      // Each peer waits for all messages but its own, then shows for a second
      // longer that nothing more arrives.
      const totals = peers.map((p, i) => [...expected.values()].filter(from => from !== i).length)
      const done = await Promise.all(peers.map((p, i) => p.wait(totals[i], 20_000)))
      const later = await Promise.all(peers.map((p, i) => p.wait(totals[i] + 1, 1_000)))

      const report = []
      const faults = []
      for (const [i, p] of peers.entries()) {
        const counts = new Map()
        for (const m of p.messages()) {
          const key = `${m.from} ${m.size} ${m.sha256}`
          counts.set(key, (counts.get(key) ?? 0) + 1)
        }
        for (const [key, from] of expected) {
          const n = counts.get(key) ?? 0
          if (n !== (from === i ? 0 : 1)) faults.push(`peer ${i} got ${key} (published by peer ${from}) ${n} times`)
        }
        if (later[i].reached) faults.push(`peer ${i}: ${later[i].messages} deliveries, ${totals[i]} expected`)
        for (const [key, n] of counts) if (!expected.has(key)) faults.push(`peer ${i} got ${key} ${n} times, never published`)
        report.push(`peer ${i}: ${done[i].messages}/${totals[i]} messages${done[i].reached ? `, all in ${Number(done[i].last - start) / 1e6} ms` : ''}`)
      }
      console.log(report.join('\n'))
      if (done.every(d => d.reached)) {
        const last = done.map(d => d.last).reduce((a, b) => (a > b ? a : b))
        console.log(`full delivery ${Number(last - start) / 1e6} ms after the first publish`)
      }
      assert.deepEqual(faults, [])
    })

    test('a peer killed outright leaves every list and mesh; the others still deliver', async () => {
      const dead = peers.at(-1)
      dead.child.proc.kill('SIGKILL')
      await dead.child.exited
      const rest = peers.slice(0, -1)
      const others = p => rest.filter(q => q !== p).map(q => q.id).sort()
      const deadline = Date.now() + 10_000
      for (const [i, p] of rest.entries()) {
        let ids
        while ((ids = (await p.peers()).sort()).length > others(p).length && Date.now() < deadline) await sleep(100)
        assert.deepEqual(ids, others(p), `peer ${i}: topic peers after peer ${N - 1} died`)
      }
      // A heartbeat later every mesh has made up for the loss.
      await sleep(1_500)
      const sizes = await Promise.all(rest.map(p => p.mesh()))
      console.log(`mesh sizes without peer ${N - 1}: ${sizes.join(' ')}`)
      for (const [i, size] of sizes.entries()) {
        assert.ok(size >= dLo(programOf(i)) && size <= D_HI, `peer ${i}: mesh of ${size}; all: ${sizes}`)
      }

      const [publisher, count, size] = [1, 2, 777]
      const before = rest.map(p => p.messages().length)
      const r = await rest[publisher].publish(count, size)
      assert.deepEqual([r.ok, r.refused], [count, 0], r.error)
      const keys = Array.from({ length: count }, (_, c) => `${rest[publisher].id} ${size} ${sha256hex(gossipPayload(c, size))}`).sort()
      await Promise.all(rest.map(async (p, i) => {
        if (i === publisher) return
        const w = await p.wait(before[i] + count, 10_000)
        assert.ok(w.reached, `peer ${i}: ${w.messages - before[i]} of ${count}`)
        const got = p.messages().slice(before[i]).map(m => `${m.from} ${m.size} ${m.sha256}`).sort()
        assert.deepEqual(got, keys, `peer ${i}`)
      }))
    })

    test('every live peer quits cleanly', async () => {
      await Promise.all(peers.slice(0, -1).map(async (p, i) => {
        const { code, signal } = await p.quit()
        assert.deepEqual({ code, signal }, { code: 0, signal: null }, `peer ${i}\n${p.child.describe()}`)
      }))
    })
  })
}

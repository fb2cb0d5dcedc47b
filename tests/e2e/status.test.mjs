// GET /api/status against the real binary, over both framings: the node's
// own id and addresses; two real js-libp2p gossipsub peers that connect
// (their direction, addresses, protocols, gossip role, ping and bytes),
// one of which then stops, and the JSON follows (gone from the connected
// list, listed as disconnected, totals kept); chat packets counted as
// published; and nothing secret in it after an unlock.
import { after, before, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'

import { loopbackAddress, makeWorkspace, startNode } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { masterKey } from '../support/vault.mjs'
import { eventually } from '../interop/gossip_driver.mjs'
import { joinGossip } from '../interop/js_peer.mjs'

const TOPIC = 'tavrin-chat'
const PASSWORD = `pw-${crypto.randomBytes(6).toString('hex')}`
const HARDWARE_ID = `hwid-${crypto.randomBytes(6).toString('hex')}-beyond-16`

let node, client, self
const peers = []

async function status (proto = 'h1') {
  const r = proto === 'h1' ? await h1('/api/status') : await h2(client, '/api/status')
  assert.equal(r.status, 200, r.body.toString())
  assert.equal(r.headers['content-type'], 'application/json')
  return { text: r.body.toString(), json: JSON.parse(r.body) }
}
const connected = (s, id) => s.connected.find((p) => p.id === id)

const joinPeer = () => joinGossip(self, TOPIC, peers)

before(async () => {
  const ws = makeWorkspace({ web: { 'index.html': 'i', 'pages/app.html': 'a' } })
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  client = await h2connect()
  self = await loopbackAddress(node)
})

after(async () => {
  client?.close()
  for (const p of peers) await p.stop().catch(() => {})
  await node?.stop()
})

describe('the status route', { timeout: 120_000 }, () => {
  test('alone: our id and listen addresses, no peers, on both framings; GET only', async () => {
    for (const proto of ['h1', 'h2']) {
      const { json } = await status(proto)
      assert.equal(json.peer_id, self.id)
      assert.ok(json.listen_addresses.includes(self.address.replace(/\/p2p\/.*/, '')), json.listen_addresses.join())
      assert.deepEqual(json.connected, [])
      assert.deepEqual(json.published, [])
      assert.equal(json.autonat, 'unknown')
      assert.equal(json.upnp, null)
      assert.ok(json.process.rss_bytes > 1e6 && json.process.open_files > 3, JSON.stringify(json.process))
      assert.ok(json.process.uptime_ms > 0)
    }
    assert.equal((await h1('/api/status', { method: 'POST' })).status, 405)
    const head = await h1('/api/status', { method: 'HEAD' })
    assert.equal(head.status, 200)
    assert.equal(head.body.length, 0)
  })

  test('two js-libp2p peers connect; one stops and the JSON follows', async () => {
    const [a, b] = [await joinPeer(), await joinPeer()]
    const ids = [a, b].map((p) => p.peerId.toString())
    // Our ping goes out as soon as a connection is up; bytes have moved both ways.
    const both = await eventually(async () => {
      const { json } = await status()
      return ids.every((id) => connected(json, id)?.rtt_ms != null && connected(json, id)?.protocols.includes('gossipsub')) && json
    }, { what: 'both peers connected, pinged and subscribed' })
    for (const id of ids) {
      const p = connected(both, id)
      assert.equal(p.direction, 'inbound')
      assert.match(p.addresses[0], /^\/ip4\/127\.0\.0\.1\/tcp\/\d+$/)
      assert.ok(p.protocols.includes('ping'), p.protocols.join())
      assert.ok(['mesh', 'connected'].includes(p.gossip), p.gossip)
      assert.ok(p.rtt_ms >= 0 && p.rtt_ms < 5000, String(p.rtt_ms))
      assert.ok(p.connected_ms >= 0)
      assert.ok(p.bytes_in > 0 && p.bytes_out > 0, JSON.stringify(p))
    }
    assert.equal(both.traffic.counted, true)
    assert.ok(both.traffic.bytes_in >= connected(both, ids[0]).bytes_in + connected(both, ids[1]).bytes_in)

    await b.stop()
    const after = await eventually(async () => {
      const { json } = await status('h2')
      return !connected(json, ids[1]) && json
    }, { what: 'the stopped peer leaving the connected list' })
    assert.ok(connected(after, ids[0]), 'the other peer is still connected')
    const gone = after.discovered.find((p) => p.id === ids[1])
    assert.ok(gone, JSON.stringify(after.discovered))
    assert.match(gone.why, /^disconnected: /)
    assert.deepEqual(gone.addresses, connected(both, ids[1]).addresses, 'where it was last seen')
    // The stopped peer's bytes stay in the totals.
    assert.ok(after.traffic.bytes_in >= both.traffic.bytes_in, `${after.traffic.bytes_in} < ${both.traffic.bytes_in}`)
    assert.ok(after.traffic.bytes_out >= both.traffic.bytes_out)
    assert.ok(connected(after, ids[0]).connected_ms >= connected(both, ids[0]).connected_ms)
  })

  test('chat packets are listed as published, and nothing secret shows after an unlock', async () => {
    const r = await h1('/api/unlock', { method: 'POST', body: JSON.stringify({ password: PASSWORD, hardware_id: HARDWARE_ID }), headers: { 'content-type': 'application/json' } })
    assert.equal(r.status, 200)
    const before = (await status()).json.published.length
    for (const text of ['hello', 'café 🔑']) assert.equal((await h1(`/send?msg=${encodeURIComponent(text)}`)).status, 200)
    const { json, text } = await eventually(async () => {
      const s = await status()
      return s.json.published.length >= before + 2 && s
    }, { what: 'two published packets' })
    const last = json.published.slice(-2)
    assert.deepEqual(last.map((p) => p.bytes), [5 + 28, Buffer.byteLength('café 🔑') + 28])
    assert.equal(last[1].number, last[0].number + 1)
    // One peer is connected and subscribed: each packet reached it.
    for (const p of last) assert.equal(p.peers, 1, JSON.stringify(p))
    assert.ok(json.gossip.published_messages >= 2, JSON.stringify(json.gossip))
    assert.ok(json.gossip.published_bytes >= 5 + 28 + Buffer.byteLength('café 🔑') + 28)

    const key = masterKey(PASSWORD, HARDWARE_ID)
    for (const proto of ['h1', 'h2']) {
      const body = proto === 'h1' ? text : (await status('h2')).text
      for (const secret of [PASSWORD, HARDWARE_ID, HARDWARE_ID.slice(0, 16), key.toString('hex'), key.toString('base64')]) {
        assert.ok(!body.includes(secret), `${proto}: the status holds a secret`)
      }
    }
  })
})

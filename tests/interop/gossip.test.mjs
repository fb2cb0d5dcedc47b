// Our gossipsub (p2p_testpeer --gossip) among real js gossipsub peers:
// signed publishing, receiving and forwarding, invalid and oversized
// messages from a peer that writes meshsub RPCs by hand, the 65,536-byte
// RPC limit on our own publishing, and the real node relaying between two
// js peers on its chat topic.
//
// js checks every message it delivers (StrictSign), so a js peer would
// silently drop an invalid message we wrongly forwarded; the recorder
// (recordGossip) therefore also keeps every Message js decodes off the
// wire, and the checks below look there.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { setTimeout as sleep } from 'node:timers/promises'
import { after, describe, test } from 'node:test'

import { generateKeyPair, publicKeyToProtobuf } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

import { makeWorkspace, startNode } from '../support/node.mjs'
import { GossipPeer, eventually } from './gossip_driver.mjs'
import { toolPath } from './harness.mjs'
import {
  MAX_RPC_BYTES, createGossipPeer, createRawGossipPeer, deliveredWith, encodeRpc, gossipPayload, lengthPrefixed,
  listenAddrs, openRawGossipStream, peerIdOfFrom, sha256hex, signMessage, signedRpcSize, verifyMessageSignature, wireWith
} from './js_peer.mjs'

const TOPIC = 'tavrin-chat'
// How long "nothing more arrives" is watched after the message that proves
// the path has arrived.
const SETTLE_MS = 1000

const tool = toolPath('p2p_testpeer')

// Everything a test starts, stopped after it (and after the file, should a
// test fail half-way).
const started = []
after(async () => { await stopAll() })

async function stopAll () {
  const items = started.splice(0)
  await Promise.all(items.map(stop => stop().catch(() => {})))
}

async function startOurs () {
  const ours = await GossipPeer.start(tool, TOPIC)
  started.push(() => ours.stop())
  return ours
}

async function jsGossip () {
  const js = await createGossipPeer(TOPIC)
  started.push(() => js.node.stop())
  return js
}

// js dials our peer and both come to know the other's subscription.
async function joinGossip (js, ours) {
  await js.node.dial(multiaddr(ours.addr), { signal: AbortSignal.timeout(20_000) })
  await eventually(() => js.rec.subscribed.get(ours.id)?.has(TOPIC), {
    what: `our peer announcing ${TOPIC} to ${js.id}`, describe: () => ours.child.describe()
  })
  await ours.child.waitFor(new RegExp(`^SUBSCRIBED ${js.id} ${TOPIC}$`), 20_000)
}

// Our mesh for TOPIC reaching n peers (ours forwards only to its mesh).
function meshOf (ours, n) {
  return eventually(async () => (await ours.mesh()) >= n, {
    timeoutMs: 20_000, every: 200, what: `our mesh to reach ${n}`, describe: () => ours.child.describe()
  })
}

// The start of a sanitizer report (the harness shows only stderr's tail).
function crashReport (child) {
  const lines = child.stderr.split('\n')
  const at = lines.findIndex(l => /ERROR: \w+Sanitizer|runtime error:/.test(l))
  return `${child.describe().split('\nstderr:')[0]}\nstderr (start of the report):\n${lines.slice(Math.max(at, 0), Math.max(at, 0) + 14).join('\n')}`
}

const show = r => JSON.stringify(r, (_k, v) => (typeof v === 'bigint' ? String(v) : v))

describe('gossip between our peer and js gossipsub peers', { timeout: 100_000 }, () => {
  test('our messages reach a js peer signed by our key, with our peer id as source', async (t) => {
    t.after(stopAll)
    const ours = await startOurs()
    const js = await jsGossip()
    await joinGossip(js, ours)
    await eventually(async () => (await ours.peers()).includes(js.id), { what: 'js among our topic peers' })

    const sizes = [0, 5, 100, 3000]
    const published = []
    for (const size of sizes) {
      const r = await ours.publish(1, size)
      assert.deepEqual([r.ok, r.refused], [1, 0], `publish ${size}: ${show(r)}`)
      published.push(size)
    }
    await eventually(() => js.rec.delivered.length >= sizes.length, {
      what: `${sizes.length} deliveries`, describe: () => JSON.stringify(js.rec.delivered.map(d => d.msg.data.length))
    })
    for (const [i, size] of sizes.entries()) {
      const want = gossipPayload(i, size)
      const got = deliveredWith(js.rec, want)
      assert.equal(got.length, 1, `message ${i} of ${size} bytes delivered once`)
      const { msg, via } = got[0]
      assert.equal(msg.type, 'signed')
      assert.equal(msg.from.toString(), ours.id)
      assert.equal(msg.topic, TOPIC)
      assert.equal(via, ours.id)

      // What came over the wire, checked without js: source, seqno, signature.
      const [wire] = wireWith(js.rec, want)
      assert.equal(peerIdOfFrom(wire.msg.from).toString(), ours.id)
      assert.equal(wire.msg.seqno?.length, 8, 'seqno of 8 bytes')
      assert.ok(await verifyMessageSignature(wire.msg), `signature of message ${i} verifies against ${ours.id}`)
    }
    // Every message differs in id (from + seqno), or js's cache would have hidden one.
    const seqnos = new Set(js.rec.wire.map(w => Buffer.from(w.msg.seqno).toString('hex')))
    assert.equal(seqnos.size, sizes.length)

    // Once js unsubscribes, we have nobody to publish to.
    js.pubsub.unsubscribe(TOPIC)
    await eventually(async () => !(await ours.peers()).includes(js.id), { what: 'js gone from our topic peers' })
    const r = await ours.publish(1, 10)
    assert.deepEqual([r.ok, r.refused], [0, 1], `publish without topic peers: ${show(r)}`)
  })

  test('a js message reaches us and we forward it to a js peer connected only to us, not back to its author', async (t) => {
    t.after(stopAll)
    const ours = await startOurs()
    const js1 = await jsGossip()
    const js2 = await jsGossip()
    // js1 dials us; we dial js2, so both directions carry gossip.
    await joinGossip(js1, ours)
    assert.equal(await ours.dial(listenAddrs(js2.node)[0]), js2.id)
    await ours.child.waitFor(new RegExp(`^SUBSCRIBED ${js2.id} ${TOPIC}$`), 20_000)
    await eventually(() => js2.rec.subscribed.get(ours.id)?.has(TOPIC), { what: `${ours.id} announcing ${TOPIC} to js2` })
    await meshOf(ours, 2)

    const data = randomBytes(1500)
    const { recipients } = await js1.pubsub.publish(TOPIC, data)
    assert.deepEqual(recipients.map(String), [ours.id])

    const hash = sha256hex(data)
    await ours.child.waitFor(new RegExp(`^MESSAGE ${js1.id} ${data.length} ${hash} \\d+$`), 20_000)
    await eventually(() => deliveredWith(js2.rec, data).length > 0, { what: 'the forwarded message at js2' })
    const [{ msg, via }] = deliveredWith(js2.rec, data)
    assert.equal(msg.type, 'signed')
    assert.equal(msg.from.toString(), js1.id, 'forwarded with its author kept')
    assert.equal(via, ours.id)

    await sleep(SETTLE_MS)
    assert.equal(ours.messages().filter(m => m.sha256 === hash).length, 1, 'delivered to us once')
    assert.equal(wireWith(js2.rec, data).length, 1, 'forwarded to js2 once')
    assert.equal(wireWith(js1.rec, data).length, 0, 'not sent back to its author')
    assert.equal(js1.node.getConnections(js2.node.peerId).length, 0, 'js1 and js2 never connected')
  })

  test('forged, unsigned, tampered, mis-keyed and oversized messages stop at our peer; a valid one after them passes once', async (t) => {
    t.after(stopAll)
    const ours = await startOurs()
    const observer = await jsGossip()
    await joinGossip(observer, ours)
    await meshOf(ours, 1)

    const key = await generateKeyPair('Ed25519')
    const raw = await createRawGossipPeer({ privateKey: key })
    started.push(() => raw.stop())
    const rawId = raw.peerId.toString()
    let stream = await openRawGossipStream(raw, ours.addr)
    stream.write(lengthPrefixed(encodeRpc({ subscribe: [TOPIC] })))
    await ours.child.waitFor(new RegExp(`^SUBSCRIBED ${rawId} ${TOPIC}$`), 20_000)

    const other = await generateKeyPair('Ed25519')
    const tampered = await signMessage(key, { topic: TOPIC, data: randomBytes(200) })
    tampered.data = Buffer.from(tampered.data)
    tampered.data[0] ^= 1
    const bad = {
      'signed by another key': await signMessage(key, { topic: TOPIC, data: randomBytes(200), signer: other }),
      unsigned: { from: peerIdFromPrivateKey(key).toMultihash().bytes, data: randomBytes(200), seqno: randomBytes(8), topic: TOPIC },
      'data changed after signing': tampered,
      // Signed by `other` and carrying other's key: valid unless one checks
      // that the key belongs to `from`.
      'signed by another key that it carries': { ...await signMessage(key, { topic: TOPIC, data: randomBytes(200), signer: other }), key: publicKeyToProtobuf(other.publicKey) },
      'a 4-byte seqno': await signMessage(key, { topic: TOPIC, data: randomBytes(200), seqno: randomBytes(4) }),
      // Last: a receiver may drop the stream that carried it.
      [`RPC over ${MAX_RPC_BYTES} bytes`]: await signMessage(key, { topic: TOPIC, data: randomBytes(65_500) })
    }
    const oversized = lengthPrefixed(encodeRpc({ messages: [bad[`RPC over ${MAX_RPC_BYTES} bytes`]] }))
    assert.ok(oversized.length - 3 > MAX_RPC_BYTES, `the oversized RPC has ${oversized.length - 3} bytes`)
    for (const fields of Object.values(bad)) stream.write(lengthPrefixed(encodeRpc({ messages: [fields] })))

    // Outside input never takes our peer down.
    const alive = () => {
      if (!ours.child.alive) throw new Error(`our peer died on the injected messages\n${crashReport(ours.child)}`)
    }
    // The valid one goes on a fresh stream. A receiver may close or reset
    // the stream that carried the oversized RPC, or close the connection
    // too: that reaction comes first, so the valid one does not ride on
    // something about to go (a receiver that shows none gets 2 s).
    const first = stream.stream
    await eventually(() => { alive(); return first.status !== 'open' || first.readStatus === 'closed' }, { timeoutMs: 2000 })
      .catch(err => { if (!ours.child.alive) throw err })
    await sleep(200)
    const valid = await signMessage(key, { topic: TOPIC, data: randomBytes(300) })
    stream = await eventually(() => { alive(); return openRawGossipStream(raw, ours.addr).catch(() => null) }, {
      timeoutMs: 10_000, every: 100, what: 'a new meshsub stream from the raw peer', describe: () => crashReport(ours.child)
    })
    // Twice: the copy is a duplicate, dropped.
    stream.write(lengthPrefixed(encodeRpc({ subscribe: [TOPIC], messages: [valid] })))
    stream.write(lengthPrefixed(encodeRpc({ messages: [valid] })))
    await eventually(() => { alive(); return deliveredWith(observer.rec, valid.data).length > 0 }, {
      what: 'the valid message at the observer', describe: () => crashReport(ours.child)
    })
    assert.equal(deliveredWith(observer.rec, valid.data)[0].msg.from.toString(), rawId)
    await sleep(SETTLE_MS)

    const leaked = []
    for (const [name, fields] of Object.entries(bad)) {
      if (wireWith(observer.rec, fields.data).length > 0) leaked.push(`${name}: forwarded to the observer`)
      if (ours.messages().some(m => m.sha256 === sha256hex(fields.data))) leaked.push(`${name}: delivered to us (MESSAGE line)`)
    }
    assert.deepEqual(leaked, [])
    assert.equal(ours.messages().filter(m => m.sha256 === sha256hex(valid.data)).length, 1, 'the valid one delivered to us once')
    assert.equal(wireWith(observer.rec, valid.data).length, 1, 'the valid one forwarded once')
    alive()
    assert.ok((await ours.peers()).includes(observer.id))
    // A crash on the way out is a crash all the same.
    ours.child.send('quit')
    const { code, signal } = await ours.child.wait(10_000)
    assert.deepEqual({ code, signal }, { code: 0, signal: null }, `quit after the injection\n${crashReport(ours.child)}`)
  })

  test(`our publishing refuses an RPC over ${MAX_RPC_BYTES} bytes; 65,000 bytes and the largest payload that fits pass and arrive`, async (t) => {
    t.after(stopAll)
    const ours = await startOurs()
    const js = await jsGossip()
    await joinGossip(js, ours)
    await eventually(async () => (await ours.peers()).includes(js.id), { what: 'js among our topic peers' })

    // 65,400 is the first size over the limit for the 11-byte topic when
    // the Message carries no `key` (65,399 is the largest that fits).
    const cases = [[65_536, false], [65_400, false], [1_000_000, false], [65_000, true]]
    for (const [size, passes] of cases) {
      const r = await ours.publish(1, size)
      if (passes) assert.deepEqual([r.ok, r.refused, r.error], [1, 0, '-'], `${size} bytes: ${show(r)}`)
      else {
        assert.deepEqual([r.ok, r.refused], [0, 1], `${size} bytes: ${show(r)}`)
        assert.notEqual(r.error, '-', 'a refusal names its reason')
      }
    }
    await eventually(() => js.rec.delivered.length > 0, { what: 'the 65,000-byte message' })
    await sleep(SETTLE_MS)
    assert.deepEqual(js.rec.wire.map(w => w.msg.data.length), [65_000], 'only the 65,000-byte message went out')
    const [{ msg }] = js.rec.delivered
    assert.equal(msg.from.toString(), ours.id)
    assert.ok(msg.data.subarray(8).every(b => b === 0xab), 'payload pattern after the counter')

    // The exact edge, for the Message shape seen on the wire (`key` or not):
    // the largest payload that fits passes, one byte more is refused.
    const withKey = js.rec.wire[0].msg.key != null
    let largest = 65_000
    while (signedRpcSize(largest + 1, TOPIC, { withKey }) <= MAX_RPC_BYTES) largest++
    const over = await ours.publish(1, largest + 1)
    assert.deepEqual([over.ok, over.refused], [0, 1], `${largest + 1} bytes (key ${withKey}): ${show(over)}`)
    const edge = await ours.publish(1, largest)
    assert.deepEqual([edge.ok, edge.refused], [1, 0], `${largest} bytes (key ${withKey}): ${show(edge)}`)
    await eventually(() => js.rec.delivered.length > 1, { what: `the ${largest}-byte message` })
    await sleep(200)
    assert.deepEqual(js.rec.wire.map(w => w.msg.data.length), [65_000, largest])
  })
})

describe('the real node on its chat topic', { timeout: 60_000 }, () => {
  test('two js peers see its subscription; it relays one to the other and prints nothing for it', async (t) => {
    t.after(stopAll)
    const { run } = makeWorkspace()
    const node = await startNode({ cwd: run, args: ['second'] })
    started.push(() => node.stop())
    await node.waitFor(n => n.stdout.some(l => ADDR_LINE.test(l)), 20_000, 'a loopback address line')
    const port = node.stdout.map(l => l.match(ADDR_LINE)).find(Boolean)[1]
    const id = node.stdout.map(l => l.match(ID_LINE)).find(Boolean)?.[1]
    assert.ok(id, node.stdout.join('\n'))
    const addr = `/ip4/127.0.0.1/tcp/${port}/p2p/${id}`
    const describeNode = () => `stdout:\n${node.stdout.join('\n')}\nstderr:\n${node.stderr.join('\n')}`

    const js1 = await jsGossip()
    const js2 = await jsGossip()
    for (const js of [js1, js2]) {
      await js.node.dial(multiaddr(addr), { signal: AbortSignal.timeout(20_000) })
      await eventually(() => js.rec.subscribed.get(id)?.has(TOPIC), {
        what: `the node announcing ${TOPIC} to ${js.id}`, describe: describeNode
      })
    }
    // js2 has the node in its mesh once one of them grafted the other and
    // it stuck; the node forwards to its mesh.
    await eventually(() => js2.pubsub.getMeshPeers(TOPIC).includes(id), {
      what: 'the node in js2\'s mesh', describe: describeNode
    })

    const before = node.stdout.length
    const text = Buffer.from(`hello from js ${randomBytes(6).toString('hex')}`)
    const { recipients } = await js1.pubsub.publish(TOPIC, text)
    assert.deepEqual(recipients.map(String), [id])
    await eventually(() => deliveredWith(js2.rec, text).length > 0, {
      what: 'js1\'s message at js2 through the node', describe: describeNode
    })
    const [{ msg, via }] = deliveredWith(js2.rec, text)
    assert.equal(msg.from.toString(), js1.id)
    assert.equal(via, id)
    await sleep(SETTLE_MS)
    assert.deepEqual(node.stdout.slice(before), [], 'no stdout line for a relayed message')
    assert.equal(node.exited, null)
    assert.equal(js1.node.getConnections(js2.node.peerId).length, 0, 'js1 and js2 never connected')
  })
})

const ADDR_LINE = /^📍 Node is sovereign at: \/ip4\/127\.0\.0\.1\/tcp\/(\d+)$/
const ID_LINE = /^🆔 Local PeerID: (\S+)$/

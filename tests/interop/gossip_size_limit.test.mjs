// A message at the size limit relayed by our peer between js gossipsub
// peers. js sends a message with whatever control it has pending in the
// same RPC and never reopens a stream the receiver closed, so a frame of
// more than 65,536 bytes must cost that frame alone: the peers keep
// exchanging ordinary messages through us afterwards, in both directions.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { after, describe, test } from 'node:test'

import { multiaddr } from '@multiformats/multiaddr'

import { GossipPeer, eventually } from './gossip_driver.mjs'
import { toolPath } from './harness.mjs'
import {
  MAX_RPC_BYTES, createGossipPeer, createRawGossipPeer, deliveredWith, encodeRpc, lengthPrefixed, listenAddrs,
  openRawGossipStream, sha256hex, signMessage, signedRpcSize
} from './js_peer.mjs'
import { generateKeyPair } from '@libp2p/crypto/keys'

const TOPIC = 'tavrin-chat'
const tool = toolPath('p2p_testpeer')

const started = []
after(async () => { await stopAll() })
async function stopAll () {
  const items = started.splice(0)
  await Promise.all(items.map(stop => stop().catch(() => {})))
}

async function jsGossip () {
  const js = await createGossipPeer(TOPIC)
  started.push(() => js.node.stop())
  return js
}

// The largest data whose RPC, as js encodes it (with `key`), is exactly the limit.
function largestData () {
  let n = 65_000
  while (signedRpcSize(n + 1, TOPIC) <= MAX_RPC_BYTES) n++
  assert.equal(signedRpcSize(n, TOPIC), MAX_RPC_BYTES)
  return n
}

describe('messages at the size limit relayed between js gossipsub peers', { timeout: 120_000 }, () => {
  test('after largest messages, ordinary ones keep flowing through our peer both ways', async (t) => {
    t.after(stopAll)
    const ours = await GossipPeer.start(tool, TOPIC, ['--quiet'])
    started.push(() => ours.stop())
    const js1 = await jsGossip()
    const js2 = await jsGossip()
    // js1 dials us, we dial js2: both directions of stream opening take part.
    await js1.node.dial(multiaddr(ours.addr), { signal: AbortSignal.timeout(20_000) })
    assert.equal(await ours.dial(listenAddrs(js2.node)[0]), js2.id)
    await eventually(async () => (await ours.mesh()) >= 2, { timeoutMs: 30_000, every: 200, what: 'our mesh of both js peers' })
    await eventually(() => js1.pubsub.getMeshPeers(TOPIC).includes(ours.id) && js2.pubsub.getMeshPeers(TOPIC).includes(ours.id), {
      timeoutMs: 30_000, every: 200, what: 'our peer in both js meshes'
    })

    // js sends its pending IHAVE for a peer inside the next RPC it sends
    // that peer, whatever that RPC already holds. A pending IHAVE is put in
    // place before each publication, so the RPC that carries the largest
    // message to us is over the limit, as a busy network makes it by chance.
    const size = largestData()
    const big = []
    for (let i = 0; i < 4; i++) {
      const [from, to] = i % 2 === 0 ? [js1, js2] : [js2, js1]
      const data = randomBytes(size)
      big.push({ data, to })
      from.pubsub.gossip.set(ours.id, [{ topicID: TOPIC, messageIDs: [randomBytes(20), randomBytes(20)] }])
      await from.pubsub.publish(TOPIC, data)
      assert.equal(from.pubsub.gossip.has(ours.id), false, 'js sent the pending IHAVE with the message')
    }

    // Ordinary messages afterwards, each way, each must come through.
    const flows = []
    for (let i = 0; i < 10; i++) {
      for (const [from, to] of [[js1, js2], [js2, js1]]) {
        const data = Buffer.from(`after the largest ${i} ${randomBytes(6).toString('hex')}`)
        const { recipients } = await from.pubsub.publish(TOPIC, data)
        assert.deepEqual(recipients.map(String), [ours.id])
        flows.push({ data, to })
      }
    }
    const missing = () => flows.filter(f => deliveredWith(f.to.rec, f.data).length === 0).map(f => f.data.toString())
    await eventually(() => missing().length === 0, { timeoutMs: 20_000, every: 100, what: 'every ordinary message relayed', describe: () => missing().join('\n') })
    // The largest ones went through as well: each message is held to the
    // limit, not the RPC around it (js1 and js2 have no other path).
    const bigMissing = big.filter(b => deliveredWith(b.to.rec, b.data).length === 0).length
    assert.equal(bigMissing, 0, `${bigMissing} of ${big.length} largest messages not relayed`)
    assert.equal(js1.node.getConnections(js2.node.peerId).length, 0, 'js1 and js2 never connected')
  })

  test('a frame over any limit costs that frame only: the same stream carries the next RPC', async (t) => {
    t.after(stopAll)
    const ours = await GossipPeer.start(tool, TOPIC)
    started.push(() => ours.stop())
    const key = await generateKeyPair('Ed25519')
    const raw = await createRawGossipPeer({ privateKey: key })
    started.push(() => raw.stop())
    const stream = await openRawGossipStream(raw, ours.addr)
    stream.write(lengthPrefixed(encodeRpc({ subscribe: [TOPIC] })))
    await ours.child.waitFor(new RegExp(`^SUBSCRIBED ${raw.peerId} ${TOPIC}$`), 20_000)

    // A message too large to be taken, in a frame far over the limit, then
    // a valid one on the same stream.
    const huge = await signMessage(key, { topic: TOPIC, data: randomBytes(2 * 1024 * 1024) })
    const valid = await signMessage(key, { topic: TOPIC, data: randomBytes(300) })
    stream.write(lengthPrefixed(encodeRpc({ messages: [huge] })))
    stream.write(lengthPrefixed(encodeRpc({ messages: [valid] })))
    const hash = sha256hex(valid.data)
    await ours.child.waitFor(new RegExp(`^MESSAGE ${raw.peerId} 300 ${hash} \\d+$`), 20_000)
    assert.equal(ours.messages().some(m => m.sha256 === sha256hex(huge.data)), false, 'the oversized message refused')
  })
})

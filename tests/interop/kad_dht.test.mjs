// Kademlia between our stack and js-libp2p's own DHT (@libp2p/kad-dht):
//
// - js DHT clients use the real node as their DHT: a record one of them
//   puts, another gets; content one announces, another finds the provider
//   of; a closest-peers query gets the node's answer. js verifies each
//   answer itself (record validator, provider ids), so a wrong answer
//   shows as a missing event.
// - our DHT, told of one js DHT server, bootstraps by itself and reaches
//   the js peers behind it: the server answers our FIND_NODE with them,
//   they see our connection, and they answer too (so they enter our table).
//
// js adds a peer to its routing table after identify says it speaks the
// DHT; this node runs no identify, so the test tells js instead (peer
// store, then the table, which checks the peer with a DHT PING first).
import './polyfill.mjs'

import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { after, describe, test } from 'node:test'

import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { generateKeyPair } from '@libp2p/crypto/keys'
import { identify } from '@libp2p/identify'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { peerIdFromString } from '@libp2p/peer-id'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { multiaddr } from '@multiformats/multiaddr'
import { createLibp2p } from 'libp2p'
import { CID } from 'multiformats/cid'
import * as raw from 'multiformats/codecs/raw'
import { sha256 } from 'multiformats/hashes/sha2'

import { loopbackAddress, makeWorkspace, startNode } from '../support/node.mjs'
import { Child, toolPath } from './harness.mjs'

const KAD = '/ipfs/kad/1.0.0'
const QUERY_MS = 30_000

// A js node with the DHT (identify and ping are services it depends on).
// Records under /tavrin/ are accepted as they come; loopback addresses are
// kept in answers (js drops private ones by default).
async function createDhtPeer ({ clientMode }) {
  return createLibp2p({
    privateKey: await generateKeyPair('Ed25519'),
    addresses: { listen: ['/ip4/127.0.0.1/tcp/0'] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { inboundConnectionThreshold: 1000 },
    services: {
      identify: identify(),
      ping: ping(),
      dht: kadDHT({
        protocol: KAD,
        clientMode,
        peerInfoMapper: passthroughMapper,
        validators: { tavrin: async () => {} },
        selectors: { tavrin: () => 0 }
      })
    }
  })
}

// Puts a peer that speaks the DHT into js's routing table.
async function addDhtPeer (js, address) {
  const ma = multiaddr(address)
  const id = peerIdFromString(ma.getPeerId())
  await js.peerStore.merge(id, { multiaddrs: [ma.decapsulateCode(421)], protocols: [KAD] })
  await js.dial(ma)
  await js.services.dht.routingTable.add(id)
  assert.ok(await js.services.dht.routingTable.find(id) != null,
    'js took the peer into its routing table (it answered js\'s DHT PING)')
  return id
}

async function collect (events) {
  const out = []
  for await (const e of events) out.push(e)
  return out
}

const from = (events, name, peer) => events.filter(e => e.name === name && e.from?.equals(peer))

describe('Kademlia with js-libp2p\'s DHT', { timeout: 120_000 }, () => {
  const stops = []
  after(async () => { for (const stop of stops.reverse()) await stop() })

  test('js DHT clients store and find records and providers through the real node', async () => {
    const { run } = makeWorkspace()
    const node = await startNode({ cwd: run, args: ['second'] })
    stops.push(() => node.stop())
    const { address } = await loopbackAddress(node)

    const writer = await createDhtPeer({ clientMode: true })
    const reader = await createDhtPeer({ clientMode: true })
    stops.push(() => writer.stop(), () => reader.stop())
    const nodeId = await addDhtPeer(writer, address)
    await addDhtPeer(reader, address)
    const signal = () => AbortSignal.timeout(QUERY_MS)

    // PUT_VALUE / GET_VALUE
    const key = new TextEncoder().encode(`/tavrin/${randomBytes(8).toString('hex')}`)
    const value = randomBytes(100)
    const put = await collect(writer.services.dht.put(key, value, { signal: signal() }))
    assert.equal(from(put, 'PEER_RESPONSE', nodeId).filter(e => e.messageName === 'PUT_VALUE').length, 1,
      'the node acknowledged the record')
    const got = from(await collect(reader.services.dht.get(key, { signal: signal() })), 'VALUE', nodeId)
    assert.equal(got.length, 1, 'another js peer gets the record from the node')
    assert.deepEqual(Buffer.from(got[0].value), value)
    const none = await collect(reader.services.dht.get(new TextEncoder().encode('/tavrin/nothing-here'), { signal: signal() })).catch(err => err)
    assert.ok(none instanceof Error || none.every(e => e.name !== 'VALUE'), 'no value for a key nobody put')

    // ADD_PROVIDER / GET_PROVIDERS
    const cid = CID.createV1(raw.code, await sha256.digest(randomBytes(32)))
    await collect(writer.services.dht.provide(cid, { signal: signal() }))
    let providers = []
    for (let i = 0; i < 20 && providers.length === 0; i++) {
      const events = await collect(reader.services.dht.findProviders(cid, { signal: signal() }))
      providers = from(events, 'PROVIDER', nodeId).flatMap(e => e.providers)
      if (providers.length === 0) await new Promise(resolve => setTimeout(resolve, 100))
    }
    assert.equal(providers.length, 1, 'the node names the announcing peer as the provider')
    assert.ok(providers[0].id.equals(writer.peerId))
    const bare = mas => mas.map(ma => ma.decapsulateCode(421).toString())
    assert.deepEqual(bare(providers[0].multiaddrs), bare(writer.getMultiaddrs()), 'with the addresses it announced')

    // FIND_NODE: the node answers; it never names the asker.
    const closest = await collect(reader.services.dht.getClosestPeers(reader.peerId.toMultihash().bytes, { signal: signal() }))
    const answers = from(closest, 'PEER_RESPONSE', nodeId).filter(e => e.messageName === 'FIND_NODE')
    assert.equal(answers.length, 1)
    assert.ok(answers[0].closer.every(p => !p.id.equals(reader.peerId)))
    assert.equal(node.exited, null)
  })

  test('our DHT told of one js server bootstraps by itself and reaches the js peers behind it', async () => {
    // A js DHT server that knows two more js DHT servers (identify between
    // js peers fills its table).
    const [entry, ...behind] = await Promise.all([0, 1, 2].map(() => createDhtPeer({ clientMode: false })))
    stops.push(() => entry.stop(), ...behind.map(p => () => p.stop()))
    const seen = behind.map(() => new Set())
    behind.forEach((p, i) => p.addEventListener('peer:connect', evt => seen[i].add(evt.detail.toString())))
    for (const p of behind) await entry.dial(p.getMultiaddrs()[0])
    for (let i = 0; i < 100 && entry.services.dht.routingTable.size < behind.length; i++) {
      await new Promise(resolve => setTimeout(resolve, 100))
    }
    assert.equal(entry.services.dht.routingTable.size, behind.length, 'the js server knows the two peers behind it')

    const ours = new Child(toolPath('kad_peer'), ['--listen', '/ip4/127.0.0.1/tcp/0', '--peer', entry.getMultiaddrs()[0].toString()])
    stops.push(() => ours.stop())
    const [, ourAddress] = await ours.waitFor(/^LISTEN (\S+)$/)
    const ourId = multiaddr(ourAddress).getPeerId()
    for (const p of [entry, ...behind]) await ours.waitFor(new RegExp(`^ROUTING ${p.peerId}$`), 20_000)
    await ours.waitFor(/^BOOTSTRAP [1-9]\d* ok$/, 60_000)
    // Our node dialled the peers it only heard of from the js server.
    for (const s of seen) assert.ok(s.has(ourId), 'a js peer behind the server saw our connection')
  })
})

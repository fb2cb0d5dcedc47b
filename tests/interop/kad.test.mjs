// The real node answers Kademlia requests from a js-libp2p peer at once
// (server mode from start-up): records stored and served, providers
// announced by one peer and served to another, the closest-peers answer,
// ping. The requests are written by hand on /ipfs/kad/1.0.0 streams: a js
// DHT client would only ask a peer that identify told it speaks the DHT,
// and this node runs no identify.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { after, describe, test } from 'node:test'

import { multiaddr } from '@multiformats/multiaddr'

import { loopbackAddress, makeWorkspace, startNode } from '../support/node.mjs'
import { bytesField, createPeer, lengthPrefixed, protoFields, readVarint, uvarint } from './js_peer.mjs'

const KAD = '/ipfs/kad/1.0.0'
const TYPE = { PUT_VALUE: 0, GET_VALUE: 1, ADD_PROVIDER: 2, GET_PROVIDERS: 3, FIND_NODE: 4, PING: 5 }

// ---- the DHT message, by hand (proto3: zero values are left out) ----
const intField = (field, n) => (n === 0 ? Buffer.alloc(0) : Buffer.concat([uvarint(field << 3), uvarint(n)]))

function encode ({ type, key, record, providers = [] }) {
  const parts = [intField(1, type)]
  if (key != null) parts.push(bytesField(2, key))
  if (record != null) parts.push(bytesField(3, Buffer.concat([bytesField(1, record.key), bytesField(2, record.value)])))
  for (const p of providers) {
    parts.push(bytesField(9, Buffer.concat([bytesField(1, p.id), ...p.addrs.map(a => bytesField(2, a))])))
  }
  return Buffer.concat(parts)
}


// Sends one request on a fresh stream; the reply's fields (none for ADD_PROVIDER).
async function ask (js, target, request, { reply = true } = {}) {
  const stream = await js.dialProtocol(target, KAD, { signal: AbortSignal.timeout(10_000) })
  if (!reply) {
    await stream.sink([lengthPrefixed(encode(request))])
    return null
  }
  const sent = stream.sink((async function * () {
    yield lengthPrefixed(encode(request))
    await new Promise(resolve => setTimeout(resolve, 10_000)) // keep our side open until the answer is read
  })()).catch(() => {})
  let buf = Buffer.alloc(0)
  for await (const chunk of stream.source) {
    buf = Buffer.concat([buf, Buffer.from(chunk.subarray())])
    if (buf.length === 0) continue
    const [len, at] = readVarint(buf, 0)
    if (buf.length >= at + len) {
      stream.abort(new Error('done'))
      void sent
      return protoFields(buf.subarray(at, at + len))
    }
  }
  throw new Error('the stream ended without a reply')
}

describe('the real node as a DHT server', { timeout: 60_000 }, () => {
  const stops = []
  after(async () => { for (const stop of stops.reverse()) await stop() })

  test('stores and serves records and providers, answers closest peers and ping', async () => {
    const { run } = makeWorkspace()
    const node = await startNode({ cwd: run, args: ['second'] })
    stops.push(() => node.stop())
    const target = multiaddr((await loopbackAddress(node)).address)

    const js1 = await createPeer({ protocols: false })
    const js2 = await createPeer({ protocols: false })
    stops.push(() => js1.stop(), () => js2.stop())

    const key = randomBytes(12)
    const value = Buffer.from('a value for the table')
    const put = await ask(js1, target, { type: TYPE.PUT_VALUE, key, record: { key, value } })
    assert.equal(put[1], undefined, 'PUT_VALUE is type 0, left out')
    assert.deepEqual(protoFields(put[3][0])[2][0], value, 'PUT_VALUE echoes the record')

    const got = await ask(js2, target, { type: TYPE.GET_VALUE, key })
    assert.equal(got[1][0], TYPE.GET_VALUE)
    assert.deepEqual(protoFields(got[3][0])[2][0], value, 'GET_VALUE from another peer returns the record')
    const missing = await ask(js2, target, { type: TYPE.GET_VALUE, key: randomBytes(12) })
    assert.equal(missing[3], undefined, 'no record for an unknown key')

    // js1 announces itself (and, falsely, js2) as a provider; js2 asks.
    const content = randomBytes(34)
    const js1Addr = multiaddr('/ip4/10.1.2.3/tcp/4001').bytes
    await ask(js1, target, {
      type: TYPE.ADD_PROVIDER,
      key: content,
      providers: [{ id: js1.peerId.toMultihash().bytes, addrs: [js1Addr] }, { id: js2.peerId.toMultihash().bytes, addrs: [] }]
    }, { reply: false })
    let providers
    for (let i = 0; i < 50; i++) {
      providers = await ask(js2, target, { type: TYPE.GET_PROVIDERS, key: content })
      if (providers[9] != null) break
      await new Promise(resolve => setTimeout(resolve, 100))
    }
    assert.equal(providers[9]?.length, 1, 'only the announcing peer is a provider')
    const provider = protoFields(providers[9][0])
    assert.deepEqual(Buffer.from(provider[1][0]), Buffer.from(js1.peerId.toMultihash().bytes))
    assert.deepEqual(Buffer.from(provider[2][0]), Buffer.from(js1Addr))

    const closest = await ask(js2, target, { type: TYPE.FIND_NODE, key: js2.peerId.toMultihash().bytes })
    assert.equal(closest[1][0], TYPE.FIND_NODE)
    for (const p of closest[8] ?? []) {
      assert.notDeepEqual(Buffer.from(protoFields(p)[1][0]), Buffer.from(js2.peerId.toMultihash().bytes), 'never the asker')
    }
    const pong = await ask(js1, target, { type: TYPE.PING })
    assert.equal(pong[1][0], TYPE.PING)
    assert.equal(node.exited, null)
  })
})

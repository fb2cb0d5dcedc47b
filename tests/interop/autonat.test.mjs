// The real node as an AutoNAT server, asked by a js-libp2p peer on this
// machine: it refuses to dial back an address that is not global, with
// the status and text peers expect, and stays up. The request is written
// by hand on a /libp2p/autonat/1.0.0 stream (proto2: type 0 is written).
import assert from 'node:assert/strict'
import { after, describe, test } from 'node:test'

import { multiaddr } from '@multiformats/multiaddr'

import { loopbackAddress, makeWorkspace, startNode } from '../support/node.mjs'
import { bytesField, createPeer, lengthPrefixed, protoFields, readVarint } from './js_peer.mjs'

const AUTONAT = '/libp2p/autonat/1.0.0'
const E_DIAL_REFUSED = 101
const E_BAD_REQUEST = 200


function dialRequest (id, addrs) {
  const peer = Buffer.concat([bytesField(1, id), ...addrs.map(a => bytesField(2, a))])
  return Buffer.concat([Buffer.from([0x08, 0x00]), bytesField(2, bytesField(1, peer))])
}


async function ask (js, target, body) {
  const stream = await js.dialProtocol(target, AUTONAT, { signal: AbortSignal.timeout(10_000) })
  await stream.sink([lengthPrefixed(body)])
  let buf = Buffer.alloc(0)
  for await (const chunk of stream.source) buf = Buffer.concat([buf, Buffer.from(chunk.subarray())])
  const [len, at] = readVarint(buf, 0)
  return protoFields(buf.subarray(at, at + len))
}

describe('the real node as an AutoNAT server', { timeout: 60_000 }, () => {
  const stops = []
  after(async () => { for (const stop of stops.reverse()) await stop() })

  test('refuses to dial back a client that is not at a global address, and answers bad requests', async () => {
    const { run } = makeWorkspace()
    const node = await startNode({ cwd: run, args: ['second'] })
    stops.push(() => node.stop())
    const target = multiaddr((await loopbackAddress(node)).address)
    const js = await createPeer({ protocols: false })
    stops.push(() => js.stop())
    const self = js.peerId.toMultihash().bytes

    for (const addr of ['/ip4/127.0.0.1/tcp/4001', '/ip4/8.8.8.8/tcp/4001']) {
      const reply = await ask(js, target, dialRequest(self, [multiaddr(addr).bytes]))
      assert.equal(reply[1][0], 1, 'a DIAL_RESPONSE')
      const r = protoFields(reply[3][0])
      assert.equal(r[1][0], E_DIAL_REFUSED, `dial-back of ${addr} from a loopback client`)
      assert.equal(r[2][0].toString(), 'refusing to dial peer with blocked observed address')
      assert.equal(r[3], undefined, 'no address in a refusal')
    }
    const other = (await createPeer({ protocols: false }))
    stops.push(() => other.stop())
    const mismatch = protoFields((await ask(js, target, dialRequest(other.peerId.toMultihash().bytes, [])))[3][0])
    assert.equal(mismatch[1][0], E_BAD_REQUEST, 'a request in another peer\'s name')
    assert.equal(node.exited, null)
  })
})

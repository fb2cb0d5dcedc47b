// 300 js-libp2p peers dial the real node at the same moment: every one of
// them connects (Noise, Yamux) and stays connected, although the node sets
// up only a limited number of inbound connections at a time (the rest wait
// in the listen backlog).
import assert from 'node:assert/strict'
import { after, before, test } from 'node:test'

import { multiaddr } from '@multiformats/multiaddr'

import { createPeer } from './js_peer.mjs'
import { loopbackAddress, makeWorkspace, startNode } from '../support/node.mjs'

const PEERS = 300

let node
let peers = []

before(async () => {
  const ws = makeWorkspace({ web: null })
  // Role Second: no console, so nothing here needs port 3000.
  node = await startNode({ cwd: ws.run, args: ['second'] })
  // Made up front (in batches), so the dials themselves start together.
  for (let i = 0; i < PEERS; i += 50) {
    peers.push(...await Promise.all(Array.from({ length: 50 }, () => createPeer({ listen: [], protocols: false, connectionMonitor: false }))))
  }
})

after(async () => {
  await Promise.all(peers.map(p => p.stop().catch(() => {})))
  await node?.stop()
})

test(`${PEERS} simultaneous dials all connect`, { timeout: 120_000 }, async () => {
  const { id, address } = await loopbackAddress(node)
  const target = multiaddr(address)
  const outcomes = await Promise.allSettled(peers.map(p => p.dial(target, { signal: AbortSignal.timeout(60_000) })))
  const failed = outcomes.filter(o => o.status === 'rejected')
  assert.equal(failed.length, 0, `${failed.length} dials failed, first: ${failed[0]?.reason?.message}`)

  // Still there a moment later: none was accepted only to be dropped.
  await new Promise(resolve => setTimeout(resolve, 1000))
  const open = peers.filter(p => p.getConnections().some(c => c.remotePeer.toString() === id && c.status === 'open'))
  assert.equal(open.length, PEERS)
})

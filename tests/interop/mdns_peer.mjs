// A stock js-libp2p gossip peer that also runs @libp2p/mdns discovery
// (TCP, Noise, Yamux, identify, ping, gossipsub, mDNS), for the discovery
// tests. It records the peers mDNS reports and what gossip delivers.
import './polyfill.mjs'

import { gossipsub } from '@chainsafe/libp2p-gossipsub'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { mdns } from '@libp2p/mdns'
import { ping } from '@libp2p/ping'
import { tcp } from '@libp2p/tcp'
import { createLibp2p } from 'libp2p'

import { recordGossip } from './js_peer.mjs'

// options: listen (multiaddrs; default every IPv4 interface), mdns (false
// for none; else @libp2p/mdns options, querying every second by default
// so tests need not wait the stock 10 s), topic (subscribed at once).
export async function createMdnsPeer ({ listen = ['/ip4/0.0.0.0/tcp/0'], mdns: mdnsOptions = {}, topic } = {}) {
  const node = await createLibp2p({
    addresses: { listen },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    connectionManager: { inboundConnectionThreshold: 1000 },
    peerDiscovery: mdnsOptions === false ? [] : [mdns({ interval: 1000, ...mdnsOptions })],
    services: {
      ping: ping(),
      identify: identify(),
      pubsub: gossipsub({ emitSelf: false })
    }
  })
  const found = []  // { id, addrs } as mDNS reported them
  node.addEventListener('peer:discovery', ({ detail }) => {
    found.push({ id: detail.id.toString(), addrs: detail.multiaddrs.map(String) })
  })
  const rec = recordGossip(node)
  if (topic != null) node.services.pubsub.subscribe(topic)
  return { node, id: node.peerId.toString(), found, rec, pubsub: node.services.pubsub }
}

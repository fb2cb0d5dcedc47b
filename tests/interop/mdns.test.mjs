// mDNS discovery on one host (the test's own network namespace, whose lan0
// stands for the LAN; see support/isolated.sh): a stock js-libp2p peer with
// @libp2p/mdns and the real node find each other, the node prints the
// discovery line once, dials the peer, and a chat packet sent through the
// console reaches it; the two roles of the node on one machine find each
// other, and a chat packet sent through First reaches a js peer connected
// only to Second.
import { afterEach, describe, test } from 'node:test'
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { setTimeout as sleep } from 'node:timers/promises'

import { peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

import { h1, waitConsole } from '../support/console.mjs'
import { makeWorkspace, startNode } from '../support/node.mjs'
import { masterKey, openChunk, unlock } from '../support/vault.mjs'
import { eventually } from './gossip_driver.mjs'
import { createMdnsPeer } from './mdns_peer.mjs'

const TOPIC = 'tavrin-chat'
const LAN = '10.99.0.1'
const ID_LINE = /^🆔 Local PeerID: (\S+)$/
const LAN_LINE = new RegExp(`^📍 Node is sovereign at: /ip4/${LAN.replaceAll('.', '\\.')}/tcp/(\\d+)$`)
const DISCOVERY = /^🌐 Discovered peer: /
const PASSWORD = `pw-${randomBytes(4).toString('hex')}`
const HARDWARE_ID = `hwid-${randomBytes(8).toString('hex')}`

const cleanup = []
afterEach(async () => {
  for (const f of cleanup.splice(0).reverse()) await f().catch(() => {})
})

async function start (args = []) {
  const { run } = makeWorkspace({ web: { 'index.html': 'i', 'pages/app.html': 'a' } })
  const node = await startNode({ cwd: run, args })
  cleanup.push(() => node.stop())
  await node.waitFor(n => n.stdout.some(l => LAN_LINE.test(l)), 20_000, 'the LAN address line')
  const id = node.stdout.map(l => l.match(ID_LINE)).find(Boolean)[1]
  const port = node.stdout.map(l => l.match(LAN_LINE)).find(Boolean)[1]
  const describe = () => `stdout:\n${node.stdout.join('\n')}\nstderr:\n${node.stderr.join('\n')}`
  return { node, id, port, lanAddr: `/ip4/${LAN}/tcp/${port}`, describe }
}

async function jsPeer (options) {
  const peer = await createMdnsPeer(options)
  cleanup.push(() => peer.node.stop())
  return peer
}

const discoveryLine = (id, addr) => `🌐 Discovered peer: ${id} at ${addr}/p2p/${id}`
const lanPort = peer => peer.node.getMultiaddrs().map(String)
  .map(a => a.match(new RegExp(`^/ip4/${LAN.replaceAll('.', '\\.')}/tcp/(\\d+)/`))).find(Boolean)[1]

// Sends chat texts through the First node's console until one arrives at
// `peer` (the first ones may go out before the gossip path exists, and a
// packet nobody is subscribed to is dropped); returns that text and how
// it was delivered.
async function chatUntilDelivered (peer, key, describe) {
  assert.equal(await unlock(PASSWORD, HARDWARE_ID), 200)
  const sent = new Set()
  return eventually(async () => {
    const text = `hello over mdns ${randomBytes(6).toString('hex')}`
    sent.add(text)
    assert.equal((await h1(`/send?msg=${encodeURIComponent(text)}`)).status, 200)
    await sleep(500)
    for (const { msg, via } of peer.rec.delivered) {
      const clear = openChunk(key, Buffer.from(msg.data))
      if (clear != null && sent.has(clear.toString())) return { text: clear.toString(), msg, via }
    }
    return null
  }, { timeoutMs: 30_000, every: 500, what: 'a chat packet at the js peer', describe })
}

describe('mDNS on one host', () => {
  test('a js-libp2p peer with @libp2p/mdns: found both ways, dialled by the node, chat reaches it', async () => {
    const js = await jsPeer({ topic: TOPIC })
    const ours = await start()
    const key = masterKey(PASSWORD, HARDWARE_ID)

    // js finds the node at the address it announces on the link. When the
    // node's dial reaches js before js hears an answer, js has already
    // reported the node (without addresses) and reports no discovery
    // again; the address mDNS brings then shows in its peer store, where
    // nothing else puts it (the node runs no identify).
    const lanAddrKnown = async () => {
      if (js.found.some(f => f.id === ours.id && f.addrs.includes(ours.lanAddr))) return true
      const stored = await js.node.peerStore.get(peerIdFromString(ours.id)).catch(() => null)
      return stored?.addresses.some(a => a.multiaddr.toString() === ours.lanAddr) ?? false
    }
    await eventually(lanAddrKnown, { what: 'the node among js\'s mDNS finds', describe: ours.describe })
    // The node prints the line for js (js also lists loopback: the node
    // takes every address at the datagram's source, so one line), ...
    const line = discoveryLine(js.id, `/ip4/${LAN}/tcp/${lanPort(js)}`)
    await ours.node.waitFor(n => n.stdout.includes(line), 20_000, line)
    // ... and dials it: js has a connection the node opened.
    await eventually(() => js.node.getConnections(peerIdFromString(ours.id)).some(c => c.direction === 'inbound'), {
      what: 'the node\'s connection at js', describe: ours.describe
    })

    await waitConsole()
    const { msg } = await chatUntilDelivered(js, key, ours.describe)
    assert.equal(msg.from.toString(), ours.id)
    assert.deepEqual(ours.node.stdout.filter(l => DISCOVERY.test(l)), [line], 'one discovery line, for js only')
    assert.equal(ours.node.exited, null)
  })

  test('the two roles find each other; chat sent through First reaches a js peer connected only to Second', async () => {
    const first = await start()
    const second = await start(['second'])
    assert.notEqual(first.id, second.id)
    await first.node.waitFor(n => n.stdout.includes(discoveryLine(second.id, second.lanAddr)), 20_000,
      'First\'s line for Second')
    await second.node.waitFor(n => n.stdout.includes(discoveryLine(first.id, first.lanAddr)), 20_000,
      'Second\'s line for First')

    // No mDNS, loopback only: First cannot learn of this peer.
    const js = await jsPeer({ mdns: false, listen: ['/ip4/127.0.0.1/tcp/0'], topic: TOPIC })
    await js.node.dial(multiaddr(`/ip4/127.0.0.1/tcp/${second.port}/p2p/${second.id}`))
    await eventually(() => js.pubsub.getSubscribers(TOPIC).map(String).includes(second.id), {
      what: 'Second subscribed at js', describe: second.describe
    })

    await waitConsole()
    const key = masterKey(PASSWORD, HARDWARE_ID)
    const describe = () => `First:\n${first.describe()}\nSecond:\n${second.describe()}`
    const { msg, via } = await chatUntilDelivered(js, key, describe)
    assert.equal(msg.from.toString(), first.id, 'published by First')
    assert.equal(via, second.id, 'relayed by Second')
    assert.equal(js.node.getConnections(peerIdFromString(first.id)).length, 0, 'js never connected to First')
    for (const n of [first, second]) {
      assert.equal(n.node.stdout.filter(l => DISCOVERY.test(l)).length, 1, `one discovery line:\n${n.describe()}`)
      assert.equal(n.node.exited, null)
    }
  })
})

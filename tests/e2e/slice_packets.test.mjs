// Slice packets leaving the real binary: a real js-libp2p gossipsub peer on
// the chat topic must receive one message per slice uploaded (by POST over
// either framing, or over the slice channel) while the node
// is unlocked, each opening (node:crypto) under the Master Key (from the
// `argon2` program) to the slice's bytes, and nothing for slices uploaded
// while it was locked.
import { after, test } from 'node:test'
import assert from 'node:assert/strict'
import crypto from 'node:crypto'
import fs from 'node:fs'
import { setTimeout as sleep } from 'node:timers/promises'

import { multiaddr } from '@multiformats/multiaddr'

import { eventually } from '../interop/gossip_driver.mjs'
import { createPeer, recordGossip } from '../interop/js_peer.mjs'
import { makeWorkspace, startNode } from '../support/node.mjs'
import { h1, h2, h2connect, waitConsole, waitPortFree } from '../support/console.mjs'
import { masterKey, openChunk, unlock } from '../support/vault.mjs'
import { openChannel } from '../support/websocket.mjs'

const TOPIC = 'tavrin-chat'
const ADDR_LINE = /^📍 Node is sovereign at: \/ip4\/127\.0\.0\.1\/tcp\/(\d+)$/
const ID_LINE = /^🆔 Local PeerID: (\S+)$/
const PASSWORD = 'packets'
const HARDWARE_ID = 'HW-ID-0123456789abcdef'
// A packet must fit one gossip RPC of 65,536 bytes with its envelope.
const LARGEST_SLICE = 61_440

let node
let ws
let js
let client

after(async () => {
  client?.close()
  await js?.stop().catch(() => {})
  await node?.stop()
  if (ws) fs.rmSync(ws.root, { recursive: true, force: true })
})

test('every slice uploaded while unlocked reaches a js peer as one packet that opens to it', { timeout: 180_000 }, async () => {
  const key = masterKey(PASSWORD, HARDWARE_ID)
  ws = makeWorkspace({ web: { 'index.html': '<h1>index</h1>' } })
  await waitPortFree()
  node = await startNode({ cwd: ws.run })
  await waitConsole()
  await node.waitFor(n => n.stdout.some(l => ADDR_LINE.test(l)), 20_000, 'a loopback address line')
  const port = node.stdout.map(l => l.match(ADDR_LINE)).find(Boolean)[1]
  const id = node.stdout.map(l => l.match(ID_LINE)).find(Boolean)[1]
  const describeNode = () => `stdout:\n${node.stdout.join('\n')}\nstderr:\n${node.stderr.join('\n')}`

  js = await createPeer({ protocols: false, connectionMonitor: false, gossip: {} })
  js.services.pubsub.subscribe(TOPIC)
  const rec = recordGossip(js)
  await js.dial(multiaddr(`/ip4/127.0.0.1/tcp/${port}/p2p/${id}`), { signal: AbortSignal.timeout(20_000) })
  await eventually(() => rec.subscribed.get(id)?.has(TOPIC), { what: 'the node announcing its topic', describe: describeNode })
  await sleep(1000)  // a heartbeat, so each side has the other in its mesh

  client = await h2connect()
  // The slice channel, one per name, answers like the POST routes.
  const channels = new Map()
  const viaChannel = async (name, body) => {
    if (!channels.has(name)) channels.set(name, await openChannel(`/send_slices?name=${name}`))
    const ch = channels.get(name)
    ch.send(body)
    return { status: (await ch.next()).status }
  }
  const post = (proto, name, body) => (proto === 'h1'
    ? h1(`/send_slice?name=${name}`, { method: 'POST', body })
    : proto === 'h2' ? h2(client, `/send_slice?name=${name}`, { method: 'POST', body }) : viaChannel(name, body))

  // Locked: stored, not sent.
  const lockedSlices = [crypto.randomBytes(1000), crypto.randomBytes(10), crypto.randomBytes(LARGEST_SLICE)]
  for (const [i, s] of lockedSlices.entries()) assert.equal((await post(i ? 'ws' : 'h1', 'locked.bin', s)).status, 200)

  assert.equal(await unlock(PASSWORD, HARDWARE_ID), 200, 'unlock')

  // Unlocked: the empty slice, small ones, the largest that fits, on both
  // framings and the channel.
  const slices = [Buffer.alloc(0), Buffer.from('ab'), Buffer.from('cd'), crypto.randomBytes(4096),
    crypto.randomBytes(LARGEST_SLICE), crypto.randomBytes(LARGEST_SLICE - 1), crypto.randomBytes(30_000),
    Buffer.alloc(0), crypto.randomBytes(LARGEST_SLICE), crypto.randomBytes(7)]
  for (const [i, s] of slices.entries()) {
    assert.equal((await post(['h2', 'h1', 'ws'][i % 3], 'sent.bin', s)).status, 200)
  }
  for (const ch of channels.values()) ch.destroy()
  assert.ok(fs.readFileSync(`${ws.run}/downloads/sent.bin`).equals(Buffer.concat(slices)))
  assert.ok(fs.readFileSync(`${ws.run}/downloads/locked.bin`).equals(Buffer.concat(lockedSlices)))

  const fromNode = () => rec.delivered.filter(d => d.msg.topic === TOPIC && d.msg.from?.toString() === id)
  await eventually(() => fromNode().length >= slices.length, {
    timeoutMs: 30_000, what: `${slices.length} packets`, describe: () => `${fromNode().length} arrived\n${describeNode()}`
  })
  await sleep(1000)  // nothing more may follow
  const packets = fromNode().map(d => Buffer.from(d.msg.data))
  assert.equal(packets.length, slices.length, 'one packet per unlocked slice, none for the locked ones')

  const opened = packets.map(p => openChunk(key, p))
  assert.ok(opened.every(Boolean), 'every packet opens under the Master Key')
  for (const [i, p] of packets.entries()) assert.equal(p.length, opened[i].length + 28)
  // Sealing tasks finish in any order: compare as multisets.
  const hex = bufs => bufs.map(b => b.toString('hex')).sort()
  assert.deepEqual(hex(opened), hex(slices))
  assert.equal(new Set(packets.map(p => p.subarray(0, 12).toString('hex'))).size, packets.length, 'nonces differ')
  assert.ok(!node.stderr.some(l => l.startsWith('❌ Encryption failed')), describeNode())
})

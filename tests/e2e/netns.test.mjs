// Several real nodes on one machine, each in a host of its own (network
// namespace plus its own machine id): the hosts reach each other and
// multicast crosses the bridge; every node takes its identity from its
// host's machine id, listens on its host's address and serves its console
// there to the other hosts.
import assert from 'node:assert/strict'
import fs from 'node:fs'
import { after, before, describe, test } from 'node:test'

import { run, toolPath } from '../interop/harness.mjs'
import { createNetwork, skipReason } from '../support/netns.mjs'
import { BINARY, makeWorkspace } from '../support/node.mjs'

const ID_LINE = /^🆔 Local PeerID: (\S+)$/
const ADDR_LINE = /^📍 Node is sovereign at: \/ip4\/(\d+\.\d+\.\d+\.\d+)\/tcp\/(\d+)$/
const GROUP = '224.0.0.251'
const PORT = 5353

// Joins the group with no interface named (the host's multicast route picks
// eth0), says READY, and prints the first datagram it gets.
const RECEIVER = `
const s = require('node:dgram').createSocket({ type: 'udp4', reuseAddr: true })
s.on('message', (m, r) => { console.log('GOT ' + r.address + ' ' + m); process.exit(0) })
s.bind(${PORT}, () => { s.addMembership('${GROUP}'); console.log('READY') })
`
const SENDER = `
const s = require('node:dgram').createSocket('udp4')
s.bind(() => { s.setMulticastTTL(1); setInterval(() => s.send('hello', ${PORT}, '${GROUP}'), 100) })
`

describe('three hosts on one bridge', { skip: skipReason ?? false, timeout: 120_000 }, () => {
  let net
  const workspaces = []

  before(async () => { net = await createNetwork(3) })
  after(async () => {
    await net?.destroy()
    for (const ws of workspaces) fs.rmSync(ws.root, { recursive: true, force: true })
  })

  test('multicast from one host reaches the others; no route leads off the bridge', async () => {
    const [sender, ...receivers] = net.hosts
    const listeners = receivers.map(h => h.spawn(process.execPath, ['-e', RECEIVER]))
    await Promise.all(listeners.map(l => l.waitFor(/^READY$/, 10_000)))
    const talker = sender.spawn(process.execPath, ['-e', SENDER])
    try {
      for (const l of listeners) {
        const [, from] = await l.waitFor(/^GOT (\S+) hello$/, 10_000)
        assert.equal(from, sender.address)
      }
    } finally {
      await talker.stop()
    }

    // Asking for a route sends nothing.
    const r = await sender.run('ip', ['route', 'get', '192.0.2.1'])
    assert.notEqual(r.code, 0, `a host has a route off the bridge:\n${r.describe()}`)
  })

  test('a node per host: own peer id from the machine id, the host address, a console the others reach', async () => {
    const nodes = net.hosts.map(h => {
      const ws = makeWorkspace({ web: {} })
      workspaces.push(ws)
      return h.spawn(BINARY, [], { cwd: ws.run })
    })
    const ids = []
    for (const [i, h] of net.hosts.entries()) {
      const node = nodes[i]
      await node.waitFor(new RegExp(`^📍 Node is sovereign at: /ip4/${h.address.replaceAll('.', '\\.')}/tcp/\\d+$`), 20_000)
      const [, id] = await node.waitFor(ID_LINE, 1)
      const derived = await run(toolPath('derive_peer_id'), ['First', h.machineId], 20_000)
      assert.equal(derived.code, 0, derived.describe())
      assert.deepEqual([id], derived.lines, `host ${i}: peer id of machine id ${h.machineId}`)
      ids.push(id)

      // One line per address of the host: loopback and its bridge address.
      const addrs = node.lines.map(l => l.match(ADDR_LINE)).filter(Boolean).map(m => m[1])
      assert.deepEqual(addrs.sort(), ['127.0.0.1', h.address].sort(), node.describe())
    }
    assert.equal(new Set(ids).size, 3, `peer ids not distinct: ${ids}`)

    for (const [i, h] of net.hosts.entries()) {
      const client = net.hosts[(i + 1) % 3]
      // The console binds its port just after the start-up lines.
      const r = await client.run('curl', ['-sS', '-k', '--max-time', '5', '--retry', '5', '--retry-connrefused',
        '--retry-delay', '1', `https://${h.address}:3000/ping`], 30_000)
      assert.equal(r.code, 0, `host ${client.index} -> console of host ${i}\n${r.describe()}`)
      assert.deepEqual(r.lines, ['pong'])
    }
    for (const node of nodes) {
      assert.ok(node.alive, node.describe())
      assert.equal(node.stderr, '', node.describe())
    }
  })
})

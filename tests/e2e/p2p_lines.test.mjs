// The real binary's peer-to-peer start-up: the swarm reports the identity
// it was built from, and listening on every IPv4 interface yields one
// address line per local address, all with the one port the system chose,
// on which the node answers multistream-select.
import assert from 'node:assert/strict'
import net from 'node:net'
import os from 'node:os'
import { after, test } from 'node:test'

import { makeWorkspace, startNode } from '../support/node.mjs'

const ID_LINE = /^🆔 Local PeerID: (\S+)$/
const SWARM_LINE = /^🚀 Swarm started with Identical ID: (\S+)$/
const ADDR_LINE = /^📍 Node is sovereign at: \/ip4\/(\d+\.\d+\.\d+\.\d+)\/tcp\/(\d+)$/

let node
after(async () => { await node?.stop() })

// Sends the multistream-select header with a /noise proposal and returns
// what the listener answers within a few seconds.
function multistreamProbe (port) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host: '127.0.0.1', port })
    let got = Buffer.alloc(0)
    const timer = setTimeout(() => { socket.destroy(); resolve(got) }, 5000)
    socket.on('connect', () => socket.write(Buffer.from('\x13/multistream/1.0.0\n\x07/noise\n')))
    socket.on('data', d => {
      got = Buffer.concat([got, d])
      if (got.length >= 28) { clearTimeout(timer); socket.destroy(); resolve(got) }
    })
    socket.on('error', err => { clearTimeout(timer); reject(err) })
  })
}

test('role Second: swarm id equals the identity, one address line per IPv4 address, one port', async () => {
  const { run } = makeWorkspace()
  node = await startNode({ cwd: run, args: ['second'] })
  const localV4 = Object.values(os.networkInterfaces()).flat()
    .filter(i => i.family === 'IPv4' || i.family === 4).map(i => i.address)
  const printed = n => n.stdout.map(l => l.match(ADDR_LINE)).filter(Boolean).map(m => m[1])
  await node.waitFor(n => localV4.every(a => printed(n).includes(a)), 20_000,
    'an address line for every local IPv4 address')

  const id = node.stdout.map(l => l.match(ID_LINE)).find(Boolean)?.[1]
  const swarmIds = node.stdout.map(l => l.match(SWARM_LINE)).filter(Boolean).map(m => m[1])
  assert.ok(id, node.stdout.join('\n'))
  assert.deepEqual(swarmIds, [id])

  const addrs = node.stdout.map(l => l.match(ADDR_LINE)).filter(Boolean)
  assert.ok(addrs.length >= 1)
  const ports = new Set(addrs.map(m => m[2]))
  assert.equal(ports.size, 1, `one port on every line:\n${node.stdout.join('\n')}`)
  assert.deepEqual(addrs.map(m => m[1]).sort(), [...new Set(addrs.map(m => m[1]))].sort(), 'no address twice')
  const port = Number([...ports][0])
  assert.ok(port > 0)

  // The address lines come after the start-up lines.
  const engineLine = node.stdout.findIndex(l => l.startsWith('🚀 Engine optimized'))
  const firstAddr = node.stdout.findIndex(l => ADDR_LINE.test(l))
  assert.ok(engineLine >= 0 && firstAddr > engineLine, node.stdout.join('\n'))

  const answer = await multistreamProbe(port)
  assert.equal(answer.toString('latin1'), '\x13/multistream/1.0.0\n\x07/noise\n')
  assert.equal(node.exited, null)
  assert.deepEqual(node.stderr, [])
})

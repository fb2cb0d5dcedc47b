// Our C++ stack (p2p_testpeer) against a stock js-libp2p node, both ways:
// Noise and Yamux upgrades, ping, bulk transfers over the sink and source
// test protocols, peer id checks, and malformed input at the listener.
import assert from 'node:assert/strict'
import { randomBytes } from 'node:crypto'
import { after, before, describe, test } from 'node:test'

import { generateKeyPair } from '@libp2p/crypto/keys'
import { peerIdFromPrivateKey, peerIdFromString } from '@libp2p/peer-id'
import { multiaddr } from '@multiformats/multiaddr'

import { Child, run, toolPath } from './harness.mjs'
import { createPeer, keyFromSeedHex, listenAddrs, pingPeer, pull, push } from './js_peer.mjs'
import { goAwayCodes, rawTcpProbe, secureChannelProbe, yamuxHeader } from './prober.mjs'

const MiB = 1024 * 1024
const OURS_SEED = '5eed'.repeat(16)
const LISTEN_LINE = /^LISTEN (\/ip4\/127\.0\.0\.1\/tcp\/(\d+)\/p2p\/(\w+))$/

const tool = toolPath('p2p_testpeer')

async function otherPeerId () {
  return peerIdFromPrivateKey(await generateKeyPair('Ed25519')).toString()
}

// Our listener and a js listener, shared by the tests below (each test
// opens its own connections or streams).
let ours
let oursAddr
let oursPort
let oursId
let js
let jsAddr

before(async () => {
  ours = new Child(tool, ['--seed', OURS_SEED, '--listen', '/ip4/127.0.0.1/tcp/0'])
  const m = await ours.waitFor(LISTEN_LINE, 30_000)
  ;[, oursAddr, oursPort, oursId] = m
  js = await createPeer()
  jsAddr = listenAddrs(js).find(a => a.startsWith('/ip4/127.0.0.1/'))
})

after(async () => {
  await js?.stop()
  await ours?.stop()
})

// Runs our tool as a dialer and returns its output lines; asserts exit 0.
async function oursDial (args, timeoutMs = 120_000) {
  const r = await run(tool, ['--dial', ...args], timeoutMs)
  assert.equal(r.code, 0, `p2p_testpeer --dial ${args.join(' ')} failed\n${r.describe()}`)
  return r.lines
}

describe('connection set-up', { timeout: 120_000 }, () => {
  test('js dials ours: Noise authenticates the seeded key, Yamux carries streams, ping answers', async () => {
    const expectedId = peerIdFromPrivateKey(await keyFromSeedHex(OURS_SEED)).toString()
    assert.equal(oursId, expectedId, 'LISTEN line names the peer id of the --seed key')

    const conn = await js.dial(multiaddr(oursAddr), { signal: AbortSignal.timeout(20_000) })
    assert.equal(conn.remotePeer.toString(), expectedId)
    assert.equal(conn.encryption, '/noise')
    assert.equal(conn.multiplexer, '/yamux/1.0.0')
    await ours.waitFor(new RegExp(`^INBOUND ${js.peerId}$`), 10_000)

    for (let i = 0; i < 3; i++) {
      const rtt = await pingPeer(js, conn.remotePeer)
      assert.ok(Number.isFinite(rtt) && rtt >= 0, `rtt ${rtt}`)
    }
    assert.equal(conn.status, 'open')
  })

  test('ours dials js: Noise and Yamux complete, three pings answered', async () => {
    const lines = await oursDial([jsAddr, '--ping', '3'])
    assert.deepEqual(lines.filter(l => l.startsWith('CONNECTED ')), [`CONNECTED ${js.peerId}`])
    const rtts = lines.filter(l => l.startsWith('PING ')).map(l => Number(l.split(' ')[1]))
    assert.equal(rtts.length, 3, lines.join('\n'))
    for (const rtt of rtts) assert.ok(Number.isFinite(rtt) && rtt >= 0, `rtt ${rtt}`)
  })

  test('js refuses our listener under another peer id', async () => {
    const wrong = oursAddr.replace(oursId, await otherPeerId())
    const node = await createPeer({ listen: [], protocols: false })
    try {
      await assert.rejects(node.dial(multiaddr(wrong), { signal: AbortSignal.timeout(20_000) }))
      assert.equal(node.getConnections().length, 0)
    } finally {
      await node.stop()
    }
  })

  test('ours refuses the js listener under another peer id', async () => {
    const wrong = jsAddr.replace(js.peerId.toString(), await otherPeerId())
    const dialerSeed = '0d'.repeat(32)
    const dialerId = peerIdFromPrivateKey(await keyFromSeedHex(dialerSeed))
    const r = await run(tool, ['--seed', dialerSeed, '--dial', wrong, '--ping', '1'], 60_000)
    assert.equal(r.code, 1, r.describe())
    assert.ok(r.lines.some(l => l.startsWith('ERROR ')), r.describe())
    assert.ok(!r.lines.some(l => l.startsWith('CONNECTED ') || l.startsWith('PING ')), r.describe())
    // Ours must give up inside the handshake, before authenticating itself.
    assert.equal(js.getConnections(dialerId).length, 0)
  })
})

describe('bulk transfers over the sink and source protocols', { timeout: 300_000 }, () => {
  // Sizes around the 256 KiB Yamux window and the 64 KiB frame, plus empty.
  const sizes = [0, 1, 65_536 + 1, 256 * 1024, 256 * 1024 + 1, 10 * MiB]

  test('js pushes to and pulls from ours', async () => {
    for (const bytes of sizes) {
      const p = await push(js, multiaddr(oursAddr), bytes)
      assert.equal(p.bytes, bytes)
      const q = await pull(js, multiaddr(oursAddr), bytes)
      assert.equal(q.bytes, bytes)
    }
  })

  test('ours pushes to and pulls from js', async () => {
    for (const bytes of [0, 256 * 1024 + 1, 10 * MiB]) {
      const lines = await oursDial([jsAddr, '--push', String(bytes), '--pull', String(bytes)])
      assert.ok(lines.some(l => new RegExp(`^PUSH OK ${bytes} [0-9.]+$`).test(l)), lines.join('\n'))
      assert.ok(lines.some(l => new RegExp(`^PULL OK ${bytes} [0-9.]+$`).test(l)), lines.join('\n'))
    }
  })

  test('concurrent streams on one connection keep their own windows', async () => {
    const target = multiaddr(oursAddr)
    const jobs = []
    for (let i = 0; i < 4; i++) {
      jobs.push(push(js, target, 3 * MiB + i))
      jobs.push(pull(js, target, 3 * MiB + i))
    }
    const results = await Promise.all(jobs)
    assert.deepEqual(results.map(r => r.bytes), [0, 0, 1, 1, 2, 2, 3, 3].map(i => 3 * MiB + i))
    assert.equal(js.getConnections(peerIdFromString(oursId)).length, 1, 'all streams shared one connection')
  })
})

describe('malformed input at our listener', { timeout: 120_000 }, () => {
  const multistream = Buffer.from('\x13/multistream/1.0.0\n')
  const noiseLine = Buffer.from('\x07/noise\n')

  test('it drops bad connections and still serves a good peer', async () => {
    const rawCases = {
      'random bytes instead of multistream-select': randomBytes(4096),
      'a protocol line claiming 1 MiB': Buffer.concat([multistream, Buffer.from([0x80, 0x80, 0x40]), randomBytes(2048)]),
      'a first Noise message of 65535 random bytes': Buffer.concat([multistream, noiseLine, Buffer.from([0xff, 0xff]), randomBytes(65535)])
    }
    const secureCases = {
      'random bytes where Yamux frames belong': [randomBytes(4096)],
      'a Yamux header with version 1': [yamuxHeader({ version: 1, type: 1, flags: 1, stream: 1 })],
      'a Data frame far beyond the 256 KiB stream window': [
        yamuxHeader({ type: 0, flags: 1, stream: 1, length: 16 * MiB }),
        randomBytes(320 * 1024)
      ]
    }

    // Half-finished handshakes may be left to the 10 s upgrade deadline;
    // anything malformed inside an established session is dropped at once.
    const outcomes = await Promise.all([
      ...Object.entries(rawCases).map(async ([name, bytes]) =>
        [name, await rawTcpProbe('127.0.0.1', Number(oursPort), bytes, 15_000)]),
      ...Object.entries(secureCases).map(async ([name, frames]) =>
        [name, await secureChannelProbe(multiaddr(oursAddr), frames, 5_000)])
    ])
    for (const [name, outcome] of outcomes) {
      assert.ok(!outcome.open, `connection still open after ${name}`)
      if (outcome.received != null) {
        // A Go Away, if sent, must not claim a normal end.
        for (const code of goAwayCodes(outcome.received)) assert.notEqual(code, 0, `${name}: Go Away code`)
      }
    }

    assert.ok(ours.alive, `our listener died\n${ours.describe()}`)
    const node = await createPeer({ listen: [], protocols: false })
    try {
      await node.dial(multiaddr(oursAddr), { signal: AbortSignal.timeout(20_000) })
      assert.equal((await push(node, multiaddr(oursAddr), MiB)).bytes, MiB)
    } finally {
      await node.stop()
    }
  })
})
